"""Every save of the package writes a file whole or leaves the earlier one:
each writer runs in a child process whose file size limit stops the write
midway (as a full disk would), and the earlier file must come out as it
was, with no temporary file left beside it."""
import os
import subprocess
import sys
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
