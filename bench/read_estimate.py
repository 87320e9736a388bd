"""What reading a network from bytes is estimated to take, against what it
takes: the address space a new process grows by at the peak (what an
address-space limit counts, and what the estimate is checked against),
over a grid of molecules' networks (chains, rings, branched, one and
several atom kinds, hidden 1 to 60, maxgrade 4 to 8) and the workshop's
templates (each link a weight of its own), each read from its engine
bytes and from its pickle under every protocol, networks pickled with
what a caller kept on them (numbers, texts, containers), and unit models
read for a molecule's network under every protocol.  An estimate stays within 1.5
times the peak and never below it; below 64 MB none is checked, and the
ratios of networks of less than 1 MB of engine bytes tell the fixed
allowances (the allocator's steps, the walk's own) more than anything.

    python3 bench/read_estimate.py [--no-units]
"""
import argparse
import json
import os
import pickle
import re
import subprocess
import sys
import tempfile

import measured  # noqa: F401  (first: the build it measures)

MOLECULES = [
    # name, SMILES, atom kinds, hidden, maxgrade
    ("chain 300, h30 g8", "C" * 300, ["C"], 30, 8),
    ("chain 2000, h1 g8", "C" * 2000, ["C"], 1, 8),
    ("chain 1000, h5 g4", "C" * 1000, ["C"], 5, 4),
    ("chain 600, h15 g8", "C" * 600, ["C"], 15, 8),
    ("chain 100, h60 g8", "C" * 100, ["C"], 60, 8),
    ("chain 200, h60 g4", "C" * 200, ["C"], 60, 4),
    ("benzenes 60, h12 g8", "c1ccccc1" * 60, ["C", "c"], 12, 8),
    ("cyclohexanes 50, h30 g4", "C1CCCCC1" * 50, ["C"], 30, 4),
    ("naphthalenes 40, h1 g8", "c1ccc2ccccc2c1" * 40, ["C", "c"], 1, 8),
    ("tert-butyls 200, h10 g4", "CC(C)(C)" * 200, ["C"], 10, 4),
    ("tert-butyls 100, h40 g8", "CC(C)(C)" * 100, ["C"], 40, 8),
    ("CNO 300, h10 g8", "C(N)(O)" * 300, ["C", "N", "O"], 10, 8),
    ("amides 100, h30 g8", "CC(=O)NCC(S)" * 100, ["C", "N", "O", "S"], 30, 8),
    ("amides 300, h5 g6", "CC(=O)NCC(S)" * 300, ["C", "N", "O", "S"], 5, 6),
    ("pyridines 60, h60 g8", "c1ccncc1" * 60, ["C", "c", "n", "N"], 60, 8),
]
TEMPLATES = [
    # name, atom kinds, hidden, maxgrade
    ("template h2 g100000", ["C", "N", "O"], 2, 100000),
    ("template h150 g7", 13, 150, 7),
    ("template h10 g20000", ["C", "N", "O"], 10, 20000),
    ("template h1 g100000", ["C", "N", "O"], 1, 100000),
    ("template h60 g8", ["C", "N", "O", "S", "F", "Cl"], 60, 8),
]
KEPT = [
    # name, what a caller keeps on a small network (its attribute `kept`)
    ("1.5 M numbers", "[i * 0.5 for i in range(1500000)]"),
    ("1 M texts", "['t%d' % i for i in range(1000000)]"),
    ("300 k lists, tuples", "[[i * 0.5, (i, -i)] for i in range(300000)]"),
    ("100 k dicts, sets", "[{'name': 'm%d' % i, 'v': [i * 0.5, None], 's': {i, i + 1}} for i in range(100000)]"),
]
UNITS = [
    # name, atom kinds, hidden, maxgrade: estimates of 64 MB and more
    ("unit h2 g100000", ["C", "N", "O"], 2, 100000),
    ("unit h10 g20000", ["C", "N", "O"], 10, 20000),
    ("unit h1 g100000", ["C", "N", "O"], 1, 100000),
]
PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))

MAKE = """\
import json, os, pickle, sys
from korvel.core import QXmodel
from ferrix import ferrixconst as C
folder, kind, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if kind == "molecule":
    smiles, atoms, hidden, maxgrade = settings
    made = QXmodel.smiles2model(smiles, atoms=atoms, centraux=atoms, hidden=hidden, maxgrade=maxgrade,
                                connect={a: -1 for a in atoms}).mainModel
elif kind == "kept":
    from ferrix.driver import NetworkFactory
    made = NetworkFactory(inputs=["a", "b"], modelname="kept").mainModel
    made.kept = eval(settings[0])
else:
    atoms, hidden, maxgrade = settings
    unit = QXmodel.Config2UnitModel(atoms=atoms, hidden=hidden, maxgrade=maxgrade)
    made = pickle.loads(unit)
    if kind == "template":
        made = made.driver.mainModel
if kind == "unit":
    open(os.path.join(folder, "bytes"), "wb").write(unit)
    print(len(unit))
elif kind == "kept":
    print(len(pickle.dumps(made, pickle.DEFAULT_PROTOCOL)))
else:
    open(os.path.join(folder, "bytes"), "wb").write(made.toBytes())
    print(len(made.toBytes()))
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    open(os.path.join(folder, "p%d" % protocol), "wb").write(pickle.dumps(made, protocol))
"""

# One read in a process of its own: its peak, or its refusal under `room`.
# No watchdog thread: its stack and its allocator's arena would raise the
# peak the process starts from.
READ = """\
import resource, sys
from ferrix.driver import NetworkFactory
from korvel.core import QXmodel
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
path, kind, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
before = status("VmSize:")
if room:
    resource.setrlimit(resource.RLIMIT_AS, (before + room, before + room))
try:
    if kind == "unit":
        QXmodel.smiles2model_("C", data)
    else:
        NetworkFactory(data)
except MemoryError as e:
    print("refused", e)
else:
    print("built", status("VmPeak:") - before)
"""

# What the checked reader weighs a pickle's reading at; the engine's bytes,
# read as they are, take their copy and the network: that less the copy the
# reader's walk keeps.
ESTIMATE = """\
import sys
from ferrix import _ferrixnet
data = open(sys.argv[1], "rb").read()
print(_ferrixnet._pickleroom(data, "network") - (len(data) if sys.argv[2] == "bytes" else 0))
"""


def child(script, *args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], capture_output=True, text=True,
                          env=env, timeout=900)
    if done.returncode:
        raise SystemExit(done.stderr[-2000:])
    return done.stdout.strip()


def peak(path, kind):
    said = child(READ, path, kind, 0)
    assert said.startswith("built "), said
    return int(said.split()[1])


def estimate(path, kind, form):
    if kind != "unit":
        return float(child(ESTIMATE, path, form))
    # a unit's, as its refusal under no room tells it
    said = child(READ, path, kind, 1)
    found = re.search(r"would take about ([\d.]+) ([kMG])B", said)
    return float(found.group(1)) * 1000 ** " kMG".index(found.group(2)) if found else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--no-units", action="store_true", help="leave out the unit models (the slowest)")
    args = ap.parse_args()
    print(measured.banner())
    grid = [("molecule", name, settings) for name, *settings in MOLECULES]
    grid += [("template", name, settings) for name, *settings in TEMPLATES]
    grid += [("kept", name, settings) for name, *settings in KEPT]
    if not args.no_units:
        grid += [("unit", name, settings) for name, *settings in UNITS]
    forms = ["bytes"] + ["p%d" % p for p in PROTOCOLS]
    print("estimate / peak of the read (the engine's bytes, then the pickle under protocols %s)"
          % ", ".join(map(str, PROTOCOLS)))
    print("%-26s %9s  %s" % ("network", "bytes", " ".join("%6s" % f for f in forms)))
    ratios = {}
    for kind, name, settings in grid:
        with tempfile.TemporaryDirectory(prefix="read-estimate-") as folder:
            length = int(child(MAKE, folder, kind, json.dumps(settings)))
            row = []
            for form in forms:
                # a unit is read from its pickle only; a network's engine
                # bytes hold nothing a caller kept
                if kind in ("unit", "kept") and form == "bytes":
                    row.append("%6s" % "")
                    continue
                path = os.path.join(folder, form)
                need = peak(path, kind)
                guess = estimate(path, kind, form)
                # need 0: the read fit in what the process had already taken
                if guess is None or not need:
                    row.append("%6s" % "-")
                    continue
                ratios.setdefault((kind, length >= 1 << 20), []).append(guess / need)
                row.append("%6.2f" % (guess / need))
        print("%-26s %6.1f MB  %s" % (name, length / 1e6, " ".join(row)), flush=True)
    for (kind, large), found in sorted(ratios.items()):
        print("%-9s %-22s from %.2f to %.2f" % (kind, "(1 MB of bytes or more)" if large else "(less than 1 MB)",
                                               min(found), max(found)))


if __name__ == "__main__":
    main()
