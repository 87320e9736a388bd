"""One contract for model-set libraries, defined in the engine and read by
every side: the model function that each model source defines and the set
module declares, its name, the layout of the set's tables, and the endings
of a library's name, which the container gives and `loadbase` takes."""
import ctypes
import glob
import os
import shutil
import subprocess

import pytest

from ferrix import _ferrixtrain
from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix import modelset
from korvel.core import qxprograms

import modelset_support as support

pytestmark = pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")

ROWS = [("a", "CCO", 1.5), ("b", "CC(C)N", -0.5), ("c", "OCCO", 2.0)]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A set compiled with its build folder kept: (library, build folder)."""
    folder = tmp_path_factory.mktemp("contract")
    src = folder / "src"
    src.mkdir()
    unit = support.unit_model(["C", "N", "O"], 1)
    container = fm.Multimodel(None, None, "contract")
    for index, (_, smiles, _) in enumerate(ROWS):
        container.insertModel(index, support.proxy(index, smiles, unit, str(src)), forceplace=True)
    container.targets = [r[2] for r in ROWS]
    lib = container.saveModel(str(folder / "contract.pyd"), savingformat=C.SF_CCODEMULTI, keeptemp=1,
                              tempdir=str(src))
    (build,) = glob.glob(str(src / "ferrix-build-*"))
    return lib, build


def test_sources_and_set_module_declare_one_model_function(built, tmp_path):
    """Compiled as one unit, every model's definition meets the set module's
    declaration of it: a signature written otherwise on one side is a
    conflict the compiler reports."""
    _, build = built
    prefix, params = _ferrixtrain.MODEL_FUNCTION_PREFIX, _ferrixtrain.MODEL_FUNCTION_PARAMETERS
    sources = open(os.path.join(build, "chunk0.c")).read()
    setmodule = open(os.path.join(build, "modelset.c")).read()
    for number in (1, 2, 3):
        assert "double %s%d(%s)\n{" % (prefix, number, params) in sources
        assert "extern double %s%d(%s);" % (prefix, number, params) in setmodule
    assert "typedef double (*ferrix_set_fn_t)(%s);" % params in setmodule
    unit = tmp_path / "together.c"
    unit.write_text('#include "%s"\n#include "%s"\n' % (os.path.join(build, "chunk0.c"),
                                                         os.path.join(build, "modelset.c")))
    res = subprocess.run([shutil.which("cc"), "-fsyntax-only", "-Werror", str(unit)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert res.returncode == 0, res.stderr.decode()


def test_the_library_is_of_the_layout_the_loader_reads(built):
    lib, _ = built
    assert ctypes.c_int.in_dll(ctypes.CDLL(lib), "ferrix_set_abi").value == _ferrixtrain.SET_LAYOUT
    assert "const int ferrix_set_abi = %d;" % _ferrixtrain.SET_LAYOUT in open(
        os.path.join(built[1], "modelset.c")).read()


def test_the_container_names_libraries_as_loadbase_takes_them(built, monkeypatch):
    """The name asked for ended as a Python extension's: the library still
    gets the platform's ending, which loadbase loads."""
    lib, _ = built
    assert lib.endswith(".so") and modelset.LIBRARY_EXT == _ferrixtrain.LIBRARY_SUFFIX
    with qxprograms.loadbase(lib) as drv:
        assert drv.info[C.MODEL_COUNT] == 3
    assert _ferrixtrain.LIBRARY_SUFFIX in _ferrixtrain.LIBRARY_SUFFIXES
    assert set(_ferrixtrain.LIBRARY_SUFFIXES) <= set(modelset._LIBRARY_EXTS)
    monkeypatch.setattr(qxprograms, "DriverMultiDyn", lambda path: ("driver", path))
    for suffix in _ferrixtrain.LIBRARY_SUFFIXES:
        assert qxprograms.loadbase("m" + suffix) == ("driver", "m" + suffix)
    for other in set(modelset._LIBRARY_EXTS) - set(_ferrixtrain.LIBRARY_SUFFIXES):
        assert qxprograms.loadbase("m" + other) is None
