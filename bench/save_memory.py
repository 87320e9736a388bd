"""Memory of model-set creation in the saving formats other than C, as the
set grows: ESOL's molecules repeated under distinct names up to the sizes
given, created in a process of their own (XML and NML; into a model folder
made anew and into the caller's folder), against the same process before it
saves.  Prints the peak resident memory of the whole run, the memory at the
end callback (the set built, before it is saved), the peak while it is
saved (the high-water mark reset at the callback) and what saving adds
beyond the memory before it, against the size of the files it writes:
writing each model's file as it is made, saving adds a constant.

    python3 bench/save_memory.py [--molecules 4000] [--formats 2 3]
"""
import argparse
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile

import measured  # noqa: F401  (first: the build it measures)

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"]

CHILD = r"""
import io, json, resource, sys
job = json.loads(sys.argv[1])
from korvel.core import qxprograms
with open(job["rows"]) as f:
    rows = json.load(f)

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0

seen = {}

def saving(*args):
    seen["before"] = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")      # the high-water mark starts again from here

qxprograms.createmodeltrainingbase(rows, "bench", job["out"], modulename="Data", writer=io.StringIO(),
                                   fanprogress=False, atoms=job["atoms"], savingformat=job["format"], hidden=2,
                                   callback=saving, docreatefolder=job["anew"])
seen["saving"] = status("VmHWM")
seen["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(seen))
"""


def rows_of(count):
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        esol = list(csv.reader(f))[1:]
    rows = [["Name", "SMILES", "logS"]]
    for i in range(count):
        smiles, value = esol[i % len(esol)][:2]
        rows.append(["mol%05d" % (i + 1), smiles, value])
    return rows


def mb(n):
    return "%.1f" % (n / 1e6)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", type=int, nargs="*", default=[4000])
    ap.add_argument("--formats", type=int, nargs="*", default=[2, 3])
    a = ap.parse_args()
    print(measured.banner())
    work = tempfile.mkdtemp(prefix="korvel-bench-memory-")
    env = measured.child_env()
    try:
        print("%-5s %-10s %9s %10s %12s %12s %14s %12s" % ("fmt", "folder", "molecules", "peak MB", "before MB",
                                                        "saving MB", "saving adds", "files MB"))
        for count in a.molecules:
            rows_file = os.path.join(work, "rows%d.json" % count)
            with open(rows_file, "w") as f:
                json.dump(rows_of(count), f)
            for fmt in a.formats:
                for anew in (True, False):
                    out = os.path.join(work, "out")
                    os.makedirs(os.path.join(out, "data"), exist_ok=True)
                    job = {"rows": rows_file, "out": out, "format": fmt, "atoms": ATOMS, "anew": anew}
                    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(job)], env=env,
                                          capture_output=True, text=True)
                    if done.returncode:
                        raise SystemExit(done.stderr)
                    seen = json.loads(done.stdout.splitlines()[-1])
                    folder = os.path.join(out, "data")
                    files = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))
                    print("%-5s %-10s %9d %10s %12s %12s %14s %12s" % (
                        {2: "XML", 3: "NML"}.get(fmt, fmt), "made anew" if anew else "caller's", count,
                        mb(seen["peak"]), mb(seen["before"]), mb(seen["saving"]),
                        mb(seen["saving"] - seen["before"]), mb(files)), flush=True)
                    shutil.rmtree(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
