"""A small hand-made template network shared by the engine's tests."""
from ferrix import ferrixconst as C
from ferrix.driver import NetworkFactory
from ferrix.ferrixrecords import LayerData
from ferrix.util.modelworkshop import modelWorkshop


def three_input_workshop(modelname=""):
    """Inputs a, b, c; hidden layers H0 (2, linear) and H1 (2, TANH); one
    output.  a feeds H0 through fixed links, b and c through named links."""
    ws = modelWorkshop(NetworkFactory(inputs=["a", "b", "c"], modelname=modelname, outputs="out", nosynapse=1))
    ws.addLayers([LayerData(name="H0", index=1, length=2, activfunc=""),
                  LayerData(name="H1", index=2, length=2, activfunc="TANH")])
    for i in range(2):
        ws.addLink(0, 0, 1, i, style=C.LS_FIXE, value=1.0)
        ws.addLink(0, 1, 1, i, "b-H%d" % i)
        ws.addLink(0, 2, 1, i, "c-H%d" % i)
    ws.connectLayer(2, withBias=1, named=1)
    ws.connectLayer(3, withBias=1, named=1)
    return ws
