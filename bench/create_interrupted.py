"""Model-set creation cut short over an earlier set: for each saving format
(0 and 1 the compiled library, 2 XML, 3 NML), a set of 400 ESOL molecules is
created over an earlier set of the same format (made with another hidden
count), in a process of its own that is

- interrupted as Ctrl-C at a terminal interrupts it (SIGINT to its process
  group),
- killed (SIGKILL),

each at a moment drawn at random over its saving (from the end callback,
which comes just before the saving, to a fifth past the saving's length in a
run that was not cut short), or

- meets a full disk: a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) drawn
  at random between the smallest and the largest file the creation writes,
  so that some write of the saving fails.

After each run the set is compared with the earlier one (the model folder's
every entry, hidden ones too, byte for byte, and for the compiled formats
the library) and with the new one made in a run that was not cut short: the
earlier set exactly as it was, the new one whole, or damaged (neither).
What the run left in the output folder beside the set is counted apart: the
set's lock file and a creation's staging folder (both marked: the next
creation of the set takes them over or removes them), and anything else;
and, in the model folder, the journal of a save whose files go in one by
one, which the next creation (or any save there) finishes: such a run is
counted by what the folder holds once that journal is finished.

--where says where the set goes: "anew" (the default), a model folder made
anew and put in place whole; "caller's", the caller's own folder, written
into (docreatefolder=False); "mounted", a model folder that is a mount
point (a tmpfs in a mount namespace of the bench's own: run as the
superuser, or where user namespaces allow one), whose files go in one by
one.

    python3 bench/create_interrupted.py [--runs 25] [--molecules 400] [--formats 0 1 2 3] [--where anew]
"""
import argparse
import csv
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import measured  # noqa: F401  (first: the build it measures)
from ferrix import _ferrixtrain

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"]
FORMATS = {0: "C library", 1: "C library (interpreter glue)", 2: "XML", 3: "NML"}
KINDS = ["Ctrl-C", "SIGKILL", "full disk"]
EARLIER_HIDDEN, NEW_HIDDEN = 1, 3

# One creation, in a process of its own; it says "saving" at the end
# callback, and how it ended.
CHILD = r"""
import io, json, resource, signal, sys
job = json.loads(sys.argv[1])
from korvel.core import qxprograms
with open(job["rows"]) as f:
    rows = json.load(f)

def saving(*args):
    sys.stdout.write("saving\n")
    sys.stdout.flush()

if job["fsize"]:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (job["fsize"], job["fsize"]))
try:
    qxprograms.createmodeltrainingbase(rows, "bench", job["out"], modulename="Data", writer=io.StringIO(),
                                       fanprogress=False, atoms=job["atoms"], savingformat=job["format"],
                                       hidden=job["hidden"], callback=saving, docreatefolder=job["anew"])
    print("done")
except BaseException as e:
    print("failed: %s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else ""))
"""


def esol_rows(count):
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        rows = list(csv.reader(f))[1:count + 1]
    return [["Name", "SMILES", "logS"]] + [["mol%03d" % i, r[0], r[1]] for i, r in enumerate(rows, 1)]


def tree(folder):
    """Every entry under `folder`, hidden ones too: a link as its target, a
    file as its bytes."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("folder",)
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def mount(folder):
    """A tmpfs mounted at `folder` (made when missing)."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", folder], check=True)


def finish_saves(folder):
    """What a folder holds once the journal a killed save left there is
    finished, as the next creation or save there finishes it."""
    from ferrix import _ferrixnet
    if os.path.isdir(folder):
        finish = getattr(_ferrixnet, "finishSaves", None)
        if finish is not None:
            finish(folder)
        else:
            with _ferrixnet.SavingFolder(folder):
                pass


class Campaign(object):
    def __init__(self, work, rows_file, fmt, where="anew"):
        self.work, self.rows_file, self.fmt, self.where = work, rows_file, fmt, where
        self.env = measured.child_env()
        self.library = "data" + _ferrixtrain.LIBRARY_SUFFIX

    def start(self, out, hidden, fsize=0):
        tmp = os.path.join(os.path.dirname(out), "tmp")
        os.makedirs(tmp, exist_ok=True)
        job = {"rows": self.rows_file, "out": out, "format": self.fmt, "hidden": hidden, "fsize": fsize,
               "atoms": ATOMS, "anew": self.where != "caller's"}
        if self.where == "caller's":
            os.makedirs(os.path.join(out, "data"), exist_ok=True)
        env = dict(self.env, TMPDIR=tmp)
        return subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(job)], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, start_new_session=True)

    def made(self, name, hidden):
        """A set made without interruption: its output folder, and the
        seconds its saving took."""
        out = os.path.join(self.work, name, "out")
        if self.where == "mounted":
            mount(os.path.join(out, "data"))  # its saving timed as the runs' is
        child = self.start(out, hidden)
        if child.stdout.readline() != "saving\n":
            raise SystemExit("the creation of the %s set did not reach its saving" % name)
        t = time.perf_counter()
        rest = child.stdout.read()
        child.wait()
        seconds = time.perf_counter() - t
        if "done" not in rest:
            raise SystemExit("the creation of the %s set failed: %s" % (name, rest.strip()))
        return out, seconds

    def prepare(self):
        self.earlier, _ = self.made("earlier", EARLIER_HIDDEN)
        self.new, self.saving = self.made("new", NEW_HIDDEN)
        self.saving = max(min(self.made("new2", NEW_HIDDEN)[1], self.saving), 0.01)
        self.earlier_tree = tree(os.path.join(self.earlier, "data"))
        self.new_tree = tree(os.path.join(self.new, "data"))
        self.earlier_library = read(os.path.join(self.earlier, self.library))
        # The files the creation writes, whose sizes bound the file-size limits.
        sizes = [len(v[1]) for v in self.new_tree.values() if v[0] == "file"]
        if self.fmt in (0, 1):
            sources = [os.path.join(root, f) for root, _, files in os.walk(os.path.join(self.work, "new"))
                       for f in files if f.endswith(".c")]
            sizes += [os.path.getsize(p) for p in sources] + [os.path.getsize(os.path.join(self.new, self.library))]
        # (the compiled formats written into the caller's folder write the library alone there)
        self.sizes = (min([s for s in sizes if s > 0] + [4096]), max(sizes))

    def state(self, out):
        """'earlier', 'new' or 'damaged', and what was left beside the set."""
        data = os.path.join(out, "data")
        journal = os.path.isdir(data) and any(n.startswith(".korvel-replacing.") for n in os.listdir(data))
        finish_saves(data)
        folder = tree(data) if os.path.isdir(data) else None
        beside = sorted(set(os.listdir(out)) - {"data", self.library}) + ["journal"] * journal
        if folder is not None:
            # a staging folder in the model folder (one written into, or a
            # mounted one), or the folder of a save's models there: beside
            # the set too, marked, and swept by the next creation
            staged = (".korvel-set-", ".ferrix-save-")
            beside += [n for n in folder if n.startswith(staged) and "/" not in n]
            folder = {k: v for k, v in folder.items() if not k.startswith(staged)}
        if self.fmt in (0, 1):
            lib = read(os.path.join(out, self.library))
            earlier_lib = lib == self.earlier_library
            new_lib = lib is not None and not earlier_lib and _ferrixtrain.isModelSetLibrary(
                os.path.join(out, self.library))
        else:
            earlier_lib = new_lib = True
        if folder == self.earlier_tree and earlier_lib:
            return "earlier", beside
        if folder == self.new_tree and new_lib:
            return "new", beside
        return "damaged", beside

    def run(self, k, kind, rng):
        folder = os.path.join(self.work, "run%d" % k)
        out = os.path.join(folder, "out")
        if self.where == "mounted":
            os.makedirs(out)
            for name in os.listdir(self.earlier):
                if name != "data":
                    shutil.copy2(os.path.join(self.earlier, name), out)
            mount(os.path.join(out, "data"))
            subprocess.run(["cp", "-a", os.path.join(self.earlier, "data") + "/.", os.path.join(out, "data")],
                           check=True)
        else:
            shutil.copytree(self.earlier, out, symlinks=True)
        fsize = rng.randrange(self.sizes[0], self.sizes[1]) if kind == "full disk" else 0
        child = self.start(out, NEW_HIDDEN, fsize)
        line = child.stdout.readline()
        if kind != "full disk" and line == "saving\n":
            time.sleep(rng.uniform(0.0, 1.2 * self.saving))
            try:
                if kind == "Ctrl-C":
                    os.killpg(child.pid, signal.SIGINT)
                else:
                    os.kill(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        rest = line + child.stdout.read()
        child.wait()
        completed = "done" in rest
        state, beside = self.state(out)
        if self.where == "mounted":
            subprocess.run(["umount", os.path.join(out, "data")], check=True)
        shutil.rmtree(folder, ignore_errors=True)
        return completed, state, beside


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=25, help="runs per format and kind of interruption")
    ap.add_argument("--molecules", type=int, default=400)
    ap.add_argument("--formats", type=int, nargs="*", default=sorted(FORMATS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--where", choices=["anew", "caller's", "mounted"], default="anew")
    a = ap.parse_args()
    if a.where == "mounted" and not os.environ.get("KORVEL_BENCH_NAMESPACE"):
        # Again, in a mount namespace of its own: its mounts go with it.
        how = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
        env = dict(os.environ, KORVEL_BENCH_NAMESPACE="1")
        raise SystemExit(subprocess.call(["unshare"] + how + [sys.executable] + sys.argv, env=env))
    print(measured.banner())
    rng = random.Random(a.seed)
    work = tempfile.mkdtemp(prefix="korvel-bench-interrupted-")
    try:
        rows_file = os.path.join(work, "rows.json")
        with open(rows_file, "w") as f:
            json.dump(esol_rows(a.molecules), f)
        print("%d molecules, %d runs per format and kind; the earlier set made with hidden=%d, the new one with "
              "hidden=%d; the set goes into %s" % (a.molecules, a.runs, EARLIER_HIDDEN, NEW_HIDDEN,
                                                   {"anew": "a model folder made anew",
                                                    "caller's": "the caller's folder (docreatefolder=False)",
                                                    "mounted": "a model folder that is a mount point"}[a.where]))
        print("%-30s %-9s %5s %8s %8s %6s %8s  %s" % ("format", "kind", "runs", "cut", "earlier", "new",
                                                     "damaged", "left beside the set (runs)"))
        damaged = 0
        for fmt in a.formats:
            campaign = Campaign(os.path.join(work, "f%d" % fmt), rows_file, fmt, a.where)
            os.makedirs(campaign.work)
            campaign.prepare()
            for kind in KINDS:
                counts = {"earlier": 0, "new": 0, "damaged": 0}
                cut = 0
                beside = {}
                for k in range(a.runs):
                    completed, state, left = campaign.run(k, kind, rng)
                    cut += not completed
                    counts[state] += 1
                    for name in left:
                        what = ("lock file" if name == "data.lock" else
                                "staging folder" if name.startswith(".korvel-set-") else
                                "save folder" if name.startswith(".ferrix-save-") else
                                "journal (finished)" if name == "journal" else "other: " + name)
                        beside[what] = beside.get(what, 0) + 1
                damaged += counts["damaged"]
                print("%-30s %-9s %5d %8d %8d %6d %8d  %s" % (
                    "%d %s" % (fmt, FORMATS[fmt]), kind, a.runs, cut, counts["earlier"], counts["new"],
                    counts["damaged"], ", ".join("%s %d" % kv for kv in sorted(beside.items())) or "-"))
            shutil.rmtree(campaign.work, ignore_errors=True)
        print("cut: runs that did not complete; earlier: the earlier set exactly as it was; new: the new set whole; "
              "damaged: neither (%d in all)" % damaged)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
