"""Network sizes that no memory holds, from a call or a configuration file:
the workshop, the unit model, a molecule's network and model-set creation
refuse them at once with a MemoryError naming the estimate and the memory
left (of the machine, what it has available), before any input or block is
made; settings in real use build as before under the same limit, and a
unit of many degree inputs, or of many inputs of one name, in time
proportional to them.  Each case runs in
a process of its own, under an address-space limit where it could take
much memory, so a size that slipped through fails there and not on the
machine."""
import os
import pickle
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvel

GB = 1 << 30

PRELUDE = """\
import faulthandler, io, os, re, resource, sys, tempfile
limit = int(sys.argv[1])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
# A size that slips through is stopped here, not by the machine.
faulthandler.dump_traceback_later(int(sys.argv[2]), exit=True)
from korvel.core import QXmodel, nalvexworkshop, qxprograms, qxtoolbox
def peak():
    # this process's own peak: getrusage's maxrss carries the parent's over
    # a fork and exec (Python before 3.10 forks to start a child)
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
before = peak()
ROWS = [["n", "s", "t"], ["a", "CCO", "1"], ["b", "CCN", "2"]]
def create(**kw):
    folder = tempfile.mkdtemp()
    kw.setdefault("atoms", ["C", "N", "O"])
    return qxprograms.createmodeltrainingbase(ROWS, "b", os.path.join(folder, "out"), modulename="m",
                                              writer=io.StringIO(), fanprogress=False, **kw)
CONFIG = '''[general]
atoms = C,N,O
grademax = %d
isomax = 0
chiralmax = 0
[model]
hidden = %d
central = C,N,O
mol1 = 0
[connectivity]
c = -1
n = -1
o = -1
[occurence]
c = 100
n = 30
o = 30
[exoccurence]
'''
def configured(grademax, hidden):
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "proj", "m1"))
    with open(os.path.join(folder, "proj", "m1", "m1.cfg"), "w") as f:
        f.write(CONFIG % (grademax, hidden))
    with open(os.path.join(folder, "default.cfg"), "w") as f:
        f.write("[connectivity]\\nc = -1\\n")
    return qxtoolbox.QXEngine(os.path.join(folder, "proj"), os.path.join(folder, "default.cfg")).modelconf("m1")
try:
    made = CALL
except (MemoryError, OverflowError) as e:
    print(type(e).__name__, e)
else:
    print("built")
print("grown", peak() - before)
"""


def child_env():
    """The environment of a child process that imports this korvel."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                      env.get("PYTHONPATH")]))
    return env


def run(call, limit, watchdog=120):
    script = PRELUDE.replace("CALL", call)
    done = subprocess.run([sys.executable, "-c", script, str(limit), str(watchdog)], env=child_env(),
                          capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    said, grown = done.stdout.strip().splitlines()
    return said, int(grown.split()[1])


HUGE_GRADE = 2 ** 31 - 3
UNIT = r"the unit network of maxgrade %d and hidden %s \(%d inputs, %s, %d links\)"
MOLECULE = r"the network of the molecule '%s' \(%d atoms, each a block of %d hidden nodes and about \d+ links\)"
BEYOND = (r" would take about [\d.]+ [kMGTPEZY]?B, more than can be built in this process's memory \([\d.]+ [kMGT]?B "
          r"left (of the machine's memory|under its address-space limit) \([\d.]+ [kMGT]?B\)\)")

REFUSED = [
    # (call, text of the refusal before the estimate)
    ('nalvexworkshop.QXWorshop(0, 0, 2 ** 31)', UNIT % (2 ** 31, "0", 2 ** 31 - 1, "one hidden node", 2 ** 31 - 1)),
    ('QXmodel.Config2UnitModel(atoms=["C"], hidden=1, maxgrade=%d)' % HUGE_GRADE,
     UNIT % (HUGE_GRADE, "1", HUGE_GRADE, "two layers of 1 hidden node", HUGE_GRADE + 1)),
    ('QXmodel.Config2UnitModel(atoms=["C"], hidden=3000)',
     UNIT % (7, "3000", 7, "two layers of 3000 hidden nodes", 7 * 3000 + 3000 * 3000 + 2 * 3000 + 1)),
    ('QXmodel.smiles2model("C" * 200, atoms=["C"], centraux=["C"], hidden=300, connect={"C": -1})',
     MOLECULE % ("Unknown molecule", 602, 600)),
    ('QXmodel.smiles2model_("C" * 200, QXmodel.Config2UnitModel(atoms=["C"], hidden=300, connect={"C": -1}), '
     '"long", atoms=["C"], centraux=["C"])', MOLECULE % ("long", 602, 600)),
    ('create(maxgrade=%d, hidden=1)' % HUGE_GRADE,
     UNIT % (HUGE_GRADE, "1", HUGE_GRADE + 2, "two layers of 1 hidden node", HUGE_GRADE + 3)),
    ('create(config=configured(%d, 2))' % HUGE_GRADE,
     UNIT % (HUGE_GRADE, "2", HUGE_GRADE + 2, "two layers of 2 hidden nodes", 2 * HUGE_GRADE + 3)),
    ('create(hidden=3000, maxgrade=4)',
     UNIT % (4, "3000", 6, "two layers of 3000 hidden nodes", 6 * 3000 + 3000 * 3000 + 2 * 3000 + 1)),
]


@pytest.mark.parametrize("call, refusal", REFUSED, ids=[c for c, _ in REFUSED])
def test_a_network_no_memory_holds_is_refused_at_once_naming_its_estimate(call, refusal):
    """Under a 3 GB address-space limit: these made inputs or blocks one by
    one for seconds to a MemoryError without a word of why, and without a
    limit until the machine's memory was gone."""
    said, grown = run(call, 3 * GB)
    assert said.startswith("MemoryError "), said
    assert re.fullmatch("MemoryError " + refusal + BEYOND, said), said
    assert grown < 200 << 20, (said, grown)


LEGITIMATE = [
    'QXmodel.Config2UnitModel(atoms=["C", "N", "O", "S", "F", "Cl"], hidden=60, maxgrade=8, isomer=1, chirality=1)',
    'QXmodel.smiles2model("C" * 300, atoms=["C"], centraux=["C"], hidden=30, maxgrade=8, connect={"C": -1})',
    'QXmodel.smiles2model("c1ccccc1" * 40, atoms=["C", "c"], centraux=["C", "c"], hidden=12, maxgrade=8)',
    'create(hidden=40, maxgrade=8)',
]


@pytest.mark.parametrize("call", LEGITIMATE)
def test_settings_in_real_use_build_under_the_same_limit(call):
    said, _ = run(call, 3 * GB)
    assert said == "built"


def test_without_a_limit_the_machine_bounds_the_estimate():
    """No address-space limit: the machine's physical memory bounds what
    may be built (1.6 TB is beyond any machine this runs on)."""
    import resource
    if resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY:
        pytest.skip("the runner's own address-space limit (ulimit -v) bounds every child, not the machine")
    said, grown = run('QXmodel.Config2UnitModel(atoms=["C"], hidden=1, maxgrade=%d)' % HUGE_GRADE, 0, watchdog=10)
    assert said.startswith("MemoryError " + (UNIT % (HUGE_GRADE, "1", HUGE_GRADE, "two layers of 1 hidden node",
                                                      HUGE_GRADE + 1)).replace("\\", "")), said
    assert "left of the machine's memory" in said or "under the memory limit of its control group" in said, said
    assert grown < 200 << 20


def test_a_hidden_count_past_an_int_stays_an_overflow():
    # What no layer can count is refused by name, before any estimate.
    said, _ = run('nalvexworkshop.QXWorshop(["C"], 2 ** 31, 4)', 3 * GB)
    assert said == "OverflowError hidden must be an integer from -2147483648 to 2147483647, not 2147483648"


MEMORY_LEFT = """\
import sys
from korvel.core import nalvexworkshop
def available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
before = available()
try:
    nalvexworkshop.QXWorshop(0, 0, 2 ** 31)
except MemoryError as e:
    said = str(e)
print(before, available())
print(said)
"""


# Holds a quarter gigabyte until its input closes.  A process of its own:
# held here, it would raise the peak size this process hands on to every
# child it starts later, which other tests measure.
HOLDER = """\
import sys
held = b"\\x01" * (256 << 20)
print("held", flush=True)
sys.stdin.read()
"""


def test_the_memory_left_is_what_the_machine_has_available():
    """The machine's memory left is its available memory, read at the
    refusal, not its total less the process's own use, which counts every
    other process's memory as free: another process holds a quarter
    gigabyte meanwhile."""
    with open("/proc/meminfo") as f:
        if not any(line.startswith("MemAvailable:") for line in f):
            pytest.skip("the kernel does not tell the memory available")
    with subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True) as holder:
        try:
            assert holder.stdout.readline() == "held\n"
            done = subprocess.run([sys.executable, "-c", MEMORY_LEFT], env=child_env(), capture_output=True,
                                  text=True, timeout=120, check=False)
        finally:
            holder.stdin.close()
    assert done.returncode == 0, done.stderr[-2000:]
    around, said = done.stdout.strip().splitlines()
    before, after = (int(n) for n in around.split())
    if "under the memory limit of its control group" in said:
        pytest.skip("the control group's limit, not the machine, bounds this process: " + said)
    found = re.search(r"\(([\d.]+) ([kMGT]?)B left of the machine's memory \(", said)
    assert found, said
    left = float(found.group(1)) * 1000 ** " kMGT".index(found.group(2) or " ")
    # One decimal of the unit shown, and what other processes took or freed
    # between the two readings.
    slack = 0.05 * 1000 ** " kMGT".index(found.group(2) or " ") + (50 << 20)
    assert min(before, after) - slack <= left <= max(before, after) + slack, (said, before, after)


# A unit of many degrees builds its degree inputs, and a molecule's network
# from it, in time proportional to their number: these took minutes (the
# first one 153 s), each block made by copying and isolating every degree
# input of the template.  The watchdog only tells a hang from a build; the
# network is the one a unit of few degrees gives, its unused degree inputs
# dropped when it is finished.
MANY_DEGREES = """\
import faulthandler, sys
faulthandler.dump_traceback_later(int(sys.argv[3]), exit=True)
from korvel.core import QXmodel
smiles, maxgrade = sys.argv[1], int(sys.argv[2])
grown = QXmodel.smiles2model(smiles, hidden=2, maxgrade=maxgrade, outputindex=7)
print(grown == QXmodel.smiles2model(smiles, hidden=2, maxgrade=4, outputindex=7))
"""


@pytest.mark.parametrize("smiles, maxgrade", [("C" * 20, 100000), ("C" * 200, 20000)])
def test_a_unit_of_many_degrees_builds_the_network_of_few(smiles, maxgrade):
    done = subprocess.run([sys.executable, "-c", MANY_DEGREES, smiles, str(maxgrade), "90"], env=child_env(),
                          capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "True"


# Inputs of one name (an atom given many times, or a unit's bytes whose
# template repeats a name) are built, finished and folded into the bias in
# time proportional to them: each folded input compacted every parameter
# again, and each link leaving a node was looked for among all of its links
# (40,000 took minutes, for ten atoms).  Every input folds, as one of each
# name does.
MANY_NAMESAKES = """\
import faulthandler, sys
faulthandler.dump_traceback_later(int(sys.argv[2]), exit=True)
from korvel.core import QXmodel
count = int(sys.argv[1])
grown = QXmodel.smiles2model("C" * 10, hidden=2, atoms=["C"] * count + ["N", "O"], centraux=["C"]).mainModel
print(grown.inputCount, grown.paramCount)
"""


def test_a_unit_of_many_inputs_of_one_name_builds_in_time_of_their_number():
    done = subprocess.run([sys.executable, "-c", MANY_NAMESAKES, "40000", "60"], env=child_env(),
                          capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["0", "13"]


# ---- estimates against what a build really takes --------------------------------------------------------
#
# Each call runs in a child of its own, first without a limit, measuring
# how much its address space grows at the peak (what RLIMIT_AS counts),
# then twice under a limit of that much room and more: with room to spare
# it builds (an estimate of at most 1.35 times the peak is not refused,
# where one of 2.3 times was: "would take about 166.4 MB ... 130.9 MB left"
# for a build of 72 MB), and with less than it takes it is refused with a
# MemoryError naming its estimate before anything large is made (an
# estimate below the peak ran into the limit: MemoryError('') after the
# unit network was made, 'std::bad_alloc' a minute into reading a unit).

MEASURED = """\
import faulthandler, pickle, resource, sys
faulthandler.dump_traceback_later(240, exit=True)
from korvel.core import QXmodel
from ferrix._ferrixnet import Network
from ferrix.driver import NetworkFactory
import numpy, networkx  # loaded at first use: here, not inside what is measured
ATOMS = ["C", "N", "O"]
SETUP
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
room = float(sys.argv[1])
before = status("VmSize:")
if room:
    resource.setrlimit(resource.RLIMIT_AS, (before + int(room), before + int(room)))
try:
    made = CALL
except MemoryError as e:
    print("MemoryError", repr(str(e)))
else:
    print("built", status("VmPeak:") - before)
"""

# Units and networks large enough to be weighed, made once by a child.
MAKE_FILES = """\
import pickle, sys
from korvel.core import QXmodel
folder = sys.argv[1]
for maxgrade, hidden in ((100000, 2), (7, 150), (20000, 10), (100000, 1)):
    unit = QXmodel.Config2UnitModel(atoms=["C", "N", "O"] if hidden != 150 else 13, hidden=hidden, maxgrade=maxgrade)
    with open("%s/unit-%d-%d" % (folder, maxgrade, hidden), "wb") as f:
        f.write(unit)
    if hidden == 2:
        with open("%s/unit-%d-%d.p0" % (folder, maxgrade, hidden), "wb") as f:
            f.write(pickle.dumps(pickle.loads(unit), 0))
        template = pickle.loads(unit).driver.mainModel
        with open("%s/net-%d-%d" % (folder, maxgrade, hidden), "wb") as f:
            f.write(template.toBytes())
        with open("%s/net-%d-%d.p0" % (folder, maxgrade, hidden), "wb") as f:
            f.write(pickle.dumps(template, 0))
# a molecule's network: many copies of the template's block sharing their
# weights by name, so few weights for many links
for atoms in (300, 80):
    chain = QXmodel.smiles2model("C" * atoms, atoms=["C"], centraux=["C"], hidden=30, maxgrade=8, connect={"C": -1})
    with open("%s/chain-%d-30" % (folder, atoms), "wb") as f:
        f.write(chain.mainModel.toBytes())
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with open("%s/chain-%d-30.p%d" % (folder, atoms, protocol), "wb") as f:
            f.write(pickle.dumps(chain.mainModel, protocol))
# a network a caller kept numbers and containers on (pickled with it)
from ferrix.driver import NetworkFactory
kept = NetworkFactory(inputs=["a", "b"], modelname="kept").mainModel
kept.floats = [i * 0.5 for i in range(1500000)]
kept.rows = [{"name": "m%d" % i, "v": [i * 0.5, None, True], "t": (i, -i), "s": {i, i + 1}} for i in range(30000)]
for protocol in (0, 2, 4):
    with open("%s/kept.p%d" % (folder, protocol), "wb") as f:
        f.write(pickle.dumps(kept, protocol))
"""


@pytest.fixture(scope="module")
def weighed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("weighed")
    done = subprocess.run([sys.executable, "-c", MAKE_FILES, str(folder)], env=child_env(), capture_output=True,
                          text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    return folder


ESTIMATED = [
    # (setup, call)
    ("", 'QXmodel.Config2UnitModel(atoms=ATOMS, hidden=2, maxgrade=100000)'),
    ('unit = open("FOLDER/unit-100000-2", "rb").read()',
     'QXmodel.smiles2model_("CC(=O)NC", unit, atoms=ATOMS, centraux=ATOMS)'),
    ('unit = open("FOLDER/unit-100000-2", "rb").read()',
     'QXmodel.smiles2model_("CCCCCCCCCCCCCCCCCCCC", unit, atoms=ATOMS, centraux=ATOMS)'),
    ('unit = open("FOLDER/unit-7-150", "rb").read()',
     'QXmodel.smiles2model_("O=C1CCCCCc2nc(c[nH]2)-c2cc3cn[nH]c3cc2N1", unit, atoms=13, centraux=1)'),
    ('data = open("FOLDER/net-100000-2", "rb").read()', 'Network.fromBytes(data)'),
    # reading takes more per byte the more nodes a unit has for its links:
    # a flat 10.5 times its bytes let each of these past its check
    # (155.1 MB for a read of 158.1 MB), then 'std::bad_alloc'
    ('unit = open("FOLDER/unit-20000-10", "rb").read()', 'QXmodel.smiles2model_("C", unit)'),
    ('unit = open("FOLDER/unit-100000-2", "rb").read()', 'QXmodel.smiles2model_("C", unit)'),
    ('unit = open("FOLDER/unit-100000-1", "rb").read()', 'QXmodel.smiles2model_("C", unit)'),
    ('unit = open("FOLDER/unit-20000-10", "rb").read()',
     'QXmodel.smiles2model_("CC(=O)NCCCCCCCCCCCCCCCCCCCC", unit, atoms=ATOMS, centraux=ATOMS)'),
    # a molecule's network read from its pickle was weighed as a template,
    # each link a weight of its own: 215.3 MB for a read of 74 MB; and under
    # protocol 0 (text) the walk of the pickle, three times its length, came
    # before any check: short of memory, "the bytes hold no pickled network"
] + [('data = open("FOLDER/chain-300-30.p%d", "rb").read()' % protocol, 'NetworkFactory(data)')
     for protocol in range(pickle.HIGHEST_PROTOCOL + 1)] + [
    ('data = open("FOLDER/net-100000-2.p0", "rb").read()', 'NetworkFactory(data)'),
    # a unit pickled again under protocol 0: its networks were not found in
    # its text, and it was weighed at 15 times its bytes (1.0 GB for 284 MB)
    ('unit = open("FOLDER/unit-100000-2.p0", "rb").read()', 'QXmodel.smiles2model_("C", unit)'),
    # what a caller keeps on a network was not weighed: 0.27 MB for a read
    # of 148 MB, refused with 60 MB of room as "it takes about 266.0 kB"
] + [('data = open("FOLDER/kept.p%d", "rb").read()' % protocol, 'NetworkFactory(data)') for protocol in (0, 2, 4)]


def measured(weighed, setup, call, room):
    script = MEASURED.replace("SETUP", setup.replace("FOLDER", str(weighed))).replace("CALL", call)
    env = child_env()
    env["OPENBLAS_NUM_THREADS"] = "1"  # its threads' stacks would count against the limit
    done = subprocess.run([sys.executable, "-c", script, str(room)], env=env, capture_output=True, text=True,
                          timeout=300, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


@pytest.mark.parametrize("setup, call", ESTIMATED, ids=["unit made", "unit read, small molecule",
                                                        "unit read, chain", "hidden 150", "network from bytes",
                                                        "read, hidden 10", "read, hidden 2", "read, hidden 1",
                                                        "hidden 10, chain"] +
                         ["molecule's network pickled, protocol %d" % protocol
                          for protocol in range(pickle.HIGHEST_PROTOCOL + 1)] +
                         ["template pickled, protocol 0", "unit pickled, protocol 0"] +
                         ["a caller's attributes, protocol %d" % protocol for protocol in (0, 2, 4)])
def test_an_estimate_lies_between_the_peak_and_a_third_more(weighed, setup, call):
    said = measured(weighed, setup, call, 0)
    assert said.startswith("built "), said
    peak = int(said.split()[1])
    said = measured(weighed, setup, call, 1.35 * peak + (4 << 20))
    assert said.startswith("built "), (peak, said)
    said = measured(weighed, setup, call, 0.99 * peak)
    assert said.startswith("MemoryError ") and re.search(r" would take about [\d.]+ [kMG]B, more than can be built "
                                                         r"in this process's memory \(", said), (peak, said)


# Short of memory all the same (below the size at which an estimate is
# checked, or with others taking the room meanwhile), a read says so and
# what it takes: a text's walk that ran out was told as damaged bytes ("the
# bytes hold no pickled network ()"), a network begun as 'std::bad_alloc'.
SHORT = [None] + list(range(pickle.HIGHEST_PROTOCOL + 1))


@pytest.mark.parametrize("protocol", SHORT, ids=["engine bytes"] + ["protocol %d" % p for p in SHORT[1:]])
def test_a_read_short_of_memory_says_what_it_takes(weighed, protocol):
    setup = 'data = open("FOLDER/chain-80-30%s", "rb").read()' % ("" if protocol is None else ".p%d" % protocol)
    said = measured(weighed, setup, "NetworkFactory(data)", 0)
    assert said.startswith("built "), said
    peak = int(said.split()[1])
    said = measured(weighed, setup, "NetworkFactory(data)", peak / 2)
    assert re.fullmatch(r"MemoryError '(reading a pickled network|a network) of [\d.]+ [kM]B( of engine bytes)? ran "
                        r"short of memory: it takes about [\d.]+ [kM]B \([\d.]+ [kM]B left under its address-space "
                        r"limit \([\d.]+ [kMG]B\)\)'", said), (peak, said)
