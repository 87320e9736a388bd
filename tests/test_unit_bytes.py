"""Unit model bytes from a caller: their opcodes are walked first, so that
whatever no unit model the package writes holds (deep nesting, a container
reached twice, a state given to a class, a slot state) is refused before
anything is made, with a message that quotes at most a short piece of the
bytes, and nothing one read does reaches a later one.  What could crash or
exhaust the process runs in a child process, so that it fails its test and
not the run."""
import copyreg
import ctypes
import json
import os
import pickle
import pickletools
import re
import sys

import pytest

import ferrix
import ferrix.driver
from ferrix.driver import NetworkDriver, NetworkFactory
from korvel.core import QXmodel as Q
from korvel.core.nalvexworkshop import QXWorshop

from child_support import run_child

WS = b"korvel.core.nalvexworkshop\nQXWorshop\n"
WORKSHOP = b"\x80\x02c" + WS + b")\x81"  # an empty workshop, before its state
CLASSES = {("korvel.core.nalvexworkshop", "QXWorshop"): QXWorshop, ("ferrix.driver", "NetworkDriver"): NetworkDriver}


def call(data):
    return Q.smiles2model_("CCO", data, "m", "p", centraux=["C"], atoms=["C", "N", "O"], fullH=0)


@pytest.fixture(scope="module")
def unit():
    return Q.Config2UnitModel(atoms=["C", "N", "O"], hidden=2, connect={"C": -1, "N": -1, "O": -1})


# ---- nesting ---------------------------------------------------------------------------------------------

NESTING_CHILD = """
    import faulthandler, pickle, sys
    faulthandler.enable()
    from ferrix.driver import NetworkFactory
    from korvel.core import QXmodel
    WS = b"korvel.core.nalvexworkshop\\nQXWorshop\\n"
    kind, n = sys.argv[1], int(sys.argv[2])
    head = b"\\x80\\x02c" + WS + b")\\x81}"
    data = {
        # a dictionary key, a tuple n levels deep
        "tuple key": head + b"K\\x01" + b"\\x85" * n + b"K\\x01sb.",
        # an attribute, a list n levels deep
        "list value": head + b"X\\x01\\x00\\x00\\x00x" + b"]" * n + b"a" * (n - 1) + b"sb.",
        # n marks open, as n containers begun one inside the other
        "marks": head + b"(" * n + b"sb.",
        "network": b"\\x80\\x02N" + b"\\x85" * n + b".",
    }[kind]
    try:
        if kind == "network":
            NetworkFactory(data)
        else:
            QXmodel.smiles2model_("CCO", data, "m", "p", centraux=["C"], atoms=["C", "N", "O"], fullH=0)
    except Exception as exc:
        print("%s: %s" % (type(exc).__name__, str(exc)[:300]))
"""


NESTED = "nests deeper than 64 levels"
# a unit model's bytes are refused as soon as they hold more opcodes than the
# package writes for one: lists opened one after the other are, before they
# are put one inside the other
OPCODES = "holds more than 256 opcodes; the library never writes that many for one"


@pytest.mark.parametrize("kind, levels, words", [
    ("tuple key", 100000, NESTED), ("tuple key", 1000000, NESTED), ("list value", 100000, OPCODES),
    ("list value", 100, NESTED), ("marks", 1000000, NESTED), ("network", 1000000, NESTED)])
def test_deep_nesting_is_refused_before_anything_is_made(tmp_path, kind, levels, words):
    """A million levels of nesting ended the process (a segmentation
    fault), a hundred thousand raised RecursionError: both are refused as
    no unit model, at once."""
    run = run_child(tmp_path, NESTING_CHILD, kind, levels)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith("UnpicklingError: "), run.stdout
    assert words in run.stdout


# ---- what one read leaves behind -------------------------------------------------------------------------

LATER_READS_CHILD = """
    import json, pickle
    from ferrix.driver import NetworkDriver
    from korvel.core import QXmodel
    from korvel.core.nalvexworkshop import QXWorshop
    WS = b"korvel.core.nalvexworkshop\\nQXWorshop\\n"
    DRIVER = b"ferrix.driver\\nNetworkDriver\\n"
    NEW = b"X\\x07\\x00\\x00\\x00__new__K\\x01s"
    run = lambda unit: QXmodel.smiles2model_("CCO", unit, "m", "p", centraux=["C"], atoms=["C", "N", "O"],
                                             fullH=0, outputindex=7)
    whole = lambda: QXmodel.smiles2model("CCO", centraux=["C"], atoms=["C", "N", "O"]).NMLstring
    unit = QXmodel.Config2UnitModel(atoms=["C", "N", "O"], hidden=2)
    expected = run(unit), whole()
    crafted = [
        b"\\x80\\x02c" + WS + b"N}" + NEW + b"\\x86b.",       # slot state given to the class
        b"\\x80\\x02c" + WS + b"}" + NEW + b"b.",             # an attribute dictionary given to the class
        b"\\x80\\x02c" + DRIVER + b"N}" + NEW + b"\\x86b.",   # the same to the driver's class
        b"\\x80\\x02c" + WS + b"c" + DRIVER + b"N}" + NEW + b"\\x86b\\x86.",
    ]
    refusals = []
    for data in crafted:
        try:
            run(data)
        except Exception as exc:
            refusals.append("%s: %s" % (type(exc).__name__, exc))
        else:
            refusals.append("read")
    print(json.dumps({
        "refusals": refusals,
        "as before": (run(unit), whole()) == expected,
        "classes": ["__new__" in vars(cls) for cls in (QXWorshop, NetworkDriver)],
    }))
"""


def test_no_bytes_change_what_later_reads_get(tmp_path):
    """A state given to a class named by the bytes set an attribute on the
    reader's shared stand-in for it: every later read in the process, and
    smiles2model itself, then failed.  The bytes are refused, and the
    process reads units as before."""
    run = run_child(tmp_path, LATER_READS_CHILD)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    assert len(got["refusals"]) == 4
    for refusal in got["refusals"]:
        assert re.match(r"UnpicklingError: .*gives a state to a class or function; only an instance it has just "
                        r"made takes one", refusal), refusal
    assert got["as before"] and got["classes"] == [False, False]


def test_every_read_makes_objects_of_its_own(unit):
    """Reads of the same bytes are looked up among those already checked,
    yet each gives a new workshop, driver, network and token list."""
    first, second = (ferrix.driver._restricted_loads(unit, CLASSES, "unit model") for _ in range(2))
    assert first is not second and first.toktable is not second.toktable
    assert first.driver is not second.driver and first.driver.mainModel is not second.driver.mainModel
    first.toktable.append(1)
    first.driver.mainModel.name = "changed"
    third = ferrix.driver._restricted_loads(unit, CLASSES, "unit model")
    assert third.toktable == [] and third.driver.mainModel.name == second.driver.mainModel.name


def test_bytes_checked_before_let_no_other_bytes_through(unit):
    """Only the very bytes checked before, read for the same classes, skip
    their check: a change of one letter is refused after them, and a unit
    model read as a network is refused as such."""
    assert call(unit).mainModel.inputCount == call(bytearray(unit)).mainModel.inputCount
    changed = unit.replace(b"QXWorshop", b"QXWorshoq")
    assert len(changed) == len(unit)
    with pytest.raises(pickle.UnpicklingError, match="may not name korvel.core.nalvexworkshop.QXWorshoq"):
        call(changed)
    with pytest.raises(pickle.UnpicklingError, match="may not name korvel.core.nalvexworkshop.QXWorshop"):
        NetworkFactory(unit)
    call(unit)


# ---- memory ----------------------------------------------------------------------------------------------

MEMORY_CHILD = """
    import json, pickle, resource, sys, tracemalloc
    from korvel.core import QXmodel
    WS = b"korvel.core.nalvexworkshop\\nQXWorshop\\n"
    head = b"\\x80\\x02c" + WS + b")\\x81}"
    kind = sys.argv[1]
    # a gigabyte more than the process has: what ran out of proportion
    # (2.6 GB for 266 bytes) fails here
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + 2 ** 30, hard))
    unit = QXmodel.Config2UnitModel(atoms=["C", "N", "O"], hidden=2)
    if kind == "tree key":
        # T0 = (1, 1), Tk = (Tk-1, Tk-1): 27 levels through the memo, whose
        # hash and repr walk 2**27 tuples
        data = head + b"K\\x01K\\x01\\x86"
        for k in range(26):
            data += b"q" + bytes([k]) + b"h" + bytes([k]) + b"\\x86"
        data += b"K\\x01sb."
    elif kind == "shared list":
        ws = pickle.loads(unit)
        ws.__dict__["again"] = ws.toktable
        data = pickle.dumps(ws)
    elif kind == "unknown attribute of many lists":
        data = unit[:-2] + b"X\\x01\\x00\\x00\\x00x](" + b"]" * 2000000 + b"esb."
    elif kind == "memo index":
        # a memo index just under the length of the bytes
        n = 1 << 20
        data = head + b"Nr" + (n - 64).to_bytes(4, "little") + b"0" + b"N0" * ((n - 64) // 2) + b"K\\x01sb."
    else:
        # one engine's bytes given to a thousand networks
        ws = pickle.loads(unit)
        engine = ws.driver.mainModel.toBytes()
        data = (head + b"X\\x01\\x00\\x00\\x00x(cferrix._ferrixnet\\nNetwork\\nq\\x00B"
                + len(engine).to_bytes(4, "little") + engine + b"q\\x01\\x85R"
                + b"h\\x00h\\x01\\x85R" * 1000 + b"lsb.")
    tracemalloc.start()
    try:
        QXmodel.smiles2model_("CCO", data, "m", "p", centraux=["C"], atoms=["C", "N", "O"], fullH=0)
    except Exception as exc:
        refusal = "%s: %s" % (type(exc).__name__, exc)
    else:
        refusal = "read"
    print(json.dumps({"size": len(data), "peak": tracemalloc.get_traced_memory()[1], "refusal": refusal[:2000],
                      "length": len(refusal)}))
"""


@pytest.mark.parametrize("kind, words", [
    ("tree key", r"the bytes hold no pickled unit model \(unit model data reaches \d+ items again through the "
                 r"containers it holds more than once, more than 8 times its 183 bytes\)"),
    ("shared list", "unit model data refused: it holds again, which a unit model never holds"),
    ("memo index", "the bytes hold no pickled unit model .*memo index 1048512 out of order"),
    ("networks of one engine's bytes", r"the bytes hold no pickled unit model .*makes \d+ bytes of copies out of "
                                       r"its \d+ bytes"),
    ("unknown attribute of many lists", "the bytes hold no pickled unit model .*" + OPCODES),
])
def test_what_is_made_stays_in_proportion_to_the_bytes(tmp_path, kind, words):
    """Containers reached again through the memo (a 266-byte key took 22 s,
    2.6 GB and a message of 671 MB), memo indices that size the memo table,
    bytes copied into many networks, and an attribute of 2,000,000 lists
    (385 MB and 5 s before its name was refused) are refused at once, their
    memory within a few times the bytes, their message short."""
    run = run_child(tmp_path, MEMORY_CHILD, kind)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    assert got["refusal"].startswith("UnpicklingError: "), got["refusal"]
    assert re.search(words, got["refusal"]), got["refusal"]
    assert got["length"] < 300
    assert got["peak"] < 4 * got["size"] + (1 << 18), got


def _network_with(extra):
    net = NetworkFactory(inputs=["a"], modelname="m").mainModel
    net.extra = extra
    return pickle.dumps(net, 4)


_COLLIDING = 2 ** 61 - 1  # every multiple of it hashes alike


@pytest.mark.parametrize("extra, what", [
    ({k * _COLLIDING: None for k in range(1, 2000)}, "a dictionary key"),
    ({k * _COLLIDING for k in range(1, 2000)}, "a set member"),
    (frozenset([2 ** 64]), "a set member"),
    ({-2 ** 63 - 1: 0}, "a dictionary key"),
], ids=["colliding keys", "colliding members", "member past 64 bits", "key below 64 bits"])
def test_integer_keys_whose_hashing_runs_out_of_proportion_are_refused(extra, what):
    """Integers past 64 bits hash in time of their size at every use, and
    multiples of 2**61 - 1 all hash alike: 1.3 MB of such keys took 71 s
    to read, a 1 MB key reached again through the memo half a millisecond
    at each use."""
    with pytest.raises(pickle.UnpicklingError, match=r"holds an integer of \d+ bits as %s; the library's pickles use "
                                                     r"numbers of at most 64 bits" % what):
        NetworkFactory(_network_with(extra))


def test_one_large_integer_key_reached_again_through_the_memo_is_refused():
    big = 1 << 8_000_000
    data = pickle.dumps(NetworkFactory(inputs=["a"], modelname="m").mainModel, 2)
    memo = sum(1 for op, _, _ in pickletools.genops(data) if op.name == "BINPUT")
    lb = big.to_bytes(big.bit_length() // 8 + 1, "little", signed=True)
    # {'extra': {big: None, big: None, ...}}, the key written once
    state = (b"}X\x05\x00\x00\x00extra}(\x8b" + len(lb).to_bytes(4, "little") + lb + b"q" + bytes([memo]) + b"N"
             + (b"h" + bytes([memo]) + b"N") * 1000 + b"usb.")
    with pytest.raises(pickle.UnpicklingError, match="holds an integer of 8000002 bits as a dictionary key"):
        NetworkFactory(data[:-1] + state)


@pytest.mark.parametrize("extra", [{2 ** 63 - 1: "a", -2 ** 63: "b", 0: "c", 1.5: "d", True: "e"},
                                   {2 ** 63 - 1, -2 ** 63, 7}, [2 ** 200]])
def test_numbers_of_64_bits_as_keys_and_larger_ones_as_values_are_read(extra):
    assert vars(NetworkFactory(_network_with(extra)).mainModel) == {"extra": extra}


KEPT_CHILD = """
    import gc, json, pickle, tracemalloc
    from ferrix.driver import NetworkFactory
    base = NetworkFactory(inputs=["a"], modelname="m").mainModel
    pickles = []
    for k in range(8):
        net = base.clone()
        net.extra = [None] * (1000000 + k)
        pickles.append(pickle.dumps(net, 4))
    tracemalloc.start()
    for data in pickles:
        NetworkFactory(data)
    gc.collect()
    print(json.dumps({"kept": tracemalloc.get_traced_memory()[0], "read": sum(map(len, pickles))}))
"""


def test_what_is_read_leaves_nothing_of_its_size_behind(tmp_path):
    """The checked plans of the last bytes read were kept whatever their
    size: eight networks holding long lists, each read and dropped, left
    300 MB behind for 32 MB of bytes."""
    run = run_child(tmp_path, KEPT_CHILD)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    assert got["kept"] < got["read"] // 8, got


UNITS_KEPT_CHILD = """
    import ctypes, gc, json
    from korvel.core import QXmodel
    class Info(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                   "fsmblks", "uordblks", "fordblks", "keepcost")]
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = Info
    def in_use():
        gc.collect()
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    QXmodel.smiles2model_("CCO", QXmodel.Config2UnitModel(atoms=["C", "N"], hidden=2), "m", "p")
    start, after = in_use(), []
    for k in range(6):
        unit = QXmodel.Config2UnitModel(atoms=["C", "N"], hidden=2, maxgrade=60000 + k)
        QXmodel.smiles2model_("CCO", unit, "m", "p")
        size = len(unit)
        del unit
        after.append(in_use() - start)
    print(json.dumps({"after": after, "size": size}))
"""


def test_unit_models_read_and_dropped_leave_one_behind_at_most(tmp_path):
    """The last unit models, templates and blocks read were kept, several
    at a time, whatever their size: eight units of 37 MB, each read and
    dropped, left 1.25 GB in use.  The most recent stays (the molecules of
    a base share it), the others within a bound of a few megabytes."""
    if not hasattr(ctypes.CDLL(None), "mallinfo2"):
        pytest.skip("no mallinfo2 here to read what C++ holds")
    run = run_child(tmp_path, UNITS_KEPT_CHILD)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    # what the caches hold stops growing once their bound is reached
    after = got["after"]
    assert max(after[3:]) - min(after[3:]) < got["size"] // 2, got
    assert after[-1] < 3 * after[0] + (16 << 20), got


NAMES_CHILD = """
    import gc, json, os, pickle, sys, tracemalloc
    from korvel.core import QXmodel
    folder = sys.argv[2]
    if sys.argv[1] == "write":
        # in a process of its own: the names set here would join the keys
        # of the class the reading process has to keep
        unit = QXmodel.Config2UnitModel(atoms=["C", "N", "O"], hidden=2)
        for k in range(20):
            ws = pickle.loads(unit)
            ws.__dict__["%d%s" % (k, "x" * 1000000)] = 1
            with open(os.path.join(folder, "%d.unit" % k), "wb") as f:
                f.write(pickle.dumps(ws, 4))
    else:
        units = []
        for k in range(20):
            with open(os.path.join(folder, "%d.unit" % k), "rb") as f:
                units.append(f.read())
        tracemalloc.start()
        for data in units:
            try:
                QXmodel.smiles2model_("CCO", data, "m", "p", centraux=["C"], atoms=["C", "N", "O"], fullH=0)
            except pickle.UnpicklingError:
                pass
        gc.collect()
        print(json.dumps({"kept": tracemalloc.get_traced_memory()[0]}))
"""


def test_the_names_of_refused_units_leave_nothing_behind(tmp_path):
    """Names set one by one into a workshop's dictionary joined the keys
    its class shares among its instances (Python 3.11 on), which kept them:
    twenty refused unit models holding a name of 1 MB each left 10 MB
    behind, for good."""
    for step in ("write", "read"):
        run = run_child(tmp_path, NAMES_CHILD, step, tmp_path)
        assert run.returncode == 0, run.stderr[-2000:]
    # beside the checked plans kept, which may hold a few of the bytes read
    from ferrix.checkedpickle import _PLANNED
    assert json.loads(run.stdout)["kept"] < _PLANNED + (1 << 20), run.stdout


def test_attribute_names_of_the_bytes_are_not_interned():
    """From Python 3.12 an interned text is never freed: names interned as
    the interpreter's unpickler interns them kept every name a caller's
    bytes held, however long, for the life of the process (20 names of
    10 MB: 200 MB)."""
    name = "never_read_before_%d_%s" % (os.getpid(), "x" * 1000)
    net = NetworkFactory(inputs=["a"], modelname="m").mainModel
    net.__dict__[name] = 1
    data = pickle.dumps(net, 4)
    key, = [k for k in vars(NetworkFactory(data).mainModel) if k == name]
    assert sys.intern("".join([name[:5], name[5:]])) is not key


# ---- states no construction makes ------------------------------------------------------------------------

class _WithSlots(object):
    """Pickles as `instance` with `slots` beside its attribute dictionary,
    as the interpreter's pickler writes a class with slots."""

    def __init__(self, instance, slots):
        self.instance, self.slots = instance, slots

    @property
    def __class__(self):
        return type(self.instance)

    def __reduce_ex__(self, protocol):
        cls = type(self.instance)
        state = (dict(vars(self.instance)), self.slots)
        if protocol < 2:
            return copyreg._reconstructor, (cls, object, None), state
        return copyreg.__newobj__, (cls,), state


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("where", ["driver", "workshop"])
def test_a_slot_state_is_refused(unit, where, protocol):
    """A slot state ({'action': 1, 'isLinear': True}) ran the driver's
    setters while reading: the network then said it was linear."""
    ws = pickle.loads(unit)
    slots = {"action": 1, "isLinear": True}
    if where == "driver":
        ws.driver = _WithSlots(ws.driver, slots)
        data = pickle.dumps(ws, protocol)
    else:
        data = pickle.dumps(_WithSlots(ws, slots), protocol)
    with pytest.raises(pickle.UnpicklingError, match="gives a slot state, which the library's pickles never hold"):
        call(data)


# ---- what its networks hold ------------------------------------------------------------------------------

def _edited(unit, edit, where="template"):
    # a unit model whose template network (copied at every atom), own
    # network, both, or state was edited after it was made
    ws = pickle.loads(unit)
    if where == "state":
        edit(ws)
        return pickle.dumps(ws)
    model = NetworkFactory(ws._ebauche).mainModel if where == "template" else ws.driver.mainModel
    edit(model)
    if where != "network":
        ws._ebauche = pickle.dumps(model)
    return pickle.dumps(ws)


def _linked(count, *ends):
    def edit(model):
        for _ in range(count):
            model.addLink(*ends)
    return edit


TWO = r"\(at most 27 links, for 9 inputs and two layers of 2 hidden nodes\)"
ONE = r"\(at most 12 links, for 9 inputs and one hidden node\)"


def _renamed(field, length):
    def edit(model):
        for node in model.nodes:
            if node.layer > 0:
                setattr(node, field, getattr(node, field) + "h" * length)
    return edit


def _with_entries(count):
    def edit(model):
        for k in range(count):
            model.info[1000 + k] = 0.5
    return edit


@pytest.mark.parametrize("hidden, where, edit, words", [
    # every atom of a molecule copied 100,000 links: 200 carbons built
    # 19.9 M links (1.5 GB, 16 s), 600 ran to std::bad_alloc
    (2, "template", _linked(100000, 0, 1, 1, 0), "its template network has 100027 links, 100000 of them beyond "
                                                 "what its settings make %s" % TWO),
    (2, "template", _linked(1, 0, 1, 3, 0), "its template network has 28 links, 1 of them beyond .*%s" % TWO),
    (2, "template", _linked(1, 1, 0, 3, 0), "its template network has 28 links, 1 of them beyond .*%s" % TWO),
    (2, "template", _linked(1, -1, 0, 1, 0), "its template network has 28 links, 1 of them beyond .*%s" % TWO),
    (0, "template", _linked(1, 0, 2, 2, 0), "its template network has 12 links, 1 of them beyond .*%s" % ONE),
    (2, "network", _linked(1000, 0, 2, 1, 1), "its network has 1027 links, 1000 of them beyond .*%s" % TWO),
    (2, "both", lambda m: m.moveNode(1, 1, 2, 2), "its network has layers of 9, 1, 3, 1 nodes, not the 9, 1, 1, 1 "
                                                  "its settings make"),
    (2, "state", lambda ws: setattr(ws, "isomax", 3), "its settings make 11 inputs \\(natom 3, isomax 3, chiralmax 0, "
                                                      "grademax 7\\), but its network has 9 inputs"),
    # every atom's block took the names of the template's hidden nodes: a
    # 1.25 MB unit built a 600-carbon network of 600 MB (1.8 GB at the peak),
    # and 1,000,000 info entries (16 MB) took 17 s for 200 carbons
    (2, "template", _renamed("name", 250000), "its template network gives a hidden node a name or atom of 250004 "
                                              "bytes \\(the workshop's take at most 64\\)"),
    (0, "template", _renamed("atom", 65), "its template network gives a hidden node a name or atom of 65 bytes "
                                          "\\(the workshop's take at most 64\\)"),
    (2, "template", _with_entries(3), "its template network holds 3 info entries \\(the workshop's holds none\\)"),
    # every atom merged the whole template by name: with 20,000 degree
    # inputs, 100 carbons took 3.1 s instead of 0.16 s, as many degrees as
    # a unit holds times its atoms
    (2, "template", lambda m: setattr(m.nodes[8], "name", "zzz"),
     "its template network's input 8 is 'zzz', its network's 'dgr7' \\(the workshop gives both the same inputs\\)"),
], ids=["links repeated", "input to output", "first hidden layer to output", "bias to first hidden layer",
        "single layer, input to output", "network's links repeated", "second hidden layer wider",
        "inputs its settings make", "long node names", "long node atoms", "info entries", "inputs renamed"])
def test_a_unit_whose_networks_hold_more_than_its_settings_make_is_refused(hidden, where, edit, words):
    """The template network is copied at every atom: a unit model whose
    template, or its own network, holds links or nodes no construction
    from its own settings makes, or a template whose nodes bear longer
    texts or more entries than the workshop writes, is refused before any
    molecule's network is built, naming the counts."""
    unit = Q.Config2UnitModel(atoms=["C", "N", "O"], hidden=hidden, connect={"C": -1, "N": -1, "O": -1})
    if where == "both":
        # the hidden count its network now has
        data = _edited(unit, lambda ws: setattr(ws, "hidden", 1), "state")
        data = _edited(data, edit, where)
    else:
        data = _edited(unit, edit, where)
    with pytest.raises(pickle.UnpicklingError, match="^unit model data refused: " + words + "$"):
        call(data)


WORKSHOP_SETTINGS = [
    # the output name is the workshop's setting: a unit whose output was
    # named in 65 bytes was refused ("a node a name ... of 65 bytes (the
    # workshop's take at most 64)"), one of 40 accented letters too
    dict(outputname="p" * 65),
    dict(outputname="\u00e9" * 40),
    dict(outputname="p" * 100000),
    dict(modelname="m" * 1000),
    dict(atoms=["C", "N", "O", "X" * 500]),
    dict(stickerlist=["s" * 500]),
    dict(chargelist=["q" * 500]),
]


@pytest.mark.parametrize("settings", WORKSHOP_SETTINGS, ids=["output name of 65", "accented output name",
                                                             "output name of 100000", "long model name",
                                                             "long atom name", "long sticker", "long charge"])
def test_every_unit_a_workshop_makes_is_read(settings):
    atoms = settings.pop("atoms", ["C", "N", "O"])
    made = QXWorshop(atoms=list(atoms), hidden=2, maxgrade=4, **settings)
    grown = Q.smiles2model_("CCO", pickle.dumps(made), "m", "p", centraux=["C"], atoms=atoms, fullH=0)
    assert grown.mainModel.outputNames[0] == "p"
    assert grown.mainModel.paramCount > 0


@pytest.mark.parametrize("protocol", range(6))
def test_a_class_or_function_kept_as_a_value_is_refused(unit, protocol):
    """A driver read with `destroyModel` and `toFullXML` bound to a class
    released nothing and wrote no XML: the package's writer never puts a
    class or function where a value goes."""
    ws = pickle.loads(unit)
    ws.driver.mainModel.__dict__.update(destroyModel=object, toFullXML=object)
    with pytest.raises(pickle.UnpicklingError, match=r"holds (builtins|__builtin__)\.object as a value; the "
                                                     r"library's pickles name a class or function only to make an "
                                                     r"object"):
        call(pickle.dumps(ws, protocol))


@pytest.mark.parametrize("function", ["smiles2model_", "smiles2model"])
def test_a_unitst_that_is_no_bytes_is_named(unit, function):
    run = lambda st: getattr(Q, function)("CCO", st, centraux=["C"], atoms=["C", "N", "O"], fullH=0)  # noqa: E731
    for given in ("not bytes", 7, [unit], {"a": unit}):
        with pytest.raises(TypeError, match=r"^unitst must be a unit model \(bytes, as Config2UnitModel makes it\) or "
                                            r"None, not %s$" % type(given).__name__):
            run(given)
    # an empty one, of any kind, asks for a new unit model
    made = run(None).mainModel.toBytes()
    assert all(run(empty).mainModel.toBytes() == made for empty in ("", b"", [], {}))


# ---- what a refusal quotes -------------------------------------------------------------------------------

def _with_attributes(unit, named):
    ws = pickle.loads(unit)
    ws.__dict__.update(named)
    return pickle.dumps(ws)


@pytest.mark.parametrize("make, words", [
    (lambda u: b"\x80\x02c" + b"m" * 100000 + b"\nX\n)\x81.", r"may not name m{60}\.\.\.\.X"),
    (lambda u: _with_attributes(u, {"a" * 100000: 1}), r"it holds a{60}\.\.\., which a unit model never holds"),
    (lambda u: _with_attributes(u, {"n%d" % i: i for i in range(50)}),
     r"it holds n0, n1, n2, n3, n4 and 45 more, which a unit model never holds"),
    (lambda u: _with_attributes(u, {"\ud800x\n": 1}),
     r"it holds \\xed\\xa0\\x80x\\x0a, which a unit model never holds"),
    (lambda u: _with_attributes(u, {7: 1}), r"gives an attribute name that is an int, not a text"),
    (lambda u: _with_attributes(u, {"toktable": {(1, 2 ** 70): 3}}),
     r"holds a tuple holding an integer of 72 bits as a dictionary key"),
    (lambda u: WORKSHOP + b"}X\x01\x00\x00\x00xF" + b"7" * 100000 + b"x\nsb.", r"float: b'7{58}\.\.\.\)$"),
    # 60 characters quoted, counted once escaped
    (lambda u: b"\x80\x02c" + b"\x01" * 100 + b"\n" + b"\x01" * 100 + b"\n)\x81.",
     r"may not name (\\x01){15}\.\.\.\.(\\x01){15}\.\.\.\)$"),
    (lambda u: _with_attributes(u, {"\x01" * 100: 1}), r"it holds (\\x01){15}\.\.\., which a unit model never holds"),
    # the reader's words on a line it cannot read quoted 150 characters
    (lambda u: WORKSHOP + b"}X\x01\x00\x00\x00xF" + b"\x01" * 100 + b"\nsb.", r"float: b'(\\x01){14}\.\.\.\)$"),
    (lambda u: WORKSHOP + b"}X\x01\x00\x00\x00xS" + b"\x01" * 100 + b"\nsb.",
     r"no string quotes around b'(\\x01){14}\.\.\.\)$"),
], ids=["long class name", "long attribute name", "many attribute names", "lone surrogate",
        "attribute name no text", "dictionary key of a large integer", "unreadable number",
        "unprintable class name", "unprintable attribute name", "unprintable number", "unprintable text"])
def test_a_refusal_quotes_a_short_piece_of_the_bytes(unit, make, words):
    with pytest.raises(pickle.UnpicklingError) as refused:
        call(make(unit))
    assert re.search(words, str(refused.value)), str(refused.value)
    assert len(str(refused.value)) < 300


# ---- fuzz ------------------------------------------------------------------------------------------------

FUZZ_CHILD = r"""
    import faulthandler, json, pickle, random, resource, struct, sys, tracemalloc
    faulthandler.enable()
    from ferrix.driver import NetworkDriver
    from korvel.core import QXmodel
    from korvel.core.nalvexworkshop import QXWorshop

    rng = random.Random(int(sys.argv[1]))
    count = int(sys.argv[2])
    run = lambda unit: QXmodel.smiles2model_("OCC(=O)N", unit, "m", "p", centraux=["C"], atoms=["C", "N", "O"],
                                             fullH=0, outputindex=7)
    units = [QXmodel.Config2UnitModel(atoms=["C", "N", "O"], hidden=2, isomer=True, chirality=True),
             QXmodel.Config2UnitModel(atoms=["C", "N", "O"], hidden=-1),
             QXmodel.Config2UnitModel(atoms=["C", "N", "O"], hidden=0, maxgrade=3)]
    sources = [pickle.dumps(pickle.loads(u), p) for u in units for p in range(6)]
    expected = [run(u) for u in units]
    classes = [sorted(vars(cls)) for cls in (QXWorshop, NetworkDriver)]
    BIG = [0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 2 ** 62, 2 ** 63 - 1, 2 ** 64 - 1]
    PIECES = [b"ckorvel.core.nalvexworkshop\nQXWorshop\n", b"cferrix.driver\nNetworkDriver\n",
              b"cferrix._ferrixnet\nNetwork\n", b"c_codecs\nencode\n", b"ccopy_reg\n_reconstructor\n",
              b"c__builtin__\nobject\n", b"cbuiltins\neval\n", b"\x85" * 70, b"\x85" * 5000, b"]" * 70 + b"a" * 69,
              b"(" * 70, b")", b"\x81", b"\x92", b"R", b"b", b"}", b"]", b"N", b"\x94", b"h\x00", b"h\x05",
              b"q\x00", b"r\xff\xff\xff\x7f", b"0", b"1", b"2", b"s", b"u", b"a", b"e", b"t", b"l", b"d",
              b"\x86", b"\x87", b"\x8f", b"\x90", b"\x91", b"\x88", b"K\x01", b"X\x07\x00\x00\x00__new__",
              b"\x8c\x08isLinear", b"\x8c\x06action", b"\x8e" + struct.pack("<Q", 2 ** 40),
              b"\x95" + struct.pack("<Q", 2 ** 50), b"N}X\x07\x00\x00\x00__new__K\x01s\x86b"]

    def mutate(data):
        b = bytearray(data)
        i = rng.randrange(len(b))
        kind = rng.randrange(10)
        if kind == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif kind == 1:
            b[i] = rng.randrange(256)
        elif kind == 2:
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
        elif kind == 3:
            del b[i:i + rng.randrange(1, 33)]
        elif kind == 4:
            del b[i:]
        elif kind == 5:
            j = rng.randrange(len(b))
            b[j:j] = b[i:i + rng.randrange(1, 65)]
        elif kind == 6:
            other = rng.choice(sources)
            b = b[:i] + other[rng.randrange(len(other)):]
        elif kind == 7:
            size = rng.choice([1, 2, 4, 8])
            b[i:i + size] = (rng.choice(BIG) & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
        else:
            # opcodes: inserted, or in place of a few bytes
            piece = b"".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 4)))
            b[i:i + (rng.randrange(8) if kind == 9 else 0)] = piece
        return bytes(b) or b"."

    tracemalloc.start()
    tally = {}
    for case in range(count):
        data = rng.choice(sources)
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            data = mutate(data)
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        try:
            run(data)
        except (pickle.UnpicklingError, ValueError, TypeError) as exc:
            outcome = "refused " + type(exc).__name__
            assert len(str(exc)) < 1000, str(exc)[:2000]
        else:
            outcome = "read"
        extra = tracemalloc.get_traced_memory()[1] - base
        # beside the bytes, the molecule and its network take their own
        assert extra < 16 * len(data) + (1 << 20), (case, len(data), extra)
        tally[outcome] = tally.get(outcome, 0) + 1
    tracemalloc.stop()
    # the process reads units as it did, its classes as they were
    assert [run(u) for u in units] == expected
    assert [sorted(vars(cls)) for cls in (QXWorshop, NetworkDriver)] == classes
    # the peak of this process's own memory: getrusage's maxrss carries the
    # parent's over a fork and exec (Python before 3.10 forks to start one)
    with open("/proc/self/status") as status:
        maxrss = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(json.dumps({"tally": tally, "maxrss": maxrss}))
"""


def test_mutated_unit_models_are_read_or_refused_never_more(tmp_path):
    """Thousands of legitimate unit models under every protocol, damaged at
    random (bytes flipped, cut, spliced, opcodes inserted): each one is read
    or refused (UnpicklingError, ValueError, TypeError), none crashes, none
    takes memory beyond a few times its size."""
    run = run_child(tmp_path, FUZZ_CHILD, 47, 3000, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    got = json.loads(run.stdout)
    assert sum(got["tally"].values()) == 3000
    assert got["tally"].get("read", 0) > 0 and got["tally"].get("refused UnpicklingError", 0) > 0, got
    assert got["maxrss"] < 400 * 1024, got  # kB
