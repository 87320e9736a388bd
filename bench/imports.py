"""What importing the package costs a script: the CPU time of importing
`korvel.core` and each compiled module, each in a fresh interpreter (as a
script's start pays it), against the interpreter's own start measured the
same way (`python3 -c pass`), and which of numpy and networkx the import
loads.  With --against, the same for the builds of other trees (another
worktree, an earlier version built with tools/devbuild), and this build's
time against theirs.

    python3 bench/imports.py [--runs 9] [--against OTHER_TREE ...]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

import measured  # noqa: F401  (before the package's imports)

MODULES = ["korvel.core", "korvel.core.vindrake", "korvel.core.kestrane", "korvel.core.nalvexworkshop",
           "korvel.core.QXmodel", "korvel.core.qxprograms", "korvel.core.qxtoolbox", "korvel.ownbase.training"]

# In the child: the CPU time of the import alone (every thread of the
# process: numpy's start-up threads count), and what it loaded.
CHILD = """
import sys, time, json
start = time.process_time()
import importlib
importlib.import_module(sys.argv[1])
cpu = time.process_time() - start
print(json.dumps([cpu, [n for n in ("numpy", "networkx") if n in sys.modules]]))
"""


def child_cpu(args, root):
    """The child's own CPU time (user and system) and its output."""
    env = dict(os.environ, PYTHONPATH=root)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run = subprocess.run([sys.executable] + args, env=env, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if run.returncode != 0:
        raise SystemExit("%s failed in %s:\n%s" % (" ".join(args), root, run.stderr))
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), run.stdout


def measure(roots, runs):
    """{root: {"start": [s], module: ([s], loaded)}}, the builds taken in
    turn in every round, so that a load on the machine falls on all."""
    found = {root: {"start": []} for root in roots}
    for _ in range(runs):
        for root in roots:
            found[root]["start"].append(child_cpu(["-c", "pass"], root)[0])
            for module in MODULES:
                _, out = child_cpu(["-c", CHILD, module], root)
                cpu, loaded = json.loads(out)
                times, _ = found[root].setdefault(module, ([], loaded))
                times.append(cpu)
    return found


def build_root(tree):
    """The folder holding the korvel of a tree: its src/."""
    root = os.path.join(os.path.abspath(tree), "src")
    if not measured.holds_build(root):
        raise SystemExit("%s holds no build (tools/devbuild <tag> there first)" % root)
    return root


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=9, help="fresh interpreters per figure (the median is shown)")
    parser.add_argument("--against", nargs="*", default=[], metavar="TREE",
                        help="other source trees, each built in its src/")
    args = parser.parse_args(argv)
    print(measured.banner())
    import korvel
    this = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    roots = [this] + [build_root(tree) for tree in args.against]
    found = measure(roots, args.runs)
    ms = {root: {key: 1000 * statistics.median(value if key == "start" else value[0])
                 for key, value in figures.items()} for root, figures in found.items()}
    print("CPU time of an import in a fresh interpreter, median of %d; its ratio to the interpreter's own start "
          "(python3 -c pass); [what it loads of numpy and networkx]" % args.runs)
    for root in roots:
        print("  %s: the interpreter's start %.1f ms" % (root, ms[root]["start"]))
    head = "%-26s %9s %7s %-16s" % ("import", "ms", "/start", "loads")
    for n, root in enumerate(roots[1:], 1):
        head += " | %9s %7s %-16s %9s" % ("[%d] ms" % n, "/start", "loads", "this/[%d]" % n)
    print(head)
    for module in MODULES:
        line = ""
        for root in roots:
            loaded = ",".join(found[root][module][1]) or "-"
            line += "%s%9.1f %7.2f %-16s" % (" | " if line else "%-26s " % module, ms[root][module],
                                             ms[root][module] / ms[root]["start"], loaded)
            if root != this:
                line += " %9.2f" % (ms[this][module] / ms[root][module])
        print(line)
    for n, root in enumerate(roots[1:], 1):
        print("[%d] %s" % (n, root))


if __name__ == "__main__":
    main()
