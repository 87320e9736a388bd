"""What a prediction of examples/predict_new.py says of its own doubt, in
the line it prints (so that `> file` keeps it) and in a chemist's words:
the weights only training molecules of leverage 1 set, told by what they
stand for; a molecule of several fragments; stereo marks of a kind the
training base has none of; a molecule whose leverage against the training
molecules is above 1."""
import re
import subprocess

import pytest

from examples_support import DATA, rows, script
from korvel.core.qxutils import weightwords
from korvel.ownbase.prediction import doubt


@pytest.mark.parametrize("name, words", [
    ("I-H0", "iodine"),
    ("Cl-H1", "chlorine"),
    ("H-H0", "hydrogen"),
    ("D-H1", "deuterium"),
    ("*-H0", "an atom of any kind"),
    ("Iso1-H0", "a double bond marked trans"),
    ("Iso2-H4", "a double bond marked cis"),
    ("Chi1-H0", "a stereocentre of one hand"),
    ("Chi2-H1", "a stereocentre of the other hand"),
    ("D4-H0", "an atom of degree 4"),
    ("D12-H3", "an atom of degree 12"),
    ("qp1-H0", "an atom of charge +1"),
    ("qm2-H1", "an atom of charge -2"),
    ("pm4-H0", "an atom of charge -4"),
    ("ccl5-H0", "an atom in a ring of 5"),
    ("mylabel-H0", "the extra input 'mylabel'"),
    ("H0_0-H1_0", "the hidden layers that carry each atom's state towards the central atom"),
    ("H0_1-H1_0", "the hidden layers that carry each atom's state towards the central atom"),
    ("bias-H1_1", "the hidden layers that carry each atom's state towards the central atom"),
    ("bias-_0", "the hidden layers that carry each atom's state towards the central atom"),
    ("H1_0-logS", "the output layer of the central atom"),
    ("bias-property", "the output layer of the central atom"),
])
def test_each_kind_of_weight_is_told_in_a_chemists_words(name, words):
    assert weightwords(name) == words


def test_every_weight_of_a_trained_set_is_told(tmp_path):
    """The weights of a set made from a base with cis/trans marks and
    stereocentres: none is told as an extra input, which this base has
    none of."""
    (tmp_path / "base.csv").write_text("Name;SMILES;y\na;C/C=C/CO;1\nb;C/C=C\\CN;2\nc;N[C@@H](C)O;3\n"
                                       "d;N[C@H](C)CC;4\ne;C[N+](C)(C)C.[Cl-];5\nf;ICC(Br)CF;6\n")
    run = script("train_own_base.py", "base.csv", "model", "--hidden", "2", "--seed", "1", "--keep-fragments",
                 cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    import io
    from korvel.core import qxprograms
    [library] = (tmp_path / "model").glob("base.*")
    with qxprograms.loadbase(str(library), io.StringIO()) as driver:
        told = {weightwords(n) for n in driver.parameterNames}
    assert not [w for w in told if w.startswith("the extra input")], told
    assert {"a double bond marked trans", "a double bond marked cis", "a stereocentre of one hand",
            "a stereocentre of the other hand", "iodine", "bromine", "fluorine", "an atom of degree 4",
            "the hidden layers that carry each atom's state towards the central atom",
            "the output layer of the central atom"} <= told


def predicted(tmp_path, base, new, *options):
    """The lines the prediction writes to its standard output, into a file
    as `> file` keeps them, split at the tabs; and what it said on stderr."""
    run = script("train_own_base.py", base, "model", "--hidden", "2", "--seed", "1", *options, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    (tmp_path / "new.csv").write_text("Name;SMILES\n" + "".join("%s;%s\n" % pair for pair in new))
    run = script("predict_new.py", base, "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    return {line.split("\t")[0]: line.split("\t") for line in run.stdout.splitlines()}, run.stderr


def test_a_salts_doubt_is_in_its_line(tmp_path):
    """It went to the standard error alone: a prediction written to a file
    lost it."""
    lines, said = predicted(tmp_path, DATA / "own_base.csv", [("hydrate", "Oc1ccccc1.O"), ("phenol", "Oc1ccccc1")])
    assert list(lines) == ["hydrate", "phenol"]
    [why] = lines["hydrate"][3:]
    assert re.match(r"doubtful: its network does not follow every bond from its central atom \(several fragments, "
                    r"or a bond cut outside a ring\)(;|$)", why), why
    assert "bond from its central atom" not in said
    assert len(lines["phenol"]) == 3


def test_a_molecule_far_outside_the_training_is_named_with_its_leverage(tmp_path):
    """The base's only iodine is iodobenzene's (its leverage is 1): a
    molecule with two iodines lies further out than any training molecule
    (leverage above 1) and is named so, with its leverage; iodobenzene
    itself and iodoethane rest on iodobenzene alone, which their lines say
    in words, but lie no further out than it; a training molecule is
    named for nothing."""
    (tmp_path / "base.csv").write_text((DATA / "own_base.csv").read_text() + "iodobenzene;Ic1ccccc1;-2.78\n")
    lines, _ = predicted(tmp_path, "base.csv", [("diiodo", "Ic1ccc(I)cc1"), ("iodobenzene", "Ic1ccccc1"),
                                                ("iodoethane", "CCI"), ("esol012", "Clc1ccc2ccccc2c1")])
    alone = "only training molecules of leverage 1 have iodine (iodobenzene)"
    [why] = lines["diiodo"][3:]
    found = re.match(r"doubtful: leverage (\d+\.\d\d), above 1: outside what the training molecules cover; (.*)$", why)
    assert found and float(found.group(1)) > 1 and found.group(2) == alone, why
    assert lines["iodobenzene"][3:] == lines["iodoethane"][3:] == ["doubtful: " + alone]
    assert lines["esol012"][3:] == []


@pytest.mark.parametrize("leverage, shown", [(4.9412, "4.94"), (1.0004, "1.0004"), (1.006, "1.01"),
                                             (1 + 2 ** -52, "1.0000000000000002")])
def test_a_leverage_above_1_is_shown_above_1(leverage, shown):
    """1.0004 was shown "leverage 1.00, above 1"."""
    assert doubt(False, [], leverage, [], {}) == ("doubtful: leverage %s, above 1: outside what the training "
                                                  "molecules cover" % shown)


def test_stereo_marks_the_training_base_has_none_of_are_named(tmp_path):
    """The README's base has no cis/trans or tetrahedral marks: its networks
    have no input for them, and a marked molecule was given its unmarked
    form's value with no word."""
    lines, _ = predicted(tmp_path, DATA / "own_base.csv", [
        ("cis", "C/C=C\\C"), ("trans", "C/C=C/C"), ("butene", "CC=CC"), ("R", "N[C@@H](C)CO"),
        ("plain", "NC(C)CO"), ("both", "N[C@@H](C)C/C=C/C")])
    cistrans = "the training base has no cis/trans marks: this molecule's are not used"
    tetrahedral = "the training base has no tetrahedral marks: this molecule's are not used"
    assert lines["cis"][3:] == lines["trans"][3:] == ["doubtful: " + cistrans]
    assert lines["R"][3:] == ["doubtful: " + tetrahedral]
    assert lines["both"][3:] == ["doubtful: %s; %s" % (cistrans, tetrahedral)]
    assert lines["butene"][3:] == lines["plain"][3:] == []
    # the value is the unmarked form's: what the doubt is about
    assert lines["cis"][2] == lines["trans"][2] == lines["butene"][2]
    assert lines["R"][2] == lines["plain"][2]


def test_the_training_molecules_are_never_named_for_their_leverage(tmp_path):
    """Each training molecule, predicted as a new one, has the leverage it
    had in training (at most 1): none is named, those of leverage 1
    included, and each is predicted as it was trained."""
    base = rows(DATA / "own_base.csv")
    lines, _ = predicted(tmp_path, DATA / "own_base.csv", [tuple(r[:2]) for r in base[1:]])
    table = {r[0]: r for r in rows(tmp_path / "model" / "training.csv")[1:]}
    assert sorted(lines) == sorted(table)
    assert {name for name, r in table.items() if float(r[4]) == 1} == {"esol037", "esol137"}
    for name, (_, _, value, *why) in lines.items():
        assert abs(float(value) - float(table[name][3])) < 1e-4
        assert not any("leverage" in w and "above 1" in w for w in why), (name, why)


def test_a_refusal_names_what_no_training_molecule_has_in_words(tmp_path):
    """The base's double bonds are all marked trans: the weights of a cis
    mark are none of its molecules', and a cis molecule is refused for it,
    in words, not by the names of those weights."""
    (tmp_path / "base.csv").write_text((DATA / "own_base.csv").read_text() +
                                       "pentene;CC/C=C/C;-2.54\nhexene;CCC/C=C/C;-3.2\n")
    run = script("train_own_base.py", "base.csv", "model", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    (tmp_path / "new.csv").write_text("Name;SMILES\ncis;CC/C=C\\C\ntrans;CCCC/C=C/C\n")
    run = script("predict_new.py", "base.csv", "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 1, run.stdout + run.stderr
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert lines[0] == ["cis", "CC/C=C\\C", "refused: no training molecule has a double bond marked cis"]
    assert lines[1][3].endswith("only training molecules of leverage 1 have a double bond marked trans "
                                "(pentene, hexene)"), lines[1]
