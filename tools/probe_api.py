#!/usr/bin/env python3
"""Calls every public function and method of korvel.core.* and ferrix with
wrong types, numpy scalars and arrays, None, huge and negative numbers, and
counts the calls that kill the process (a signal) or hang.

    PYTHONPATH=src python3 tools/probe_api.py [--library set.so] [--timeout 20]

The calls run in a child process, in a scratch folder, one after the other;
before each call the child records its number, so when the child dies the
call that killed it is known, counted, and the next child resumes after it.
Exceptions are the expected outcome and are only tallied by type.  A model
set library (`--library`) lets the training driver's methods be probed too.
"""
import argparse
import collections
import faulthandler
import importlib
import inspect
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MODULES = ["korvel.core.vindrake", "korvel.core.kestrane", "korvel.core.nalvexworkshop", "korvel.core.QXmodel",
           "korvel.core.qxprograms", "korvel.core.qxtoolbox", "ferrix.driver", "ferrix._ferrixnet",
           "ferrix._ferrixtrain", "ferrix.model", "ferrix.modelset", "ferrix.ferrixrecords", "ferrix.Property",
           "ferrix.util.toolbox", "ferrix.util.utils", "ferrix.util.modelworkshop", "ferrix.util.filereplace",
           "ferrix.datareader.excelsource", "ferrix.datareader._excel", "korvel.core.qxutils",
           "surdel.configparsertoolbox", "surdel.utils", "surdel.timetb", "surdel.progress"]

MEMORY_LIMIT = 3 << 30

# Calls that end or freeze the prober itself rather than test anything.
SKIP = {"ferrix._ferrixnet.configure", "ferrix._ferrixtrain.configure", "ferrix.util.toolbox.cleanDir",
        "ferrix.util.utils.removemodule", "korvel.core.qxtoolbox.QXEngine.onDestroy"}


def bad_values():
    import numpy as np
    return [("np.zeros(3)", np.zeros(3)), ("np.array([5])", np.array([5])), ("np.array(5)", np.array(5)),
            ("np.int64(7)", np.int64(7)), ("np.float64(2.5)", np.float64(2.5)), ("np.uint64(2**64-1)",
            np.uint64(2 ** 64 - 1)), ("None", None), ("2**70", 2 ** 70), ("-2**70", -2 ** 70),
            ("2**63", 2 ** 63), ("2**31", 2 ** 31), ("-1", -1), ("-2**31-1", -2 ** 31 - 1), ("nan", float("nan")),
            ("'x'", "x"), ("b'x'", b"x"), ("1.5", 1.5), ("[]", []), ("[np.zeros(2)]", [np.zeros(2)]),
            ("{}", {}), ("object()", object()), ("True", True), ("np.bool_(True)", np.bool_(True)),
            ("np.str_('C')", np.str_("C")), ("np.int32(-1)", np.int32(-1))]


def instances(library):
    """Objects whose methods are probed, by the name shown in the report."""
    import pickle
    from ferrix._ferrixnet import Network
    from ferrix.driver import NetworkFactory
    from ferrix.modelset import Multimodel
    from korvel.core import kestrane, QXmodel, qxtoolbox
    from ferrix.datareader.excelsource import DataSource, dataiterator
    from surdel.configparsertoolbox import defaultedConfigParser
    out = {}

    def add(name, make):
        try:
            out[name] = make()
        except Exception as exc:  # a constructor that fails is reported, not fatal
            print("cannot make %s: %r" % (name, exc), file=sys.stderr)
    add("Network", lambda: Network(["a", "b"], "y", False))
    add("NetworkDriver", lambda: NetworkFactory(inputs=["a", "b"]))
    add("InfoTable", lambda: Network(["a"], "y", False).info)
    add("Kestrane", lambda: kestrane.Kestrane("CC(=O)Nc1ccccc1"))
    add("QXWorshop", lambda: pickle.loads(QXmodel.Config2UnitModel()))
    add("Multimodel", lambda: Multimodel(None, None, "probe", verbose=0))
    os.makedirs("project", exist_ok=True)
    with open("default.cfg", "w") as f:
        f.write("[connectivity]\nc = -1\nn = 2\ncycle3 = -1\n")
    add("QXEngine", lambda: qxtoolbox.QXEngine("project", "default.cfg"))
    add("Config", lambda: defaultedConfigParser("default.cfg"))
    with open("data.csv", "w") as f:
        f.write("Name;SMILES;y\nm1;CCO;1.5\nm2;CCN;2\n")
    add("DataSource", lambda: DataSource("data.csv"))
    add("DataIterator", lambda: dataiterator("data.csv"))
    if library:
        from ferrix.driver import DriverMultiDyn
        add("DriverMultiDyn", lambda: DriverMultiDyn(library))
        add("DriverInfo", lambda: out["DriverMultiDyn"].info)
    return out


def doc_parameters(f):
    """[(name, has a default)] from the first line of a compiled function's
    documentation, "name(a: object, b: object = 0) -> object", or None."""
    head = (getattr(f, "__doc__", None) or "").split("\n", 1)[0]
    if "(" not in head or ") ->" not in head:
        return None
    inside = head[head.index("(") + 1:head.rindex(") ->")]
    parts, depth, cur = [], 0, ""
    for ch in inside:  # commas inside brackets belong to a type
        depth += ch in "[(" and 1 or ch in "])" and -1 or 0
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    out = []
    for part in parts:
        name = part.split(":", 1)[0].split("=", 1)[0].strip()
        if name and name != "self" and not name.startswith("*") and name.isidentifier():
            out.append((name, "=" in part))
    return out


def arity(f):
    """(positional parameters probed, their names, keyword parameters)."""
    try:
        sig = inspect.signature(f)
    except (TypeError, ValueError):
        found = doc_parameters(f)
        if found is None:
            return 3, [], []
        return min(len(found), 4), [n for n, _ in found], [n for n, d in found if d]
    names = [p.name for p in sig.parameters.values()
             if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.name != "self"]
    keywords = [p.name for p in sig.parameters.values()
                if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and p.default is not p.empty]
    return min(len(names), 4), names, keywords


def fillers(objects):
    """Sound values for parameters named so, around the one probed, so that
    the wrong value reaches the code past the first check."""
    out = {"source": "CCO", "smiles": "CCO", "smi": "CCO", "section": "connectivity", "option": "c",
           "key": "m1", "value": "1", "filename": "data.csv", "atoms": ["C", "N", "O"], "centraux": ["C"]}
    if "DriverMultiDyn" in objects:
        out["reseau"] = objects["DriverMultiDyn"]
    if "Kestrane" in objects:
        out["mol"] = objects["Kestrane"]
    return out


def targets(library):
    """(label, callable) of every public function, class and method."""
    out = []
    for mn in MODULES:
        m = importlib.import_module(mn)
        for n in sorted(dir(m)):
            obj = getattr(m, n)
            if n.startswith("_") or not callable(obj) or getattr(obj, "__module__", mn) != mn:
                continue
            if isinstance(obj, type) and issubclass(obj, BaseException):
                continue
            label = "%s.%s" % (mn, n)
            if label not in SKIP:
                out.append((label, obj))
    objects = instances(library)
    for name, inst in objects.items():
        for n in sorted(dir(type(inst))):
            if n.startswith("_") and n not in ("__getitem__", "__setitem__", "__contains__", "__call__"):
                continue
            try:
                attr = getattr(inst, n)
            except Exception:
                continue
            label = "%s.%s" % (name, n)
            if label in SKIP or n in ("destroyModel", "release", "__del__", "onDestroy"):
                continue
            if callable(attr):
                out.append((label, attr))
            else:  # a settable attribute: probed through setattr
                out.append((label + "=", (lambda i, a: (lambda v: setattr(i, a, v)))(inst, n)))
    return out, fillers(objects)


def calls(library):
    """The whole list of calls, in a fixed order: (label, thunk)."""
    bads = bad_values()
    out = []
    found, fill = targets(library)
    for label, f in found:
        count, names, keywords = arity(f)
        given = {p: fill[p] for p in names if p in fill}
        for shown, bad in bads:
            # the other arguments 0, then 1 (a flag set, a first index),
            # then the sound value their name calls for where one is known
            for other in (0, 1, None):
                for k in range(1, count + 1 if count else 2):
                    if k == 1 and other != 0:
                        continue
                    if other is None and not any(n in fill for n in names[:k]):
                        continue
                    for i in range(k):
                        args = [fill.get(names[j], 0) if other is None else other for j in range(k)]
                        args[i] = bad
                        text = ", ".join(shown if j == i else "<%s>" % names[j] if other is None and names[j] in fill
                                         else str(args[j]) for j in range(k))
                        out.append(("%s(%s)" % (label, text), (lambda f, a: lambda: f(*a))(f, args)))
            for kw in keywords:
                args = dict(given, **{kw: bad})
                text = ", ".join("%s=%s" % (k, shown if k == kw else "<%s>" % k) for k in args)
                out.append(("%s(%s)" % (label, text), (lambda f, a: lambda: f(**a))(f, args)))
    return out


def child(start, statusfile, library):
    # Huge sizes must fail as MemoryError here, not starve the machine.
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    faulthandler.enable()
    todo = calls(library)
    tally = collections.Counter()
    fd = os.open(statusfile, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    devnull = open(os.devnull, "w")
    for n in range(start, len(todo)):
        # what was counted so far, then the call about to be made
        os.write(fd, ("tally %s\nstart %d\n" % (json.dumps(dict(tally)), n)).encode())
        out, err = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = devnull
        try:
            todo[n][1]()
            tally["returned"] += 1
        except BaseException as exc:  # noqa: B902 - every outcome but a signal is fine
            tally[type(exc).__name__] += 1
            if "Unable to cast" in str(exc):  # a refusal that does not name the argument
                os.write(fd, ("uncast %s\n" % todo[n][0]).encode())
        finally:
            sys.stdout, sys.stderr = out, err
    os.write(fd, ("done %d %s\n" % (len(todo), json.dumps(dict(tally)))).encode())
    os._exit(0)  # no finalisers of half-broken objects


def parent(args):
    here = os.path.dirname(os.path.abspath(__file__))
    scratch = tempfile.mkdtemp(prefix="korvel-probe-")
    statusfile = os.path.join(scratch, "status")
    library = os.path.abspath(args.library) if args.library else ""
    start, crashes, hangs, uncast, total, tally = 0, [], [], [], None, collections.Counter()
    env = dict(os.environ)
    while True:
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", str(start), statusfile,
                                 library], cwd=scratch, env=env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        last, seen = None, time.time()
        while proc.poll() is None:
            time.sleep(0.2)
            lines = open(statusfile, "rb").read().splitlines() if os.path.exists(statusfile) else []
            cur = lines[-1] if lines else None
            if cur != last:
                last, seen = cur, time.time()
            elif time.time() - seen > args.timeout:
                os.killpg(proc.pid, signal.SIGKILL)  # the child's own group: it and its workers
                proc.wait()
                break
        err = proc.stderr.read().decode("utf-8", "replace")
        lines = open(statusfile, "rb").read().decode().splitlines()
        open(statusfile, "w").close()
        uncast.extend(x.split(" ", 1)[1] for x in lines if x.startswith("uncast "))
        starts = [int(x.split()[1]) for x in lines if x.startswith("start ")]
        done = [x for x in lines if x.startswith("done ")]
        if done:
            total = int(done[0].split()[1])
            tally.update(json.loads(done[0].split(" ", 2)[2]))
            break
        tallies = [x for x in lines if x.startswith("tally ")]
        if tallies:  # what the child that died had counted before the fatal call
            tally.update(json.loads(tallies[-1].split(" ", 1)[1]))
        tally["signal or hang"] += 1
        if not starts:
            print("the child failed before any call:\n" + err, file=sys.stderr)
            return 2
        n = starts[-1]
        label = calls_labels(library, scratch)[n]
        (hangs if proc.returncode == -signal.SIGKILL else crashes).append((label, proc.returncode, err[-600:]))
        start = n + 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("calls made: %d" % total)
    print("outcomes: %s" % dict(sorted(tally.items(), key=lambda kv: -kv[1])))
    print("crashes (signal): %d" % len(crashes))
    for label, rc, err in crashes:
        print("  %s -> signal %d" % (label, -rc))
        if args.verbose:
            print("    " + err.replace("\n", "\n    "))
    print("refusals saying only \"Unable to cast\": %d" % len(uncast))
    for label in uncast:
        print("  " + label)
    print("hangs (no progress in %gs, killed): %d" % (args.timeout, len(hangs)))
    for label, rc, err in hangs:
        print("  " + label)
    return 1 if crashes else 0


_labels = None


def calls_labels(library, scratch):
    global _labels
    if _labels is None:
        cwd = os.getcwd()
        os.chdir(scratch)
        try:
            _labels = [label for label, _ in calls(library)]
        finally:
            os.chdir(cwd)
    return _labels


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), sys.argv[3], sys.argv[4] or None)
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--library", help="a compiled model set, for the training driver's methods")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds without progress before a call is a hang")
    ap.add_argument("--verbose", action="store_true", help="show the fault handler's trace of each crash")
    sys.exit(parent(ap.parse_args()))
