"""Workshop base: editing operations on the network of a driver.

Subclasses (also classes made at run time by compiled code) add their own
construction logic; a workshop pickles through its instance dictionary, so
a whole workshop, its driver included, restores in another process.
"""
from ferrix import ferrixconst as C
# Importing the driver module hands the library constants to the engine.
from ferrix.driver import NetworkFactory  # noqa: F401

#: The drivers are made by the network factory of ferrix.driver.
newfactory = 1

__all__ = ["modelWorkshop", "newfactory"]


def _network(workshop):
    # A module function rather than a property: subclasses own their
    # attribute names.
    driver = workshop.driver
    if driver is None:
        raise RuntimeError("the workshop holds no network yet")
    return driver.mainModel


class modelWorkshop(object):
    """Holds a network `driver` (None until set) and edits its network.

    Node positions are (layer, node) with layer 0 the inputs, the last layer
    the outputs and layer -1 the bias node.  Styles are sums of the LS_* and
    PS_* constants of ferrixconst.
    """

    def __init__(self, driver=None):
        self.driver = driver

    def addLayers(self, layerlist):
        """Insert hidden layers described by LayerData records, in order."""
        _network(self).addLayers(layerlist)

    def addLayer(self, name="", index=1, length=0, activfunc=""):
        """Insert a layer at `index`; later layers move up."""
        _network(self).addLayer(name, index, length, activfunc)

    def deleteLayer(self, index, style=0):
        """Remove a layer (counted from the output with PS_END)."""
        _network(self).deleteLayer(index, style)

    def setOutputParams(self, activfunc=""):
        """Activation of the output nodes ("" linear, "TANH", "SIGMOID")."""
        _network(self).setOutputParams(activfunc)

    def addLink(self, originlayer, originindex, targetlayer, targetindex, name=None, style=0,
                value=1.0):
        """One link, origin first: free and named by `name`, or fixed at
        `value` when `style` holds LS_FIXE."""
        _network(self).addLink(originlayer, originindex, targetlayer, targetindex, name, style, value)

    def connectLayer(self, layer, origin=None, withBias=0, named=0, fixed1=0):
        """Links into `layer` from every node of `origin` (the layer before
        by default, -1 for the bias alone), plus the bias with `withBias`;
        `named` names them "origin-target", `fixed1` fixes them at 1.0."""
        _network(self).connectLayer(layer, origin, withBias, named, fixed1)

    def isolateInput(self, index):
        """Cut every link leaving input `index`; positions are kept."""
        _network(self).isolateInput(index)

    def moveNode(self, layerindex, nodeindex, newlayer, newindex, style=0):
        """Move a node (with its links under PS_KEEP_LINKS)."""
        _network(self).moveNode(layerindex, nodeindex, newlayer, newindex, style)

    def mergeNode(self, originlayer, originindex, targetlayer, targetindex, outputbool=1):
        """Hand the outgoing links (incoming ones when `outputbool` is
        false) of the target node over to the origin node."""
        _network(self).mergeNode(originlayer, originindex, targetlayer, targetindex, outputbool)

    def deleteNode(self, layerindex, nodeindex, style=0):
        """Remove a node and its links; nodes before it keep their index."""
        _network(self).deleteNode(layerindex, nodeindex, style)

    def compactModel(self, mode=C.CM_PARAMETERS):
        """Drop parameter slots no link uses (CM_PARAMETERS)."""
        _network(self).compactModel(mode)

    def reinitModel(self):
        """Check the network's bookkeeping after a series of edits."""
        _network(self).reinitModel()
