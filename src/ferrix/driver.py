"""Network drivers of the modelling library.

A driver holds one network (its `mainModel`, the native engine's object)
and presents it to callers: descriptive fields, the `info` table, node
names, comments, saving and merging.  Drivers and main models pickle; the
pickled form of a main model is the engine's compact binary form.
"""
import collections
import functools
import io
import pickle
import pickletools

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


@functools.lru_cache(maxsize=32)
def _made_empty(cls, what):
    # What a pickle gets when it names one of the reader's classes: a type,
    # as the protocols from 2 on make an instance with it (NEWOBJ) and fill
    # it with its state, but one that makes an empty instance only.  Called
    # with arguments (REDUCE, or NEWOBJ given some) it refuses: the class's
    # constructor would build whatever the caller's values ask for, of any
    # size, and the package never pickles an instance that way.
    def __new__(guard, *args, **kwargs):
        if args or kwargs:
            raise pickle.UnpicklingError(
                "%s may not call %s.%s with arguments (%d given): an instance is made empty and given its "
                "state" % (what, cls.__module__, cls.__qualname__, len(args) + len(kwargs)))
        return cls.__new__(cls)
    return type(cls.__name__, (object,), {"__new__": __new__, "__slots__": (), "__module__": __name__})


class _RestrictedUnpickler(pickle.Unpickler):
    # Bytes a caller hands in never run code: the only things a pickle may
    # name are the engine's network, made from the engine's bytes alone (the
    # class is never handed out, so no network can be made without them),
    # and the classes the reader was given, made empty and filled with
    # plain data (never through their constructor).  Everything else is
    # refused by name.
    def __init__(self, file, classes, what):
        super().__init__(file)
        self.refusal = None
        given = dict(classes)
        self.classes = {key: _made_empty(cls, what) for key, cls in given.items()}
        self.made = {self.classes[key]: cls for key, cls in given.items()}
        self.what = what

    def find_class(self, module, name):
        if (module, name) == ("ferrix._ferrixnet", "Network"):
            return self._network
        if (module, name) == ("_codecs", "encode"):
            return self._latin1
        if self.classes:
            guard = self.classes.get((module, name))
            if guard is not None:
                return guard
            # protocols 0 and 1 make an instance through this call, with
            # the names of Python 2 when fix_imports wrote them
            if (module, name) in (("copyreg", "_reconstructor"), ("copy_reg", "_reconstructor")):
                return self._reconstructor
            if (module, name) in (("builtins", "object"), ("__builtin__", "object")):
                return object
        raise pickle.UnpicklingError("%s may not name %s.%s" % (self.what, module, name))

    def _latin1(self, text, encoding):
        if type(text) is not str or encoding != "latin1":
            raise pickle.UnpicklingError("%s may call _codecs.encode on latin-1 text only" % self.what)
        return text.encode("latin-1")

    def _reconstructor(self, cls, base, state):
        made = self.made.get(cls) if type(cls) is type else None
        if made is None or base is not object or state is not None:
            raise pickle.UnpicklingError("%s may make an instance of its own classes only" % self.what)
        return object.__new__(made)

    def _network(self, *args):
        if len(args) != 1 or type(args[0]) is not bytes:
            raise pickle.UnpicklingError("a pickled network holds the engine's bytes only")
        try:
            return Network.fromBytes(args[0])
        except ValueError as exc:
            self.refusal = exc  # the engine's own refusal reaches the caller as it is
            raise


# The bytes checked last: a workshop restores the same template for every
# atom and the same unit model for every molecule, one after the other.
_recentlychecked = collections.deque(maxlen=4)


def _checkopcodes(data):
    """Refuse, before any object is made, what the unpickler would take too
    far: a length beyond the data (it allocates first), a memo index that
    would grow its memo table, bytes after the end mark."""
    if data in _recentlychecked:
        return
    end = None
    for op, arg, pos in pickletools.genops(data):
        if op.name in ("PUT", "BINPUT", "LONG_BINPUT") and not 0 <= arg < len(data):
            raise pickle.UnpicklingError("memo index %d out of range" % arg)
        if op.name == "FRAME" and arg > len(data) - pos - 9:
            raise pickle.UnpicklingError("frame of %d bytes beyond the data" % arg)
        end = pos + 1 if op.name == "STOP" else None
    if end != len(data):
        raise pickle.UnpicklingError("%d bytes after the end of the pickle" % (len(data) - end))
    _recentlychecked.append(data)


def _restricted_loads(data, classes=(), what="network"):
    """The object pickled in `data`, read with nothing but the engine's
    networks, the `classes` given ({(module, name): class}) and plain data;
    bytes naming anything else raise `pickle.UnpicklingError` naming it, and
    the engine's refusal of a damaged network (`ValueError`) passes as it is."""
    if type(data) is not bytes:
        data = memoryview(data).tobytes()  # bytes-like only: never bytes(n) of an int
    unpickler = _RestrictedUnpickler(io.BytesIO(data), classes, what + " data")
    try:
        _checkopcodes(data)
        return unpickler.load()
    except Exception as exc:
        if exc is unpickler.refusal:
            raise
        # the unpickler's own words ("pickle data was truncated" for any
        # short garbage) do not say what was expected
        raise pickle.UnpicklingError("the bytes hold no pickled %s (%s)" % (what, exc)) from exc
    finally:
        # The memo holds what was read, and the reader's own bound methods
        # (a cycle through the reader); before 3.10 the collector cannot see
        # into that memo, so what was read would live on with the reader.
        unpickler.memo.clear()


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


def NetworkFactory(source=None, inputs=None, modelname="", outputs="output", nosynapse=0):
    """A new network driver.

    `NetworkFactory(bytes)`: an independent copy of a pickled main model
    (`pickle.dumps(mainModel)` under any protocol, or the engine's binary
    form).  Bytes that hold no pickled network, or anything more, raise
    `pickle.UnpicklingError` (`TypeError` for a pickle of another object);
    a network whose own data is malformed or damaged raises `ValueError`.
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
    model = Network(names, outs, bool(nosynapse))
    model.name = modelname
    model.modelName = modelname
    return NetworkDriver(model)
