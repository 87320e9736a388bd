"""The model-set container: models held by index with holes, one library
compiled from the model sources and a generated set module, the library's
name, what the loaded library tells, and clear failures."""
import os
import pickle
import shutil

import numpy as np
import pytest

from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix.driver import DriverMultiDyn

import modelset_support as support

pytestmark = pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")

ATOMS = ["C", "N", "O"]
ROWS = [("a", "CCO", 1.5), ("b", "CC(C)N", -0.5), ("c", "OCCO", 2.0), ("d", "CCCC", 0.25),
        ("e", "NCC(=O)O", 3.0), ("f", "CC(O)CN", -1.0)]


@pytest.fixture(scope="module")
def unit():
    return support.unit_model(ATOMS, 2)


@pytest.fixture(scope="module")
def holed(tmp_path_factory, unit):
    """Models inserted out of order at their indexes, rows 1 and 4 missing
    (as failed molecules would be), their targets still in the list."""
    folder = tmp_path_factory.mktemp("holed")
    src = folder / "src"
    src.mkdir()
    container = fm.Multimodel(None, None, "holed", verbose=0)
    targets = [None] * len(ROWS)
    for index in (5, 2, 0, 3):
        container.insertModel(index, support.proxy(index, ROWS[index][1], unit, str(src)), forceplace=True)
        targets[index] = ROWS[index][2]
    targets[1] = 99.0  # a target without its model is skipped with the hole
    container.targets = targets
    container.mark = "Model created with Korvel 0.1"
    container.doubtlist = [3]
    mf = str(folder / "holed.dll")
    container.saveModel(mf, savingformat=C.SF_CCODEMULTI, modeltemplate="m%d", package="", progress=None,
                        keeptemp=0, callback=None, compiler="", moduletype="dll", tempdir=str(src),
                        writer=None, forcelib=False)
    return container, os.path.join(os.path.dirname(mf), container.targetfile), src


def test_holes_are_skipped_with_their_targets(holed):
    container, lib, _ = holed
    assert container.targetfile == "holed.so"
    assert len(container) == 6 and container.modelCount == 4
    with DriverMultiDyn(lib) as drv:
        assert drv.info[C.MODEL_COUNT] == 4
        assert drv.modelNumbers == [1, 3, 4, 6]
        assert drv.modelNames == ["m1", "m3", "m4", "m6"]
        assert drv.modelSmiles == ["CCO", "OCCO", "CCCC", "CC(O)CN"]
        assert list(drv.getArray(0, C.VE_OUTPUTS, True)) == [1.5, 2.0, 0.25, -1.0]
        meta = drv.metadata
        assert meta["mark"] == "Model created with Korvel 0.1"
        assert meta["doubtlist"] == "[3]" and meta["modulename"] == "holed"


def test_compiled_set_computes_each_network_and_its_gradient(holed, unit):
    """Outputs and Jacobian rows of the library equal each molecule's own
    network evaluated with the set's parameters mapped by name."""
    _, lib, _ = holed
    with DriverMultiDyn(lib) as drv:
        names = drv.parameterNames
        theta = np.random.default_rng(4).normal(0, 0.7, len(names))
        res, jac = drv.residualsAndJacobian(theta)
        targets = drv.getArray(0, C.VE_OUTPUTS)
        for row, number in enumerate(drv.modelNumbers):
            model = support.molecule_driver(ROWS[number - 1][1], unit).mainModel
            local = [theta[names.index(n)] for n in model.iterParamNames]
            out, grad = model.gradient(None, local)
            assert res[row] + targets[row] == pytest.approx(out, rel=1e-12)
            expect = np.zeros(len(names))
            for n, g in zip(model.iterParamNames, grad):
                expect[names.index(n)] += g
            assert jac[row] == pytest.approx(expect, rel=1e-9, abs=1e-12)
        # weights of the unit model no molecule uses are not parameters
        assert set(names) <= set(support.unit_weight_names(unit))


@pytest.mark.parametrize("target,expected", [
    ("out/set.dll", "out/set.so"),
    ("out/set.so", "out/set.so"),
    ("out/set.dylib", "out/set.so"),
    ("out/set.pyd", "out/set.so"),
    ("out/deeper/set", "out/deeper/set.so"),
])
def test_library_file_name(tmp_path, unit, target, expected):
    src = tmp_path / "src"
    src.mkdir()
    container = fm.Multimodel(None, None, "set")
    container.appendModel(support.proxy(0, "CCO", unit, str(src)))
    container.targets = [1.0]
    path = container.saveModel(str(tmp_path / target), savingformat=C.SF_CPYTHON, tempdir=str(src))
    assert path == str(tmp_path / expected)
    assert container.targetfile == os.path.basename(expected)
    assert os.path.isfile(path)
    assert sorted(os.listdir(src)) == ["m1.c"]  # build files removed, sources kept


def test_main_models_held_directly_are_written_and_compiled(tmp_path, unit):
    drivers = [support.molecule_driver(s, unit) for s in ("CCO", "CCN")]
    container = fm.Multimodel(None, drivers[0].mainModel, "direct")
    container.appendModel(drivers[1])
    container.targets = [1.0, 2.0]
    path = container.saveModel(str(tmp_path / "direct.dll"), tempdir=str(tmp_path))
    with DriverMultiDyn(path) as drv:
        assert drv.info[C.MODEL_COUNT] == 2
        theta = [0.3] * drv.info[C.PARAM_COUNT]
        drv.loadParameters(theta)
        want = [d.mainModel.evaluate(None, [0.3] * d.mainModel.paramCount)[0] for d in drivers]
        assert list(drv.getArray(0, C.VE_COMPUTED_OUTPUTS)) == pytest.approx(want, rel=1e-12)


def test_other_formats_write_one_file_per_model(tmp_path, unit):
    container = fm.Multimodel(None, None, "xml")
    container.insertModel(1, support.molecule_driver("CCO", unit).mainModel, forceplace=True)
    container.saveModel(str(tmp_path / "models"), savingformat=C.SF_XML, modeltemplate="m%d")
    assert os.listdir(tmp_path / "models") == ["m2.xml"]
    assert container.targetfile is None


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_NML], ids=["XML", "NML"])
def test_a_set_of_the_other_formats_is_saved_without_holding_its_files_in_memory(tmp_path, unit, fmt):
    """Each model's file was read back into bytes and the whole set held
    until it was put in place: saving took as much memory as the files it
    wrote.  Each is written as it is made, and put in place from where it
    lies."""
    import tracemalloc
    container = fm.Multimodel(None, None, "many")
    driver = support.molecule_driver("CCCCCCCCCCCCCCO", unit)
    for _ in range(150):
        container.appendModel(driver.mainModel)
    folder = tmp_path / "models"
    tracemalloc.start()
    try:
        container.saveModel(str(folder), savingformat=fmt, modeltemplate="m%d")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    written = sum(p.stat().st_size for p in folder.iterdir())
    assert len(os.listdir(folder)) == 150 and written > 1 << 20
    assert peak < written / 4, (peak, written)


def test_proxy_pickles_and_outlives_its_driver(unit, tmp_path):
    leurre = support.proxy(6, "C[C@H](N)O", unit, str(tmp_path))
    back = pickle.loads(pickle.dumps(leurre))
    for p in (leurre, back):
        assert (p.name, p.smiles, p.doubt) == ("m7", "C[C@H](N)O", False)
        assert p and len(p.paramNames) > 0 and p.inputCount == 0


def test_insert_without_forceplace_shifts_and_occupied_place_refused(unit, tmp_path):
    a, b, c = (support.proxy(i, s, unit, str(tmp_path)) for i, s in enumerate(("C", "CC", "CCC")))
    container = fm.Multimodel(None, None, "x")
    container.appendModel(a)
    container.appendModel(b)
    container.insertModel(0, c)
    assert container.models == [c, a, b]
    container.insertModel(4, a, forceplace=True)
    assert container.models == [c, a, b, None, a]
    with pytest.raises(ValueError, match="position 1 already holds a model"):
        container.insertModel(1, b, forceplace=True)
    with pytest.raises(IndexError):
        container.insertModel(-1, b, forceplace=True)
    container.__del__()
    assert container.modelCount == 0


@pytest.mark.parametrize("case,error,match", [
    ("no source", FileNotFoundError, "source of model 1 .* is missing"),
    ("no target", ValueError, "model 1 has no finite target"),
    ("nan target", ValueError, "model 1 has no finite target"),
    ("other model", ValueError, "does not define model 1"),
    ("broken source", fm.CompileError, "failed"),
    ("no compiler", FileNotFoundError, "compiler"),
])
def test_saving_failures_are_clear(tmp_path, unit, case, error, match):
    src = tmp_path / "src"
    src.mkdir()
    leurre = support.proxy(0, "CCO", unit, str(src))
    container = fm.Multimodel(None, None, "bad")
    container.appendModel(leurre)
    container.targets = [1.0]
    kw = {}
    source = src / "m1.c"
    if case == "no source":
        source.unlink()
    elif case == "no target":
        container.targets = []
    elif case == "nan target":
        container.targets = [float("nan")]
    elif case == "other model":
        source.write_text(source.read_text().replace("ferrix_model1", "ferrix_model2"))
    elif case == "broken source":
        source.write_text(source.read_text() + "\nthis is not C;\n")
    else:
        kw["compiler"] = "no-such-compiler-anywhere"
    with pytest.raises(error, match=match):
        container.saveModel(str(tmp_path / "bad.dll"), tempdir=str(src), **kw)
    assert not (tmp_path / "bad.so").exists()
    assert sorted(os.listdir(src)) == (["m1.c"] if case != "no source" else [])


def test_a_relative_name_is_taken_from_the_current_folder(holed, tmp_path, monkeypatch):
    _, lib, _ = holed
    shutil.copy(lib, tmp_path / "copy.so")
    monkeypatch.chdir(tmp_path)
    with DriverMultiDyn("copy.so") as drv:
        assert drv.info[C.MODEL_COUNT] == 4
    # never looked up in the system's library folders
    with pytest.raises(ValueError, match="cannot load"):
        DriverMultiDyn("libm.so.6")


def test_a_set_rebuilt_under_its_name_is_read_afresh(tmp_path, unit):
    """A driver still open on the old library must not hand its models to
    a driver of the set rebuilt at the same path."""
    old = support.build_set(ROWS[:4], tmp_path, atoms=ATOMS, modulename="same")
    with DriverMultiDyn(old) as first:
        new = support.build_set(ROWS[2:], tmp_path, atoms=ATOMS, modulename="same")
        assert new == old
        with DriverMultiDyn(new) as second:
            assert second.info[C.MODEL_COUNT] == 4
            assert list(second.getArray(0, C.VE_OUTPUTS, True)) == [r[2] for r in ROWS[2:]]
            assert second.modelSmiles == [r[1] for r in ROWS[2:]]
        assert list(first.getArray(0, C.VE_OUTPUTS, True)) == [r[2] for r in ROWS[:4]]


def test_loading_refuses_what_is_no_model_set(tmp_path):
    text = tmp_path / "notes.so"
    text.write_text("not a library")
    with pytest.raises(ValueError, match="cannot load the model-set library"):
        DriverMultiDyn(str(text))
    with pytest.raises(ValueError, match="cannot load"):
        DriverMultiDyn(str(tmp_path / "missing.so"))
    other = tmp_path / "other.c"
    other.write_text("int x = 1;\n")
    lib = tmp_path / "other.so"
    import subprocess
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(other)], check=True)
    with pytest.raises(ValueError, match="is not a model-set library"):
        DriverMultiDyn(lib)


def test_a_base_of_500_molecules_compiles_and_loads(tmp_path):
    rows = support.esol()
    assert len(rows) == 500
    lib = support.build_set(rows, tmp_path, hidden=2, modulename="esol")
    with DriverMultiDyn(lib) as drv:
        assert drv.info[C.MODEL_COUNT] == 500
        assert list(drv.getArray(0, C.VE_OUTPUTS)) == [r[2] for r in rows]
        assert drv.modelSmiles[:3] == [r[1] for r in rows[:3]]
        assert np.isfinite(drv.getArray(0, C.VE_COMPUTED_OUTPUTS)).all()


def test_a_save_sweeps_the_build_folders_of_saves_killed_midway(tmp_path, systemp, unit):
    """Only a build folder a save marked, of a save that is gone, is swept: a
    user's `ferrix-build-999999-abc/mine.txt` was removed by the next save."""
    import subprocess
    import sys
    from child_support import hold_scratch_folder, killed_scratch_folder
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    dead = killed_scratch_folder(tmp_path, systemp, "ferrix-build-")
    (dead / "inner").mkdir()
    (dead / "inner" / "chunk0.c").write_text("int x;")
    kept = [systemp / ("ferrix-build-%d-abcd_123" % gone.pid),  # the user's, a gone process in its name
            systemp / "ferrix-build-999999-abc",
            systemp / ("ferrix-build-%d-abcd_123" % os.getpid()),
            systemp / "ferrix-build-abcd_123",
            systemp / ("other-%d-abcd_123" % gone.pid)]
    for k in kept:
        k.mkdir()
        (k / "mine.txt").write_text("mine")
    holder, live = hold_scratch_folder(tmp_path, systemp, "ferrix-build-")  # a save running in another process
    kept.append(live)
    try:
        container = fm.Multimodel(None, support.molecule_driver("CCO", unit).mainModel, "swept")
        container.targets = [1.0]
        container.saveModel(str(tmp_path / "swept.dll"))  # build folder in the system's temporary folder
        assert not dead.exists()
        assert sorted(p.name for p in systemp.iterdir()) == sorted(k.name for k in kept)
        assert all((k / "mine.txt").read_text() == "mine" for k in kept[:-1])
        assert (live / "work.txt").read_text() == "in use"
    finally:
        holder.stdin.close()
        holder.wait()
        holder.stdout.close()
        holder.stderr.close()
    kept.pop()
    # a build folder kept on request bears no mark: never swept
    container.saveModel(str(tmp_path / "swept.dll"), keeptemp=1)
    (held,) = [p for p in systemp.iterdir() if p not in kept]
    assert held.name.startswith("ferrix-build-")
    container.saveModel(str(tmp_path / "swept.dll"))
    assert held.exists()


STOPPED_BUILD = r"""
import sys
from ferrix import model as fm
import modelset_support as support
unit = support.unit_model(["C", "N", "O"], 2)
container = fm.Multimodel(None, None, "stopped")
for k, smiles in enumerate(["CCO", "CCN"]):
    container.appendModel(support.proxy(k, smiles, unit, sys.argv[1]))
container.targets = [1.0, 2.0]
try:
    container.saveModel(sys.argv[2], tempdir=sys.argv[1], compiler=sys.argv[3])
except fm.CompileError as exc:
    print(exc.returncode, exc.stderr.strip())
"""

ONE_UNIT_FAILS = """#!/bin/sh
for source; do :; done
case "$source" in
  *modelset.c) exec sleep 300 ;;
  *) sleep 1; echo "chunk refused" >&2; exit 1 ;;
esac
"""


def test_a_failed_unit_stops_the_compilers_still_at_work(tmp_path):
    """The build waited for every other unit once one had failed, and for a
    compiler that a terminal's Ctrl-C had not reached (started just after
    it): the failure, or the interrupt, came minutes later."""
    import subprocess
    import sys
    src = tmp_path / "src"
    src.mkdir()
    cc = tmp_path / "cc"
    cc.write_text(ONE_UNIT_FAILS)
    cc.chmod(0o755)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    run = subprocess.run([sys.executable, "-c", STOPPED_BUILD, str(src), str(tmp_path / "set.so"), str(cc)],
                         env=env, capture_output=True, text=True, timeout=150)
    assert (run.stdout, run.returncode) == ("1 chunk refused\n", 0), run.stderr
    assert not (tmp_path / "set.so").exists()


# The set module's compiler leaves its temporary in its TMPDIR (told in
# `seen`) and works on until it is killed; the chunk's fails.
LEAVES_TEMPORARIES = """#!/bin/sh
for source; do :; done
case "$source" in
  *modelset.c) (cd "$TMPDIR" && pwd -P) >> "%s"; : > "$TMPDIR/cc$$.s"; exec sleep 300 ;;
  *) sleep 1; echo "chunk refused" >&2; exit 1 ;;
esac
"""


def test_what_a_killed_compiler_leaves_goes_with_the_build_folder(tmp_path):
    """A compiler killed midway (a Ctrl-C, another unit failed) cannot
    clean up: it left its cc*.s files in the system's temporary folder,
    one per unit at work, for good."""
    import subprocess
    import sys
    src, systemp, seen = tmp_path / "src", tmp_path / "systemp", tmp_path / "seen"
    src.mkdir()
    systemp.mkdir()
    cc = tmp_path / "cc"
    cc.write_text(LEAVES_TEMPORARIES % seen)
    cc.chmod(0o755)
    env = dict(os.environ, TMPDIR=str(systemp),
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    run = subprocess.run([sys.executable, "-c", STOPPED_BUILD, str(src), str(tmp_path / "set.so"), str(cc)],
                         env=env, capture_output=True, text=True, timeout=150)
    assert (run.stdout, run.returncode) == ("1 chunk refused\n", 0), run.stderr
    (folder,) = seen.read_text().splitlines()
    assert os.path.dirname(folder) == str(src) and os.path.basename(folder).startswith("ferrix-build-")
    assert list(systemp.iterdir()) == []
    assert sorted(p.name for p in src.iterdir()) == ["m1.c", "m2.c"]
