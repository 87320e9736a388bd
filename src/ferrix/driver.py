"""Network drivers of the modelling library.

A driver holds one network (its `mainModel`, the native engine's object)
and presents it to callers: descriptive fields, the `info` table, node
names, comments, saving and merging.  Drivers and main models pickle; the
pickled form of a main model is the engine's compact binary form.
"""
from ferrix import checkedpickle
from ferrix import ferrixconst as C
from ferrix import _ferrixnet, _ferrixtrain
from ferrix._ferrixnet import Network
from ferrix._ferrixtrain import DriverMultiDyn, setRandSeed

# The engine and the trainer read the library constants once, so that
# styles, info keys, codes and saving formats mean what ferrixconst says.
_ferrixnet.configure(C)
_ferrixtrain.configure(C)

__all__ = ["NetworkFactory", "NetworkDriver", "Network", "setUnicode", "DriverMultiDyn", "setRandSeed"]

_unicode = 1


def setUnicode(flag=1):
    """Select whether texts are handled as unicode (1) or as plain bytes
    (0); returns the previous setting.  The engine always writes UTF-8, so
    the setting is kept for callers that ask for it back."""
    global _unicode
    old = _unicode
    _unicode = 1 if flag else 0
    return old


def _forward(attr, doc):
    return property(lambda self: getattr(self.mainModel, attr),
                    lambda self, value: setattr(self.mainModel, attr, value), doc=doc)


class NetworkDriver(object):
    """One network and what callers need around it.

    `name`, `modelName`, `smiles`, `doubt`, `isLinear`, `noname` and `action`
    are writable; setting `action` to `MA_INIT_PARAMS` initialises the
    parameters.  `info[key]`, `info[layer, key]`, `info[input, key]` and
    `info[layer, node, key]` read counts that are current after every edit;
    `info[key] = value` stores a free setting (such as `DEBUGDLL`).
    `__del__()` releases the network at once (the driver has no finaliser:
    a main model handed elsewhere outlives its driver unless released).
    """

    def __init__(self, model):
        self.mainModel = model

    name = _forward("driverName", "name of the driver")
    modelName = _forward("modelName", "name of the model kind")
    smiles = _forward("driverSmiles", "SMILES of the molecule")
    doubt = _forward("driverDoubt", "true for a doubtful model")
    isLinear = _forward("isLinear", "true for a linear model")
    noname = _forward("noname", "true when saved code carries no names")
    action = _forward("action", "last action asked of the driver")

    @property
    def info(self):
        return self.mainModel.info

    @property
    def nodeNames(self):
        return self.mainModel.nodeNames

    @property
    def inputCount(self):
        return self.mainModel.inputCount

    @property
    def NMLstring(self):
        return self.mainModel.NMLstring

    def addComment(self, text):
        self.mainModel.addComment(text)

    def toFullXML(self):
        return self.mainModel.toFullXML()

    def saveModel(self, filename, savingformat=None, modelnumber=0):
        """Write the network: NML text without a format, XML for `SF_XML`,
        the C source of model `modelnumber` for the C formats (".c" added
        when the name has no extension).  Returns the path written."""
        return self.mainModel.saveModel(filename, savingformat, modelnumber)

    def initWeights(self, seed=None, scale=1.0):
        self.mainModel.initWeights(seed, scale)

    def mergeModel(self, model, ninputmerge=1, byname=1, sharedsynapses=1, nlayershift=0):
        """Merge another driver's (or main model's) network into this one;
        0 on success, else the reason as text."""
        return self.mainModel.mergeModel(model, ninputmerge, byname, sharedsynapses, nlayershift)

    def destroyModel(self):
        """Release the network now; safe to call again."""
        self.mainModel.destroyModel()

    def __getattr__(self, name):
        # `driver.__del__()` releases explicitly; defining __del__ on the
        # class would also release at collection, destroying main models
        # that callers keep after dropping the driver.
        if name == "__del__":
            return self.destroyModel
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))

    def __repr__(self):
        return "<NetworkDriver %r %r>" % (self.name, self.mainModel)


def _restricted_loads(data, classes=(), what="network", most=None, check=None):
    """The object pickled in `data`, read with nothing but the engine's
    networks, the `classes` given ({(module, name): class}) and plain data
    (`ferrix.checkedpickle` says what and how much); bytes naming anything
    else, or holding more than the library's own pickles do, raise
    `pickle.UnpicklingError` before anything is made, and the engine's
    refusal of a damaged network (`ValueError`) passes as it is.  `most`
    and `check` are those of `checkedpickle.loads`."""
    return checkedpickle.loads(data, classes, what, most, check)


def _network_from_bytes(data):
    data = bytes(data)
    if not data:
        raise ValueError("empty network data")
    if data[:4] == b"FXNW":
        return Network.fromBytes(data)
    model = _restricted_loads(data)
    if not isinstance(model, Network):
        raise TypeError("the bytes hold a %s, not a pickled network" % type(model).__name__)
    return model


def _utf8_texts(names, what):
    # The engine holds UTF-8 texts: a name of a lone surrogate was refused
    # with the binding's signature and every name given (a unit of many
    # degrees: megabytes of them).
    for name in names:
        try:
            name.encode("utf-8")
        except UnicodeEncodeError:
            raise TypeError("%s must be UTF-8 texts: '%s' holds a lone surrogate"
                            % (what, checkedpickle.shown(name))) from None


def NetworkFactory(source=None, inputs=None, modelname="", outputs="output", nosynapse=0):
    """A new network driver.

    `NetworkFactory(bytes)`: an independent copy of a pickled main model
    (`pickle.dumps(mainModel)` under any protocol, or the engine's binary
    form), with the attributes a caller kept on it: plain data (None,
    booleans, numbers, texts, bytes, and lists, tuples, dictionaries, sets
    and frozensets of plain data, one container held under several names
    included) and networks, read alike under every protocol, within the
    bounds `ferrix.checkedpickle` states.  Bytes that hold no pickled
    network, or anything more (a class or function as a value, another
    type), raise `pickle.UnpicklingError` (`TypeError` for a pickle of
    another object); a network whose own data is malformed or damaged
    raises `ValueError`; one the process's memory cannot hold,
    `MemoryError` naming what its reading takes.
    `NetworkFactory(inputs=[...], modelname=..., outputs=..., nosynapse=1)`:
    one input node per name in order, one output node per name (a text names
    one output), and, unless `nosynapse`, named links from every input and
    the bias to every output.
    """
    if isinstance(source, (bytes, bytearray, memoryview)):
        return NetworkDriver(_network_from_bytes(source))
    if isinstance(source, Network):
        return NetworkDriver(source.clone())
    if source is not None:
        raise TypeError("NetworkFactory takes pickled network bytes or keywords, not %s"
                        % type(source).__name__)
    names = [] if inputs is None else [str(x) for x in inputs]
    outs = outputs if isinstance(outputs, str) else [str(x) for x in outputs]
    _utf8_texts(names, "input names")
    _utf8_texts([outs] if isinstance(outs, str) else outs, "output names")
    model = Network(names, outs, bool(nosynapse))
    model.name = modelname
    model.modelName = modelname
    return NetworkDriver(model)
