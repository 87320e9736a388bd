"""The two example scripts of the README, run as a user runs them: a base of 40
ESOL molecules trained, then new molecules predicted from the trained
weights, a molecule with an atom kind the base lacks refused by name."""
import csv
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
DATA = ROOT / "tests" / "data"


def script(name, *args, cwd):
    import korvel
    env = dict(os.environ)
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], cwd=str(cwd), env=env,
                          capture_output=True, text=True, check=False)


def rows(path):
    with open(str(path), newline="") as f:
        return list(csv.reader(f, delimiter=";"))


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    folder = tmp_path_factory.mktemp("own")
    run = script("train_own_base.py", DATA / "own_base.csv", folder / "model", "--seed", "1", cwd=folder)
    assert run.returncode == 0, run.stderr
    return folder, run.stdout.splitlines()


def test_training_reports_its_figures_and_writes_them(trained):
    folder, out = trained
    model = folder / "model"
    assert (model / "weights.nml").is_file()
    assert out[-3].startswith("model set: %s" % model) and "(40 molecules," in out[-3]
    rmse = float(out[-2].split(": ")[1])
    loo = float(out[-1].split(": ")[1].split()[0])
    # logS of these molecules spreads by about 1.9: the fit is well inside it
    assert 0 < rmse < 0.6 and rmse < loo
    table = rows(model / "training.csv")
    base = rows(DATA / "own_base.csv")
    assert table[0] == ["Name", "SMILES", "target", "computed", "leverage", "leave-one-out"]
    # one row per molecule, in the base's order, with its own target
    assert [(r[0], r[1], float(r[2])) for r in table[1:]] == [(r[0], r[1], float(r[2])) for r in base[1:]]
    residuals = [float(r[3]) - float(r[2]) for r in table[1:]]
    assert abs((sum(e * e for e in residuals) / len(residuals)) ** 0.5 - rmse) < 1e-3 * max(rmse, 1e-3)
    assert all(0 <= float(r[4]) <= 1 + 1e-9 for r in table[1:])


def test_new_molecules_are_predicted_and_unseen_atom_kinds_refused(trained):
    folder, _ = trained
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", DATA / "own_new.csv", cwd=folder)
    assert run.returncode == 1, run.stderr  # one molecule refused
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    new = rows(DATA / "own_new.csv")[1:]
    assert [line[:2] for line in lines] == new
    assert lines[-1][2] == "refused: atom kind Br, which the training base lacks"
    for line in lines[:-1]:
        assert -9 < float(line[2]) < 2, line


def test_a_molecule_of_the_base_is_predicted_as_it_was_trained(trained, tmp_path):
    folder, _ = trained
    table = {r[0]: r for r in rows(folder / "model" / "training.csv")[1:]}
    # Out of the base's order, and one molecule spelled another way: the
    # Kekule form of esol084, Cc1ccc(C)cc1.
    new = tmp_path / "new.csv"
    new.write_text("Name;SMILES\nesol146;Oc2ncc1nccnc1n2\nesol012;Clc1ccc2ccccc2c1\n"
                   "esol137;CC(C)(C)c1ccc(O)cc1\nesol084;CC1=CC=C(C)C=C1\n")
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", new, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert [line[0] for line in lines] == ["esol146", "esol012", "esol137", "esol084"]
    for name, _, value in lines:
        assert abs(float(value) - float(table[name][3])) < 1e-4, (name, value, table[name])


def test_molecules_the_training_base_cannot_speak_for_are_refused_by_name(tmp_path):
    # A base of small molecules without any atom of degree 4.
    base = tmp_path / "small.csv"
    base.write_text("Name;SMILES;logS\n" + "".join(
        "%s;%s;%s\n" % r for r in [("a", "Cc1ccccc1O", -0.62), ("b", "Nc1ccc(O)cc1", -0.8),
                                   ("c", "Cc1ccc(C)cc1", -2.77), ("d", "c1ccncc1", 0.76),
                                   ("e", "CC(C)c1ccccc1", -3.27), ("f", "c1ccccc1O", 0.0)]))
    run = script("train_own_base.py", base, tmp_path / "model", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    new = tmp_path / "new.csv"
    new.write_text("Name;SMILES\nbutylphenol;CC(C)(C)c1ccc(O)cc1\nbromo;CCCBr\ncresol;Cc1cccc(O)c1\n"
                   "chloro;Clc1ccccc1\nbroken;C(C\n")
    run = script("predict_new.py", base, tmp_path / "model", new, cwd=tmp_path)
    assert run.returncode == 1
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert [line[:2] for line in lines] == [r.split(";") for r in new.read_text().splitlines()[1:]]
    reasons = [line[2] for line in lines]
    assert reasons[0] == "refused: an atom of degree 4; the training base has none above 3"
    assert reasons[1] == "refused: atom kind Br, which the training base lacks"
    assert -9 < float(reasons[2]) < 3
    assert reasons[3] == "refused: atom kind Cl, which the training base lacks"
    assert reasons[4].startswith("refused: not read: ") and "C(C" in reasons[4]


def test_the_road_in_code_runs_as_written(tmp_path):
    doc = (ROOT / "docs" / "training.md").read_text()
    section = doc.split("## The road in code", 1)[1]
    lines = section.split("\n    from ferrix.datareader.excelsource import dataiterator\n", 1)[1].splitlines()
    # the indented block, up to the first line of text after it
    end = next(i for i, line in enumerate(lines) if line and not line.startswith("    "))
    code = "from ferrix.datareader.excelsource import dataiterator\n" + "\n".join(line[4:] for line in lines[:end])
    (tmp_path / "mybase.csv").write_text((DATA / "own_base.csv").read_text())
    (tmp_path / "road.py").write_text(code + "\nprint(len(table), jacobian.shape[1], loo['leftout'] >= 0)\n")
    import korvel
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                     env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "road.py"], cwd=str(tmp_path), env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "40 37 True"
    assert (tmp_path / "out" / "weights.nml").is_file()


# ---- the scripts refuse what they cannot use, in one line ------------------------------------------

@pytest.mark.parametrize("text, said, made", [
    ("", "mine.csv: the base holds no molecule", False),
    ("Name;SMILES;logS\n", "mine.csv: the base holds no molecule", False),
    # the name and the SMILES swapped
    ("SMILES;Name;logS\nCCO;ethanol;1.1\nCCCO;propanol;0.6\n",
     "the first cells read like SMILES: a row is name;SMILES;...;target, the name first", False),
    (None, "the base file does not exist: 'mine.csv'", False),
    ("Name;SMILES;logS\nethanol;CCO;1.1\npropanol;CCCO;high\n",
     "line 2 of the base, model propanol: the target 'high' is not a finite number", True),
])
def test_training_refuses_a_base_it_cannot_use(tmp_path, text, said, made):
    if text is not None:
        (tmp_path / "mine.csv").write_text(text)
    run = script("train_own_base.py", "mine.csv", tmp_path / "model", cwd=tmp_path)
    assert run.returncode == 1 and said in run.stderr, run.stderr
    assert "Traceback" not in run.stderr
    # nothing made for a base refused before its model set
    assert (tmp_path / "model").exists() == made


def test_one_folder_holds_one_base(trained, tmp_path):
    """weights.nml is the folder's one weights file: a second base trained
    there would replace it, and the first base's predictions would then use
    the second's weights without a word."""
    folder, _ = trained
    model = tmp_path / "model"
    shutil.copytree(str(folder / "model"), str(model))
    weights = (model / "weights.nml").read_bytes()
    shutil.copy(str(DATA / "own_base.csv"), str(tmp_path / "other.csv"))
    run = script("train_own_base.py", "other.csv", model, "--seed", "1", cwd=tmp_path)
    assert run.returncode == 1 and "already holds the model set of another base (own_base.so)" in run.stderr
    assert (model / "weights.nml").read_bytes() == weights and not (model / "other.so").exists()
    # a folder that holds several sets all the same (trained before this
    # refusal existed) is refused for prediction
    (model / "other.so").write_bytes(b"")
    run = script("predict_new.py", DATA / "own_base.csv", model, DATA / "own_new.csv", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert "holds the model sets of several bases (other.so, own_base.so)" in run.stderr


@pytest.mark.parametrize("text", ["", "Name;SMILES\n", "Name;SMILES\n\n;\n"])
def test_prediction_of_no_molecule_is_refused(trained, tmp_path, text):
    folder, _ = trained
    (tmp_path / "new.csv").write_text(text)
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert "new.csv holds no molecule" in run.stderr


def test_a_molecule_of_several_fragments_is_predicted_and_called_doubtful(trained, tmp_path):
    folder, _ = trained
    (tmp_path / "new.csv").write_text("Name;SMILES\nhydrate;Oc1ccccc1.O\nphenol;Oc1ccccc1\n")
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert [line.split("\t")[0] for line in run.stdout.splitlines()] == ["hydrate", "phenol"]
    warned = [line for line in run.stderr.splitlines() if "doubtful" in line]
    assert len(warned) == 1 and warned[0].startswith("hydrate (Oc1ccccc1.O): ")


def test_a_base_it_cannot_vouch_for_is_trained_with_a_warning(tmp_path):
    # No title row (its first molecule is taken as one), a hydrate, and too
    # few molecules for the weights to leave any of them out.
    (tmp_path / "small.csv").write_text(
        "toluene;Cc1ccccc1;-2.21\nphenol;Oc1ccccc1;0.0\nhydrate;Cc1ccccc1O.O;-0.62\n"
        "xylene;Cc1ccc(C)cc1;-2.77\ncumene;CC(C)c1ccccc1;-3.27\n")
    run = script("train_own_base.py", "small.csv", tmp_path / "model", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    err = run.stderr.splitlines()
    assert "small.csv: its first row 'toluene;Cc1ccccc1;-2.21' is taken as the title row" in err[0]
    assert [line.split(": ", 1)[1].split(" does ")[0] for line in err if "doubtful" in line] == \
        ["the network of hydrate (Cc1ccccc1O.O)"]
    assert run.stdout.splitlines()[-1].startswith("virtual leave-one-out RMSE: none (every molecule alone sets "
                                                  "some weight: 4 molecules for ")
    assert "nan" not in run.stdout
