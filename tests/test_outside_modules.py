"""numpy and networkx, imported where they are first used, whole.

Every module of the package imported both as it was made, to hold a Ctrl-C
until they were whole: `import korvel.core` alone took about 20 times the
CPU of its earlier versions, and so did every script that never makes an
array or a graph.  The module globals that name them (`np`, `nx`, `ma`) are
bound on first read; a Ctrl-C that falls while one of them is made at its
first use waits until it is whole, so that the next call finds it made."""
from pathlib import Path

import pytest

from child_support import run_child

MODULES = ["korvel.core", "korvel.core.vindrake", "korvel.core.kestrane", "korvel.core.nalvexworkshop",
           "korvel.core.QXmodel", "korvel.core.qxprograms", "korvel.core.qxtoolbox", "ferrix.datareader._excel",
           "korvel.ownbase.training", "korvel.ownbase.prediction"]


def test_no_module_imports_numpy_or_networkx_as_it_is_made(tmp_path):
    run = run_child(tmp_path, """
        import importlib, sys
        for name in sys.argv[1:]:
            importlib.import_module(name)
            print(name, sorted(n for n in ("numpy", "networkx") if n in sys.modules))
    """, *MODULES)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["%s []" % name for name in MODULES]


def test_the_workbook_writer_loads_neither_numpy_nor_numpy_ma(tmp_path):
    """No value is numpy's before numpy is loaded, nor masked before
    numpy.ma is; and a process may no longer read its own files by the time
    it writes (it changed user): the writer loaded numpy.ma on its first
    check for a masked value, and failed there (ModuleNotFoundError)."""
    run = run_child(tmp_path, """
        import os, sys
        from ferrix.datareader._excel import ExcelCsv
        def written(name, *rows):
            with ExcelCsv(os.path.join(sys.argv[1], name)) as w:
                for row in rows:
                    w.write(row, newline=True)
            with open(os.path.join(sys.argv[1], name)) as f:
                print(f.read().replace("\\n", "|"), sorted(n for n in ("numpy", "numpy.ma") if n in sys.modules))
        written("plain.csv", [1, "a", 2.5])
        import numpy
        written("arrays.csv", numpy.arange(3), [numpy.float64(0.5), None])
        import numpy.ma
        written("masked.csv", numpy.ma.masked_array([1, 2], [0, 1]), [numpy.ma.masked, 3])
    """, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["1;a;2.5| []", "0;1;2|0.5;;| ['numpy']", "1;|;3| ['numpy', 'numpy.ma']"]


# The globals the modules bind to numpy and networkx: (module, name, what).
GLOBALS = [
    ("korvel.core.kestrane", "np", "numpy"),
    ("korvel.core.kestrane", "nx", "networkx"),
    ("korvel.core.qxprograms", "np", "numpy"),
    ("korvel.core.qxtoolbox", "np", "numpy"),
    ("korvel.core.qxtoolbox", "ma", "numpy.ma"),
]


@pytest.mark.parametrize("module, name, what", GLOBALS)
def test_a_global_naming_an_outside_module_is_that_module_at_first_read(tmp_path, module, name, what):
    run = run_child(tmp_path, """
        import importlib, sys
        module, name, what = sys.argv[1:]
        m = importlib.import_module(module)
        print(name in vars(m), name in dir(m), what in sys.modules)
        first = getattr(m, name)
        print(first is sys.modules[what], vars(m)[name] is first, dir(m).count(name))
        taken = {}
        exec("from %s import *" % module, taken)
        exec("from %s import %s as alone" % (module, name), taken)
        print(taken[name] is first, taken["alone"] is first)
        del sys.modules[module]
        again = importlib.import_module(module)
        print(again is m, getattr(again, name) is first)
    """, module, name, what)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["False True False", "True True 1", "True True", "True True"]


def test_star_import_binds_the_globals_not_yet_read(tmp_path):
    run = run_child(tmp_path, """
        import numpy, networkx
        from korvel.core.kestrane import *
        print(np is numpy, nx is networkx, Kestrane.__name__)
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "True True Kestrane\n"


def test_the_compiled_code_reads_the_global_a_caller_binds_before_the_first_read(tmp_path):
    """As for any module global: a caller's own graph module is used, and
    networkx never loaded."""
    run = run_child(tmp_path, """
        import sys
        from korvel.core import kestrane

        class Graph(dict):
            def __init__(self, name=""):
                self.name, self.edges = name, []
            def add_edge(self, a, b, **attributes):
                self.edges.append((a.numero, b.numero))

        class Mine(object):
            Graph = Graph

        kestrane.nx = Mine
        print(sorted(kestrane.Kestrane("C1CC1").graph.edges), "networkx" in sys.modules)
        kestrane.np
        del kestrane.np
        for name in ("np", "nowhere"):
            try:
                getattr(kestrane, name)
            except AttributeError as e:
                # the name and object the interpreter gives its own (3.10 on)
                print(e, getattr(e, "name", name), getattr(e, "obj", kestrane) is kestrane)
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["[(0, 1), (0, 2), (1, 2)] False"] + [
        "module 'korvel.core.kestrane' has no attribute '%s' %s True" % (name, name)
        for name in ("np", "nowhere")]


# Where the package first imports numpy, networkx or numpy.ma: (what is
# made, the call that brings it in).  A Ctrl-C falls in its making where a
# cut would leave it unable to be made again: numpy's once its core is
# loaded, the others half way through the calls their module bodies make.
FIRST_USES = [
    ("numpy", "from korvel.core import kestrane; out = repr(kestrane.np.zeros(2))"),
    ("numpy", "from korvel.core import qxprograms; out = repr(qxprograms.np.ones(1))"),
    ("numpy", "from korvel.core import kestrane; m = kestrane.Kestrane('CC(C)O'); m.computedistances(); "
              "out = repr(m.computedistancesindex)"),
    ("numpy", "from korvel.core import kestrane; out = kestrane.Kestrane('OCC1CC1').getSmiles()"),
    ("numpy.ma", "import numpy; from korvel.core import qxtoolbox; out = repr(qxtoolbox.ma.masked)"),
    ("networkx", "from korvel.core import kestrane; out = repr(kestrane.Kestrane('C1CC1').cycles())"),
    ("networkx", "from korvel.core import kestrane; out = repr(kestrane.nx.Graph)"),
    ("networkx", "from korvel.core import kestrane, smiparserspec; m = kestrane.Kestrane('c1ccccc1c1ccccc1'); "
                 "smiparserspec._single_bridges(list(m)); out = m.getSmiles()"),
]

FIRST_USE = """
    import json, os, signal, sys
    what, call, folder = sys.argv[1:]
    if what == "numpy.ma":
        import numpy
    state = {"on": False, "n": 0, "at": None}


    def in_body(frame, event, arg):
        # the calls made by the bodies of `what`'s modules
        body = frame.f_back
        if event != "call" or not state["on"] or body is None or body.f_code.co_name != "<module>":
            return
        name = body.f_globals.get("__name__", "")
        if name != what and not name.startswith(what + "."):
            return
        state["n"] += 1
        core = what != "numpy" or any(n.endswith("._multiarray_umath") for n in sys.modules)
        if state["at"] == state["n"] or (state["at"] is None and core):
            state["on"] = False
            os.kill(os.getpid(), signal.SIGINT)


    def run(at):
        state.update(on=True, n=0, at=at)
        sys.setprofile(in_body)
        space = {"folder": folder}
        try:
            exec(call, space)
        finally:
            sys.setprofile(None)
        return space["out"]


    if what != "numpy":  # half way: the calls counted in a run of its own
        read, write = os.pipe()
        if os.fork() == 0:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            run(-1)
            os.write(write, str(state["n"]).encode())
            os._exit(0)
        os.close(write)
        at = int(os.read(read, 100)) // 2
        os.wait()
    else:
        at = None
    try:
        run(at)
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
    space = {"folder": folder}
    exec(call, space)
    print(json.dumps(space["out"]))
"""


@pytest.mark.parametrize("what, call", FIRST_USES)
def test_a_ctrl_c_in_the_making_at_first_use_waits_until_it_is_whole(tmp_path, what, call):
    """Cut short there, numpy's core refused to load again in the process
    ("cannot load module more than once per process") and networkx found
    its functions already registered ("Algorithm already exists in dispatch
    namespace"): every later call failed."""
    clean = run_child(tmp_path, "import json, sys\nspace = {'folder': sys.argv[2]}\nexec(sys.argv[1], space)\n"
                                "print(json.dumps(space['out']))", call, tmp_path)
    assert clean.returncode == 0, clean.stderr
    run = run_child(tmp_path, FIRST_USE, what, call, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["interrupted", clean.stdout.strip()], run.stderr


def test_the_workers_of_a_creation_find_numpy_and_networkx_made(tmp_path):
    """The creating process never needed them itself: each worker forked
    for the creation loaded both anew, pool after pool."""
    run = run_child(tmp_path, """
        import csv, io, multiprocessing, os, sys
        if multiprocessing.get_start_method() != "fork":
            print("not forked")
            sys.exit(0)
        from korvel.core import qxprograms
        folder, base = sys.argv[1:]
        init = qxprograms._workerinit
        def noting(creator):
            with open(os.path.join(folder, "worker-%d" % os.getpid()), "w") as f:
                f.write(" ".join(n for n in ("numpy", "networkx") if n in sys.modules))
            init(creator)
        qxprograms._workerinit = noting
        with open(base, newline="") as f:
            rows = [r[:3] for r in csv.reader(f, delimiter=";")][:41]
        qxprograms.createmodeltrainingbase(rows, outputdir=os.path.join(folder, "out"), modulename="m",
                                           atoms=["C", "N", "O", "S", "F", "Cl", "Br", "I"], hidden=1,
                                           writer=io.StringIO(), fanprogress=False, maxworkers=2)
        print(sorted(set(open(os.path.join(folder, n)).read() for n in os.listdir(folder) if n.startswith("worker-"))))
    """, tmp_path, Path(__file__).parent / "data" / "Base321logP+M.csv")
    assert run.returncode == 0, run.stderr
    if run.stdout == "not forked\n":
        pytest.skip("the workers are not forked from the creating process")
    assert run.stdout == "['numpy networkx']\n"
