import os
import shutil
import subprocess
import sys
import tempfile

import pytest

# Every test run gets its own application-data folder: nothing is written
# into a real home folder and no stale parser table from elsewhere is read.
# The process that makes it removes it when the run ends; worker processes
# (pytest-xdist) inherit it from that process and leave it alone.
_OWN_APPDATA = None
if not os.environ.get("FERRIX_APPDATA_DIR"):
    _OWN_APPDATA = tempfile.mkdtemp(prefix="korvel-test-appdata-")
    os.environ["FERRIX_APPDATA_DIR"] = _OWN_APPDATA


def pytest_unconfigure(config):
    if _OWN_APPDATA is not None:
        shutil.rmtree(_OWN_APPDATA, ignore_errors=True)


@pytest.fixture
def connectdef():
    """The shared default connectivity table, restored after the test."""
    from korvel.core import atoms as atomtable
    saved = dict(atomtable.connectdef)
    yield atomtable.connectdef
    atomtable.connectdef.clear()
    atomtable.connectdef.update(saved)


@pytest.fixture
def compiled_runs():
    """Calls served by each compiled path of the molecule module (its own
    molecule writing, the token writer, the ring-closure walk, the direct
    reading) since the test began, by name: a test asserts that the path it
    compares or relies on was taken, not its Python fallback."""
    from korvel.core import kestrane
    start = kestrane._compiledruns()
    return lambda: {name: count - start[name] for name, count in kestrane._compiledruns().items()}


@pytest.fixture
def systemp(tmp_path, monkeypatch):
    """The system's temporary folder, private to the test."""
    path = tmp_path / "systemp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    return path


@pytest.fixture
def live_pid():
    """The process id of a process that lives while the test runs."""
    p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    yield p.pid
    p.kill()
    p.wait()
