"""The library's own pickles read back without the interpreter's unpickler.

Bytes a caller hands in (a pickled network, a unit model) are walked opcode
by opcode (`pickletools.genops`) with the unpickler's stack simulated, and
what they would make is described first (a plan).  Only what the
interpreter's pickler writes for the library's objects is taken, under every
protocol:

- plain data: None, booleans, integers, floats, texts, bytes, and lists,
  tuples, dictionaries, sets and frozensets of plain data (any other type,
  bytearray and complex included, is refused by its name);
- the engine's networks, made from their engine bytes alone;
- instances of the classes the reader is given, made empty and given an
  attribute dictionary.

The plan is bounded by the input: nesting at most `MAXDEPTH` levels;
dictionary keys and set members that are None, numbers (integers of at most
64 bits), texts, bytes, or tuples and frozensets of these; a container may
be held more than once (made once, held under each name, as the unpickler
does), but everything reached again through the containers held more than
once counts each time, and together stays within `REACH` times the input's
length; no container inside itself; a class or function only where an
object is made, never as a value; copies of bytes within twice the input;
and, for the library's objects of fixed shape (`most`), at most that many
opcodes, counted as they are read.  Nothing is made until the whole plan is
accepted, and then it is made from the plan alone: no class or function is
ever handed to the bytes, so nothing they say runs code, changes a class or
sizes what is built.  Before the walk, what it and the networks the bytes
hold take is weighed against the memory the process may still take
(`MemoryError` naming it); a shortage met all the same is told as one,
never as damaged bytes.
"""
import _codecs
import copyreg
import pickle
import pickletools
import re
import threading

from ferrix import _ferrixnet
from ferrix._ferrixnet import Network

# Deep enough for any attribute a caller keeps on a network; a unit model
# is 5 levels deep.  The interpreter's own walks of a result (repr, hash,
# comparison, freeing) recurse once per level.
MAXDEPTH = 64

# What containers held more than once reach, each time, in items, against
# the input's length: the interpreter walks them whole at every reach
# (repr, comparison, the hash of a tuple key), so a few bytes naming one
# container again and again would stand for any number of items.
REACH = 8

# Longest piece of a caller's text quoted in a refusal.
QUOTED = 60

_NETWORK = ("ferrix._ferrixnet", "Network")
_ENCODE = ("_codecs", "encode")
# What protocols 0 and 1 make an instance with, under the names of both
# Pythons (the pickler writes the older ones for protocols below 3).
_RECONSTRUCTOR = (("copyreg", "_reconstructor"), ("copy_reg", "_reconstructor"))
_OBJECT = (("builtins", "object"), ("__builtin__", "object"))
# Plain data the pickler writes as a call below protocol 4 (sets,
# frozensets) or 3 (empty bytes).
_BUILTINS = ("builtins", "__builtin__")
_SET = tuple((m, "set") for m in _BUILTINS)
_FROZENSET = tuple((m, "frozenset") for m in _BUILTINS)
_BYTES = tuple((m, "bytes") for m in _BUILTINS)
_PLAIN = (_NETWORK, _ENCODE) + _SET + _FROZENSET + _BYTES

_READ = frozenset(["INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT", "BINFLOAT",
                   "UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8", "BINBYTES",
                   "SHORT_BINBYTES", "BINBYTES8"])
_PUT = frozenset(["PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"])
_GET = frozenset(["GET", "BINGET", "LONG_BINGET"])
# An integer key's hash is the integer itself modulo 2**61 - 1: computed
# again at every use, in time of its size, and the same for any multiple of
# that number, so a dictionary of larger ones can be made to collide at
# every key.  Within 64 bits, a handful of keys at most share one hash.
_KEYBITS = 64
# Where pickletools' words begin quoting the caller's text (the repr of a
# line it could not read, after a colon or "around").
_QUOTING = re.compile(r"(?<=[: ])b?['\"]")
# An escape a cut leaves unfinished at the end.
_HALFESCAPE = re.compile(r"\\(x[0-9a-fA-F]?|u[0-9a-fA-F]{0,3}|U[0-9a-fA-F]{0,7})?$")
# What a key or set member may be, as a refusal says it.
_KEYS = "None, numbers of at most 64 bits, texts, bytes, and tuples and frozensets of these"


def shown(text, limit=QUOTED):
    """A caller's text as a refusal quotes it: unprintable characters
    escaped, then at most `limit` characters of the result."""
    out, used = [], 0
    for ch in text[:limit]:
        piece = ch if ch.isprintable() else repr(ch)[1:-1]
        if used + len(piece) > limit:
            break
        out.append(piece)
        used += len(piece)
    cut = "".join(out)
    return cut + "..." if len(out) < len(text) else cut


class _Refused(Exception):
    pass


def _a(word):
    return ("an " if word[0] in "aeiou" else "a ") + word


# ---- the plan --------------------------------------------------------------------------------------------
#
# Every node has a `kind` ("value", "name", "list", "tuple", "set",
# "frozenset", "dict", "instance", "network"), a `depth` (levels of nesting)
# and a `size` (the items it stands for, containers reached again counted
# each time).  A value holds its `value`, a name and an instance their class
# `key` (module, name), containers their `items` (a dictionary's as key,
# value, key, value...), instances and networks their attribute dictionary
# as `state` (a "dict" node, or None), and a network its engine bytes as
# `data`.  A node is made by `make(classes, made)`: `made` holds what the
# containers reached more than once have become, so that each is made once.

class _Value(object):
    # A value read whole from the bytes (None, a number, a text, bytes).
    __slots__ = ("value",)
    depth = 0
    size = 1
    kind = "value"

    def __init__(self, value):
        self.value = value

    @property
    def described(self):
        return _a(type(self.value).__name__)

    @property
    def typename(self):
        return type(self.value).__name__

    def keyfault(self):
        if type(self.value) is int and not -(1 << (_KEYBITS - 1)) <= self.value < 1 << (_KEYBITS - 1):
            return "an integer of %d bits" % (self.value.bit_length() + 1)
        return None

    def make(self, classes, made):
        return self.value


class _Name(object):
    # A class or function the bytes name: one of the few the reader knows.
    __slots__ = ("key",)
    depth = 0
    size = 1
    kind = "name"
    described = typename = "a class or function"

    def __init__(self, key):
        self.key = key

    def keyfault(self):
        return self.described

    def make(self, classes, made):
        if self.key == _NETWORK:
            return Network
        if self.key == _ENCODE:
            return _codecs.encode
        if self.key in _RECONSTRUCTOR:
            return copyreg._reconstructor
        if self.key in _OBJECT:
            return object
        return classes[self.key]


# Leaves that many opcodes push are shared, so that a run of them costs a
# pointer each, as in the unpickler itself.
_CONSTANTS = {"NONE": _Value(None), "NEWTRUE": _Value(True), "NEWFALSE": _Value(False)}
_SMALLINTS = [_Value(n) for n in range(256)]


class _Items(object):
    # A container.  `shared`: reached again through the memo, and so made
    # once and never added to afterwards.
    __slots__ = ("items", "depth", "size", "shared")

    def __init__(self, items):
        self.items = items
        self.depth = 1 + max([i.depth for i in items], default=0)
        self.size = 1 + sum([i.size for i in items])
        self.shared = False

    @property
    def described(self):
        return _a(self.kind)

    @property
    def typename(self):
        return self.kind

    def keyfault(self):
        return self.described

    def add(self, items):
        self.items.extend(items)
        self.depth = max(self.depth, 1 + max([i.depth for i in items], default=0))
        self.size += sum([i.size for i in items])

    def make(self, classes, made):
        if not self.shared:
            return self.build(classes, made)
        found = made.get(id(self))
        if found is None:
            found = made[id(self)] = self.build(classes, made)
        return found


class _List(_Items):
    __slots__ = ()
    kind = "list"

    def build(self, classes, made):
        return [i.make(classes, made) for i in self.items]


class _Tuple(_Items):
    # May hold classes and functions: the arguments of a call that makes an
    # object (copyreg's reconstructor), which the call takes.
    __slots__ = ("fault", "name")
    kind = "tuple"

    def __init__(self, items):
        super().__init__(items)
        # why it may be no key (what its first item that may be none is),
        # and the first class or function it holds
        self.fault = next(filter(None, (i.keyfault() for i in items)), None)
        self.name = next((i for i in items if i.kind == "name"), None)

    def keyfault(self):
        return self.fault and "a tuple holding " + self.fault

    def build(self, classes, made):
        return tuple([i.make(classes, made) for i in self.items])


# The empty tuple is one object, as in the interpreter: a run of them costs
# a pointer each, not a node each (2 MB of them took 300 MB to plan).
# Marked shared from the start, so that nothing a read does changes it.
_EMPTY_TUPLE = _Tuple([])
_EMPTY_TUPLE.shared = True


class _Set(_Items):
    __slots__ = ()
    kind = "set"

    def build(self, classes, made):
        return {i.make(classes, made) for i in self.items}


class _Frozenset(_Items):
    __slots__ = ()
    kind = "frozenset"

    def keyfault(self):
        return None  # its members are keys already

    def build(self, classes, made):
        return frozenset([i.make(classes, made) for i in self.items])


class _Dict(_Items):
    # items: key, value, key, value...
    __slots__ = ()
    kind = "dict"

    def build(self, classes, made):
        it = iter(self.items)
        return {k.make(classes, made): v.make(classes, made) for k, v in zip(it, it)}


class _Made(object):
    # An object made by a call the bytes ask for, then given at most one
    # attribute dictionary (BUILD).
    __slots__ = ("state", "depth", "size")
    kind = "instance"

    @property
    def described(self):
        return _a(self.kind)

    def __init__(self):
        self.state = None
        self.depth = 1
        self.size = 1

    def keyfault(self):
        return self.described

    def fill(self, obj, classes, made):
        if self.state is not None:
            # The attributes an object made empty gets, as a dictionary of
            # its own.  The unpickler interns each name and sets it in the
            # object's dictionary: from Python 3.11 a name set so joins the
            # keys the class shares among its instances, and from 3.12 an
            # interned text is never freed, so names a caller's bytes held,
            # however long, stayed for the life of the process.
            it = iter(self.state.items)
            obj.__dict__ = {key.value: value.make(classes, made) for key, value in zip(it, it)}
        return obj


class _Instance(_Made):
    __slots__ = ("key", "base")

    def __init__(self, key, base):
        super().__init__()
        self.key, self.base = key, base

    @property
    def typename(self):
        return self.key[1]

    def make(self, classes, made):
        cls = classes[self.key]
        # NEWOBJ calls the class's __new__ alone; copyreg's reconstructor
        # (protocols 0 and 1) object's
        return self.fill(object.__new__(cls) if self.base else cls.__new__(cls), classes, made)


class _Network(_Made):
    __slots__ = ("data",)
    kind = "network"
    typename = "Network"

    def __init__(self, data):
        super().__init__()
        self.data = data

    def make(self, classes, made):
        # the engine's refusal of its damaged bytes (ValueError) reaches
        # the caller as it is; its room was weighed with the whole reading
        # (`checked`)
        return self.fill(_ferrixnet._weighednetwork(self.data), classes, made)


# ---- the walk --------------------------------------------------------------------------------------------

class _Walk(object):
    """The plan of `data`: the unpickler's stack, marks and memo simulated,
    each opcode checked against what the pickler writes."""

    def __init__(self, data, names, what, most):
        self.data, self.names, self.what, self.most = data, names, what, most
        self.stack, self.marks, self.memo = [], [], []
        self.copied = 0
        self.reached = 0
        self.ops = 0

    def refuse(self, text, *args):
        raise _Refused(self.what + " " + (text % args if args else text))

    # -- stack --

    def pop(self, op):
        if not self.stack:
            self.refuse("finds its stack empty at %s", op)
        return self.stack.pop()

    def popmark(self, op):
        if not self.marks:
            self.refuse("has %s without a mark", op)
        items, self.stack = self.stack, self.marks.pop()
        return items

    def top(self, op, kind):
        if not self.stack or self.stack[-1].kind != kind:
            self.refuse("has %s on %s, not %s", op, self.stack[-1].described if self.stack else "a mark", _a(kind))
        node = self.stack[-1]
        if node.shared:
            self.refuse("holds %s inside itself, or adds to it after holding it elsewhere", node.described)
        return node

    def push(self, node):
        if node.depth > MAXDEPTH:
            self.refuse("nests deeper than %d levels", MAXDEPTH)
        self.stack.append(node)

    def grow(self, node, items):
        node.add(items)
        if node.depth > MAXDEPTH:
            self.refuse("nests deeper than %d levels", MAXDEPTH)

    # -- what a value may be --

    def values(self, items):
        # a class or function stands only where an object is made
        for item in items:
            name = item if item.kind == "name" else item.name if item.kind == "tuple" else None
            if name is not None:
                self.refuse("holds %s as a value; the library's pickles name a class or function only to make "
                            "an object", self.dotted(name))

    def keys(self, items, what):
        for key in items:
            fault = key.keyfault()
            if fault is not None:
                if fault.startswith("an integer of "):
                    self.refuse("holds %s as %s; the library's pickles use numbers of at most %d bits", fault,
                                what, _KEYBITS)
                self.refuse("holds %s as %s; the library's pickles use %s only", fault, what, _KEYS)

    def copies(self, size):
        # bytes made by a call (a network's engine data, latin-1 text
        # encoded): a value read once may be copied, never many times over
        self.copied += size
        if self.copied > 2 * len(self.data):
            self.refuse("makes %d bytes of copies out of its %d bytes", self.copied, len(self.data))

    def named(self, module, name):
        if type(module) is not str or type(name) is not str:
            self.refuse("names a class by %s", _a(type(module if type(module) is not str else name).__name__))
        key = (module, name)
        if key in _PLAIN or (self.names and (key in self.names or key in _RECONSTRUCTOR or key in _OBJECT)):
            return _Name(key)
        self.refuse("may not name %s.%s", shown(module), shown(name))

    def dotted(self, node):
        return "%s.%s" % node.key

    def again(self, node):
        # a node reached through the memo
        if node.kind in ("value", "name"):
            return node
        if node.kind in ("instance", "network"):
            # an object held twice, or inside itself: the library's objects
            # never are
            self.refuse("holds the same %s twice; the library's pickles hold no shared or recursive %s",
                        node.kind, node.kind)
        node.shared = True
        self.reached += node.size
        if self.reached > REACH * len(self.data):
            self.refuse("reaches %d items again through the containers it holds more than once, more than %d "
                        "times its %d bytes", self.reached, REACH, len(self.data))
        return node

    # -- calls --

    def instance(self, cls, nargs, base):
        # an instance of one of the reader's classes: made empty, only
        if cls.kind == "name" and cls.key in self.names:
            if nargs:
                self.refuse("may not call %s with arguments (%d given): an instance is made empty and given its "
                            "state", self.dotted(cls), nargs)
            return _Instance(cls.key, base)
        if cls.kind == "name" and cls.key == _NETWORK:
            self.refuse("holds a network made otherwise than from its engine's bytes: a pickled network holds the "
                        "engine's bytes only")
        self.refuse("may make an instance of its own classes only")

    def reduce(self, func, args):
        if func.kind != "name" or args.kind != "tuple":
            self.refuse("calls %s with %s; the library's pickles call a class or function by name with a tuple",
                        func.described, args.described)
        items = args.items
        if func.key == _NETWORK:
            if len(items) != 1 or items[0].kind != "value" or type(items[0].value) is not bytes:
                self.refuse("holds a network made otherwise: a pickled network holds the engine's bytes only")
            self.copies(len(items[0].value))
            return _Network(items[0].value)
        if func.key == _ENCODE:
            # protocols 0 to 2 write bytes as their latin-1 text
            if (len(items) != 2 or items[0].kind != "value" or type(items[0].value) is not str
                    or items[1].kind != "value" or items[1].value != "latin1"):
                self.refuse("may call _codecs.encode on latin-1 text only")
            try:
                data = items[0].value.encode("latin-1")
            except UnicodeEncodeError:
                self.refuse("may call _codecs.encode on latin-1 text only")
            self.copies(len(data))
            return _Value(data)
        if func.key in _SET or func.key in _FROZENSET:
            # below protocol 4, a set is its members' list given to its type
            if len(items) > 1 or (items and items[0].kind != "list"):
                self.refuse("may make a set or frozenset from a list of its members only")
            members = list(items[0].items) if items else []
            self.keys(members, "a set member")
            return (_Set if func.key in _SET else _Frozenset)(members)
        if func.key in _BYTES:
            # below protocol 3, empty bytes are the type called alone
            if items:
                self.refuse("may call bytes without arguments only")
            return _Value(b"")
        if func.key in _RECONSTRUCTOR:
            if (len(items) == 3 and items[1].kind == "name" and items[1].key in _OBJECT
                    and items[2].kind == "value" and items[2].value is None):
                return self.instance(items[0], 0, True)
            self.refuse("may make an instance of its own classes only")
        if func.key in self.names:
            if items:
                return self.instance(func, len(items), False)
            self.refuse("may not call %s: an instance is made empty and given its state", self.dotted(func))
        self.refuse("may not call %s", self.dotted(func))

    def build(self, state):
        target = self.stack[-1] if self.stack else None
        if target is None or target.kind not in ("instance", "network"):
            self.refuse("gives a state to %s; only an instance it has just made takes one",
                        target.described if target is not None else "nothing")
        if target.state is not None:
            self.refuse("gives a second state to %s", target.described)
        if state.kind == "tuple":
            # (attributes, slot state): the slots would be set through the
            # class's own setters while reading
            self.refuse("gives a slot state, which the library's pickles never hold")
        if state.kind != "dict":
            self.refuse("gives %s as a state; the library's pickles give an attribute dictionary", state.described)
        for key in state.items[::2]:
            if key.kind != "value" or type(key.value) is not str:
                self.refuse("gives an attribute name that is %s, not a text", key.described)
        target.state = state
        target.depth = 1 + state.depth
        target.size = 1 + state.size
        if target.depth > MAXDEPTH:
            self.refuse("nests deeper than %d levels", MAXDEPTH)

    # -- the opcodes --

    def run(self):
        end = None
        for op, arg, pos in pickletools.genops(self.data):
            self.ops += 1
            if self.most is not None and self.ops > self.most:
                # the library's objects of fixed shape: refused as soon as
                # the count is passed, before what follows is read
                self.refuse("holds more than %d opcodes; the library never writes that many for one", self.most)
            name = op.name
            if name in _READ:
                self.push(_SMALLINTS[arg] if type(arg) is int and 0 <= arg < 256 else _Value(arg))
            elif name in _CONSTANTS:
                self.push(_CONSTANTS[name])
            elif name in _PUT:
                if not self.stack:
                    self.refuse("stores nothing in its memo at byte %d", pos)
                index = len(self.memo) if arg is None else arg
                if index != len(self.memo):
                    # the pickler numbers its memo from 0, one after the other
                    self.refuse("memo index %d out of order (%d expected)", index, len(self.memo))
                self.memo.append(self.stack[-1])
            elif name in _GET:
                if not 0 <= arg < len(self.memo):
                    self.refuse("memo index %d out of range", arg)
                self.push(self.again(self.memo[arg]))
            elif name == "MARK":
                # a mark opens a container (or a call's arguments): they
                # nest no deeper than what they make
                if len(self.marks) >= MAXDEPTH:
                    self.refuse("nests deeper than %d levels", MAXDEPTH)
                self.marks.append(self.stack)
                self.stack = []
            elif name == "EMPTY_LIST":
                self.push(_List([]))
            elif name == "EMPTY_TUPLE":
                self.push(_EMPTY_TUPLE)
            elif name == "EMPTY_DICT":
                self.push(_Dict([]))
            elif name == "EMPTY_SET":
                self.push(_Set([]))
            elif name == "LIST":
                items = self.popmark(name)
                self.values(items)
                self.push(_List(items))
            elif name == "TUPLE" or name in ("TUPLE1", "TUPLE2", "TUPLE3"):
                if name == "TUPLE":
                    items = self.popmark(name)
                else:
                    n = int(name[-1])
                    if len(self.stack) < n:
                        self.refuse("finds its stack empty at %s", name)
                    items = self.stack[-n:]
                    del self.stack[-n:]
                # a tuple may hold the classes a call takes, not a tuple
                # holding them
                self.values([i for i in items if i.kind == "tuple"])
                self.push(_Tuple(items))
            elif name == "DICT" or name == "SETITEMS":
                items = self.popmark(name)
                if len(items) % 2:
                    self.refuse("has %s on an odd number of items", name)
                self.keys(items[::2], "a dictionary key")
                self.values(items[1::2])
                if name == "DICT":
                    self.push(_Dict(items))
                else:
                    self.grow(self.top(name, "dict"), items)
            elif name == "SETITEM":
                value = self.pop(name)
                key = self.pop(name)
                self.keys([key], "a dictionary key")
                self.values([value])
                self.grow(self.top(name, "dict"), [key, value])
            elif name == "APPEND":
                value = self.pop(name)
                self.values([value])
                self.grow(self.top(name, "list"), [value])
            elif name == "APPENDS":
                items = self.popmark(name)
                self.values(items)
                self.grow(self.top(name, "list"), items)
            elif name == "ADDITEMS":
                items = self.popmark(name)
                self.keys(items, "a set member")
                self.grow(self.top(name, "set"), items)
            elif name == "FROZENSET":
                items = self.popmark(name)
                self.keys(items, "a set member")
                self.push(_Frozenset(items))
            elif name == "GLOBAL":
                module, _, attr = arg.partition(" ")
                self.push(self.named(module, attr))
            elif name == "STACK_GLOBAL":
                attr = self.pop(name)
                module = self.pop(name)
                if module.kind != "value" or attr.kind != "value":
                    self.refuse("names a class by %s", module.described if module.kind != "value" else attr.described)
                self.push(self.named(module.value, attr.value))
            elif name == "REDUCE":
                args = self.pop(name)
                self.push(self.reduce(self.pop(name), args))
            elif name == "NEWOBJ":
                args = self.pop(name)
                cls = self.pop(name)
                if args.kind != "tuple":
                    self.refuse("has NEWOBJ with %s, not a tuple", args.described)
                self.push(self.instance(cls, len(args.items), False))
            elif name == "NEWOBJ_EX":
                kwargs = self.pop(name)
                args = self.pop(name)
                cls = self.pop(name)
                if args.kind != "tuple" or kwargs.kind != "dict":
                    self.refuse("has NEWOBJ_EX with %s and %s, not a tuple and a dict", args.described,
                                kwargs.described)
                self.push(self.instance(cls, len(args.items) + len(kwargs.items) // 2, False))
            elif name == "BUILD":
                self.build(self.pop(name))
            elif name == "PROTO":
                if pos != 0 or not 2 <= arg <= pickle.HIGHEST_PROTOCOL:
                    self.refuse("has a protocol mark %d at byte %d", arg, pos)
            elif name == "FRAME":
                if arg > len(self.data) - pos - 9:
                    self.refuse("frame of %d bytes beyond the data", arg)
            elif name == "STOP":
                end = pos + 1
            else:
                # the pickler writes these for objects the library never
                # pickles (extension codes, persistent ids, out-of-band
                # buffers, Python 2 strings), or for recursive objects
                self.refuse("holds the opcode %s, which the library's pickles never hold", name)
        if end != len(self.data):
            self.refuse("has %d bytes after the end of the pickle", len(self.data) - end)
        if self.marks or len(self.stack) != 1:
            self.refuse("ends with %d objects left on its stack", len(self.stack) + sum(map(len, self.marks)))
        self.values(self.stack)
        return self.stack[0]


# ---- reading ---------------------------------------------------------------------------------------------

# The plans of the bytes read last: a workshop restores the same template
# for every atom and the same unit model for every molecule.  Looked up by
# the bytes themselves (equal bytes, equal plan) and the classes allowed.
# Only plans of few opcodes are kept (the library's objects take a few
# dozen: their weight is in the engine's bytes), and within a total of
# bytes: a caller's bytes holding large containers made a plan of several
# times their size, which stayed after the caller had dropped everything.
_plans = {}
_plansguard = threading.Lock()
_PLANS = 8
# Bytes kept in all: larger pickles are networks read once, walked in less
# time than they are built.
_PLANNED = 1 << 22
_PLANNEDOPS = 4096


def checked(data, classes=(), what="network", most=None):
    """The plan of the object pickled in `data` (bytes-like), checked whole
    and made of nothing yet: its nodes as the comments above `_Value` say,
    for `make`.  `classes` ({(module, name): class}, or their keys) are
    those whose instances the bytes may hold; `most`, when given, the most
    opcodes the bytes may hold (the library's objects of fixed shape).
    Bytes holding anything else, or more than the library's own pickles do,
    raise `pickle.UnpicklingError`; bytes whose reading, with the networks
    they hold made, the process's memory cannot hold raise `MemoryError`
    naming what it takes, before the walk or when it runs short all the
    same."""
    if type(data) is not bytes:
        try:
            data = memoryview(data).tobytes()  # bytes-like only: never bytes(n) of an int
        except TypeError:
            raise TypeError("the bytes of a pickled %s must be bytes-like, not %s"
                            % (what, type(data).__name__)) from None
    names = frozenset(classes)
    key = (data, names)
    pickled = "%s pickled %s" % ("an" if what[:1] in tuple("aeiou") else "a", what)
    with _plansguard:
        found = _plans.get(key)
    if found is not None:
        if most is None or found[1] <= most:
            # made again: weighed again, by what was found of the bytes
            _ferrixnet._pickleroom(data, pickled, found[2])
            return found[0]
    needed = _ferrixnet._pickleroom(data, pickled)
    walk = _Walk(data, names, what + " data", most)
    short = False
    try:
        root = walk.run()
    except _Refused as exc:
        raise pickle.UnpicklingError("the bytes hold no pickled %s (%s)" % (what, exc)) from None
    except MemoryError:
        # a shortage, never damaged bytes; told once the walk and what it
        # read are let go
        short = True
    except Exception as exc:
        # pickletools' own words on bytes it cannot walk (a length beyond
        # the data, an unknown opcode, a missing end mark), cut short:
        # some quote the caller's text
        text = str(exc)
        quoted = _QUOTING.search(text)
        if quoted and len(text) - quoted.start() > QUOTED:
            # the caller's text they quote, escaped already: at most
            # QUOTED characters of it, as the reader's own refusals
            text = _HALFESCAPE.sub("", text[:quoted.start() + QUOTED]) + "..."
        elif len(text) > 3 * QUOTED:
            text = text[:3 * QUOTED] + "..."
        raise pickle.UnpicklingError("the bytes hold no pickled %s (%s)" % (what, text)) from None
    if short:
        del walk
        raise MemoryError(_ferrixnet._shortofroom(needed, pickled, len(data)))
    if len(data) <= _PLANNED and walk.ops <= _PLANNEDOPS:
        with _plansguard:
            _plans[key] = (root, walk.ops, needed)
            kept = sum(len(k[0]) for k in _plans)
            while len(_plans) > _PLANS or kept > _PLANNED:
                oldest = next(iter(_plans))
                kept -= len(oldest[0])
                del _plans[oldest]
    return root


def make(plan, classes=()):
    """The object a plan of `checked` describes, made new: the engine's
    refusal of a damaged network (`ValueError`) passes as it is."""
    return plan.make(dict(classes), {})


def loads(data, classes=(), what="network", most=None, check=None):
    """The object pickled in `data`, made from nothing but plain data, the
    engine's networks and instances of the `classes` given
    ({(module, name): class}), each made empty and given its attribute
    dictionary.  Bytes holding anything else, or more than the library's
    own pickles do (see the module's notes), raise `pickle.UnpicklingError`
    before anything is made; `check`, when given, is called with the plan
    before anything is made, and may refuse it; the engine's refusal of a
    damaged network (`ValueError`) passes as it is."""
    plan = checked(data, classes, what, most)
    if check is not None:
        check(plan)
    return make(plan, classes)
