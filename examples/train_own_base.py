"""Train a network on a base of your own molecules.

    python3 examples/train_own_base.py BASE.csv FOLDER [--hidden 3] [--standard] [--seed 1]

BASE.csv: cells separated by ";", a title row first, then one molecule per
row: name;SMILES;target, or name;SMILES;other values...;target (the last
cell is the target; the cells between the SMILES and the target are read
but not trained on).  Atom kinds are taken as written: spell every ring of
the base one way (aromatic c1ccccc1 or Kekulé C1=CC=CC=C1), not both.

FOLDER receives the model set (`<name>.so`), the trained weights
(`weights.nml`) and `training.csv` (per molecule: target, computed,
leverage, leave-one-out prediction).  `examples/predict_new.py` predicts
new molecules from them.
"""
import argparse
import csv
import glob
import io
import os
import sys

from ferrix.datareader.excelsource import dataiterator
from korvel.core import qxprograms

# As the demonstration trains: 5 trainings of 150 epochs, the best kept.
TRAINING = dict(epochs=150, initcount=5, inidev=0.3, nobias0=0)
LIBRARY_SUFFIXES = (".so", ".dll", ".dylib", ".pyd")
# What a mistaken base or folder raises: told as one line, not a traceback.
USER_ERRORS = (OSError, UnicodeError, csv.Error, qxprograms.QXProgramError)


def unit_parameters(base):
    """What the networks are built from, found over the training base: its
    atom kinds, largest degree, isomer and chirality values.  Refuses a base
    whose rows could not all be read (the reasons are printed)."""
    res = qxprograms.analysebase(filename=base, titlesfirst=True)
    atoms, grade, iso, chiral, rows, errors = list(res[0]), res[1], res[2], res[3], res[8], res[16]
    if rows == 0:
        # Refused here, before the output folder is made.
        raise SystemExit("%s: the base holds no molecule (a title row, then name;SMILES;...;target rows)" % base)
    if errors:
        hint = ""
        if len(errors) == rows and swapped(base):
            hint = "; the first cells read like SMILES: a row is name;SMILES;...;target, the name first"
        raise SystemExit("%s: %d of its %d molecule rows could not be read (see above)%s"
                         % (base, len(errors), rows, hint))
    # Every atom kind feeds every hidden node.
    return dict(atoms=atoms, maxgrade=grade, iso=iso, chiral=chiral, connect={a: -1 for a in atoms})


def swapped(base):
    """Whether the first cell of the base's molecule rows holds the SMILES
    (every one that is not empty reads as a molecule)."""
    from korvel.core import kestrane
    cells = [row[0].strip() for row in read_rows(base)[1:] if row and row[0].strip()]
    for cell in cells:
        try:
            kestrane.Kestrane(cell)
        except Exception:
            return False
    return bool(cells)


def titled(rows, base):
    """Warns when the first row, which is never trained on, reads as a
    molecule row (a number in its last cell): the base lacks its title row."""
    first = rows[0] if rows else []
    try:
        float(str(first[-1]).replace(",", "."))
    except (ValueError, IndexError):
        return
    print("%s: its first row %r is taken as the title row and not trained on; if it is a molecule, "
          "add a title row above it" % (base, ";".join(first)), file=sys.stderr)


def shared_folder(folder, name):
    """Another base's model set in `folder`: its weights.nml would be
    replaced, and predictions for that base would silently use these."""
    lib = qxprograms.CCharOnlys(name, extended=True).lower()
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*"))
                  if os.path.splitext(p)[1] in LIBRARY_SUFFIXES
                  and os.path.splitext(os.path.basename(p))[0].lower() != lib)


def model_set(rows, folder, name, hidden, unit):
    """Make and compile the model set of `rows` (a title row, then name,
    SMILES, ..., target rows) in `folder`; returns the library's path and
    the doubtful models as (work item, model name, SMILES)."""
    return qxprograms.createmodeltrainingbase(
        rows, name, folder, modulename=name, hidden=hidden, writer=io.StringIO(), fanprogress=False,
        atoms=list(unit["atoms"]), maxgrade=unit["maxgrade"], iso=unit["iso"], chiral=unit["chiral"],
        connect=dict(unit["connect"]))


def read_rows(base):
    """The rows of the base as the analysis reads them (one decoding, empty
    lines skipped), the title row first."""
    return list(dataiterator(base, delimiter=";"))


def train(base, folder, hidden=3, wconf=True, seed=-1, progress=None):
    """The whole road on one base; returns the figures it printed."""
    unit = unit_parameters(base)
    name = os.path.splitext(os.path.basename(base))[0]
    others = shared_folder(folder, name)
    if others:
        raise SystemExit("%s already holds the model set of another base (%s): its weights.nml would be "
                         "replaced; give each base a folder of its own" % (folder, ", ".join(others)))
    rows = read_rows(base)
    titled(rows, base)
    library, doubtful = model_set([list(row) for row in rows], folder, name, hidden, unit)
    for index, _, smiles in sorted(doubtful):
        # Work item k is molecule row k + 1 (the title row is row 0).
        print("%s: the network of %s (%s) does not follow every bond from its central atom (several "
              "fragments, or a bond cut outside a ring): its figures are doubtful"
              % (base, rows[index + 1][0], smiles), file=sys.stderr)
    # The training progress goes to `progress` (the standard output by default).
    with qxprograms.loadbase(library, progress or sys.stdout) as driver:
        qxprograms.trainbase(driver, wconf=wconf, seed=seed, **TRAINING)
        # One row per model, in the base's row order: target, computed
        # output, leverage, residual (computed - target), squared residual.
        table, _jacobian = driver.getTransferResults()
        loo = driver.virtualLeaveOneOut
        driver.saveParameters(os.path.join(folder, "weights.nml"))
        # Model k of the set is molecule row k of the base (counted from 1).
        molecules = [rows[number][:2] for number in driver.modelNumbers]
    rmse = float((table[:, 3] ** 2).mean() ** 0.5)
    with open(os.path.join(folder, "training.csv"), "w", newline="") as f:
        out = csv.writer(f, delimiter=";")
        out.writerow(["Name", "SMILES", "target", "computed", "leverage", "leave-one-out"])
        for (n, s), (target, computed, leverage, residual, _) in zip(molecules, table):
            # A molecule of leverage 1 alone sets some weight: it has no
            # leave-one-out prediction (the trainer reports exactly 1 for
            # the molecules its leave-one-out figure leaves out).
            held = target + residual / (1 - leverage) if leverage < 1 else ""
            out.writerow([n, s, target, computed, leverage, held])
    print("model set: %s (%d molecules, %d weights)" % (library, len(table), _jacobian.shape[1]))
    print("training RMSE: %.4g" % rmse)
    if loo["leftout"] < len(table):
        print("virtual leave-one-out RMSE: %.4g (%d molecules left out: leverage 1)" % (loo["rmse"], loo["leftout"]))
    else:
        # Not a figure of nan: there is nothing to estimate it from.
        print("virtual leave-one-out RMSE: none (every molecule alone sets some weight: %d molecules for %d "
              "weights; a larger base, or fewer hidden nodes, gives one)" % (len(table), _jacobian.shape[1]))
    return dict(library=library, rmse=rmse, loo=loo["rmse"], leftout=loo["leftout"], count=len(table))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base", help="the base: name;SMILES;...;target rows after a title row")
    ap.add_argument("folder", help="where the model set, the weights and training.csv go")
    ap.add_argument("--hidden", type=int, default=3, help="hidden nodes per atom (default 3; 0: one linear node, "
                    "-1: one linear node that the first atom kind feeds too)")
    ap.add_argument("--standard", action="store_true",
                    help="least squares alone (wconf=False) instead of the leverage style")
    ap.add_argument("--seed", type=int, default=-1, help="seed of the random starts (default: not seeded)")
    args = ap.parse_args(argv)
    try:
        train(args.base, os.path.abspath(args.folder), args.hidden, not args.standard, args.seed)
    except USER_ERRORS as e:
        raise SystemExit("%s: %s" % (ap.prog, e))


if __name__ == "__main__":
    main()
