"""The two example scripts of the README, run as a user runs them: a base of 40
ESOL molecules trained, then new molecules predicted from the trained
weights, a molecule with an atom kind the base lacks refused by name."""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from examples_support import DATA, EXAMPLES, ROOT, rows, script


# The options of the README's training command beside its seed: a base
# this small takes 2 hidden nodes, not the default's 5.
TRAIN_OPTIONS = ["--hidden", "2"]


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    folder = tmp_path_factory.mktemp("own")
    run = script("train_own_base.py", DATA / "own_base.csv", folder / "model", "--seed", "1", *TRAIN_OPTIONS,
                 cwd=folder)
    assert run.returncode == 0, run.stderr
    return folder, run.stdout.splitlines()


def test_training_reports_its_figures_and_writes_them(trained):
    folder, out = trained
    model = folder / "model"
    # the column trained on, before the training
    assert out[0] == "target: 'logS' (column 3, the last of the title row), 40 molecules"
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


def test_what_a_killed_prediction_left_is_removed_by_the_next(trained, tmp_path, monkeypatch):
    """A prediction killed midway left its folder (the new molecules' model
    set) in the temporary folder for good; a folder of the user's of such a
    name is kept, whatever process id it names."""
    from child_support import killed_scratch_folder
    folder, _ = trained
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    left = killed_scratch_folder(tmp_path, tmp_path, "korvel-predict-")
    (left / "newmolecules.so").write_bytes(b"x")
    finished = subprocess.Popen([sys.executable, "-c", "pass"])
    finished.wait()
    users = [tmp_path / ("korvel-predict-%d-k1lled_0" % finished.pid), tmp_path / "korvel-predict-999999-abc",
             tmp_path / ("korvel-predict-%d-runs_1" % os.getpid())]
    for made in users + [tmp_path / "$PyExt999997-q"]:
        made.mkdir()
        (made / "results.txt").write_text("mine")
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", DATA / "own_new.csv", cwd=folder)
    assert "esol157\t" in run.stdout, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("korvel-predict-")) == \
        sorted(p.name for p in users)
    assert all((p / "results.txt").read_text() == "mine" for p in users + [tmp_path / "$PyExt999997-q"])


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
    for name, _, value, *doubt in lines:
        assert abs(float(value) - float(table[name][3])) < 1e-4, (name, value, table[name])
        # esol137 alone has an atom of degree 4: its weights are its own
        assert doubt == (["doubtful: only training molecules of leverage 1 have an atom of degree 4 (esol137)"]
                         if name == "esol137" else [])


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


def test_a_molecule_of_hydrogens_alone_is_refused_and_the_others_predicted(trained, tmp_path):
    folder, _ = trained
    new = tmp_path / "new.csv"
    new.write_text("Name;SMILES\nhydrogen;[H][H]\ndeuterium;[2H][2H]\ncresol;Cc1ccc(O)cc1\n")
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", new, cwd=tmp_path)
    assert run.returncode == 1 and "Traceback" not in run.stderr, run.stderr
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert [line[0] for line in lines] == ["hydrogen", "deuterium", "cresol"]
    for line in lines[:2]:
        assert line[2] == ("refused: not read: %r has no atom a network can be centred on (hydrogens alone)"
                           % line[1])
    assert -9 < float(lines[2][2]) < 2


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
    assert run.stdout.splitlines()[-1] == "40 71 True"
    assert (tmp_path / "out" / "weights.nml").is_file()


def test_a_base_trained_with_hidden_minus_one_predicts_with_it(tmp_path):
    """The prediction reads the hidden count back from the training set's
    library: -1 (a single linear node that the first atom kind feeds too)
    comes back as -1, and a molecule of the base is predicted as trained."""
    run = script("train_own_base.py", DATA / "own_base.csv", tmp_path / "model", "--hidden", "-1", "--seed", "1",
                 cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    table = {r[0]: r for r in rows(tmp_path / "model" / "training.csv")[1:]}
    (tmp_path / "new.csv").write_text("Name;SMILES\nesol146;Oc2ncc1nccnc1n2\nesol137;CC(C)(C)c1ccc(O)cc1\n")
    run = script("predict_new.py", DATA / "own_base.csv", tmp_path / "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    # (esol137, alone of degree 4, is called doubtful in a fourth field)
    for name, _, value in (line.split("\t")[:3] for line in run.stdout.splitlines()):
        assert abs(float(value) - float(table[name][3])) < 1e-4, (name, value, table[name])



def test_a_hidden_count_below_minus_one_is_a_usage_error(tmp_path):
    run = script("train_own_base.py", DATA / "own_base.csv", tmp_path / "model", "--hidden", "-2", cwd=tmp_path)
    assert run.returncode == 2 and "Traceback" not in run.stderr
    assert "--hidden: -2 is no count of hidden nodes" in run.stderr
    assert not (tmp_path / "model").exists()



@pytest.mark.parametrize("name, args, said", [
    ("train_own_base.py", ["own.csv", "taken"], "taken is not a folder: give a folder for the model set"),
    ("predict_new.py", ["own.csv", "taken", "own.csv"], "taken is not a folder: give the folder"),
])
def test_a_file_given_as_the_folder_is_named_and_kept(tmp_path, name, args, said):
    shutil.copy(str(DATA / "own_base.csv"), str(tmp_path / "own.csv"))
    (tmp_path / "taken").write_text("mine\n")
    run = script(name, *args, cwd=tmp_path)
    assert run.returncode == 1 and "Traceback" not in run.stderr, run.stderr
    assert said in run.stderr and len(run.stderr.strip().splitlines()) == 1, run.stderr
    assert (tmp_path / "taken").read_text() == "mine\n"

@pytest.mark.parametrize("option, said", [
    # past the generator's 64 bits: refused once the model set was made over
    # the folder's earlier one, which then no longer matched its weights
    (["--seed", str(2 ** 64)], "--seed: 18446744073709551616 is larger than a seed can be"),
    (["--hidden", str(10 ** 20)], "hidden must be an integer from"),
    (["--hidden", "100000"], "hidden 100000"),
])
def test_a_seed_or_hidden_count_out_of_range_is_one_line_and_keeps_the_training(tmp_path, option, said):
    base = tmp_path / "own.csv"
    shutil.copy(str(DATA / "own_base.csv"), str(base))
    first = script("train_own_base.py", base, "model", "--seed", "1", *TRAIN_OPTIONS, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    kept = {p.name: p.read_bytes() for p in (tmp_path / "model").iterdir() if p.is_file()}
    run = script("train_own_base.py", base, "model", *option, cwd=tmp_path)
    assert run.returncode != 0 and "Traceback" not in run.stderr, run.stderr
    # one line, after the usage for a usage error
    assert said in run.stderr.strip().splitlines()[-1], run.stderr
    assert {p.name: p.read_bytes() for p in (tmp_path / "model").iterdir() if p.is_file()} == kept
    predicted = script("predict_new.py", base, "model", DATA / "own_new.csv", cwd=tmp_path)
    assert "esol157\t" in predicted.stdout, predicted.stderr

# ---- the scripts refuse what they cannot use, in one line ------------------------------------------

@pytest.mark.parametrize("text, said", [
    ("", ["mine.csv: the base holds no molecule"]),
    ("Name;SMILES;logS\n", ["mine.csv: the base holds no molecule"]),
    # the name and the SMILES swapped
    ("SMILES;Name;logS\nCCO;ethanol;1.1\nCCCO;propanol;0.6\n",
     ["the first cells read like SMILES: a row is name;SMILES;...;target, the name first"]),
    (None, ["the base file does not exist: 'mine.csv'"]),
    ("Name;SMILES;logS\nethanol;CCO;1.1\npropanol;CCCO;high\n",
     ["mine.csv, line 3 (propanol): the target (column 3) 'high' is not a finite number"]),
    ("Name;SMILES;logS\nethanol;CCO;1.1\npropanol;CCCO;\n",
     ["mine.csv, line 3 (propanol): the target (column 3) is empty"]),
    # squares beyond a double: trained with an infinite cost, nothing learnt, and said done
    ("Name;SMILES;logS\nethanol;CCO;1.1\npropanol;CCCO;-2e155\n",
     ["mine.csv, line 3 (propanol): the target (column 3) '-2e155' is too large to train on: its square is beyond "
      "what a number holds (scale the targets)"]),
    ("Name;SMILES;logS\nethanol;CCO;1e154\npropanol;CCCO;1.2e154\n",
     ["mine.csv: the targets are too large to train on together: the sum of their squares, which training starts "
      "from, is beyond what a number holds (scale the targets); nothing was made"]),
    ("Name;SMILES;logS\nethanol;CCO;1.1\npropanol;CCCO\n",
     ["mine.csv, line 3 (propanol): a name, a SMILES and a target separated by ';' are needed, the line holds "
      "2 cells: 'propanol;CCCO'"]),
    # a row of other cells than the title row: its last cell, another
    # column's value, was trained on as the target without a word
    ("Name;SMILES;logP;logS\nethanol;CCO;-0.31;1.1\npropanol;CCCO;0.25\n",
     ["mine.csv, line 3 (propanol): the line holds 3 cells and the title row 4: a cell is missing, and its last "
      "cell, '0.25', would be trained on as the target (column 4, 'logS'); give each row a cell per title",
      "mine.csv: 1 of its 2 molecule rows cannot be trained on (see above); nothing was made"]),
    ("Name;SMILES;logS\nethanol;CCO;1.1\npropanol;CCCO;0.6;25\n",
     ["mine.csv, line 3 (propanol): the line holds 4 cells and the title row 3: a cell more than there are "
      "titles, and its last cell, '25', would be trained on as the target (column 3, 'logS'); give each row a "
      "cell per title"]),
    # one line, one number: the editor's, empty lines counted; every fault named
    ("Name;SMILES;logS\n\nethanol;CCO;1.1\n\nsalut;hello world;0.6\nbroken;C(C;x\n",
     ["mine.csv, line 5 (salut): 'hello world' is not a SMILES: 'hello world' at position 0 is no part of a SMILES",
      "mine.csv, line 6 (broken): the target (column 3) 'x' is not a finite number",
      "mine.csv, line 6 (broken): 'C(C' is not a SMILES: Unexpected end of SMILES at position 3",
      "mine.csv: 2 of its 3 molecule rows cannot be trained on (see above); nothing was made"]),
    # hydrogens alone: no atom for the network's centre (it used to end in a traceback)
    ("Name;SMILES;logS\nethanol;CCO;1.1\nhydrogen;[H][H];0.6\n",
     ["mine.csv, line 3 (hydrogen): '[H][H]' has no atom a network can be centred on (hydrogens alone)"]),
    # the whole base in another delimiter: said once, not once per row
    ("Name,SMILES,logS\nm1,CCO,1.5\n",
     ["mine.csv: the base looks separated by ',', not ';': its molecule row holds 1 cell (line 2: 'm1,CCO,1.5'); "
      "save it with ';' between cells (name;SMILES;...;target); nothing was made"]),
    # a quote opening a name took the rows below into it, up to the quote of
    # 2"-x (as in 2"-deoxy), and was trained with that row's SMILES and target
    ('Name;SMILES;logS\nethanol;CCO;1.1\n"open;CCO;0.5\npropanol;CCCO;0.6\n2"-x;CCCCO;0.7\nbutane;CCCC;2.0\n',
     ["mine.csv, line 3: the name holds 2 line ends (in a file of delimited cells, a '\"' opens a cell that only "
      "the next '\"' closes, and the lines between become part of it): a name is one line",
      "mine.csv: 1 of its 3 molecule rows cannot be trained on (see above); nothing was made"]),
    # a quote opening a note took the rows below into it, up to the quote of
    # ref 3", and the row was trained on the last of them's target: 2 of 4
    ('Name;SMILES;Note;logS\nethanol;CCO;"see;1.1\npropanol;CCCO;x;0.6\nbutanol;CCCCO;ref 3";0.7\n'
     'butane;CCCC;;2.0\n',
     ["mine.csv, line 2 (ethanol): the cell of column 3 holds 2 line ends and ';' after them (in a file of "
      "delimited cells, a '\"' opens a cell that only the next '\"' closes, and the lines between become part of "
      "it): the rows on those lines would be lost; remove the '\"' that opens the cell, or close it in the same "
      "cell",
      "mine.csv: 1 of its 2 molecule rows cannot be trained on (see above); nothing was made"]),
    # the same in the title row: the first rows were lost
    ('Name;SMILES;"Note;logS\nethanol;CCO;;1.1\npropanol;CCCO;ref 3";0.6\nbutane;CCCC;;2.0\n',
     ["mine.csv, line 1: the title row's cell of column 3 holds 2 line ends and ';' after them (in a file of "
      "delimited cells, a '\"' opens a cell that only the next '\"' closes, and the lines between become part of "
      "it): the rows on those lines would be lost; remove the '\"' that opens the cell, or close it in the same "
      "cell; nothing was made"]),
    # a blank ends a SMILES: trained as benzene
    ("Name;SMILES;logS\nethanol;CCO;1.1\nchlorobenzene;c1ccccc1 Cl;-2.4\n",
     ["mine.csv, line 3 (chlorobenzene): the SMILES 'c1ccccc1 Cl' holds a blank: a SMILES ends at its first blank "
      "or tab, so 'c1ccccc1' would be read in its place"]),
    ("Name;SMILES;logS\nethanol;CCO;1.1\na\tb;CCCO;0.6\n",
     ["mine.csv, line 3: the name 'a\\tb' holds a tab, which would shift the columns of an output that tabs "
      "separate: a name holds no tab"]),
    # one row of another delimiter among good ones: that row is named
    ("Name;SMILES;logS\nethanol;CCO;1.1\nm1\tCCCO\t1.5\n",
     ["mine.csv, line 3 (m1\tCCCO\t1.5): a name, a SMILES and a target separated by ';' are needed, the line "
      "holds 1 cell: 'm1\\tCCCO\\t1.5'; the line looks separated by '\\t'"]),
])
def test_training_refuses_a_base_it_cannot_use_before_making_anything(tmp_path, text, said):
    if text is not None:
        (tmp_path / "mine.csv").write_text(text)
    run = script("train_own_base.py", "mine.csv", tmp_path / "model", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    for line in said:
        assert line in run.stderr.splitlines() or line in run.stderr, run.stderr
    assert "Traceback" not in run.stderr
    # nothing made: it used to leave the folder and an empty model folder
    assert not (tmp_path / "model").exists()


def _folder_base(tmp_path):
    (tmp_path / "mine").mkdir()
    return "mine", "the base 'mine' is a folder: give the base file itself (name;SMILES;...;target rows)"


def _utf16_base(tmp_path):
    (tmp_path / "mine.csv").write_bytes((DATA / "own_base.csv").read_text().encode("utf-16-le"))
    return "mine.csv", ("mine.csv: the file is UTF-16-LE text without a byte order mark (a NUL byte beside every "
                        "letter): save it as UTF-8 text")


def _fifo_base(tmp_path):
    os.mkfifo(str(tmp_path / "mine.csv"))
    return "mine.csv", ("the base 'mine.csv' is not a regular file (a pipe, a device or a socket): give the base file "
                        "itself (name;SMILES;...;target rows)")


@pytest.mark.parametrize("make", [_folder_base, _utf16_base, _fifo_base], ids=["folder", "utf-16", "fifo"])
@pytest.mark.parametrize("name", ["train_own_base.py", "predict_new.py"])
def test_a_base_that_is_no_text_of_rows_is_named_for_what_it_is(tmp_path, make, name):
    """A folder, a pipe were said not to exist; UTF-16 text without its
    byte order mark was read as 42 lines of a NUL between letters."""
    base, said = make(tmp_path)
    run = script(name, base, "model", *(["new.csv"] if name == "predict_new.py" else []), cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == "%s: %s\n" % (name, said)
    assert not (tmp_path / "model").exists()


@pytest.mark.parametrize("make", [_folder_base, _utf16_base, _fifo_base], ids=["folder", "utf-16", "fifo"])
def test_new_molecules_that_are_no_text_of_rows_are_named_for_what_they_are(trained, tmp_path, make):
    new, said = make(tmp_path)
    if make is _folder_base:
        said = "Data file is a folder, not a file: mine"
    if make is _fifo_base:
        said = "Data file is not a regular file (a pipe, a device or a socket): mine.csv"
    run = script("predict_new.py", DATA / "own_base.csv", trained[0] / "model", new, cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == "predict_new.py: %s\n" % said


@pytest.mark.parametrize("kind", ["xlsx", "xls"])
def test_a_workbook_is_named_a_workbook(trained, tmp_path, kind):
    """The advice is what a user of the scripts can do: they read text alone
    (it was to read the workbook with filetype "xlsx", which they do not
    take)."""
    if kind == "xlsx":
        import openpyxl
        wb = openpyxl.Workbook()
        for row in (["Name", "SMILES", "logS"], ["ethanol", "CCO", 1.1], ["propanol", "CCCO", 0.6]):
            wb.active.append(row)
        wb.save(str(tmp_path / "mine.xlsx"))
        what = "a workbook (an .xlsx file is a zip archive)"
    else:
        (tmp_path / "mine.xls").write_bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(500))
        what = "an .xls workbook (the older binary format)"
    for name, args in [("train_own_base.py", ["mine." + kind, tmp_path / "model"]),
                       ("predict_new.py", ["mine." + kind, tmp_path / "model", "new.csv"]),
                       ("predict_new.py", [DATA / "own_base.csv", trained[0] / "model", "mine." + kind])]:
        run = script(name, *args, cwd=tmp_path)
        assert run.returncode == 1 and run.stdout == ""
        assert run.stderr == ("%s: mine.%s is %s, not text with delimited cells: save it from the spreadsheet as "
                              "text with the cells separated by ';' (CSV, semicolon separated)\n" % (name, kind, what))
        assert not (tmp_path / "model").exists()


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


@pytest.mark.parametrize("name, said", [
    ("train_own_base.py", "train_own_base.py: [Errno 32] Broken pipe; nothing was made (%s was not there before, "
                          "and is not now)\n"),
    ("predict_new.py", "predict_new.py: [Errno 32] Broken pipe\n"),
])
def test_an_output_closed_before_its_end_is_told_in_one_line(trained, tmp_path, name, said):
    """`predict_new.py ... | head -n 1` ended in a BrokenPipeError traceback
    once its output passed what the pipe holds; training told it in one
    line."""
    folder, _ = trained
    model = tmp_path / "model"
    args = [DATA / "own_base.csv", model, "--seed", "1", *TRAIN_OPTIONS]
    if name == "predict_new.py":
        shutil.copytree(str(folder / "model"), str(model))
        args = [DATA / "own_base.csv", model, DATA / "own_new.csv"]
    reader, writer = os.pipe()
    os.close(reader)  # the reader is gone before the first line
    try:
        run = script(name, *args, cwd=tmp_path, stdout=writer)
    finally:
        os.close(writer)
    assert run.returncode == 1 and run.stderr == (said % model if "%s" in said else said)


@pytest.mark.parametrize("case", ["base in place", "base moved", "no record"])
def test_a_folder_of_another_base_says_which_base_it_holds(trained, tmp_path, case):
    """Predicting base B from a folder trained on A said "no model set of
    B.csv (run examples/train_own_base.py first)", and that training was
    then refused: the folder's base is named instead."""
    from korvel.ownbase.folder import record_text
    folder, _ = trained
    model = tmp_path / "model"
    shutil.copytree(str(folder / "model"), str(model))
    shutil.copy(str(DATA / "own_base.csv"), str(tmp_path / "other.csv"))
    record = json.loads((model / "weights.base").read_text())
    digest = "own_base.csv (rows sha256 %s...)" % record["rows sha256"][:12]
    if case == "no record":
        (model / "weights.base").unlink()
        held = "the model set of another base: own_base.so, of " + digest
    else:
        record["base path"] = os.path.relpath(str(DATA / "own_base.csv"), str(model)) if case == "base in place" \
            else os.path.join("gone", "own_base.csv")
        (model / "weights.base").write_text(record_text(record))
        held = "the training of another base, " + (str(DATA / "own_base.csv") if case == "base in place" else digest)
    run = script("predict_new.py", "other.csv", model, DATA / "own_new.csv", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == ("%s holds %s, not of other.csv: give the base it was trained on, or the folder other.csv "
                          "was trained into (a folder of its own)\n" % (model, held))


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
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert [line[0] for line in lines] == ["hydrate", "phenol"]
    # in the line itself (tests/test_examples_doubts.py), not on the standard error
    assert lines[0][3].startswith("doubtful: its network does not follow every bond") and len(lines[1]) == 3


# ---- predictions resting on molecules that alone set some weight -----------------------------------

ALONE = "only training molecules of leverage 1 have "


def alone_in(line):
    """The part of a line's doubt that names what only training molecules
    of leverage 1 have, or None; beside it the doubt may give the
    molecule's leverage when above 1 (tests/test_examples_doubts.py)."""
    reasons = line[3][len("doubtful: "):] if len(line) > 3 else ""
    return reasons[reasons.index(ALONE) + len(ALONE):] if ALONE in reasons else None


@pytest.mark.parametrize("keep", [[], ["--keep-fragments"]], ids=["salt left out", "salt kept"])
def test_a_molecule_needing_weights_only_molecules_of_leverage_1_set_is_called_doubtful(tmp_path, keep):
    """The base's only cis/trans molecule alone sets the weights of its
    mark (leverage 1): a new molecule with that mark is predicted from that
    one target, and its line says so, naming the weights and the molecule;
    the other lines are as before.  The salt before it, left out of
    training or kept, moves no name."""
    (tmp_path / "marked.csv").write_text((DATA / "own_base.csv").read_text() +
                                         "salt;CCO.Cl;0.5\npentene;CC/C=C/C;-2.54\n")
    run = script("train_own_base.py", "marked.csv", "model", "--hidden", "2", "--seed", "1", *keep, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    alone = {r[0] for r in rows(tmp_path / "model" / "training.csv")[1:] if float(r[4]) == 1}
    assert {"pentene", "esol137"} <= alone
    (tmp_path / "new.csv").write_text("Name;SMILES\nhexene;CCCC/C=C/C\nplain;CCCCC=CC\n"
                                      "both;CC(C)(C)C/C=C/C\ncresol;Cc1ccc(O)cc1\n")
    run = script("predict_new.py", "marked.csv", "model", "new.csv", cwd=tmp_path)
    # doubtful, not refused
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert [line[0] for line in lines] == ["hexene", "plain", "both", "cresol"]
    assert all(-9 < float(line[2]) < 3 for line in lines), lines
    assert [alone_in(line) for line in lines] == [
        "a double bond marked trans (pentene)", None,
        # esol137 alone has an atom of degree 4
        "a double bond marked trans (pentene); an atom of degree 4 (esol137)", None]


def test_on_a_base_too_small_for_its_weights_every_prediction_is_doubtful(tmp_path):
    (tmp_path / "small.csv").write_text("Name;SMILES;logS\nphenol;Oc1ccccc1;0.0\ncresol;Cc1ccccc1O;-0.62\n"
                                        "xylene;Cc1ccc(C)cc1;-2.77\ncumene;CC(C)c1ccccc1;-3.27\n")
    run = script("train_own_base.py", "small.csv", "model", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    (tmp_path / "new.csv").write_text("Name;SMILES\ntoluene;Cc1ccccc1\n")
    run = script("predict_new.py", "small.csv", "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    [line] = [line.split("\t") for line in run.stdout.splitlines()]
    # the weights every molecule uses are told as such, not by four names
    assert alone_in(line).endswith("(all 4 training molecules)"), line


# ---- rows the base holds ----------------------------------------------------------------------------

def test_rows_holding_one_molecule_are_named_with_their_targets_and_trained_on(tmp_path):
    """However each row spells it; lines of white space alone are empty
    lines, counted as an editor counts them."""
    (tmp_path / "twice.csv").write_text(
        "Name;SMILES;logS\nethanol;CCO;-1.0\npropanol;CCCO;0.6\n  \t \nethanol2;OCC;9.99\ntrans;C/C=C/C;1.0\n"
        "cis;C/C=C\\C;2.0\nbutanol;CCCCO;0.1\n;C(O)C;3\ntrans2;C(\\C)=C/C;1.5\n")
    run = script("train_own_base.py", "twice.csv", "model", "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert [line for line in run.stderr.splitlines() if "one molecule" in line] == [
        "twice.csv: lines 2 (ethanol), 5 (ethanol2) and 9 hold one molecule, CCO, with the targets -1.0, 9.99 "
        "and 3: all are trained on",
        "twice.csv: lines 6 (trans) and 10 (trans2) hold one molecule, C/C=C/C, with the targets 1.0 and 1.5: "
        "both are trained on"]
    assert len(rows(tmp_path / "model" / "training.csv")) == 1 + 8


@pytest.mark.parametrize("sep", [",", "\t"])
def test_a_base_in_another_delimiter_is_told_once(tmp_path, sep):
    lines = (DATA / "own_base.csv").read_text().replace(";", sep)
    (tmp_path / "mine.csv").write_text(lines)
    run = script("train_own_base.py", "mine.csv", "model", cwd=tmp_path)
    assert run.returncode == 1
    # one line, not one per row
    assert run.stderr.splitlines() == [
        "mine.csv: the base looks separated by %r, not ';': each of its 40 molecule rows holds 1 cell (line 2: %r); "
        "save it with ';' between cells (name;SMILES;...;target); nothing was made" % (sep, lines.splitlines()[1])]
    assert not (tmp_path / "model").exists()


@pytest.mark.parametrize("sep", [",", "\t"])
def test_new_molecules_in_another_delimiter_are_told_once(trained, tmp_path, sep):
    """Named as the training names it, not as the first row's want of a
    SMILES."""
    folder, _ = trained
    lines = (DATA / "own_new.csv").read_text().replace(";", sep)
    (tmp_path / "new.csv").write_text(lines)
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", "new.csv", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr.splitlines() == [
        "new.csv: the file of new molecules looks separated by %r, not ';': each of its 5 molecule rows holds 1 "
        "cell (line 2: %r); save it with ';' between cells (name;SMILES); nothing was made"
        % (sep, lines.splitlines()[1])]


def test_a_base_of_one_molecule_is_told_in_the_singular(tmp_path):
    """"1 molecules", and "all 1 training molecules" in the prediction."""
    (tmp_path / "one.csv").write_text("Name;SMILES;logS\nethanol;CCO;-0.77\n")
    run = script("train_own_base.py", "one.csv", "model", "--hidden", "0", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    assert out[0] == "target: 'logS' (column 3, the last of the title row), 1 molecule"
    assert out[-3].endswith("(1 molecule, 5 weights)")
    assert out[-1] == ("virtual leave-one-out RMSE: none (every molecule alone sets some weight: 1 molecule for 5 "
                       "weights; a larger base, or fewer hidden nodes, gives one)")
    (tmp_path / "new.csv").write_text("Name;SMILES\nethanol;CCO\n")
    run = script("predict_new.py", "one.csv", "model", "new.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.rstrip("\n").endswith("the output layer of the central atom (ethanol)"), run.stdout


def test_a_base_it_cannot_vouch_for_is_trained_with_a_warning(tmp_path):
    # No title row (its first molecule is taken as one), and too few
    # molecules for the weights to leave any of them out.
    (tmp_path / "small.csv").write_text(
        "toluene;Cc1ccccc1;-2.21\nphenol;Oc1ccccc1;0.0\ncresol;Cc1ccccc1O;-0.62\n"
        "xylene;Cc1ccc(C)cc1;-2.77\ncumene;CC(C)c1ccccc1;-3.27\n")
    run = script("train_own_base.py", "small.csv", tmp_path / "model", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    err = run.stderr.splitlines()
    assert "small.csv: its first row 'toluene;Cc1ccccc1;-2.21' is taken as the title row" in err[0]
    assert run.stdout.splitlines()[-1].startswith("virtual leave-one-out RMSE: none (every molecule alone sets "
                                                  "some weight: 4 molecules for ")
    assert "nan" not in run.stdout


SALTED = ("Name;SMILES;TPSA\nethanol;CCO;20.2\nsalt;CCO.CCSC1=NC(=CC(=N1)O)C=O;83.3\npropanol;CCCO;20.2\n"
          "butanol;CCCCO;20.2\nhydrate;CC(O)C.O;20.2\nmethoxy;COC;9.2\nether;CCOCC;9.2\n")


def test_molecules_of_several_fragments_are_left_out_unless_kept(tmp_path):
    """A network sees only the fragment of its central atom: a salt row
    taught plain ethanol its polar surface area."""
    (tmp_path / "tpsa.csv").write_text(SALTED)
    run = script("train_own_base.py", "tpsa.csv", tmp_path / "model", "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    left = [line for line in run.stderr.splitlines() if "several fragments" in line]
    assert left == ["tpsa.csv, line 3 (salt): CCO.CCSC1=NC(=CC(=N1)O)C=O is a molecule of several fragments (a salt, "
                    "a hydrate): its network sees only the fragment of its central atom; left out of training "
                    "(--keep-fragments keeps it)",
                    "tpsa.csv, line 6 (hydrate): CC(O)C.O is a molecule of several fragments (a salt, a hydrate): "
                    "its network sees only the fragment of its central atom; left out of training "
                    "(--keep-fragments keeps it)"]
    assert run.stdout.splitlines()[0] == "target: 'TPSA' (column 3, the last of the title row), 5 molecules"
    assert [r[0] for r in rows(tmp_path / "model" / "training.csv")[1:]] == \
        ["ethanol", "propanol", "butanol", "methoxy", "ether"]
    # kept on demand, and then called doubtful
    run = script("train_own_base.py", "tpsa.csv", tmp_path / "kept", "--hidden", "1", "--seed", "1",
                 "--keep-fragments", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "left out of training" not in run.stderr
    assert [line.split(": the network")[0] for line in run.stderr.splitlines() if "doubtful" in line] == \
        ["tpsa.csv, line 3 (salt)", "tpsa.csv, line 6 (hydrate)"]
    assert len(rows(tmp_path / "kept" / "training.csv")) == 8
    # every row a salt: nothing to train on
    (tmp_path / "salts.csv").write_text("Name;SMILES;TPSA\nsalt;CCO.O;20.2\n")
    run = script("train_own_base.py", "salts.csv", tmp_path / "none", cwd=tmp_path)
    assert run.returncode == 1 and "every molecule of the base has several fragments" in run.stderr
    assert not (tmp_path / "none").exists()


# ---- one folder, one base: the set and the weights say which --------------------------------------

def halves():
    base = (DATA / "own_base.csv").read_text().splitlines(True)
    return "".join(base[:21]), base[0] + "".join(base[21:])


def test_two_bases_of_one_library_name_are_never_mixed(tmp_path):
    """ "a b.csv" and "a_b.csv" both make a_b.so: the second used to replace
    the first's set and weights, and the first's predictions then used the
    second's without a word."""
    first, second = halves()
    (tmp_path / "a b.csv").write_text(first)
    (tmp_path / "a_b.csv").write_text(second)
    (tmp_path / "new.csv").write_text("Name;SMILES\nchlorotoluene;Cc1ccc(Cl)cc1\n")
    run = script("train_own_base.py", "a b.csv", "F", "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    weights = (tmp_path / "F" / "weights.nml").read_bytes()
    expected = script("predict_new.py", "a b.csv", "F", "new.csv", cwd=tmp_path)
    assert expected.returncode == 0 and expected.stderr == ""
    run = script("train_own_base.py", "a_b.csv", "F", "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    said = run.stderr.strip()
    assert said.startswith("%s already holds a_b.so, the model set of another base, a b.csv "
                           "(rows sha256 " % (tmp_path / "F"))
    assert said.endswith("): a_b.csv would become a_b.so too and replace it and its weights; give each base a "
                         "folder of its own")
    assert (tmp_path / "F" / "weights.nml").read_bytes() == weights
    # the first base still predicts as it did; the second is refused, both named
    again = script("predict_new.py", "a b.csv", "F", "new.csv", cwd=tmp_path)
    assert again.returncode == 0 and again.stdout == expected.stdout
    run = script("predict_new.py", "a_b.csv", "F", "new.csv", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert "a_b.so is the model set of another base, a b.csv (rows sha256 " in run.stderr
    assert "not of a_b.csv (rows sha256 " in run.stderr and "both bases become a_b.so" in run.stderr


def test_weights_and_set_of_other_rows_or_trainings_are_refused(tmp_path):
    model = tmp_path / "model"
    base = tmp_path / "own_base.csv"
    shutil.copy(str(DATA / "own_base.csv"), str(base))
    # trained from this copy: the base edited below is the one trained here
    run = script("train_own_base.py", base, model, "--seed", "1", *TRAIN_OPTIONS, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    new = DATA / "own_new.csv"
    # the base edited since its training
    base.write_text(base.read_text() + "extra;CCCCCCO;-1.24\n")
    run = script("predict_new.py", base, model, new, cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert "own_base.csv has changed since own_base.so was trained on it" in run.stderr
    # retrained (the same name: the edited base replaces its set), then the
    # weights of the earlier training put back: another set's weights
    old = {n: (model / n).read_bytes() for n in ("weights.nml", "weights.base")}
    run = script("train_own_base.py", base, model, "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert script("predict_new.py", base, model, new, cwd=tmp_path).returncode == 1  # its Br molecule
    (model / "weights.nml").write_bytes(old["weights.nml"])
    run = script("predict_new.py", base, model, new, cwd=tmp_path)
    assert run.stdout == "" and "weights.nml is not the file its training wrote" in run.stderr
    (model / "weights.base").write_bytes(old["weights.base"])
    run = script("predict_new.py", base, model, new, cwd=tmp_path)
    assert run.stdout == "" and "weights.nml was trained on another base, own_base.csv (rows sha256 " in run.stderr
    # a training that did not finish: a new set, no record of its weights
    (model / "weights.base").unlink()
    run = script("predict_new.py", base, model, new, cwd=tmp_path)
    assert run.stdout == "" and "no weights.base beside weights.nml: the training that made own_base.so did not " \
                                "finish" in run.stderr


def test_a_folder_trained_before_sets_recorded_their_base_still_predicts(tmp_path):
    """Its set names the base by the name the scripts gave it (the file name
    without extension) and has no record of its rows: it predicts, saying
    what cannot be checked; another base of its library name is refused."""
    from korvel.core import qxprograms
    lines = (DATA / "own_base.csv").read_text().splitlines(True)
    (tmp_path / "own_base.csv").write_text("".join(lines[:16]))
    (tmp_path / "own base.csv").write_text("".join(lines[:16]))
    model = tmp_path / "model"
    # as the scripts made it, the base's name alone as its origin
    data = [r.split(";") for r in "".join(lines[:16]).split()]
    res = qxprograms.analysebase(filename=str(tmp_path / "own_base.csv"), titlesfirst=True)
    atoms = list(res[0])
    library, _ = qxprograms.createmodeltrainingbase(
        data, "own_base", str(model), modulename="own_base", hidden=1, writer=io.StringIO(), fanprogress=False,
        atoms=atoms, maxgrade=res[1], iso=res[2], chiral=res[3], connect={a: -1 for a in atoms})
    with qxprograms.loadbase(library, io.StringIO()) as driver:
        qxprograms.trainbase(driver, epochs=20, initcount=1, seed=1, nobias0=0)
        driver.saveParameters(str(model / "weights.nml"))
    (tmp_path / "new.csv").write_text("Name;SMILES\ncresol;Cc1ccc(O)cc1\n")
    run = script("predict_new.py", "own_base.csv", model, "new.csv", cwd=tmp_path)
    assert run.returncode == 0 and run.stdout.startswith("cresol\t"), run.stderr
    assert "own_base.so was made before model sets recorded their base's rows" in run.stderr
    assert "no weights.base: the weights were trained before their base was recorded" in run.stderr
    run = script("predict_new.py", "own base.csv", model, "new.csv", cwd=tmp_path)
    assert run.returncode == 1 and "own_base.so is the model set of another base, own_base (rows not recorded), " \
                                   "not of own base.csv (rows sha256 " in run.stderr
    run = script("train_own_base.py", "own base.csv", model, cwd=tmp_path)
    assert run.returncode == 1 and "already holds own_base.so, the model set of another base, own_base (rows not " \
                                   "recorded)" in run.stderr


@pytest.mark.parametrize("hidden", [0.0, 0.5])
def test_a_set_made_with_a_hidden_number_below_one_predicts_with_it(tmp_path, hidden):
    """Creation takes a number from -1 to below 1 as the workshop builds it
    and records it as given; the prediction read the record with int() and
    failed on it.  It now builds the new molecules with the same number: a
    molecule of the base is predicted as its set computes it."""
    from korvel.core import qxprograms
    from ferrix import ferrixconst as C
    lines = (DATA / "own_base.csv").read_text().splitlines(True)
    (tmp_path / "own_base.csv").write_text("".join(lines[:16]))
    data = [r.split(";") for r in "".join(lines[:16]).split()]
    res = qxprograms.analysebase(filename=str(tmp_path / "own_base.csv"), titlesfirst=True)
    atoms = list(res[0])
    model = tmp_path / "model"
    library, _ = qxprograms.createmodeltrainingbase(
        data, "own_base", str(model), modulename="own_base", hidden=hidden, writer=io.StringIO(), fanprogress=False,
        atoms=atoms, maxgrade=res[1], iso=res[2], chiral=res[3], connect={a: -1 for a in atoms})
    with qxprograms.loadbase(library, io.StringIO()) as driver:
        assert driver.metadata["hidden"] == str(hidden)
        qxprograms.trainbase(driver, epochs=20, initcount=1, seed=1, nobias0=0)
        driver.saveParameters(str(model / "weights.nml"))
        computed = {data[n][0]: float(v) for n, v in zip(driver.modelNumbers,
                                                           driver.getArray(0, C.VE_COMPUTED_OUTPUTS))}
    name, smiles = data[3][0], data[3][1]
    (tmp_path / "new.csv").write_text("Name;SMILES\n%s;%s\n" % (name, smiles))
    run = script("predict_new.py", "own_base.csv", model, "new.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    got = run.stdout.strip().split("\t")
    assert got[0] == name and abs(float(got[-1]) - computed[name]) < 1e-4


# ---- files of the user's: nothing lost, cut or read without bound -----------------------------------

def test_a_new_molecules_file_without_a_title_row_loses_no_molecule(trained, tmp_path):
    """Its first molecule was taken as the title row and dropped without a
    word, the script ending with status 0."""
    folder, _ = trained
    new = rows(DATA / "own_new.csv")[1:]
    (tmp_path / "new.csv").write_text("".join("%s;%s\n" % tuple(r) for r in new))
    titled = script("predict_new.py", DATA / "own_base.csv", folder / "model", DATA / "own_new.csv", cwd=tmp_path)
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", "new.csv", cwd=tmp_path)
    assert run.returncode == titled.returncode == 1, run.stderr
    assert run.stdout == titled.stdout and [line.split("\t")[:2] for line in run.stdout.splitlines()] == new
    assert run.stderr == ("new.csv: its first row %r reads as a molecule, not a title row: it is predicted too\n"
                          % ";".join(new[0]))


@pytest.mark.parametrize("first, molecule", [("m9;C1CC(", True), ("Name;SMILES", False),
                                             ("ID;Canonical SMILES", False), ("name;smiles;logS", False),
                                             ("m0;C*", None)])
def test_a_first_row_that_does_not_read_is_said(trained, tmp_path, first, molecule):
    """A first row m9;C1CC( was taken for the title row: no line for m9, and
    no word of it.  Written in SMILES characters, it is a molecule, refused
    in its line; a title row's words are not.  One the lexer stops at a
    symbol of is taken as the title row, and said so."""
    folder, _ = trained
    (tmp_path / "new.csv").write_text(first + "\ncresol;Cc1ccc(O)cc1\nphenol;Oc1ccccc1\n")
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", "new.csv", cwd=tmp_path)
    lines = [line.split("\t") for line in run.stdout.splitlines()]
    assert [line[0] for line in lines] == ["m9"] * bool(molecule) + ["cresol", "phenol"]
    if molecule:
        assert run.returncode == 1
        assert lines[0][2] == "refused: not read: 'C1CC(' is not a SMILES: Unexpected end of SMILES at position 5"
        assert run.stderr == ("new.csv: its first row 'm9;C1CC(' is a molecule whose SMILES cannot be read, not a "
                              "title row: it is refused with the reason\n")
    elif molecule is None:
        assert (run.returncode, run.stderr) == (0, "new.csv: its first row 'm0;C*' is taken as the title row and not "
                                                   "predicted; if it is a molecule, add a title row above it\n")
    else:
        assert (run.returncode, run.stderr) == (0, "")


@pytest.mark.parametrize("text, said", [
    # a quote opening a name took the rows below into it: they came out as
    # raw lines, not predicted
    ('Name;SMILES\n"x1;CCO\nx2;CCCO\nx"3;CCN\ncresol;Cc1ccc(O)cc1\n',
     ["new.csv, line 2: the name holds 2 line ends (in a file of delimited cells, a '\"' opens a cell that only the "
      "next '\"' closes, and the lines between become part of it): a name is one line",
      "new.csv: 1 of its 2 molecule rows cannot be read (see above); nothing was predicted"]),
    # a quote opening a cell past the SMILES (further cells are not read)
    # took the rows below into it: they were neither predicted nor named
    ('Name;SMILES;Note\nx1;CCO;"see\nx2;CCCO\nx3;CCN\ncresol;Cc1ccc(O)cc1;ref"\n',
     ["new.csv, line 2 (x1): the cell of column 3 holds 3 line ends and ';' after them (in a file of delimited "
      "cells, a '\"' opens a cell that only the next '\"' closes, and the lines between become part of it): the "
      "rows on those lines would be lost; remove the '\"' that opens the cell, or close it in the same cell"]),
    ('Name;SMILES;"Note\nx1;CCO;ref"\ncresol;Cc1ccc(O)cc1\n',
     ["new.csv, line 1: the title row's cell of column 3 holds a line end and ';' after it (in a file of delimited "
      "cells, a '\"' opens a cell that only the next '\"' closes, and the lines between become part of it): the "
      "rows on those lines would be lost; remove the '\"' that opens the cell, or close it in the same cell; "
      "nothing was predicted"]),
    # a quote opening the first title: its last cell read as a molecule's
    # SMILES, the row was taken for a molecule and refused in three lines
    ('"Name;SMILES\nesol157;Oc2ccc1CCCCc1c2\nes"ol160;Cc1ccc(Cl)cc1\nesol164;CCCCOC(=O)c1ccc(N)cc1\n',
     ["new.csv, line 1: the title row's cell of column 1 holds 2 line ends and ';' after them (in a file of "
      "delimited cells, a '\"' opens a cell that only the next '\"' closes, and the lines between become part of "
      "it): the rows on those lines would be lost; remove the '\"' that opens the cell, or close it in the same "
      "cell; nothing was predicted"]),
    # printed as its own line: a prediction never made
    ('Name;SMILES\n"fake\tCCO\t9.9999\nreal";Cc1ccc(Cl)cc1\n',
     ["new.csv, line 2: the name holds a line end (in a file of delimited cells, a '\"' opens a cell that only the "
      "next '\"' closes, and the lines between become part of it): a name is one line"]),
    ("Name;SMILES\na\tb;CCO\ncresol;Cc1ccc(O)cc1\n",
     ["new.csv, line 2: the name 'a\\tb' holds a tab, which would shift the columns of an output that tabs "
      "separate: a name holds no tab"]),
    # predicted as ethane and benzene
    ("Name;SMILES\nx;CC O\ny;c1ccccc1\tCl\ncresol;Cc1ccc(O)cc1\n",
     ["new.csv, line 2 (x): the SMILES 'CC O' holds a blank: a SMILES ends at its first blank or tab, so 'CC' "
      "would be read in its place",
      "new.csv, line 3 (y): the SMILES 'c1ccccc1\\tCl' holds a tab: a SMILES ends at its first blank or tab, so "
      "'c1ccccc1' would be read in its place",
      "new.csv: 2 of its 3 molecule rows cannot be read (see above); nothing was predicted"]),
])
def test_new_molecules_whose_cells_would_swallow_cut_or_forge_rows_are_refused(trained, tmp_path, text, said):
    folder, _ = trained
    (tmp_path / "new.csv").write_text(text)
    run = script("predict_new.py", DATA / "own_base.csv", folder / "model", "new.csv", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    if said[-1].endswith("nothing was predicted"):
        assert run.stderr.splitlines() == said  # each fault said once, and nothing else
    for line in said:
        assert line in run.stderr.splitlines(), run.stderr
    assert "Traceback" not in run.stderr


def test_a_title_row_ending_in_its_delimiter_is_trained_on_its_last_title(tmp_path):
    """"Name;SMILES;logS;" above rows with or without that empty cell: its
    empty last title is no column.  Trained as the base without it."""
    lines = (DATA / "own_base.csv").read_text().splitlines()
    (tmp_path / "ended.csv").write_text("\n".join([lines[0] + ";"] + [line + ";" * (k % 2)
                                                                      for k, line in enumerate(lines[1:])]) + "\n")
    plain = script("train_own_base.py", DATA / "own_base.csv", "plain", "--seed", "1", *TRAIN_OPTIONS, cwd=tmp_path)
    ended = script("train_own_base.py", "ended.csv", "ended", "--seed", "1", *TRAIN_OPTIONS, cwd=tmp_path)
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.splitlines()[0] == "target: 'logS' (column 3, the last of the title row), 40 molecules"
    assert ended.stdout.splitlines()[-2:] == plain.stdout.splitlines()[-2:]
    assert (tmp_path / "ended" / "training.csv").read_bytes() == (tmp_path / "plain" / "training.csv").read_bytes()


def test_a_killed_training_leaves_training_csv_whole(trained, tmp_path):
    """training.csv was written in place: a training killed while writing it
    left it cut.  It is now the earlier table, whole, or the new one."""
    folder, _ = trained
    model = tmp_path / "model"
    shutil.copytree(str(folder / "model"), str(model))
    before = (model / "training.csv").read_bytes()
    # The process ends (SIGKILL) at the tenth row written into training.csv.
    code = textwrap.dedent("""
        import csv, os, signal, sys
        sys.path.insert(0, %r)
        import train_own_base
        real = csv.writer

        class Killing(object):
            def __init__(self, f, **kw):
                self.out, self.count = real(f, **kw), 0

            def writerow(self, row):
                self.count += 1
                if self.count == 10:
                    getattr(self.out, "flush", lambda: None)()
                    os.kill(os.getpid(), signal.SIGKILL)
                return self.out.writerow(row)

        csv.writer = Killing
        train_own_base.main([%r, %r, "--seed", "1"] + %r)
    """ % (str(EXAMPLES), str(DATA / "own_base.csv"), str(model), TRAIN_OPTIONS))
    import korvel
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                     env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env, capture_output=True, text=True)
    assert run.returncode == -9, run.stderr
    assert (model / "training.csv").read_bytes() == before
    assert [p for p in os.listdir(str(model)) if p.endswith(".tmp")] == []


def _zero(record):
    os.symlink("/dev/zero", str(record))


def _fifo(record):
    os.mkfifo(str(record))


def _folder(record):
    record.mkdir()


def _loop(record):
    os.symlink(record.name, str(record))


def _deep(record):
    record.write_text("[" * 30000 + "]" * 30000)


def _large(record):
    record.write_text(json.dumps({"base": "x" * 70000}))


def _list(record):
    record.write_text("[]")


def _field(record):
    record.write_text(json.dumps({"base": "own_base.csv"}))


def _kind(record):
    record.write_text(json.dumps({"base": [], "rows sha256": {}, "model set sha256": 5, "weights sha256": None}))


@pytest.mark.parametrize("make, fault", [
    (_zero, "not a regular file"),
    (_fifo, "not a regular file"),
    (_folder, "not a regular file"),
    (_loop, "Too many levels of symbolic links"),
    (_deep, "nested deeper than a record is"),
    (_large, "larger than 65536 bytes"),
    (_list, "not a record: a JSON object is expected"),
    (_field, "no field 'rows sha256'"),
    # was "weights.nml was trained on another base, [] (rows sha256 {}...)"
    (_kind, "its field 'base' is list, not a text"),
], ids=["link to /dev/zero", "fifo", "folder", "link to itself", "deep", "large", "list", "missing field",
        "field kinds"])
def test_a_record_of_the_weights_that_is_no_record_is_refused_in_one_line(trained, tmp_path, make, fault):
    """weights.base was read without bound: a link to /dev/zero grew the
    process until memory was gone, a pipe hung, deep JSON ended in a
    traceback; a folder was refused naming a file descriptor ("Is a
    directory: 4"), a link to itself as a training that did not finish."""
    folder, _ = trained
    model = tmp_path / "model"
    shutil.copytree(str(folder / "model"), str(model))
    (model / "weights.base").unlink()
    make(model / "weights.base")
    run = script("predict_new.py", DATA / "own_base.csv", model, DATA / "own_new.csv", cwd=tmp_path, timeout=120,
                 memory=3 << 30)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == ("%s: the record of the weights' base cannot be read (%s): train own_base.csv again\n"
                          % (model / "weights.base", fault))


def _cut_weights(model):
    """weights.nml cut short, its digest in the record made to match."""
    weights = model / "weights.nml"
    weights.write_bytes(weights.read_bytes()[:300])
    record = json.loads((model / "weights.base").read_text())
    record["weights sha256"] = hashlib.sha256(weights.read_bytes()).hexdigest()
    (model / "weights.base").write_text(json.dumps(record))
    return "%s, line 11: the line has no end: the file was cut short; train own_base.csv again" % weights


def _no_library(model):
    (model / "own_base.so").write_bytes(b"not a library\n")
    return ("cannot load the model-set library %s: it is not an ELF shared library; train own_base.csv again"
            % (model / "own_base.so"))


def _weights_folder(model):
    weights = model / "weights.nml"
    weights.unlink()
    weights.mkdir()
    return "predict_new.py: [Errno 22] not a regular file: '%s'" % weights


@pytest.mark.parametrize("damage", [_cut_weights, _no_library, _weights_folder],
                         ids=["weights cut", "library refused", "weights a folder"])
def test_damaged_weights_or_set_are_refused_in_one_line(trained, tmp_path, damage):
    """Each ended in a ValueError traceback; a folder was named by a file
    descriptor ("Is a directory: 4")."""
    folder, _ = trained
    model = tmp_path / "model"
    shutil.copytree(str(folder / "model"), str(model))
    said = damage(model)
    run = script("predict_new.py", DATA / "own_base.csv", model, DATA / "own_new.csv", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == said + "\n"


def test_a_base_whose_file_name_is_not_utf8_is_trained_recorded_and_predicted(trained, tmp_path):
    """It trained fully, then failed writing the record ("'utf-8' codec
    can't encode character '\\udcff'"), exit 1."""
    folder, out = trained
    base = os.fsdecode(os.fsencode(str(tmp_path)) + b"/bad\xff.csv")
    shutil.copy(str(DATA / "own_base.csv"), base)
    run = script("train_own_base.py", base, tmp_path / "model", "--seed", "1", *TRAIN_OPTIONS, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    record = (tmp_path / "model" / "weights.base").read_bytes()
    assert b'"base": "bad\\udcff.csv"' in record
    assert json.loads(record.decode("utf-8"))["base"] == os.path.basename(base)
    predicted = script("predict_new.py", base, tmp_path / "model", DATA / "own_new.csv", cwd=tmp_path)
    assert predicted.returncode == 1 and "esol157\t" in predicted.stdout, predicted.stderr
    # trained again on the same rows: nothing to say
    again = script("train_own_base.py", base, tmp_path / "model", "--seed", "1", *TRAIN_OPTIONS, cwd=tmp_path)
    assert (again.returncode, again.stderr) == (0, "")
