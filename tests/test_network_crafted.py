"""Crafted and damaged network data: no route from Python to a network
without its engine object, no way for bytes to take the unpickler beyond
the data they hold, texts that Python could not decode refused at load, and
a seeded fuzz run in which every input either loads as the original network
or is refused with the documented error.  Whatever could crash runs in a
child process, so that a crash fails its test and not the whole run."""
import json
import os
import pickle
import struct
import sys
import zlib

import pytest

import ferrix
from ferrix.driver import Network, NetworkFactory

from child_support import run_child
from workshop_support import make_workshop


def sample():
    ws = make_workshop(atoms=["C", "N"], hidden=2, maxgrade=2, isomer=0, chirality=0, chargelist=())
    model = ws.driver.mainModel
    model.initWeights(seed=5)
    model.name = "éthanolamine β"  # texts of several UTF-8 byte lengths
    model.nodes[0].name = "Cé"
    model.addComment("nom=\"μ-ol\"")
    return model


def reseal(data):
    """Engine bytes with their checksum made right again (crafted, not damaged)."""
    body = data[:-8]
    return body + struct.pack("<I", zlib.crc32(body)) + b"END!"


def with_text(data, text, new):
    """Engine bytes with one length-prefixed text replaced, checksum made right."""
    old = struct.pack("<I", len(text)) + text
    assert data.count(old) == 1, text
    return reseal(data.replace(old, struct.pack("<I", len(new)) + new))


# ---- no uninitialised network --------------------------------------------------

NEWOBJ_PICKLE = b"\x80\x02cferrix._ferrixnet\nNetwork\n)\x81."
RECONSTRUCTOR_PICKLE = (b"ccopyreg\n_reconstructor\n(cferrix._ferrixnet\nNetwork\n"
                        b"c__builtin__\nobject\nNtR.")

ROUTES = [
    # (name, expression making a network, expected outcome)
    ("factory, class without arguments", "NetworkFactory(%r).mainModel" % NEWOBJ_PICKLE,
     "UnpicklingError"),
    ("factory, protocol-1 reconstructor", "NetworkFactory(%r).mainModel" % RECONSTRUCTOR_PICKLE,
     "UnpicklingError"),
    ("pickle, class without arguments", "pickle.loads(%r)" % NEWOBJ_PICKLE, "network 0"),
    ("pickle, protocol-1 reconstructor", "pickle.loads(%r)" % RECONSTRUCTOR_PICKLE, "TypeError"),
    ("Network.__new__", "Network.__new__(Network)", "network 0"),
    ("object.__new__", "object.__new__(Network)", "TypeError"),
    ("the binding base's __new__", "Network.__mro__[1].__new__(Network)", "TypeError"),
    ("copyreg reconstructor", "copyreg._reconstructor(Network, object, None)", "TypeError"),
    ("copyreg __newobj__", "copyreg.__newobj__(Network)", "network 0"),
    ("subclass", "type('Sub', (Network,), {})()", "TypeError"),
    ("constructor", "Network(['a', 'b'], 'y', nosynapse=False)", "network 2"),
    ("constructor from bytes", "Network(Network(['a'], 'y').toBytes())", "network 1"),
    ("explicit __init__ on a network", "(lambda n: (Network.__init__(n, 5), n)[1])(Network(['a']))",
     "network 1"),
]

ROUTE_CHILD = """
    import copyreg, pickle, sys
    from ferrix.driver import Network, NetworkFactory
    try:
        net = eval(sys.argv[1])
    except Exception as exc:
        print(type(exc).__name__)
    else:
        # every use that crashed on a network never initialised
        repr(net); net.toBytes(); net.evaluate(); net.NMLstring; net.toFullXML()
        pickle.loads(pickle.dumps(net, 0)).toBytes()
        print("network", net.inputCount)
"""


@pytest.mark.parametrize("expr,expected", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_every_route_gives_a_whole_network_or_a_refusal(tmp_path, expr, expected):
    run = run_child(tmp_path, ROUTE_CHILD, expr)
    assert (run.returncode, run.stdout.strip()) == (0, expected), run.stderr[-2000:]


# ---- crafted bytes refused clearly -------------------------------------------------

def _pickled(protocol=4):
    return pickle.dumps(Network(["a"], "y", nosynapse=False), protocol)


CRAFTED_PICKLES = [
    ("huge bytes8 length", lambda: b"\x80\x04\x8e" + (2 ** 62).to_bytes(8, "little") + b"xx.",
     "bytes8"),
    ("huge bytearray8 length", lambda: b"\x80\x05\x96" + (2 ** 40).to_bytes(8, "little") + b"xx.",
     "bytearray8"),
    ("huge unicode8 length", lambda: b"\x80\x04\x8d" + (2 ** 33).to_bytes(8, "little") + b"xx.",
     "unicodestring8"),
    ("huge bytes4 length", lambda: b"\x80\x03B\xff\xff\xff\x7fxx.", "bytes4"),
    ("huge memo index", lambda: b"\x80\x04N\x94r\xff\xff\xff\xff.", "memo index"),
    ("huge frame", lambda: b"\x80\x04\x95" + (2 ** 62).to_bytes(8, "little") + b"N.", "frame"),
    ("one byte after the end", lambda: _pickled() + b"\0", "1 bytes after the end"),
    ("a second pickle after the end", lambda: _pickled() * 2, "bytes after the end"),
    ("no end mark", lambda: _pickled(2)[:-1], "STOP"),
    ("frame longer than the data", lambda: _pickled()[:-1], "frame of"),
    ("constructor with other arguments",
     lambda: b"\x80\x04cferrix._ferrixnet\nNetwork\n]\x85R.", "engine's bytes only"),
    ("codec other than latin-1",
     lambda: pickle.dumps(Network(["a"]), 0).replace(b"latin1", b"utf_16"), "latin-1"),
    ("foreign class", lambda: b"\x80\x04cos\nsystem\n\x8c\x04true\x85R.", "may not name os.system"),
]


@pytest.mark.parametrize("make,text", [c[1:] for c in CRAFTED_PICKLES], ids=[c[0] for c in CRAFTED_PICKLES])
def test_crafted_pickles_are_refused_without_going_further(make, text):
    with pytest.raises(pickle.UnpicklingError, match=text):
        NetworkFactory(make())


TEXTS = [
    # (text as stored, what the refusal names)
    (b"\xc3\xa9thanolamine \xce\xb2", "name"),
    (b"C\xc3\xa9", "node name"),
    (b'nom="\xce\xbc-ol"', "comment"),
    (b"N-H0", "parameter name"),
    (b"H0", "layer name"),
]
BAD_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80"]


class Pickled(object):
    """Pickles as a network of the given engine bytes would."""

    def __init__(self, data):
        self.data = data

    def __reduce__(self):
        return (Network, (self.data,))


@pytest.mark.parametrize("text,what", TEXTS, ids=[t[1] for t in TEXTS])
@pytest.mark.parametrize("bad", BAD_UTF8, ids=["ff", "cut", "surrogate", "overlong", "beyond"])
def test_texts_python_cannot_decode_are_refused_at_load(text, what, bad):
    good = sample().toBytes()
    crafted = with_text(good, text, text[:-1] + bad)
    with pytest.raises(ValueError, match="%s is not UTF-8 text" % what):
        Network.fromBytes(crafted)
    for protocol in range(6):
        # as the engine's bytes inside a pickle, under every protocol
        with pytest.raises(ValueError, match="not UTF-8 text"):
            NetworkFactory(pickle.dumps(Pickled(crafted), protocol))


def test_text_given_as_undecodable_bytes_is_never_stored():
    model = sample()
    model.nodes[1].name = b"\xffC"  # the binding takes bytes for a text
    with pytest.raises(ValueError, match="node name that is not UTF-8"):
        model.toBytes()
    with pytest.raises(ValueError, match="not UTF-8"):
        pickle.dumps(model)
    model.nodes[1].name = "C"
    Network.fromBytes(model.toBytes())


# ---- fuzz ------------------------------------------------------------------------

FUZZ_CHILD = r"""
    import faulthandler, json, pickle, random, struct, sys, zlib
    faulthandler.enable()
    from ferrix.driver import Network, NetworkFactory

    original = open(sys.argv[1], "rb").read()
    rng = random.Random(int(sys.argv[2]))
    count = int(sys.argv[3])
    net = Network.fromBytes(original)
    net.note = "kept"
    sources = [original] + [pickle.dumps(net, p) for p in range(6)]
    BIG = [0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 2 ** 62, 2 ** 63 - 1, 2 ** 64 - 1]

    def reseal(data):
        body = data[:-8]
        return body + struct.pack("<I", zlib.crc32(body)) + b"END!"

    def damage(data):
        b = bytearray(data)
        kind = rng.randrange(11)
        if not b:
            return bytes([rng.randrange(256)])
        i = rng.randrange(len(b))
        if kind == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif kind == 1:
            b[i] = rng.randrange(256)
        elif kind == 2:
            for k in range(rng.randrange(1, 5)):
                b[rng.randrange(len(b))] = rng.choice([0, 0x7F, 0x80, 0xFF])
        elif kind == 3:
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
        elif kind == 4:
            del b[i:i + rng.randrange(1, 17)]
        elif kind == 5:
            del b[i:]
        elif kind == 6:
            b += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
        elif kind == 7:
            j = rng.randrange(len(b))
            b[j:j] = b[i:i + rng.randrange(1, 33)]
        elif kind in (8, 9):
            size = 4 if kind == 8 else 8
            value = rng.choice(BIG) & ((1 << (8 * size)) - 1)
            b[i:i + size] = value.to_bytes(size, "little")
        else:
            other = rng.choice(sources)
            b = b[:i] + other[rng.randrange(len(other)):]
        return bytes(b)

    GLOBAL = b"cferrix._ferrixnet\nNetwork\n"
    PIECES = [GLOBAL, GLOBAL, b")", b"\x81", b"\x92", b"(", b"t", b"\x85", b"R", b"b", b"}", b"N",
              b"\x94", b"h\x00", b"r\xff\xff\xff\x7f", b"]", b"a", b"\x8c\x04kept",
              b"C\x03abc", b"B" + struct.pack("<I", len(original)) + original,
              b"\x8e" + struct.pack("<Q", 2 ** 40) + b"x", b"\x95" + struct.pack("<Q", 2 ** 50),
              b"c_codecs\nencode\n", b"X\x05FXNW\x02", b"\x8c\x06latin1", b"K\x07", b"I1\n",
              b"ccopyreg\n_reconstructor\n", b"c__builtin__\nobject\n", b"\x88", b"0", b"2"]

    def craft():
        body = b"".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 9)))
        return b"\x80" + bytes([rng.randrange(6)]) + body + b"."

    def exercise(m, strict):
        # every use must work; on a crafted network (checksum made right) a
        # use may also refuse clearly what the data holds (a cycle of links,
        # a weight C code cannot write), never crash
        uses = [repr, lambda m: m.inputCount, lambda m: m.NMLstring, lambda m: m.toFullXML(),
                lambda m: m.ccode(), lambda m: m.links(), lambda m: [(n.name, n.atom) for n in m.nodes],
                lambda m: list(m.iterParamNames), lambda m: m.comments, lambda m: m.evaluate(),
                lambda m: m.gradient(), lambda m: m.clone()]
        for use in uses:
            try:
                use(m)
            except (ValueError, IndexError):
                if strict:
                    raise
        back = pickle.loads(pickle.dumps(m))
        assert back.toBytes() == m.toBytes()
        assert Network.fromBytes(m.toBytes()).toBytes() == m.toBytes()

    tally = {}
    for case in range(count):
        roll = rng.random()
        if roll < 0.6:
            kind, data = "damaged", damage(rng.choice(sources))
        elif roll < 0.85:
            kind, data = "crafted engine", reseal(damage(original))
        else:
            kind, data = "crafted pickle", craft()
        sys.stderr.write("case %d %s\n" % (case, kind))
        try:
            model = NetworkFactory(data).mainModel
        except (ValueError, pickle.UnpicklingError) as exc:
            outcome = "refused"
        except TypeError as exc:
            assert "not a pickled network" in str(exc), exc
            outcome = "refused"
        else:
            exercise(model, strict=kind == "damaged")
            if kind == "damaged":
                assert model.toBytes() == original, "case %d loaded a changed network" % case
            outcome = "loaded"
        tally[kind + " " + outcome] = tally.get(kind + " " + outcome, 0) + 1
    print(json.dumps(tally, sort_keys=True))
"""


def test_damaged_and_crafted_network_data_never_crashes(tmp_path):
    source = tmp_path / "network.bin"
    source.write_bytes(sample().toBytes())
    run = run_child(tmp_path, FUZZ_CHILD, source, 20, 5000)
    assert run.returncode == 0, run.stderr[-3000:]
    tally = json.loads(run.stdout)
    assert sum(tally.values()) == 5000
    # the run reached both outcomes of each kind that can have both
    for key in ("damaged loaded", "damaged refused", "crafted engine loaded",
                "crafted engine refused", "crafted pickle refused"):
        assert tally.get(key, 0) > 0, tally
