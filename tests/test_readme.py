"""What the README shows is what the package does: every printed output and
figure it gives is read out of README.md and docs/spelling.md (the blocks
after their `<!-- verbatim <key>: ... -->` comments, and their prose) and
made again by the seeded call it comes from, so that a change moving one of
them, in the code or in the README, fails here until the two agree.

Printed lines are compared as printed, but for paths (their last two parts)
and runs of blanks; the demonstration's training figures to 6 significant
digits, as the platform's arithmetic may move their last digits."""
import csv
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

from spelling_support import ATOMS, CENTRAL, unit

from korvel.core import QXmodel as Q
from korvel.core import kestrane, qxprograms

ROOT = Path(__file__).resolve().parents[1]
# the README and the page it sends spelling questions to: a block or a
# figure may stand on either
README = "\n\n".join((ROOT / name).read_text(encoding="utf-8") for name in ("README.md", "docs/spelling.md"))
# the prose with its line breaks as spaces
FLAT = " ".join(README.split())
TRAINING_DOC = " ".join((ROOT / "docs" / "training.md").read_text(encoding="utf-8").split())
DATA = ROOT / "tests" / "data"
SAMPLE = "Base321logP+M.csv"


# ---- reading the README ---------------------------------------------------------------------------

def shown(key):
    """(comment, content) of the README's block marked `key`: the indented
    block (dedented), the table rows (cells without their backticks) or the
    paragraph that follows the comment."""
    m = re.search(r"^<!-- verbatim %s: (.*?) -->\n" % re.escape(key), README, re.M)
    assert m, "README has no block marked %r" % key
    lines = README[m.end():].split("\n")
    while lines and not lines[0].strip():
        lines.pop(0)
    if lines[0].startswith("    "):
        block = []
        for line in lines:
            if line.strip() and not line.startswith("    "):
                break
            block.append(line[4:])
        while block and not block[-1].strip():
            block.pop()
        return m.group(1), block
    if lines[0].startswith("|"):
        rows = []
        for line in lines:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not all(set(c) <= set("-: ") for c in cells):
                rows.append(cells)
        return m.group(1), rows[1:]  # without the title row
    return m.group(1), lines[:lines.index("")]


def command(text):
    """The first backticked command of `text` (or the text itself) as
    arguments: the interpreter for python3, paths of the clone made absolute."""
    found = re.search(r"`(python3 [^`]+)`", text)
    words = (found.group(1) if found else text).split()
    assert words[0] == "python3", text
    return [sys.executable] + [str(ROOT / w) if w.startswith(("examples/", "tests/", "bench/")) else w
                               for w in words[1:]]


def code_line(start):
    """The README's indented line that starts with `start`."""
    m = re.search(r"^    (%s.*)$" % re.escape(start), README, re.M)
    assert m, start
    return m.group(1)


NUMBER = re.compile(r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?")
PATH = re.compile(r"(?<![\w.])/\S*?/([^\s/]+/[^\s/]+)(?=\s|$)")


def plain(line):
    return " ".join(PATH.sub(r".../\1", line).split())


def same(readme, printed, digits=None):
    """A README line and a printed one agree: as text, or with their real
    numbers equal to `digits` significant digits (integers exactly)."""
    a, b = plain(readme), plain(printed)
    if digits is None or a == b:
        return a == b
    if NUMBER.split(a) != NUMBER.split(b):
        return False
    for x, y in zip(NUMBER.findall(a), NUMBER.findall(b)):
        if re.fullmatch(r"[-+]?\d+", x) or re.fullmatch(r"[-+]?\d+", y):
            if x != y:
                return False
        elif not math.isclose(float(x), float(y), rel_tol=10.0 ** -digits, abs_tol=1e-300):
            return False
    return True


def assert_shown_in(block, printed, digits=None):
    """The README's lines are printed in its order, "..." standing for any
    number of lines; a block that does not end with "..." ends the output."""
    printed = [line for line in printed]
    segments, current = [], []
    for line in block:
        if line.strip() == "...":
            segments.append(current)
            current = []
        else:
            current.append(line)
    segments.append(current)
    pos = 0
    for i, seg in enumerate(segments):
        if not seg:
            continue
        last = i == len(segments) - 1
        starts = [len(printed) - len(seg)] if last else range(pos, len(printed) - len(seg) + 1)
        for start in starts:
            if start >= pos and all(same(s, printed[start + k], digits) for k, s in enumerate(seg)):
                pos = start + len(seg)
                break
        else:
            raise AssertionError("README lines not printed (in this order%s):\n%s\n--- printed:\n%s"
                                 % (", at the end" if last else "", "\n".join(seg), "\n".join(printed)))


def as_written(value, text):
    """`value` rounds to the figure written as `text` (its decimals)."""
    decimals = len(text.split(".")[1]) if "." in text else 0
    return round(value, decimals) == float(text)


# ---- the demonstration ------------------------------------------------------------------------------

CHILD = """
    import json, sys
    from ferrix.driver import setRandSeed
    from korvel.__main__ import main
    setRandSeed(int(sys.argv[1]))
    assert main(["qxprograms"]) == 0
    from korvel.core import qxprograms as q
    print(json.dumps({"mean": float(q.RESMAT[1].mean()), "stddev": float(q.RESIDUALSTDDEV)}))
"""


def child_env(**extra):
    import korvel
    env = dict(os.environ, **extra)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env


def test_the_test_command_runs_on_the_cores_and_is_the_one_ci_runs():
    """The README's test command ran the suite on one core (16 minutes
    where it said six on 8 cores): it asks pytest-xdist for every core, and
    CI runs it as the README gives it."""
    section = README.split("\n## Two commands\n", 1)[1].split("\n## ", 1)[0]
    commands = re.findall(r"^    (python3 .*)$", section, re.M)
    assert len(commands) == 2, commands
    tests = commands[1]
    assert re.search(r" -m pytest tests( .*)? -n auto\b", tests), tests
    ci = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    assert re.search(r"^%s$" % re.escape(tests), ci, re.M), tests


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The demonstration as the README's block says it was run: its printed
    lines, its log and its figures."""
    comment, _ = shown("demo")
    seed = int(re.search(r"setRandSeed\((\d+)\)", comment).group(1))
    folder = tmp_path_factory.mktemp("demo")
    shutil.copyfile(str(DATA / SAMPLE), str(folder / SAMPLE))
    env = child_env(KORVEL_TEST_FILES=str(folder), FERRIX_APPDATA_DIR=str(folder / "appdata"), MPLBACKEND="Agg",
                    PYTHONIOENCODING="utf-8")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(seed)], cwd=str(folder), env=env,
                         capture_output=True, text=True, encoding="utf-8")
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    log = (folder / "Base321logP+M" / "log.log").read_text(encoding="utf-8").splitlines()
    return out[:-1], log, json.loads(out[-1])


def test_the_demonstration_prints_what_the_readme_shows(demo):
    out, _, _ = demo
    assert_shown_in(shown("demo")[1], out, digits=6)


def test_the_demonstration_log_ends_as_the_readme_shows(demo):
    _, log, _ = demo
    assert_shown_in(shown("demo-log")[1], log, digits=6)
    assert any("320 modèles" in line for line in log) and "320 modèles" in README


def test_the_readme_range_of_the_demonstration_holds_the_seeded_run(demo):
    """The range comes from a bench (not run here); the seeded run must fall
    in it, and the sample base is the one described."""
    out, _, got = demo
    m = re.search(r"Over (\d+) runs of `bench/demo.py` \((\d+) seeded 1 to \d+, (\d+) unseeded\) the residual "
                  r"standard deviation was (\S+) to (\S+) in (\d+) runs and (\S+) to (\S+) in (\d+)", FLAT)
    assert m, "the demonstration's range is not where it was"
    runs, seeded, unseeded, lo1, hi1, n1, lo2, hi2, n2 = m.groups()
    assert int(runs) == int(seeded) + int(unseeded) == int(n1) + int(n2)
    sd = got["stddev"]
    # loosely: the range is a bench's, over other runs
    assert any(0.95 * float(lo) <= sd <= 1.05 * float(hi) for lo, hi in ((lo1, hi1), (lo2, hi2))), sd
    hidden = {int(line.split()[-1]) for line in out if line.strip().startswith("Hidden")}
    said = re.search(r'"Hidden" was ([\d, or]+)\.', FLAT).group(1)
    assert hidden <= {int(h) for h in re.findall(r"\d+", said)}
    with open(str(DATA / SAMPLE), newline="") as f:
        table = list(csv.reader(f, delimiter=";"))
    mass = np.array([float(r[table[0].index("M")]) for r in table[1:]])
    assert "sample base of %d molecules" % len(mass) in FLAT
    mean, spread = re.search(r"masses of mean ([\d.]+) and spread ([\d.]+)", FLAT).groups()
    assert as_written(mass.mean(), mean) and as_written(mass.std(), spread)
    assert got["mean"] == pytest.approx(mass.mean())


# ---- your own base, new molecules ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def own(tmp_path_factory):
    """The README's training and prediction commands, run in a folder of
    their own: the training's and the prediction's printed lines."""
    folder = tmp_path_factory.mktemp("own")
    train_command = command(code_line("python3 examples/train_own_base.py"))
    # the block's comment names the command it was copied from
    assert command(shown("train")[0]) == train_command
    train = subprocess.run(train_command, cwd=str(folder), env=child_env(), capture_output=True, text=True)
    assert train.returncode == 0, train.stderr
    predict = subprocess.run(command(code_line("python3 examples/predict_new.py")), cwd=str(folder),
                             env=child_env(), capture_output=True, text=True)
    assert predict.returncode in (0, 1), predict.stderr
    return folder, train.stdout.splitlines(), predict.stdout.splitlines(), predict.returncode


def test_training_your_own_base_prints_what_the_readme_shows(own):
    _, printed, _, _ = own
    assert_shown_in(shown("train")[1], printed)


def test_predicting_new_molecules_prints_what_the_readme_shows(own):
    _, _, printed, _ = own
    # the comments after the printed columns are the README's own
    block = [re.sub(r"\s+# .*$", "", line) for line in shown("predict")[1]]
    assert_shown_in(block, printed)
    assert len(block) == len(printed)
    # a refusal ends the script with status 1, as the README says
    assert own[3] == (1 if any("refused:" in line for line in block) else 0)
    assert "and the script exits with status 1" in FLAT
    # ... which give the measured values of the molecules' rows in the ESOL file
    with open(str(DATA / "esol_subset500.csv"), newline="") as f:
        esol = list(csv.reader(f))
    predicted = {}
    for line in shown("predict")[1]:
        m = re.search(r"^(esol(\d+))\s+(\S+)\s+(\S+)(?:\tdoubtful: [^#]*)?\s+# measured (\S+)$", line)
        if m:
            name, row, smiles, value, measured = m.groups()
            assert esol[int(row)] == [smiles, measured], line
            predicted[name] = (float(value), float(measured))
    assert predicted
    name, off = re.search(r"\((esol\d+) is (\w+) log units off\)", FLAT).groups()
    words = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5}
    assert round(abs(predicted[name][0] - predicted[name][1])) == words[off]


def test_the_own_base_is_the_one_described():
    with open(str(DATA / "own_base.csv"), newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))[1:]
    count, spread = re.search(r"`tests/data/own_base.csv` holds (\d+) ESOL molecules \(logS spread ([\d.]+)\)",
                              FLAT).groups()
    assert len(rows) == int(count)
    assert as_written(np.std([float(r[-1]) for r in rows]), spread)


def test_a_decimal_comma_trains_as_a_point(own, tmp_path):
    """The README says a decimal comma in a target is read: the base with
    commas gives the figures of the base with points."""
    assert "A decimal comma in a target is read as a point" in FLAT
    _, printed, _, _ = own
    text = (DATA / "own_base.csv").read_text()
    commas = re.sub(r";(-?\d+)\.(\d+)$", r";\1,\2", text, flags=re.M)
    assert commas.count(",") >= 30
    (tmp_path / "own_base.csv").write_text(commas)
    args = command(code_line("python3 examples/train_own_base.py"))
    args[args.index(str(DATA / "own_base.csv"))] = str(tmp_path / "own_base.csv")
    run = subprocess.run(args, cwd=str(tmp_path), env=child_env(), capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2:] == printed[-2:]


def examples_module():
    """The training examples/train_own_base.py runs (the package's)."""
    from korvel.ownbase import training
    return training


def readme_hidden():
    """The hidden count of the README's training command."""
    return int(re.search(r"--hidden (\d+)", code_line("python3 examples/train_own_base.py")).group(1))


def test_the_leave_one_out_range_over_seeds_of_the_training_page(tmp_path, capsys):
    """docs/training.md gives the range of the virtual leave-one-out figure
    over seeds on the README's 40 molecules, at 2 and 3 hidden nodes, and
    none at 4 and 5 (more weights than molecules); the README's command
    takes the count that does better."""
    m = re.search(r"seeds (\d+) to (\d+)\) the virtual leave-one-out RMSE ran from ([\d.]+) to ([\d.]+) with "
                  r"the seed at (\d) hidden nodes, and from ([\d.]+) to ([\d.]+) at (\d) \((\d+) weights for (\d+) "
                  r"molecules\); at (\d) and (\d) nodes \((\d+) and (\d+) weights\) every molecule alone sets some "
                  r"weight, and there is no figure", TRAINING_DOC)
    assert m, "the range over seeds is not where it was"
    first, last = int(m.group(1)), int(m.group(2))
    said = {int(m.group(5)): (m.group(3), m.group(4)), int(m.group(8)): (m.group(6), m.group(7))}
    weights = {int(m.group(8)): int(m.group(9)), int(m.group(11)): int(m.group(13)),
               int(m.group(12)): int(m.group(14))}
    count = int(m.group(10))
    train_own_base = examples_module()

    def trained(hidden, seed):
        got = train_own_base.train(str(DATA / "own_base.csv"), str(tmp_path / ("%d-%d" % (hidden, seed))),
                                   hidden=hidden, seed=seed, progress=io.StringIO())
        printed = re.search(r"\((\d+) molecules, (\d+) weights\)", capsys.readouterr().out).groups()
        assert int(printed[0]) == got["count"] == count
        if hidden in weights:
            assert int(printed[1]) == weights[hidden]
        return got

    ranges = {}
    for hidden, (low, high) in said.items():
        ranges[hidden] = [trained(hidden, seed)["loo"] for seed in range(first, last + 1)]
        assert as_written(min(ranges[hidden]), low) and as_written(max(ranges[hidden]), high), ranges
    fewer, more = sorted(said)
    assert readme_hidden() == fewer and np.mean(ranges[fewer]) < np.mean(ranges[more])
    assert "2 nodes do better than 3 there" in FLAT and (fewer, more) == (2, 3)
    for hidden in (int(m.group(11)), int(m.group(12))):
        got = trained(hidden, first)
        assert got["leftout"] == count < weights[hidden], got
    # the README says the same of that base
    assert "4 and 5 nodes have more weights than molecules (%d and %d)" % (weights[4], weights[5]) in FLAT


def test_the_scripts_default_hidden_count_is_the_readme_table_s_best():
    """The default was 3 nodes, the weakest setting of the README's own
    table but one."""
    counts = [int(c) for c in re.search(r"^\| hidden nodes per atom \|(.*)\|$", README, re.M).group(1).split("|")]
    figures = [float(c) for c in re.search(r"^\| leverage style \|(.*)\|$", README, re.M).group(1).split("|")]
    best = counts[figures.index(min(figures))]
    assert examples_module().DEFAULT_HIDDEN == best
    assert "The script's default, %d hidden nodes per atom, is the count of least error" % best in FLAT
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "train_own_base.py"), "--help"],
                         env=child_env(), capture_output=True, text=True)
    assert "(default %d;" % best in " ".join(run.stdout.split())


def test_the_readme_s_training_folder_is_ignored_by_git():
    """The README's command writes its folder into the clone: it was left
    there untracked, for `git status` to show."""
    folder = command(code_line("python3 examples/train_own_base.py"))[3]
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git clone")
    run = subprocess.run(["git", "check-ignore", "-q", folder + "/training.csv"], cwd=str(ROOT))
    assert run.returncode == 0, "%s/ is not ignored by git" % folder


def test_the_leave_one_out_recipe_of_the_training_page(own, tmp_path):
    """docs/training.md: the driver's figure is the recipe over the molecules
    not left out, and names the molecule of the README's base left out,
    whose leverage in the table is exactly 1."""
    named = re.search(r"lists the rows left out, from 0: (esol\d+(?: and esol\d+)?) on the\s+README's base",
                      TRAINING_DOC).group(1).split(" and ")
    base = DATA / "own_base.csv"
    res = qxprograms.analysebase(filename=str(base), titlesfirst=True)
    atoms = list(res[0])
    from ferrix.datareader.excelsource import dataiterator
    rows = [list(r) for r in dataiterator(str(base), delimiter=";")]
    seed = int(re.search(r"--seed (\d+)", code_line("python3 examples/train_own_base.py")).group(1))
    library, _ = qxprograms.createmodeltrainingbase(
        [list(r) for r in rows], "own_base", str(tmp_path), modulename="own_base", hidden=readme_hidden(),
        writer=io.StringIO(),
        fanprogress=False, atoms=atoms, maxgrade=res[1], iso=res[2], chiral=res[3], connect={a: -1 for a in atoms})
    with qxprograms.loadbase(library, io.StringIO()) as driver:
        qxprograms.trainbase(driver, wconf=True, seed=seed, epochs=150, initcount=5, inidev=0.3, nobias0=0)
        table, _ = driver.getTransferResults()
        loo = driver.virtualLeaveOneOut
    # the README's printed figure is this one
    _, printed, _, _ = own
    assert "virtual leave-one-out RMSE: %.4g (%d molecule" % (loo["rmse"], loo["leftout"]) in printed[-1]
    counted = [k for k in range(len(table)) if k not in loo["leftoutModels"]]
    e = table[counted, 3] / (1 - table[counted, 2])
    assert np.sqrt(np.mean(e ** 2)) == pytest.approx(loo["rmse"], rel=1e-9)
    assert [rows[k + 1][0] for k in loo["leftoutModels"]] == named
    assert all(table[k, 2] == 1.0 for k in loo["leftoutModels"])


def test_hidden_counts_the_weights_the_fit_leaves_undetermined(tmp_path):
    """The README's reading of "Hidden": the weights counted less the rank of
    the outputs' derivatives by them, for the training kept."""
    base = DATA / "own_base.csv"
    res = qxprograms.analysebase(filename=str(base), titlesfirst=True)
    atoms = list(res[0])
    from ferrix.datareader.excelsource import dataiterator
    rows = [list(r) for r in dataiterator(str(base), delimiter=";")]
    library, _ = qxprograms.createmodeltrainingbase(
        rows, "own", str(tmp_path), modulename="own", hidden=2, writer=io.StringIO(), fanprogress=False,
        atoms=atoms, maxgrade=res[1], iso=res[2], chiral=res[3], connect={a: -1 for a in atoms})
    progress = io.StringIO()
    with qxprograms.loadbase(library, progress) as driver:
        best = qxprograms.trainbase(driver, wconf=False, epochs=30, initcount=3, inidev=0.3, seed=3)
        _, jacobian = driver.getTransferResults()
        names = driver.parameterNames
    hidden = [int(line.split()[-1]) for line in progress.getvalue().splitlines() if line.strip().startswith("Hidden")]
    # the initialisation's report first, then one per training
    assert hidden[1 + best] == len(names) - np.linalg.matrix_rank(jacobian)
    assert '"Hidden": how many weights the fit leaves undetermined' in FLAT


# ---- spellings ----------------------------------------------------------------------------------------

def test_canonical_texts_are_those_the_readme_shows():
    rows = shown("canonical")[1]
    assert rows
    for text, canonical in rows:
        assert kestrane.Kestrane(text.strip("`")).getSmiles(True) == canonical.strip("`"), text


def test_cis_trans_texts_are_those_the_readme_shows_and_leave_the_open_bonds_open():
    rows = shown("cistrans")[1]
    assert rows
    for text, canonical, _ in rows:
        text, canonical = text.strip("`"), canonical.strip("`")
        assert kestrane.Kestrane(text).getSmiles(True) == canonical, text
        assert kestrane.Kestrane(canonical).getSmiles(True) == canonical
    chem = pytest.importorskip("rdkit.Chem")
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")  # RDKit warns of contradicting marks
    for text, canonical, _ in rows:
        inchi = chem.MolToInchi(chem.MolFromSmiles(text.strip("`")))
        assert chem.MolToInchi(chem.MolFromSmiles(canonical.strip("`"))) == inchi, text


def test_marks_that_name_nothing_go_as_the_readme_shows():
    rows = shown("marks")[1]
    assert len(rows) >= 5
    values = lambda mol: sorted(t.chiral for t in mol if t.chiral)
    for text, canonical, _ in rows:
        text, canonical = text.strip("`"), canonical.strip("`")
        mol = kestrane.Kestrane(text)
        assert mol.getSmiles(True) == canonical, text
        # the text read back is the molecule, chirality values included
        back = kestrane.Kestrane(canonical)
        assert back.getSmiles(True) == canonical
        assert values(mol) == values(back), text


def test_kekule_forms_give_the_texts_and_networks_the_readme_shows():
    rows = shown("kekule-forms")[1]
    assert rows
    chem = pytest.importorskip("rdkit.Chem")
    for spellings, canonicals, networks in rows:
        texts = re.findall(r"`([^`]+)`", spellings)
        written = [kestrane.Kestrane(t).getSmiles(True) for t in texts]
        assert written == re.findall(r"`([^`]+)`", canonicals) and len(set(written)) == 2, texts
        # one molecule, two Kekulé forms
        assert len({chem.CanonSmiles(t) for t in texts}) == 1, texts
        one, other = (network(t) for t in texts)
        count = 1 if one[0] == other[0] and same_structure(one[1], other[1]) else 2
        assert networks == {1: "one", 2: "two"}[count], texts


def test_a_three_neighbour_centre_that_starts_the_text_reads_as_the_readme_says():
    first, second = re.search(r"\(first when the centre begins the text\), so `([^`]+)` is `([^`]+)`",
                              FLAT).groups()
    assert kestrane.Kestrane(first).getSmiles(True) == kestrane.Kestrane(second).getSmiles(True)
    chem = pytest.importorskip("rdkit.Chem")
    text, rdkit_reading = re.search(r"RDKit reads `([^`]+)` as `([^`]+)`, the mirror", FLAT).groups()
    assert text == first
    canon = chem.CanonSmiles
    assert canon(text) == canon(rdkit_reading) != canon(second)
    # the canonical text reads as the same molecule there
    assert canon(kestrane.Kestrane(first).getSmiles(True)) == canon(second)


def test_a_ring_closure_digit_on_a_three_neighbour_centre_reads_as_the_readme_says():
    mine, written, rdkit_reading = re.search(
        r"korvel writes `([^`]+)` as `([^`]+)`, which RDKit reads as `([^`]+)`", FLAT).groups()
    assert kestrane.Kestrane(mine).getSmiles(True) == written
    assert kestrane.Kestrane(written).getSmiles(True) == written
    # to korvel, what RDKit reads is the other stereoisomer
    assert kestrane.Kestrane(rdkit_reading).getSmiles(True) != written
    chem = pytest.importorskip("rdkit.Chem")
    canon = chem.CanonSmiles
    assert canon(written) == canon(rdkit_reading) != canon(mine)
    # the coordinates, read under OpenSMILES, say korvel's text names the molecule
    from stereo_oracle import oracle_for
    assert oracle_for(chem.MolFromSmiles(mine)).names(written)


def test_aromatic_and_kekule_spellings_take_the_chirality_values_the_readme_shows():
    aromatic, one, kekule, other = re.search(
        r"the centre of `([^`]+)` feeds `(chi\d)`, that of `([^`]+)` `(chi\d)`", FLAT).groups()
    from korvel.core.qxutils import chikey
    for text, value in ((aromatic, one), (kekule, other)):
        assert [chikey(t.chiral) for t in kestrane.Kestrane(text) if t.chiral] == [value], text
    assert one != other
    chem = pytest.importorskip("rdkit.Chem")
    assert chem.CanonSmiles(aromatic) == chem.CanonSmiles(kekule)


_NODE = re.compile(r"^\[([^,\]]+), *(\d+)\]")


def network(text):
    """(inputs, structure, central atom, atoms at ring cuts) of the network
    of `text`: the atoms' input weights without their kind, the graph with
    nodes named without atom numbers (case ignored; compare two with
    `same_structure`), the
    position of the atom feeding the output, and the (symbol, position) of
    the atoms that the node names mark as ring-cut ends."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = Q.smiles2model_(text, unit(), modelname="m", centraux=CENTRAL, atoms=ATOMS, fullH=0).mainModel
        graph = nx.DiGraph()
        per_atom, cuts, central = {}, set(), None
        for source, target, param, fixed in net.links():
            for key in (source, target):
                if key not in graph:
                    name = "bias" if key[0] < 0 else net.node(*key).name
                    m = _NODE.match(name)
                    if m and m.group(1).endswith("*"):
                        cuts.add((m.group(1).rstrip("*"), int(m.group(2))))
                    graph.add_node(key, label=_NODE.sub(lambda m: "[%s]" % m.group(1), name).lower())
            graph.add_edge(source, target, label=param if param is not None else "fixed %r" % fixed)
            if source[0] >= 0 and net.node(*target).name == "Property":
                central = int(_NODE.match(net.node(*source).name).group(2))
            if source[0] < 0 and param is not None:
                m = _NODE.match(net.node(*target).name)
                if m:
                    per_atom.setdefault(m.group(2), []).append(param)
    inputs = sorted(tuple(sorted(p)) for p in per_atom.values())
    return inputs, graph, central, cuts


def same_structure(one, other):
    """Two networks' graphs are one up to atom numbers.  A Weisfeiler-Lehman
    hash is not enough: with the networkx that Python 3.9 gets, the two
    spellings of the README's first Kekule row hash alike."""
    match = nx.algorithms.isomorphism.categorical_node_match("label", None)
    edges = nx.algorithms.isomorphism.categorical_edge_match("label", None)
    return nx.is_isomorphic(one, other, node_match=match, edge_match=edges)


def test_aromatic_and_kekule_spellings_get_the_cuts_the_readme_shows():
    rows = shown("kekule")[1]
    assert rows
    for aromatic, kekule, cuts in rows:
        aromatic, kekule = aromatic.strip("`"), kekule.strip("`")
        mol = kestrane.Kestrane(aromatic)
        assert mol.getSmiles() != kestrane.Kestrane(kekule).getSmiles()
        one, other = network(aromatic), network(kekule)
        assert one[0] == other[0], "the inputs differ"
        assert not same_structure(one[1], other[1]), "the structures are the same"
        for text, made, written in zip((aromatic, kekule), (one, other), cuts.split("/")):
            pairs = [re.fullmatch(r"([A-Za-z]+)(\d+)-([A-Za-z]+)(\d+)", p).groups() for p in written.split()]
            atoms = {(s, int(n)) for a, i, b, j in pairs for s, n in ((a, i), (b, j))}
            assert made[3] == atoms, (text, made[3])
            toks = list(kestrane.Kestrane(text))
            for a, i, b, j in pairs:
                assert any(bond.linkedto(toks[int(i)]) is toks[int(j)] for bond in toks[int(i)].cbonds), (text, i, j)


def central_profile(text, position):
    """The central atom as the graph sees it: the distance from it of every
    atom, with the atom's element, charge, hydrogens and degree."""
    mol = kestrane.Kestrane(text)
    mol.computedistances()
    toks = list(mol)
    row = toks[position].distances
    return sorted((int(row[k]), t.symbol.capitalize(), t.charge, t.totalH, t.grade) for k, t in enumerate(toks))


def test_spellings_the_readme_names_get_central_atoms_not_alike():
    rows = shown("ties")[1]
    assert rows
    for spellings, networks in rows:
        texts = re.findall(r"`([^`]+)`", spellings)
        assert len(texts) == 2
        assert len({kestrane.Kestrane(t).getSmiles(True) for t in texts}) == 1, "not one molecule"
        made = [network(t) for t in texts]
        profiles = [central_profile(t, m[2]) for t, m in zip(texts, made)]
        assert profiles[0] != profiles[1], texts
        assert made[0][0] == made[1][0]
        count = 1 if same_structure(made[0][1], made[1][1]) else 2
        assert networks.split()[0].strip(",") == {1: "one", 2: "two"}[count], (texts, networks)


def test_a_model_set_predicts_the_tie_spellings_alike_but_not_the_kekule_ones(tmp_path):
    """The tie rule is one of networks whose hydrogens are folded into their
    atoms: a model set, made as the examples make it, writes hydrogens as
    atoms and computes each pair of the ties table alike, while aromatic and
    Kekule spellings keep their own networks there too."""
    assert "a model set (`createmodeltrainingbase`, the examples) writes hydrogens as atoms and predicts each pair " \
           "alike" in FLAT
    ties = [tuple(re.findall(r"`([^`]+)`", spellings)) for spellings, _ in shown("ties")[1]]
    kekule = [(aromatic.strip("`"), kekule.strip("`")) for aromatic, kekule, _ in shown("kekule")[1]]
    texts = [text for pair in ties + kekule for text in pair]
    rows = [["Name", "SMILES", "y"]] + [["m%d" % k, text, str(k % 5)] for k, text in enumerate(texts)]
    res = qxprograms.analysebase([list(r) for r in rows], titlesfirst=True)
    atoms = list(res[0])
    library, _ = qxprograms.createmodeltrainingbase(
        [list(r) for r in rows], "ties", str(tmp_path), modulename="ties", hidden=2, writer=io.StringIO(),
        fanprogress=False, atoms=atoms, maxgrade=res[1], iso=res[2], chiral=res[3], connect={a: -1 for a in atoms})
    from ferrix import ferrixconst as C
    with qxprograms.loadbase(library, io.StringIO()) as driver:
        qxprograms.trainbase(driver, wconf=False, epochs=3, initcount=1, inidev=0.5, seed=2)
        computed = driver.getArray(0, C.VE_COMPUTED_OUTPUTS)
    for k, pair in enumerate(ties + kekule):
        alike = computed[2 * k] == pytest.approx(computed[2 * k + 1], rel=1e-9)
        assert alike == (k < len(ties)), (pair, computed[2 * k], computed[2 * k + 1])


# ---- errors a user meets --------------------------------------------------------------------------------

def _own_base_lines():
    return (DATA / "own_base.csv").read_text().splitlines()


def _comma_base(path):
    path.write_text("\n".join(line.replace(";", ",") for line in _own_base_lines()) + "\n")


def _target(value):
    def make(path):
        lines = _own_base_lines()
        lines[2] = lines[2].rsplit(";", 1)[0] + ";" + value
        path.write_text("\n".join(lines) + "\n")
    return make


def _ragged_base(path):
    # a column of zeros before the target, which line 3 lacks
    lines = [line.rsplit(";", 1)[0] + ";0;" + line.rsplit(";", 1)[1] for line in _own_base_lines()]
    lines[2] = _own_base_lines()[2]
    path.write_text("\n".join(lines) + "\n")


def _untitled_base(path):
    path.write_text("\n".join(_own_base_lines()[1:]) + "\n")


def _bad_smiles(path):
    lines = _own_base_lines()
    name, _, target = lines[2].split(";")
    lines[2] = ";".join([name, "C(C", target])
    path.write_text("\n".join(lines) + "\n")


def _quoted_name(path):
    # a name that begins with a quote, closed by the quote of a later name
    lines = _own_base_lines()
    lines[2], lines[6] = '"' + lines[2], '2"-' + lines[6]
    path.write_text("\n".join(lines) + "\n")


def _quoted_note(path):
    # a note column whose cell on line 3 opens a quote, closed on line 7
    lines = [line.rsplit(";", 1)[0] + ";;" + line.rsplit(";", 1)[1] for line in _own_base_lines()]
    lines[2], lines[6] = lines[2].replace(";;", ';"see;'), lines[6].replace(";;", ';ref 3";')
    path.write_text("\n".join(lines) + "\n")


def _cell(value, k):
    def make(path):
        lines = _own_base_lines()
        cells = lines[2].split(";")
        cells[k] = value
        lines[2] = ";".join(cells)
        path.write_text("\n".join(lines) + "\n")
    return make


def _workbook(path):
    import zipfile
    with zipfile.ZipFile(str(path), "w") as book:
        book.writestr("[Content_Types].xml", "<Types/>")


ERRORS = [("holds 1 cell", _comma_base, "base.csv"), ("looks separated by", _comma_base, "base.csv"),
          ("'high'", _target("high"), "base.csv"), ("is empty", _target(""), "base.csv"),
          ("a cell is missing", _ragged_base, "base.csv"), ("taken as the title row", _untitled_base, "base.csv"),
          ("is not a SMILES", _bad_smiles, "base.csv"), ("is a workbook", _workbook, "base.xlsx"),
          ("line ends", _quoted_name, "base.csv"), ("holds a blank", _cell("CC O", 1), "base.csv"),
          ("holds a tab", _cell("a\tb", 0), "base.csv"), ("after them", _quoted_note, "base.csv")]


@pytest.mark.parametrize("anchor, make, name", ERRORS, ids=[e[0] for e in ERRORS])
def test_the_errors_table_gives_the_texts_the_script_prints(anchor, make, name, tmp_path):
    """Each text of the "Errors you may meet" table that a faulty base
    provokes is printed as the table writes it ("..." standing for any
    text)."""
    table = README[README.index("## Errors you may meet"):README.index("## What is where")]
    said = [s for s in re.findall(r"`([^`]+)`|\"([^\"]+)\"", table) for s in s if s and anchor in s]
    assert len(said) == 1, (anchor, said)
    make(tmp_path / name)
    args = command(code_line("python3 examples/train_own_base.py"))
    args[args.index(str(DATA / "own_base.csv"))] = str(tmp_path / name)
    run = subprocess.run(args, cwd=str(tmp_path), env=child_env(), capture_output=True, text=True)
    printed = " ".join((run.stdout + run.stderr).split())
    assert re.search(".*".join(re.escape(part.strip()) for part in said[0].split("...")), printed), \
        (said[0], printed[:2000])
