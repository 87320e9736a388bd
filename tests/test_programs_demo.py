"""The demonstration run of qxprograms, on a 20-molecule cut of the sample base.

The run changes the shared connectivity table in place, so it runs in a child
process, started through the launcher as a user starts it.  The run itself
seeds nothing (its seed is -1); the child seeds the library's generator first,
so that the five random starts, and the fit they reach, are the same on every
run."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from temporaries_support import leftover

ROOT = Path(__file__).resolve().parents[1]
BASE = "Base321logP+M.csv"
USERS = ".{name}.{pid}.1.tmp"

CHILD = """
    import json, sys
    from ferrix.driver import setRandSeed
    from korvel.__main__ import main
    setRandSeed(int(sys.argv[1]))
    assert main(["qxprograms"]) == 0
    from korvel.core import qxprograms as q
    print(json.dumps({"resmat": q.RESMAT.tolist(), "stddev": float(q.RESIDUALSTDDEV),
                      "mean": float(q.RESIDUALMEAN), "cost": q.COST, "size": q.SIZE,
                      "result": q.result, "weights": q.WEIGHTFILE, "plot": q.PLOTFILE,
                      "last": "param %s = %s" % (q.name, q.value)}))
"""


def run_demo(folder, seed):
    """The demonstration run in a child process on the base in `folder`,
    the library's generator seeded with `seed`; its printed lines and the
    child's final report."""
    import korvel
    env = dict(os.environ)
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    env["KORVEL_TEST_FILES"] = str(folder)
    env["FERRIX_APPDATA_DIR"] = str(folder / "appdata")
    env["MPLBACKEND"] = "Agg"
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(seed)], cwd=str(folder), env=env,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    return out, json.loads(out[-1])


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    lines = (ROOT / "tests" / "data" / BASE).read_text().splitlines(True)
    (folder / BASE).write_text("".join(lines[:21]))
    # Temporaries that killed earlier runs left beside the plot, the log and
    # the unit model, and files of the user's named like them.
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    models = folder / "Base321logP+M" / "models_2N"
    models.mkdir(parents=True)
    for target, writer in ((models.parent / "plot.png", "python"), (models / "unit.nml", "compiled"),
                           (models.parent / "log.log", "python")):
        leftover(target, writer)
        (target.parent / USERS.format(name=target.name, pid=gone.pid)).write_bytes(b"the user's")
    out, got = run_demo(folder, 7)
    return folder, out, got


def test_demo_files(demo):
    folder, _, got = demo
    result = folder / "Base321logP+M"
    assert got["result"] == str(result)
    assert got["weights"] == str(result / "models_2N" / "weights.nml")
    for path in (result / "log.log", result / "models_2N" / "unit.nml", Path(got["weights"]), Path(got["plot"])):
        assert path.is_file() and path.stat().st_size > 0, path
    assert Path(got["plot"]).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # They are replaced whole: the temporaries of killed writers are gone,
    # the user's files named like them stay.
    users = sorted(p for p in list(result.iterdir()) + list((result / "models_2N").iterdir()) if p.suffix == ".tmp")
    assert [p.name.split(".")[1] for p in users] == ["log", "plot", "unit"]
    assert all(p.read_bytes() == b"the user's" for p in users)


def test_demo_printed_lines(demo):
    _, out, got = demo
    tail = out[-5:-1]
    assert tail == [repr(("internal cost", got["cost"])), repr(("Ecart-type des résidus", got["stddev"])),
                    "plot saved in %s" % got["plot"], "done"]


def test_demo_log_and_residuals(demo):
    folder, _, got = demo
    log = (folder / "Base321logP+M" / "log.log").read_text(encoding="utf-8")
    resmat = np.array(got["resmat"])
    assert resmat.shape == (3, got["size"]) and got["size"] == 20
    # the analysis report comes first, then the header of the creation
    analysis = log.index("Analyse de base de données de smiles")
    header = log.index("\nCréation des modèles\ndestination %s\nParamètres de construction:\n" % got["result"])
    assert analysis < header
    for text in ("\tsortie   \tMasse\n", "\tcachés   \t2\n", "\tconnectivités limitées:\n",
                 "\t\tI \t1\n", "\t\tCl \t1\n", "\tclassif  \tNone\n", "\tstickers \t[]\n", "\tcompacité\t3\n"):
        assert text in log[header:]
    params, _, rest = log.partition("\nParametress:\n")[2].partition("\nEcart-type des residus ")
    params = params.splitlines()
    assert params and all(p.startswith("param ") and " = " in p for p in params)
    assert params[-1] == got["last"]
    stddev_text, table = rest.split("\n", 1)
    assert float(stddev_text) == pytest.approx(got["stddev"], rel=1e-12)
    rows = table.splitlines()
    assert rows[0] == "Index\tCible\tCalcul"
    assert rows[1:] == ["%d\t%g\t%g" % tuple(col) for col in resmat.T]
    # targets are the base's M column, in order
    masses = [float(line.split(";")[3]) for line in (folder / BASE).read_text().splitlines()[1:]]
    assert resmat[0].tolist() == list(range(1, 21))
    assert resmat[1] == pytest.approx(masses)
    residual = resmat[2] - resmat[1]
    assert got["mean"] == pytest.approx(residual.mean(), abs=1e-9)
    assert got["stddev"] == pytest.approx(residual.std(), rel=1e-9, abs=1e-9)


def test_demo_fits_the_mass_within_one_percent(demo):
    """The mass is learnt from its raw values: the residual standard deviation
    is below 1% of the mean mass (before the trainer scaled its targets it
    stayed near the spread of the masses themselves)."""
    _, _, got = demo
    resmat = np.array(got["resmat"])
    assert got["stddev"] < 0.01 * resmat[1].mean()
    assert abs(got["mean"]) < 0.01 * resmat[1].mean()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_demo_fits_the_whole_sample_mass_to_its_last_digits(tmp_path, seed):
    """On the whole sample base the best of the five trainings fits the mass
    to under 0.01% of its mean whatever the seed: a poorer minimum at a
    residual of about 0.3 (0.17%), which the standard style's prior once made
    the usual end, must not be where the run stops."""
    (tmp_path / BASE).write_bytes((ROOT / "tests" / "data" / BASE).read_bytes())
    _, got = run_demo(tmp_path, seed)
    mean_mass = np.mean(got["resmat"][1])
    assert got["stddev"] < 1e-4 * mean_mass
