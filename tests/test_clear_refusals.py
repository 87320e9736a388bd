"""Arguments that cannot work are refused with the package's own errors:
a molecule left without atoms, a configuration given as a path."""
import io
import os

import pytest

from korvel.core import QXmodel, qxprograms
from surdel.configparsertoolbox import defaultedConfigParser


@pytest.mark.parametrize("smiles", ["[H][H]", "[H+]", "[2H][2H]", "[H-].[H+]"])
@pytest.mark.parametrize("call", ["smiles2model", "smiles2model_"])
def test_a_molecule_of_hydrogens_folded_away_is_refused_as_a_model_error(smiles, call):
    args = (smiles,) if call == "smiles2model" else (smiles, None)
    with pytest.raises(QXmodel.QXModelError) as e:
        getattr(QXmodel, call)(*args, modelname="h2", fullH=False)
    assert str(e.value) == ("No atom to model for h2: the molecule %s has no atom once its hydrogens are folded"
                            % smiles)


def test_the_molecule_exit_still_returns_the_empty_molecule():
    mol = QXmodel.smiles2model_("[H][H]", None, fullH=False, outputindex=0)
    assert len(mol) == 0


PATHS = ["/tmp/model.cfg", b"/tmp/model.cfg", __import__("pathlib").Path("/tmp/model.cfg")]
CALLS = {
    "smiles2model": lambda c: QXmodel.smiles2model("CCO", config=c),
    "smiles2model_": lambda c: QXmodel.smiles2model_("CCO", None, config=c),
    "Config2UnitModel": lambda c: QXmodel.Config2UnitModel(config=c),
    "AdjustFromConfig": lambda c: QXmodel.AdjustFromConfig(c),
    "readconnect": lambda c: QXmodel.readconnect(c),
    "readmoleculesandstruct": lambda c: QXmodel.readmoleculesandstruct(c),
    "readextras": lambda c: QXmodel.readextras(c),
}


@pytest.mark.parametrize("path", PATHS, ids=["str", "bytes", "Path"])
@pytest.mark.parametrize("call", list(CALLS))
def test_a_configuration_given_as_a_path_is_a_type_error_naming_config(call, path):
    with pytest.raises(TypeError, match=r"^config must be a configuration object \(defaultedConfigParser\), "
                                        r"not (str|bytes|\w*Path) .*defaultedConfigParser\(path\)"):
        CALLS[call](path)


def test_model_set_creation_refuses_a_path_as_config_before_making_anything(tmp_path):
    with pytest.raises(TypeError, match="^config must be a configuration object"):
        qxprograms.createmodeltrainingbase([["n", "s", "t"], ["a", "CCO", "1"]], "b", str(tmp_path / "out"),
                                           config=str(tmp_path / "m.cfg"), writer=io.StringIO(),
                                           fanprogress=False)
    assert os.listdir(str(tmp_path)) == []


def test_a_configuration_object_and_none_still_pass():
    conf = defaultedConfigParser()
    conf.read_string("[general]\nextras = a,b\n")
    assert QXmodel.readextras(conf) == ["a", "b"]
    assert QXmodel.AdjustFromConfig(None, ["C"])[0] == ["C"]
