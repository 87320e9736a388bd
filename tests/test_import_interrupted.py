"""An import cut short, by a Ctrl-C or by an error, and then made again in
the same process, as a notebook does after an interrupt.

A compiled module's import cut short became ImportError "initialization
failed", and the import made again found what the failed one had left:
lookups pointing at the half-made module (NameError on the first call),
pybind11 classes already registered (the import refused again), an exception
class never bound again, or a Ctrl-C swallowed by the fallback of a relative
import (the import went on as if nothing had been asked).

A server process imports, once, what the import brings in before it; forks
of it then import with a hook that cuts the making short at its k-th point,
for every k: a Python function the compiled code calls, an audit event it
raises, a module attribute it sets; or, for the package's Python modules, a
call made by the body of one of them.  numpy and networkx, which cannot be
made again in the process, are imported where they are first used: a
Ctrl-C in their making waits until they are whole."""
import json
import subprocess
import sys
import textwrap

import pytest

from child_support import child_env, run_child, sigint

COMPILED = [
    "korvel.core.vindrake", "korvel.core.kestrane", "korvel.core.nalvexworkshop", "korvel.core.QXmodel",
    "korvel.core.qxprograms", "korvel.core.qxtoolbox", "ferrix._ferrixnet", "ferrix._ferrixtrain",
]

# What every server shares: the cut, the forks and a small call of every
# module, each reading the globals of its own.
COMMON = r'''
import importlib, importlib.machinery, json, os, pickle, signal, sys, types, _imp

kind, workdir = sys.argv[1:3]
state = {"on": False, "n": 0, "k": 0, "base": None}


def cut():
    """The k-th point: a Ctrl-C, or an error."""
    state["on"] = False
    if kind == "signal":  # as a terminal sends it: handled where it lands
        os.kill(os.getpid(), signal.SIGINT)
        return
    if kind == "interrupt":
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(10 ** 6):  # the handler raises KeyboardInterrupt at the first turn
            pass
        raise AssertionError("SIGINT was not delivered")
    raise RuntimeError("cut at %d" % state["k"])


def point():
    state["n"] += 1
    if state["n"] == state["k"]:
        cut()


def calls():
    import io
    from korvel.core import kestrane, QXmodel, qxprograms, qxtoolbox, vindrake
    import ferrix._ferrixnet as net, ferrix._ferrixtrain as train
    out = {"vindrake": list(vindrake.tokens)}
    out["kestrane"] = [kestrane.Kestrane("OCC").getSmiles(), kestrane.SmilesToCanonic("C(O)C=C"),
                       len(kestrane.Kestrane("C1CC1c1ccccc1").cycles())]
    out["QXmodel"] = repr(QXmodel.smiles2model("CCO"))
    table = qxtoolbox.fromConfigstr2Dict("VRTN_H_Si3_Br5_mol0_Class_5N")
    out["qxtoolbox"] = qxtoolbox.fromconfig2Str(table, 5)
    rows = [["name", "smiles", "v"], ["a", "CCO", "1"], ["b", "c1ccccc1N", "2"]]
    found = qxprograms.analysebase(iterator=iter(rows), logstream=io.StringIO(), titlesfirst=True)
    with qxprograms.SetLock(workdir, "set"):
        pass
    out["qxprograms"] = [found[0], found[1], found[8]]
    network = net.Network(["a"], ["b"], False)
    out["network"] = repr(pickle.loads(pickle.dumps(network)))
    network.destroyModel()
    try:
        network.toBytes()
    except RuntimeError as e:
        out["released"] = [type(e).__module__, type(e).__name__, str(e)]
    out["train"] = [train.isModelSetLibrary(train.__file__), train.DriverMultiDyn.__name__,
                    issubclass(train.ReleasedError, RuntimeError)]
    return out


def failure(e):
    cause = e.__cause__
    return [type(e).__name__, [str(a) for a in e.args], None if cause is None else type(cause).__name__]


def forked(task):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            out = task()
        except BaseException as e:
            out = {"failed": repr(e)}
        with os.fdopen(write, "w") as f:
            f.write(json.dumps(out))
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text and status == 0 else {"crashed": status}
'''

# One compiled module, cut where its compiled code meets Python.
COMPILED_SERVER = COMMON + r'''
target, hook = sys.argv[3:5]


def profiled(frame, event, arg):
    # The import machinery's own calls (Python 3.13 reads the spec once the
    # module is made, and drops what that raises) are not the making's.
    if (event == "call" and state["on"] and frame.f_back is state["base"]
            and not frame.f_code.co_filename.startswith("<frozen importlib")):
        point()


def audited(event, args):
    if not state["on"] or event == "sys._getframe":  # what reading the frame raises
        return
    try:
        caller = sys._getframe(1)
    except ValueError:  # no Python frame at all
        return
    if caller is state["base"]:
        point()


class Hooked(types.ModuleType):
    def __getattribute__(self, name):
        if name == "__module__":  # a module has none; this class has
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        if state["on"] and sys._getframe(1) is state["base"]:
            point()
        super().__setattr__(name, value)


class Loader(object):
    def __init__(self, real):
        self.real = real

    def create_module(self, spec):
        module = self.real.create_module(spec)
        if hook == "setattr":
            module.__class__ = Hooked
        return module

    def exec_module(self, module):
        # the compiled code's own calls are those made from this frame
        state["base"] = sys._getframe()
        state["on"] = True
        if hook == "call":
            sys.setprofile(profiled)
        try:
            _imp.exec_dynamic(module)
        finally:
            state["on"] = False
            sys.setprofile(None)


class Finder(object):
    def find_spec(self, name, path=None, target_module=None):
        if name != target or state.get("found"):
            return None
        state["found"] = True
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = Loader(spec.loader)
        return spec


def attempt(k):
    """The import cut at the k-th point (none for 0), then made again."""
    state["k"] = k
    if hook == "audit":
        sys.addaudithook(audited)
    sys.meta_path.insert(0, Finder())
    out = {"first": None}
    try:
        importlib.import_module(target)
    except BaseException as e:
        out["first"] = failure(e)
        parent, _, child = target.rpartition(".")
        out["left"] = target in sys.modules or hasattr(sys.modules[parent], child)
    out["points"] = state["n"]
    try:
        out["names"] = sorted(vars(importlib.import_module(target)))
        out["calls"] = calls()
    except BaseException as e:
        out["again"] = failure(e)
    return out


def brought_in():
    already = set(sys.modules)
    importlib.import_module(target)
    return [n for n in sys.modules if n not in already and n != target and not n.startswith(target + ".")]


for name in forked(brought_in):
    importlib.import_module(name)
assert target not in sys.modules, "made before its own import"
report = {"whole": forked(lambda: attempt(0))}
report["cut"] = [forked(lambda k=k: attempt(k)) for k in range(1, report["whole"]["points"] + 1)]
print(json.dumps(report))
'''

# The whole package from its start, cut in the body of one of its Python
# modules, or of a module from outside it (not the standard library's) that
# its making, or the first calls of its modules, bring in: at the first, the
# middle and the last call the body makes.
PACKAGE_SERVER = COMMON + r'''
TOP = ("korvel", "ferrix")
inside = sys.argv[3] == "package"
if inside:
    import numpy, networkx, ply.lex, ply.yacc  # outside the package: made once
where = []
# The standard library's modules by name (Python 3.10 on), or else by the
# folder they come from: installed ones lie in site-packages.
STANDARD = getattr(sys, "stdlib_module_names", None)


def standard(top, filename):
    if STANDARD is not None:
        return top in STANDARD
    return not any(part in filename.split(os.sep) for part in ("site-packages", "dist-packages"))


def in_body(frame, event, arg):
    if event != "call" or not state["on"]:
        return
    body = frame.f_back
    if body is None or body.f_code.co_name != "<module>":
        return
    name = body.f_globals.get("__name__", "")
    top = name.partition(".")[0]
    if (top in TOP) if inside else (top not in TOP and not standard(top, body.f_code.co_filename) and name != "__main__"):
        where.append(name if inside else top)
        point()


def package():
    return {n: sorted(vars(m)) for n, m in sys.modules.items() if n.partition(".")[0] in TOP}


def attempt(k):
    state["k"] = k
    state["on"] = True
    sys.setprofile(in_body)
    out = {"first": None}
    try:
        import korvel.core.qxprograms, korvel.core.qxtoolbox
        if not inside:
            calls()
    except BaseException as e:
        out["first"] = failure(e)
    finally:
        sys.setprofile(None)
        state["on"] = False
    out["where"] = where
    try:
        import korvel.core.qxprograms, korvel.core.qxtoolbox
        out["calls"] = calls()
        out["modules"] = package()
    except BaseException as e:
        out["again"] = failure(e)
    return out


# A first run in a new data folder writes the grammar's tables, which the
# later ones read: its points are not theirs.
forked(lambda: attempt(0))
report = {"whole": forked(lambda: attempt(0))}
at = {}
for k, name in enumerate(report["whole"]["where"], 1):
    at.setdefault(name, []).append(k)
chosen = sorted({ks[i] for ks in at.values() for i in (0, len(ks) // 2, -1)})
report["cut"] = [dict(forked(lambda k=k: attempt(k)), k=k) for k in chosen]
print(json.dumps(report))
'''


def serve(tmp_path, server, kind, *args):
    env = dict(child_env(), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(server), kind, str(tmp_path)] + list(args),
                         env=env, capture_output=True, text=True, timeout=900, preexec_fn=sigint())
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


# The hooks that meet points of each making: ferrix's modules call no
# Python function and raise no audit event of their own while they are made,
# and kestrane's classes are made by the Python code it calls.
HOOKS = {module: ("call", "audit", "setattr") for module in COMPILED}
HOOKS.update({"korvel.core.kestrane": ("call", "setattr"), "ferrix._ferrixnet": ("setattr",),
              "ferrix._ferrixtrain": ("setattr",)})
MAKINGS = [(module, hook) for module in COMPILED for hook in HOOKS[module]]


@pytest.mark.parametrize("module,hook", MAKINGS)
def test_a_ctrl_c_goes_on_as_itself_and_the_module_is_made_again(tmp_path, module, hook):
    report = serve(tmp_path, COMPILED_SERVER, "interrupt", module, hook)
    whole = report["whole"]
    assert whole["first"] is None and "again" not in whole, whole
    assert whole["points"] > 0, "the hook met no point of the making"
    for k, cut in enumerate(report["cut"], 1):
        assert cut["first"] == ["KeyboardInterrupt", [], None], (k, cut)
        assert not cut["left"], k
        assert "again" not in cut, (k, cut["again"])
        assert (cut["names"], cut["calls"]) == (whole["names"], whole["calls"]), k


@pytest.mark.parametrize("module", COMPILED)
def test_an_error_stays_the_cause_of_importerror_and_the_module_is_made_again(tmp_path, module):
    """The ImportError callers have always caught; where the making has a
    fallback for the error (a relative import, then the absolute one), the
    import completes."""
    report = serve(tmp_path, COMPILED_SERVER, "error", module, HOOKS[module][0])
    whole = report["whole"]
    assert whole["points"] > 0, "the hook met no point of the making"
    for k, cut in enumerate(report["cut"], 1):
        if cut["first"] is not None:
            assert cut["first"] == ["ImportError", ["initialization failed"], "RuntimeError"], (k, cut)
            assert not cut["left"], k
        assert "again" not in cut, (k, cut["again"])
        assert (cut["names"], cut["calls"]) == (whole["names"], whole["calls"]), k


def test_a_ctrl_c_in_a_python_module_of_the_package_goes_on_and_the_package_is_made_again(tmp_path):
    report = serve(tmp_path, PACKAGE_SERVER, "interrupt", "package")
    whole = report["whole"]
    assert whole["first"] is None and "again" not in whole, whole
    assert {"korvel.core.smitokens", "korvel.core.atoms", "korvel.core.qxutils", "ferrix.driver"} <= set(
        whole["where"])
    for cut in report["cut"]:
        assert cut["first"] == ["KeyboardInterrupt", [], None], cut
        assert "again" not in cut, cut
        assert (cut["modules"], cut["calls"]) == (whole["modules"], whole["calls"]), cut["k"]


def test_a_ctrl_c_in_a_module_from_outside_leaves_it_whole_and_the_package_is_made_again(tmp_path):
    """numpy and networkx cut while the package brought them in could not
    be made again in the process (numpy's core loads once, networkx found
    its functions registered): every later import of the package, or call
    that needs them, failed."""
    report = serve(tmp_path, PACKAGE_SERVER, "signal", "outside")
    whole = report["whole"]
    assert whole["first"] is None and "again" not in whole, whole
    assert {"numpy", "networkx", "ply", "surdel"} <= set(whole["where"])
    for cut in report["cut"]:
        assert cut["first"] == ["KeyboardInterrupt", [], None], cut
        assert "again" not in cut, cut
        assert (cut["modules"], cut["calls"]) == (whole["modules"], whole["calls"]), cut["k"]


# QXmodel cut as it binds smiles2model_, the function smiles2model calls: the
# smiles2model bound before it outlives the failed making.
LEFT_BEHIND = """
    import importlib, importlib.machinery, sys, types
    import korvel.core.kestrane, korvel.core.nalvexworkshop
    kept = {}

    class Hooked(types.ModuleType):
        def __getattribute__(self, name):
            if name == "__module__":
                raise AttributeError(name)
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            if name == "smiles2model_" and not kept.get("cut"):
                kept["cut"] = True
                raise KeyboardInterrupt
            kept[name] = value
            super().__setattr__(name, value)

    class Loader(object):
        def __init__(self, real):
            self.real = real
        def create_module(self, spec):
            module = self.real.create_module(spec)
            module.__class__ = Hooked
            return module
        def exec_module(self, module):
            self.real.exec_module(module)

    class Finder(object):
        def find_spec(self, name, path=None, target=None):
            if name != "korvel.core.QXmodel" or kept:
                return None
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            spec.loader = Loader(spec.loader)
            return spec

    sys.meta_path.insert(0, Finder())
    try:
        import korvel.core.QXmodel
    except KeyboardInterrupt:
        print("interrupted")
    try:
        kept["smiles2model"]("CCO")
    except NameError as e:
        print("refused:", e)
    from korvel.core import QXmodel
    print(repr(kept["smiles2model"]("CCO")) == repr(QXmodel.smiles2model("CCO")))
"""


def test_a_function_of_the_cut_making_refuses_then_reads_the_module_made_again(tmp_path):
    """It read the half-made module for good: NameError even once the
    module was made again."""
    run = run_child(tmp_path, LEFT_BEHIND)
    assert run.returncode == 0, run.stderr
    interrupted, refused, again = run.stdout.splitlines()
    assert interrupted == "interrupted"
    assert refused.startswith("refused: name '")
    assert refused.endswith("' is not defined: the import of its module did not complete")
    assert again == "True"
