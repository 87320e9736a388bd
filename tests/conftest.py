import os
import tempfile

import pytest

# Every test run gets its own application-data folder: nothing is written
# into a real home folder and no stale parser table from elsewhere is read.
os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-test-appdata-"))


@pytest.fixture
def connectdef():
    """The shared default connectivity table, restored after the test."""
    from korvel.core import atoms as atomtable
    saved = dict(atomtable.connectdef)
    yield atomtable.connectdef
    atomtable.connectdef.clear()
    atomtable.connectdef.update(saved)
