"""Small configuration files in the application's three layouts (default,
project, model) and an engine built over them in a temporary folder."""
import pytest

from korvel.core import qxtoolbox
from surdel.configparsertoolbox import defaultedConfigParser

# The 24 keys that every default "connectivity" section ends up holding,
# in the order they are added.
COMPLETION_KEYS = (
    ["isomer1", "chirality1", "isomer2", "chirality2"]
    + ["cycle%d" % n for n in range(1, 13)]
    + ["chargep1", "chargem1", "chargep2", "chargem2", "chargep3", "chargem3", "chargep4", "chargem4"]
)

DEFAULT_CFG = """\
[connectivity]
c = -1
n = 2
cycle3 = -1

[display]
width = 640
"""

MODEL_CFG = """\
[connectivity]
c = -1
cl = 2
o = 1
degree2 = -1
isomer = 1
chargem1 = 0
logp = 3

[occurence]
c = 1,4,9
cl = 0,1
o = 0,2

[exoccurence]
degree2 = 1,3

[general]
atoms = C,Cl,O
extras = LogP
grademax = 4
isomax = 2
chiralmax = 0
workingdir = {workdir}
property = logS
root = esol

[model]
hidden = 3
classif = False
central = C

[training]
selected = 0, 2,5

[training_logS]
selected = 7
"""


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return str(path)


def read_ini(path):
    conf = defaultedConfigParser()
    conf.read(str(path))
    return {s: dict(conf.items(s)) for s in conf.sections()}


@pytest.fixture
def qx():
    return qxtoolbox


@pytest.fixture
def project(tmp_path):
    """A project folder with a default configuration file."""
    root = tmp_path / "proj"
    root.mkdir()
    default = write(tmp_path / "default.cfg", DEFAULT_CFG)
    return root, default


@pytest.fixture
def engine(qx, project):
    root, default = project
    return qx.QXEngine(str(root), default)
