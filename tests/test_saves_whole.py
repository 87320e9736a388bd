"""Every save of the package writes a file whole or leaves the earlier one:
each writer runs in a child process whose file size limit stops the write
midway (as a full disk would), and the earlier file must come out as it
was, with no temporary file left beside it."""
import errno
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import korvel

CHILD = r"""
import os, resource, signal, sys
import numpy as np

case, target = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # a write past the limit fails with EFBIG

if case == "configuration":
    from korvel.core.qxtoolbox import QXEngine
    engine = QXEngine(os.path.dirname(target), target)
    engine.getDefault("big", "text", "x" * 5000, True)
    run = engine.saveDefaultConf
elif case == "analysis csv":
    from korvel.core import qxprograms
    rows = [["m%d" % i, "CCO"] for i in range(400)]
    qxprograms.analysebase(rows[:1])          # parser tables made before the limit
    run = lambda: qxprograms.analysebase(rows, targetfilename=target)
elif case == "unit model xml":
    from korvel.core import QXmodel
    from korvel.core.atoms import connectdef
    args = dict(config=None, atoms=["C", "N", "O"], hidden=2, maxgrade=4, isomer=0, chirality=0,
                mol1=False, connect=dict(connectdef), classif=None, stickerlist=[], chargelist=[])
    QXmodel.Config2UnitModel(unitfilename="", **args)
    run = lambda: QXmodel.Config2UnitModel(unitfilename=target, **args)
elif case == "workbook":
    import encodings.utf_16_le, xlsxwriter, zipfile, zlib
    import korvel.core.qxtoolbox as qx
    run = lambda: qx.saveNpsToXl(target, [(np.random.rand(60, 60), None, None)] * 2)

resource.setrlimit(resource.RLIMIT_FSIZE, (400, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    run()
except OSError as exc:
    print("refused", exc.errno, exc.filename)
"""

EARLIER = {
    "configuration": "[connectivity]\nc = -1\n\n",
    "analysis csv": "1;old;C\r\n",
    "unit model xml": "<network/>\n",
    "workbook": "earlier workbook",
}


@pytest.mark.parametrize("case", sorted(EARLIER))
def test_a_save_stopped_midway_leaves_the_earlier_file(tmp_path, case):
    target = tmp_path / "target.file"
    target.write_bytes(EARLIER[case].encode())
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", CHILD, case, str(target)], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    # EFBIG: the limit was met; the error names the file saved, not a temporary
    assert run.stdout == "refused 27 %s\n" % target, run.stdout
    assert target.read_bytes() == EARLIER[case].encode()
    assert sorted(os.listdir(tmp_path)) == ["target.file"]


@pytest.mark.parametrize("case", ["configuration", "workbook"])
def test_a_file_whose_name_is_as_long_as_the_system_allows_is_saved(tmp_path, case):
    """Its temporary file carries the head of its name, so that the
    temporary's name is no longer than the system allows either."""
    import numpy as np
    from korvel.core import qxtoolbox
    name = ("é" * 200).encode("utf-8")[:251].decode("utf-8", "ignore")
    name += "x" * (255 - len(name.encode("utf-8")))
    target = tmp_path / name
    assert len(os.fsencode(target.name)) == 255
    if case == "configuration":
        (tmp_path / "default.cfg").write_text("[connectivity]\nc = -1\n")
        engine = qxtoolbox.QXEngine(str(tmp_path), str(tmp_path / "default.cfg"))
        engine.saveDefaultConf(str(target))
        engine.saveDefaultConf(str(target))
        assert target.read_text().startswith("[connectivity]\nc = -1\n")
    else:
        qxtoolbox.saveNpToXl(str(target), np.eye(2))
        qxtoolbox.saveNpToXl(str(target), np.eye(3))
        assert target.read_bytes()[:2] == b"PK"
    assert sorted(os.listdir(tmp_path)) == sorted([name] + (["default.cfg"] if case == "configuration" else []))


# Each writer replacing the file `target` of a folder that refuses new files
# (the process may write the file, not the folder): the refusal it raised.
REFUSED = r"""
import os, sys
import numpy as np

case, target, library = sys.argv[1:4]
folder = os.path.dirname(target)
matrix = np.arange(3600.0).reshape(60, 60) / 7
if case == "configuration":
    from korvel.core.qxtoolbox import QXEngine
    engine = QXEngine(folder, target)
    engine.getDefault("big", "text", "x" * 9000, True)
    run = engine.saveDefaultConf
elif case == "workbook":
    import encodings.utf_16_le, xlsxwriter, zipfile, zlib
    import korvel.core.qxtoolbox as qx
    run = lambda: qx.saveNpsToXl(target, [(matrix, None, None)] * 2)
elif case == "csv sheets":
    from ferrix.datareader._excel import ExcelCsv
    def run():
        with ExcelCsv(target[:-len("_a.csv")] + ".csv") as xl:
            for sheet in ("a", "b"):
                xl.add_worksheet(sheet)
                xl.write(matrix)
elif case == "analysis csv":
    from korvel.core import qxprograms
    qxprograms.analysebase([["m0", "CCO"]])      # parser tables made first
    run = lambda: qxprograms.analysebase([["m%d" % i, "CCO"] for i in range(400)], targetfilename=target)
elif case == "replace_file":
    from ferrix.util.filereplace import replace_file
    run = lambda: replace_file(target, b"new " * 3000)
elif case == "model source":
    import modelset_support as support
    drv = support.molecule_driver("CCOC(C)CC(C)O", support.unit_model(["C", "N", "O"], 3))
    from ferrix import ferrixconst as C
    run = lambda: drv.saveModel(target[:-len(".c")], C.SF_CCODEMULTI, 1)
elif case == "weights":
    from ferrix.driver import DriverMultiDyn
    drv = DriverMultiDyn(library)
    run = lambda: drv.saveParameters(target)
# The superuser's writes no folder refuses: this one writes as nobody, all
# it needs imported first (the interpreter's own files may be closed to it).
import traceback
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
try:
    run()
except OSError as exc:
    print("refused", exc.errno, exc.filename)
    print(exc)
"""

REFUSED_TARGETS = {"configuration": "default.cfg", "workbook": "out.xlsx", "csv sheets": "out_a.csv",
                   "analysis csv": "analysis.csv", "replace_file": "record.json", "model source": "m1.c",
                   "weights": "weights.nml"}


@pytest.fixture
def refusing_folder(tmp_path):
    """A folder, and a home, that a process of another user than the
    superuser can reach: the superuser's writes no folder refuses, so the
    child writes as `nobody` where the tests run as the superuser."""
    if os.geteuid() != 0:
        yield tmp_path / "out", tmp_path / "home", None
        os.chmod(tmp_path / "out", 0o755)
        return
    base = Path(tempfile.mkdtemp(prefix="korvel-refusing-"))
    os.chmod(base, 0o755)
    yield base / "out", base / "home", 65534
    shutil.rmtree(base)


@pytest.mark.parametrize("case", sorted(REFUSED_TARGETS))
def test_a_file_whose_folder_refuses_new_files_is_refused_and_left_whole(refusing_folder, tmp_path, case):
    """A rewrite in place was the way out: a full disk then cut the file to
    what fitted.  Refused by name instead, the file left as it was."""
    from temporaries_support import stepping_in
    folder, home, nobody = refusing_folder
    folder.mkdir()
    home.mkdir()
    library = ""
    if case == "weights":
        import files_support
        library = files_support.crafted_library(home, "set")
    targets = [folder / REFUSED_TARGETS[case]] + ([folder / "out_b.csv"] if case == "csv sheets" else [])
    earlier = b"[connectivity]\nc = -1\n\n" if case == "configuration" else b"earlier " * 8
    for target in targets:
        target.write_bytes(earlier)
    for path in [home, folder] + targets:
        if nobody is not None:
            os.chown(path, nobody, nobody)
    os.chmod(folder, 0o555)
    env = stepping_in(folder, room=4096)        # and the disk is nearly full
    env.update(FERRIX_APPDATA_DIR=str(home), HOME=str(home))
    env["PYTHONPATH"] += os.pathsep + str(Path(__file__).parent)
    run = subprocess.run([sys.executable, "-c", REFUSED, case, str(targets[0]), library], env=env, cwd=str(home),
                         capture_output=True, text=True, timeout=300)
    if nobody is not None and "PermissionError" in run.stderr and "setuid" in run.stderr:
        pytest.skip("the superuser of this system cannot become another user to meet a folder's refusal")
    assert run.returncode == 0, run.stderr
    said, text = run.stdout.splitlines()
    assert said == "refused %d %s" % (errno.EACCES, targets[0])
    assert text.endswith("Permission denied: the folder refuses new files, so the file cannot be replaced "
                         "whole: '%s'" % targets[0]), text
    for target in targets:
        assert target.read_bytes() == earlier
    assert sorted(os.listdir(folder)) == sorted(t.name for t in targets)


DEMONSTRATION = r"""
import os, sys
from korvel.core import qxprograms
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
try:
    qxprograms._main()
except OSError as exc:
    print("refused", exc.errno, exc.filename)
    print(exc)
"""


def test_the_demonstration_log_in_a_folder_that_refuses_new_files_is_refused_by_its_name(refusing_folder):
    """The error named the hidden temporary beside the log, a file the user
    never made nor saw."""
    folder, home, nobody = refusing_folder
    result = folder / "Base321logP+M"
    (result / "models_2N").mkdir(parents=True)
    home.mkdir()
    shutil.copyfile(str(Path(__file__).parent / "data" / "Base321logP+M.csv"), str(folder / "Base321logP+M.csv"))
    log = result / "log.log"
    log.write_bytes(b"the last run's log\n")
    for path in (home, folder, result, result / "models_2N", log):
        if nobody is not None:
            os.chown(path, nobody, nobody)
    os.chmod(result, 0o555)
    env = dict(os.environ, FERRIX_APPDATA_DIR=str(home), HOME=str(home), KORVEL_TEST_FILES=str(folder),
               MPLBACKEND="Agg")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                      env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", DEMONSTRATION], env=env, cwd=str(home), capture_output=True,
                         text=True, timeout=300)
    if nobody is not None and "PermissionError" in run.stderr and "setuid" in run.stderr:
        pytest.skip("the superuser of this system cannot become another user to meet a folder's refusal")
    assert run.returncode == 0, run.stderr
    said, text = run.stdout.splitlines()[-2:]
    assert said == "refused %d %s" % (errno.EACCES, log)
    assert text.endswith("Permission denied: the folder refuses new files, so the file cannot be replaced "
                         "whole: '%s'" % log), text
    assert log.read_bytes() == b"the last run's log\n"
    assert sorted(os.listdir(result)) == ["log.log", "models_2N"]
