"""Arguments that cannot work are refused with the package's own errors:
a molecule left without atoms or with bonds to atoms taken out, a
configuration given as a path or as array data, a missing source folder."""
import io
import os

import numpy as np
import pytest

from korvel.core import QXmodel, qxprograms
from korvel.core.kestrane import Kestrane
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


NOT_CONFIGS = [np.zeros(2), np.zeros(0), np.array([1.0]), np.float64(1.0), np.int64(0), 1, 2.5, True]


@pytest.mark.parametrize("data", NOT_CONFIGS, ids=["array", "empty array", "one-item array", "float64", "int64",
                                                   "int", "float", "bool"])
@pytest.mark.parametrize("call", list(CALLS) + ["createmodeltrainingbase"])
def test_array_data_or_a_number_as_config_is_a_type_error_naming_config(tmp_path, call, data):
    """Array data is tested for its type before any truth test: an array's
    truth is "ambiguous", and a zero scalar's would pass for no
    configuration."""
    run = CALLS.get(call) or (lambda c: qxprograms.createmodeltrainingbase(
        [["n", "s", "t"], ["a", "CCO", "1"]], "b", str(tmp_path / "out"), config=c, writer=io.StringIO(),
        fanprogress=False))
    with pytest.raises(TypeError) as e:
        run(data)
    assert str(e.value).startswith("config must be a configuration object (defaultedConfigParser), not %s "
                                   % type(data).__name__)
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("make, error, text", [
    (lambda tmp: tmp / "missing", FileNotFoundError, "does not exist"),
    (lambda tmp: tmp / "missing" / "src", FileNotFoundError, "does not exist"),
    (lambda tmp: tmp / "afile", NotADirectoryError, "is not a folder"),
], ids=["missing", "missing parent", "a file"])
@pytest.mark.parametrize("parallel", [0, 1])
def test_a_source_folder_that_is_no_folder_is_refused_before_any_work(tmp_path, monkeypatch, make, error, text,
                                                                      parallel):
    """Refused before the base is read or the model folder made (it would
    otherwise fail at the first source written, the work begun)."""
    (tmp_path / "afile").write_text("")
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", parallel)
    tempdir = str(make(tmp_path))
    writer = io.StringIO()
    with pytest.raises(error) as e:
        qxprograms.createmodeltrainingbase([["n", "s", "t"], ["a", "CCO", "1"], ["b", "CCN", "2"]], "b",
                                           str(tmp_path / "out"), tempdir=tempdir, modulename="m",
                                           atoms=["C", "N", "O"], writer=writer, fanprogress=False)
    assert str(e.value) == "[Errno %d] the source folder (tempdir) %s: %r" % (e.value.errno, text, tempdir)
    assert e.value.filename == tempdir
    assert sorted(os.listdir(str(tmp_path))) == ["afile"] and writer.getvalue() == ""


def _pop(mol):
    mol.pop()


def _del_first(mol):
    del mol[0]


def _del_middle(mol):
    del mol[1]


@pytest.mark.parametrize("smiles, cut", [
    ("CCO", _pop), ("CCO", _del_first), ("CCO", _del_middle), ("C1CC1", _pop), ("CC(C)(C)O", _pop),
], ids=["pop", "del first", "del middle", "ring pop", "branch pop"])
@pytest.mark.parametrize("call", ["getSmiles", "toSmiles", "computedistances"])
def test_an_atom_taken_out_by_a_list_operation_is_named_in_the_error(smiles, cut, call):
    """The list operations forwarded to the token list leave the neighbours'
    bonds to the atom taken out: the error says so, not as a matrix index."""
    mol = Kestrane(smiles)
    cut(mol)
    with pytest.raises(IndexError) as e:
        getattr(mol, call)()
    assert "is not one of the molecule's %d atoms: an atom taken out of the token list (pop, del) leaves its " \
           "bonds on its neighbours; remove() takes it out with them" % len(mol) in str(e.value)
    assert str(e.value).startswith("the atom at position ")


@pytest.mark.parametrize("smiles", ["C", "CCO", "c1ccccc1"])
def test_a_molecule_emptied_by_pop_has_no_text(smiles):
    mol = Kestrane(smiles)
    while len(mol):
        mol.pop()
    with pytest.raises(ValueError, match="^no SMILES text for a molecule without atoms"):
        mol.getSmiles()


def test_an_atom_taken_out_with_remove_leaves_a_molecule_that_writes():
    mol = Kestrane("CCO")
    mol.remove(mol[-1])
    assert mol.getSmiles() == Kestrane("[CH2]C").getSmiles()


@pytest.mark.parametrize("smiles, written, text", [
    ("C.O", "O", "an atom's number is no position of the molecule's 1 atoms"),
    ("[Na+].[Cl-]", "[Cl-]", "an atom's number is no position of the molecule's 1 atoms"),
    ("O.CC", "CC", "the atom at position 1 has the number 2, which is no position of the molecule's 2 atoms"),
], ids=["start atom", "ions", "bonded atoms"])
def test_atom_numbers_left_behind_by_del_are_named_and_renumbering_mends_them(smiles, written, text):
    mol = Kestrane(smiles)
    del mol[0]
    with pytest.raises(IndexError) as e:
        mol.getSmiles()
    assert str(e.value) == text + ": renumber them (normalizeNumeros) after taking atoms out"
    mol.normalizeNumeros()
    assert mol.getSmiles() == written


def _create(tmp_path, **kw):
    (tmp_path / "src").mkdir()
    return qxprograms.createmodeltrainingbase(
        [["n", "s", "t"], ["a", "CCO", "1"], ["b", "CCN", "2"]], "b", str(tmp_path / "out"),
        tempdir=str(tmp_path / "src"), modulename="m", atoms=["C", "N", "O"], writer=io.StringIO(),
        fanprogress=False, **kw)


@pytest.mark.parametrize("savingformat", [99, -1, 4, "xml", None, [2]])
def test_an_unknown_saving_format_is_refused_before_anything_is_made(tmp_path, savingformat):
    """It used to fail on a bare KeyError at the first model, the model
    folder made and left empty."""
    with pytest.raises(ValueError) as e:
        _create(tmp_path, savingformat=savingformat)
    assert str(e.value) == ("savingformat %r is not a saving format; the known formats are SF_CCODEMULTI (0), "
                            "SF_CPYTHON (1), SF_XML (2), SF_NML (3)" % (savingformat,))
    assert sorted(os.listdir(str(tmp_path))) == ["src"] and os.listdir(str(tmp_path / "src")) == []


HIDDEN_RULE = ("hidden must be a count of hidden nodes, 0 or more, or -1 (a single linear node that the first atom "
               "kind feeds too), or a number from -1 to below 1 (a single linear node too), not ")


@pytest.mark.parametrize("hidden, error, shown", [
    (-2, ValueError, "-2"), (-3, ValueError, "-3"), (np.int64(-2), ValueError, "np.int64(-2)"),
    (-1.5, ValueError, "-1.5"), (2.5, ValueError, "2.5"), (2.0, ValueError, "2.0"), (float("nan"), ValueError, "nan"),
    # no count at all, a truth value included whichever its type
    (True, TypeError, "the truth value True"), (False, TypeError, "the truth value False"),
    (np.bool_(True), TypeError, "the truth value %r" % np.bool_(True)), ("2", TypeError, "'2'"),
    (None, TypeError, "None"),
])
@pytest.mark.parametrize("savingformat", [0, 2])
def test_a_hidden_count_the_workshop_cannot_build_is_refused_by_name_before_anything_is_made(tmp_path, hidden, error,
                                                                                             shown, savingformat):
    """Below -1 it used to build as -1 does, a float of 1 or more failed at
    the first molecule, the folders made; True was taken and recorded as
    'True', which the examples then failed to read back, while numpy's True
    was refused; a text or None failed on a comparison naming nothing."""
    with pytest.raises(error) as e:
        _create(tmp_path, hidden=hidden, savingformat=savingformat)
    assert str(e.value) == HIDDEN_RULE + shown
    assert sorted(os.listdir(str(tmp_path))) == ["src"] and os.listdir(str(tmp_path / "src")) == []


def _built_with_hidden(tmp_path, **hiddens):
    """The parameter names and the recorded hidden count of a model set
    created with each hidden value, by tag."""
    from ferrix.driver import DriverMultiDyn
    names, recorded = {}, {}
    for tag, h in hiddens.items():
        folder = tmp_path / tag
        folder.mkdir()
        library, _ = _create(folder, hidden=h)
        with DriverMultiDyn(library) as d:
            names[tag] = list(d.parameterNames)
            recorded[tag] = d.metadata["hidden"]
    return names, recorded


@pytest.mark.parametrize("hidden, built_as", [(0.0, 0), (0.5, -1), (-0.5, -1), (-1.0, -1), (np.float64(0.25), -1),
                                              (np.float32(0.5), -1)])
def test_a_hidden_number_below_one_builds_the_single_node_as_the_workshop_does(tmp_path, hidden, built_as):
    """The workshop takes the single-layer shape below 1, 0.0 as 0 and the
    others as -1 (the first atom kind feeding the node too); creation builds
    them again, as it did before, and records the number as given."""
    names, recorded = _built_with_hidden(tmp_path, given=hidden, whole=built_as)
    assert names["given"] == names["whole"]
    assert recorded["given"] == str(float(hidden))


class _Index(object):
    """A count of a class of its own, as an array library's integers are."""

    def __index__(self):
        return 2

    def __repr__(self):
        return "<count 2>"


@pytest.mark.parametrize("hidden", [np.int64(2), np.uint8(2), _Index()],
                         ids=["numpy int64", "numpy uint8", "__index__"])
def test_a_count_of_another_integer_type_is_built_and_recorded_as_the_count(tmp_path, hidden):
    """An object with __index__ was built from, and recorded as its repr
    ('<count 2>'), which the examples then failed to read back."""
    names, recorded = _built_with_hidden(tmp_path, given=hidden, int=2)
    assert names["given"] == names["int"]
    assert recorded["given"] == recorded["int"] == "2"


@pytest.mark.parametrize("source", [b"CCO", bytearray(b" CCO\n"), b"OCC"])
@pytest.mark.parametrize("call", ["smiles2model", "smiles2model_"])
def test_a_smiles_in_bytes_makes_the_model_of_its_text(source, call):
    """Bytes are read as the molecule reads them, so the model is the one of
    the SMILES text; its `smiles` is text."""
    def build(src):
        args = (src,) if call == "smiles2model" else (src, None)
        return getattr(QXmodel, call)(*args, modelname="ethanol")
    got, want = build(source), build(bytes(source).decode().strip())
    assert got.mainModel.smiles == want.mainModel.smiles == bytes(source).decode().strip()
    assert got.NMLstring == want.NMLstring
    mol = QXmodel.smiles2model_(source, None, outputindex=0)
    assert mol.smiles == Kestrane(source).smiles


@pytest.mark.parametrize("source", [None, 5, ["CCO"]], ids=["None", "int", "list"])
@pytest.mark.parametrize("call", ["smiles2model", "smiles2model_"])
def test_a_source_neither_text_nor_molecule_is_a_type_error(source, call):
    args = (source,) if call == "smiles2model" else (source, None)
    with pytest.raises(TypeError) as e:
        getattr(QXmodel, call)(*args)
    assert str(e.value) == ("source must be a SMILES text (str or bytes) or a molecule (Kestrane), not %s %r"
                            % (type(source).__name__, source))
