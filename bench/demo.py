"""Demonstration bench: the whole demonstration (`python -m korvel
qxprograms`: the sample base of 321 molecules, its model set, five
trainings of 150 epochs, the mass as target) run many times, each run in a
process and a folder of its own, to see how far its printed figures move
between runs.  Seeded runs seed the library's generator (seeds 1..N) before
the run, as the tests do; unseeded runs are what a user gets.

Prints per run the residual standard deviation and the "Hidden" figures of
the five trainings, then the range of the residual standard deviation (also
as a share of the mean mass), seeded and unseeded apart and together, and
how the runs fall on either side of 0.001.

    python3 bench/demo.py [--seeded 30] [--unseeded 30] [--workers 4]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor

import measured  # noqa: F401  (first: the build it measures)
import korvel

BASE = "Base321logP+M.csv"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(korvel.__file__)), "data", BASE)

CHILD = """
    import json, sys
    from korvel.__main__ import main
    seed = int(sys.argv[1])
    if seed >= 0:
        from ferrix.driver import setRandSeed
        setRandSeed(seed)
    assert main(["qxprograms"]) == 0
    from korvel.core import qxprograms as q
    print(json.dumps({"stddev": float(q.RESIDUALSTDDEV), "mean": float(q.RESMAT[1].mean())}))
"""


def run(seed):
    """One demonstration run (seed -1: unseeded); its residual standard
    deviation, the mean mass and the "Hidden" figures it printed."""
    folder = tempfile.mkdtemp(prefix="korvel-bench-demo-")
    try:
        shutil.copyfile(SHIPPED, os.path.join(folder, BASE))
        env = measured.child_env(KORVEL_TEST_FILES=folder, FERRIX_APPDATA_DIR=os.path.join(folder, "appdata"),
                                 MPLBACKEND="Agg")
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(seed)], cwd=folder, env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("demonstration run (seed %d) failed:\n%s" % (seed, done.stderr))
        lines = done.stdout.splitlines()
        got = json.loads(lines[-1])
        got["hidden"] = [int(line.split()[-1]) for line in lines if line.strip().startswith("Hidden")]
        got["seed"] = seed
        return got
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def summary(label, runs):
    if not runs:
        return
    values = sorted(r["stddev"] for r in runs)
    mean = runs[0]["mean"]
    low = [v for v in values if v < 1e-3]
    high = values[len(low):]

    def span(vs):
        return "%.3g to %.3g" % (vs[0], vs[-1]) if vs else "none"
    print("%s, %d runs: residual standard deviation %s (%.5f%% to %.4f%% of the mean mass %.2f); "
          "%d runs under 0.001 (%s), %d above (%s)"
          % (label, len(values), span(values), 100 * values[0] / mean, 100 * values[-1] / mean, mean,
             len(low), span(low), len(high), span(high)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeded", type=int, default=30, help="runs seeded 1..N")
    ap.add_argument("--unseeded", type=int, default=30, help="runs left unseeded")
    ap.add_argument("--workers", type=int, default=4, help="runs at a time")
    args = ap.parse_args()
    print(measured.banner())
    seeds = list(range(1, args.seeded + 1)) + [-1] * args.unseeded
    runs = []
    with ThreadPoolExecutor(max(1, args.workers)) as pool:
        for got in pool.map(run, seeds):
            runs.append(got)
            print("  %-9s residual standard deviation %.6g | Hidden %s"
                  % ("seed %d" % got["seed"] if got["seed"] >= 0 else "unseeded", got["stddev"],
                     " ".join(map(str, got["hidden"]))))
            sys.stdout.flush()
    summary("seeded", [r for r in runs if r["seed"] >= 0])
    summary("unseeded", [r for r in runs if r["seed"] < 0])
    summary("all", runs)
    hidden = sorted({h for r in runs for h in r["hidden"]})
    print("Hidden, over every training of every run: %s" % " ".join(map(str, hidden)))


if __name__ == "__main__":
    main()
