"""Pickled forms of networks, drivers and workshops, within one process and
across worker processes, and the refusal of malformed data."""
import concurrent.futures
import copy
import pickle
import struct
import sys
import tracemalloc
import types

import pytest

from ferrix import ferrixconst as C
from ferrix.driver import Network, NetworkFactory
from ferrix.util.modelworkshop import modelWorkshop

from korvel.core.nalvexworkshop import QXWorshop
from workshop_support import grow, make_unit, make_workshop, sample_molecule


@pytest.fixture(scope="module")
def unit():
    return make_unit()


@pytest.fixture(scope="module")
def grown(unit):
    ws = grow(unit, sample_molecule(14, seed=2), finish=False)
    model = ws.driver.mainModel
    model.initWeights(seed=3)
    model.name = "m1"
    model.smiles = "C(N)O"
    ws.driver.name = "ethanolamine"
    ws.driver.doubt = True
    ws.driver.addComment('nom="ethanolamine"')
    ws.driver.info[C.DEBUGDLL] = 1
    return ws


def same_network(a, b):
    assert a.toBytes() == b.toBytes()
    assert [n.name for n in a.nodes] == [n.name for n in b.nodes]
    assert [n.atom for n in a.nodes] == [n.atom for n in b.nodes]
    assert a.links() == b.links()
    assert list(a.iterParamNames) == list(b.iterParamNames)
    assert a.paramValues == b.paramValues
    assert a.comments == b.comments
    ones = [1.0] * a.inputCount
    assert a.evaluate(ones) == b.evaluate(ones)


def test_main_model_round_trip_is_identical(grown):
    model = grown.driver.mainModel
    back = pickle.loads(pickle.dumps(model))
    same_network(model, back)
    assert (back.name, back.smiles, back.driverName, back.driverDoubt) == ("m1", "C(N)O", "ethanolamine", True)
    assert back.info[C.DEBUGDLL] == 1
    # restoring the restored form gives the same bytes again
    assert pickle.loads(pickle.dumps(back)).toBytes() == back.toBytes()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_protocol_round_trips(grown, protocol):
    model = grown.driver.mainModel.clone()
    model.note = ["kept", 1.5]
    model.owner = grown.driver
    # a network pickles as a call of its constructor with the engine's bytes
    assert model.__reduce__() == (Network, (model.toBytes(),), {"note": ["kept", 1.5]})
    data = pickle.dumps(model, protocol)
    for back in (pickle.loads(data), NetworkFactory(data).mainModel):
        same_network(back, model)
        assert back.note == ["kept", 1.5] and not hasattr(back, "owner")
    ws = pickle.loads(pickle.dumps(grown, protocol))
    same_network(ws.driver.mainModel, grown.driver.mainModel)
    assert ws._ebauche == grown._ebauche


def test_copies_are_whole_networks(grown):
    model = grown.driver.mainModel
    for copy_of in (copy.copy, copy.deepcopy):
        same_network(copy_of(model), model)
        assert copy_of(model) is not model


def test_factory_copy_is_independent(grown):
    model = grown.driver.mainModel
    copy = NetworkFactory(pickle.dumps(model))
    copy.mainModel.nodes[0].name = "changed"
    modelWorkshop(copy).isolateInput(1)
    assert model.nodes[0].name != "changed"
    same_network(NetworkFactory(model.toBytes()).mainModel, model)


def test_owner_is_not_part_of_the_pickled_form(grown):
    d = pickle.loads(pickle.dumps(grown.driver))
    d.mainModel.owner = d
    d.mainModel.note = "kept"
    back = pickle.loads(pickle.dumps(d))
    assert not hasattr(back.mainModel, "owner")
    assert back.mainModel.note == "kept"
    same_network(back.mainModel, d.mainModel)


def test_whole_workshop_round_trip(grown):
    back = pickle.loads(pickle.dumps(grown))
    assert type(back) is QXWorshop
    assert back._ebauche == grown._ebauche
    assert back.driver.name == "ethanolamine" and back.driver.doubt
    same_network(back.driver.mainModel, grown.driver.mainModel)
    assert back.driver.mainModel is not grown.driver.mainModel


def _mod_method(self):
    return self.driver.inputCount


def test_class_made_at_run_time_subclasses_and_pickles():
    # the package's workshop class is made by compiled code at run time
    mod = types.ModuleType("ferrix_runtime_made")
    cls = type("RuntimeWorkshop", (modelWorkshop,), {"inputs": _mod_method, "__module__": mod.__name__})
    mod.RuntimeWorkshop = cls
    sys.modules[mod.__name__] = mod
    try:
        ws = cls(NetworkFactory(inputs=["a", "b"], outputs="y", nosynapse=0))
        ws.extra = [1, 2]
        back = pickle.loads(pickle.dumps(ws))
        assert type(back) is cls and back.extra == [1, 2] and back.inputs() == 2
        back.isolateInput(0)
        assert back.driver.info[0, C.II_P_SYN_CHILDREN] == 0
        assert ws.driver.info[0, C.II_P_SYN_CHILDREN] == 1
    finally:
        del sys.modules[mod.__name__]


def _grow_in_worker(args):
    unit, n, seed = args
    ws = grow(unit, sample_molecule(n, seed))
    ws.driver.mainModel.initWeights(seed=seed)
    return pickle.dumps(ws.driver)


def test_round_trip_through_a_process_pool(unit):
    jobs = [(unit, n, seed) for seed, n in enumerate([3, 10, 21])]
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        remote = list(pool.map(_grow_in_worker, jobs))
    for job, data in zip(jobs, remote):
        here = pickle.loads(_grow_in_worker(job))
        there = pickle.loads(data)
        same_network(there.mainModel, here.mainModel)
        assert there.info[C.INPUT_COUNT] == 0


# ---- malformed data -------------------------------------------------------------

def _patch(data, offset, new):
    return data[:offset] + new + data[offset + len(new):]


def _flip(data, offset, mask=0x20):
    return data[:offset] + bytes([data[offset] ^ mask]) + data[offset + 1:]


def _good():
    ws = make_workshop(atoms=["C", "N"], hidden=2, maxgrade=2, isomer=0, chirality=0, chargelist=())
    return ws.driver.mainModel.toBytes()


CORRUPTIONS = [
    ("empty", lambda b: b"", "signature"),
    ("foreign signature", lambda b: b"XXXX" + b[4:], "signature"),
    ("newer version", lambda b: _patch(b, 4, struct.pack("<H", 9)), "version 9"),
    ("truncated", lambda b: b[: len(b) // 2], "truncated|announces more"),
    ("missing end mark", lambda b: b[:-4], "truncated"),
    ("trailing bytes", lambda b: b + b"\0", "trailing"),
    ("huge count", lambda b: _patch(b, 8, struct.pack("<I", 0xFFFFFFF0)), "announces more|truncated"),
    ("bad end mark", lambda b: b[:-4] + b"END?", "end mark"),
    # damage that still parses is caught by the checksum
    ("flipped byte in a comment", lambda b: _flip(b, b.index(b"nalvex") + 3), "damaged"),
    ("flipped byte in a parameter name", lambda b: _flip(b, b.index(b"N-H0") + 2), "damaged"),
    ("flipped bit in the slot counter", lambda b: _flip(b, len(b) - 16, 0x01), "damaged"),
    ("checksum itself", lambda b: _flip(b, len(b) - 6), "damaged"),
]


@pytest.mark.parametrize("corrupt,text", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS])
def test_malformed_data_is_refused_clearly(corrupt, text):
    bad = corrupt(_good())
    with pytest.raises(ValueError, match=text):
        Network.fromBytes(bad)
    if bad[:4] == b"FXNW":
        with pytest.raises(ValueError, match=text):
            NetworkFactory(bad)
    else:
        # anything else is read as pickle bytes, and refused as such
        with pytest.raises((ValueError, pickle.UnpicklingError)):
            NetworkFactory(bad)


def test_every_truncation_is_refused():
    good = _good()
    Network.fromBytes(good)
    for cut in range(len(good)):
        with pytest.raises(ValueError):
            Network.fromBytes(good[:cut])


def test_link_to_no_node_is_refused():
    net = Network(["a"], "y", nosynapse=False)
    data = net.toBytes()
    # the last link's target number sits 17 bytes before the slot counter and end mark
    # (origin u32, target u32, style u8, slot u32), then slot counter i64 and "END!"
    pos = len(data) - 4 - 8 - 9 - 4
    with pytest.raises(ValueError, match="no valid node pair"):
        Network.fromBytes(_patch(data, pos, struct.pack("<I", 77)))


@pytest.mark.parametrize("payload,exc", [
    (pickle.dumps([1, 2]), TypeError),
    (pickle.dumps(types.SimpleNamespace(a=1)), pickle.UnpicklingError),
], ids=["not-a-network", "foreign-class"])
def test_factory_loads_networks_only(payload, exc):
    with pytest.raises(exc):
        NetworkFactory(payload)


def test_released_network_does_not_pickle():
    d = NetworkFactory(inputs=["a"], outputs="y")
    d.__del__()
    with pytest.raises(RuntimeError, match="released"):
        pickle.dumps(d)


def test_damaged_network_inside_a_pickled_workshop_is_refused(unit):
    data = bytearray(unit)
    at = data.index(b"hiddenatom")  # a comment of the workshop's own network
    data[at] ^= 0x20
    with pytest.raises(ValueError, match="damaged"):
        pickle.loads(bytes(data))
    # the template copy inside it is checked the same way when a copy is made
    ws = pickle.loads(unit)
    eb = bytearray(ws._ebauche)
    eb[eb.index(b"hiddenatom")] ^= 0x20
    with pytest.raises(ValueError, match="damaged"):
        NetworkFactory(bytes(eb))


# ---- what a caller keeps on a network -------------------------------------------

def _keeping(**kept):
    net = NetworkFactory(inputs=["a"], modelname="m").mainModel
    net.__dict__.update(kept)
    return net


_SHARED = [1, [2, "x"]]
_TUPLE = (3, "t")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("kept", [
    {"members": {1, "a", (2, (3, b"b"))}, "frozen": frozenset([1.5, None]), "none": set(), "nothing": frozenset()},
    {"empty": b"", "some": b"\x00\xff", "text": "é\n"},
    {"table": {(1, "a"): 2, (): 3, (1, (2, 3)): [4], frozenset([1]): {"n": True}}},
    {"a": _SHARED, "b": _SHARED, "c": {"again": _SHARED}, "t": (_SHARED, _SHARED)},
    {"one": _TUPLE, "two": {_TUPLE: _TUPLE}},
], ids=["sets", "bytes", "keys of tuples and frozensets", "a list under several names", "a tuple twice"])
def test_plain_data_a_caller_keeps_is_read_under_every_protocol(kept, protocol):
    """Sets were refused under protocols 0 to 3 and empty bytes under 0 to
    2 (both read under 4); a list kept under two names and keys of tuples
    under all: each is read as the interpreter's own reader reads it, one
    container held under several names staying one."""
    data = pickle.dumps(_keeping(**kept), protocol)
    back, plain = vars(NetworkFactory(data).mainModel), vars(pickle.loads(data))
    assert back == plain == kept
    if "b" in kept:
        assert back["a"] is back["b"] is back["c"]["again"] is back["t"][0] is back["t"][1]


def _recursive():
    loop = [1]
    loop.append(loop)
    return loop


def _tree(levels):
    # 2**levels leaves through `levels` tuples, each held twice
    t = (1, 1)
    for _ in range(levels):
        t = (t, t)
    return t


REACHES = r"reaches \d+ items again through the containers it holds more than once, more than 8 times its \d+ bytes"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("kept, words", [
    ({"loop": _recursive()}, "holds a list inside itself, or adds to it after holding it elsewhere"),
    ({"rows": [list(range(1000))] * 1000}, REACHES),
    # hashed whole at every reach: a 266-byte key took 22 s
    ({"key": {_tree(20): 1}}, REACHES),
    ({"cls": Network}, r"holds ferrix\._ferrixnet\.Network as a value; the library's pickles name a class or "
                       r"function only to make an object"),
    ({"f": set}, r"holds (builtins|__builtin__)\.set as a value"),
    ({"x": bytearray(b"ab")}, r"may not name (builtins|__builtin__)\.bytearray|holds the opcode BYTEARRAY8"),
    ({"z": 1j}, r"may not name (builtins|__builtin__)\.complex"),
], ids=["recursive list", "a list reached a thousand times", "tuples held twice, twenty deep", "a class",
        "a type of plain data", "bytearray", "complex"])
def test_plain_data_beyond_the_stated_rules_is_refused(kept, words, protocol):
    """What the reader's notes leave out, refused by the rule they state:
    no container inside itself, no more reached again than 8 times the
    bytes, no class or function as a value, no other type."""
    with pytest.raises(pickle.UnpicklingError, match=words):
        NetworkFactory(pickle.dumps(_keeping(**kept), protocol))


@pytest.mark.parametrize("protocol", [2, 4])
def test_a_refusal_after_many_empty_tuples_plans_a_pointer_each(protocol):
    """2 MB of empty tuples kept on a network took 300 MB and 6 s to plan
    before a class after them was refused (16 MB: 2.5 GB, 49 s): the empty
    tuple is one object, as in the interpreter, held by a pointer each."""
    data = pickle.dumps(_keeping(many=[()] * 2000000, cls=Network), protocol)
    tracemalloc.start()
    try:
        with pytest.raises(pickle.UnpicklingError, match="holds ferrix._ferrixnet.Network as a value"):
            NetworkFactory(data)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 * len(data), (peak, len(data))
