"""Predict molecules that were not in the training base.

    python3 examples/predict_new.py BASE.csv FOLDER NEW.csv

BASE.csv and FOLDER are those given to examples/train_own_base.py; NEW.csv
holds the new molecules: a title row, then
name;SMILES rows (further cells are ignored).  Prints one line per new
molecule, in the file's order: name, SMILES and the prediction, or the
reason it has none.

A molecule's network is built from the weights of its atom kinds and
degrees; a molecule that needs a weight the training base never set (an
atom kind, or an atom of a degree, that no training molecule had) cannot
be predicted, and is refused with its name and what it lacks.  The script
exits with status 1 when it refused a molecule.
"""
import argparse
import glob
import io
import os
import shutil
import sys
import tempfile

from ferrix import ferrixconst as C
from ferrix.datareader.excelsource import dataiterator
from korvel.core import qxprograms

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train_own_base import LIBRARY_SUFFIXES, USER_ERRORS, model_set, unit_parameters  # noqa: E402


def trained(base, folder):
    """What training left: the weights by name (the weights file read back
    through the training set's own library), the names of the weights no
    training molecule uses (they kept their random start), and the hidden
    count of the set."""
    name = qxprograms.CCharOnlys(os.path.splitext(os.path.basename(base))[0], extended=True).lower()
    libraries = [p for p in glob.glob(os.path.join(folder, "*")) if os.path.splitext(p)[1] in LIBRARY_SUFFIXES]
    found = [p for p in libraries if os.path.splitext(os.path.basename(p))[0].lower() == name]
    if len(found) != 1:
        raise SystemExit("%s: no model set of %s (run examples/train_own_base.py first)" % (folder, base))
    if len(libraries) > 1:
        # One weights.nml serves one base: with several sets in the folder
        # it may be another base's, and would predict without a word.
        raise SystemExit("%s holds the model sets of several bases (%s): its weights.nml cannot be told to be "
                         "that of %s; train each base into a folder of its own"
                         % (folder, ", ".join(sorted(os.path.basename(p) for p in libraries)), base))
    with qxprograms.loadbase(found[0], io.StringIO()) as driver:
        driver.loadParameters(os.path.join(folder, "weights.nml"))
        weights = dict(driver.parameterItems())
        _, jacobian = driver.getTransferResults()
        unused = {n for k, n in enumerate(driver.parameterNames) if not jacobian[:, k].any()}
        return weights, unused, int(driver.metadata["hidden"])


def read_new(path):
    rows = list(dataiterator(path, delimiter=";"))
    short = [i for i, row in enumerate(rows[1:], 1) if len(row) < 2]
    if short:
        raise SystemExit("%s, row %d: a name and a SMILES separated by ';' are needed, not %r"
                         % (path, short[0] + 1, ";".join(rows[short[0]])))
    if len(rows) < 2:
        raise SystemExit("%s holds no molecule (a title row, then name;SMILES rows)" % path)
    return [(row[0].strip(), row[1].strip()) for row in rows[1:]]


def predict(base, folder, new):
    """[(name, SMILES, prediction or None, reason)] in the order of `new`."""
    unit = unit_parameters(base)
    weights, unused, hidden = trained(base, folder)
    molecules = read_new(new)
    answers = [None] * len(molecules)
    # Atom kinds and degrees first: a network has inputs only for those of
    # the training base; any other would be left out without a word.
    buildable = []
    for i, (name, smiles) in enumerate(molecules):
        res = qxprograms.analysebase([[name, smiles]])
        if res[16]:
            answers[i] = (name, smiles, None, "not read: %s" % res[16][0])
            continue
        unseen = sorted(set(res[0]) - set(unit["atoms"]))
        if unseen:
            answers[i] = (name, smiles, None, "atom kind %s, which the training base lacks" % ", ".join(unseen))
            continue
        if res[1] > unit["maxgrade"]:
            answers[i] = (name, smiles, None, "an atom of degree %d; the training base has none above %d"
                          % (res[1], unit["maxgrade"]))
            continue
        buildable.append(i)
    if buildable:
        scratch = tempfile.mkdtemp(prefix="korvel-predict-")
        try:
            # The new molecules' own model set, with the training base's unit
            # parameters; creation wants a target, which is not used here.
            rows = [["Name", "SMILES", "target"]] + [[molecules[i][0], molecules[i][1], "0"] for i in buildable]
            library, doubtful = model_set(rows, scratch, "newmolecules", hidden, unit)
            for index, _, smiles in sorted(doubtful):
                print("%s (%s): its network does not follow every bond from its central atom (several "
                      "fragments, or a bond cut outside a ring): its prediction is doubtful"
                      % (molecules[buildable[index]][0], smiles), file=sys.stderr)
            with qxprograms.loadbase(library, io.StringIO()) as driver:
                names = driver.parameterNames
                never = [n for n in names if n not in weights or n in unused]
                # Outputs with the weights the training never set at two
                # values: a molecule whose output moves uses one of them.
                outputs = []
                for fill in (0.0, 1.0):
                    driver.loadParameters({n: weights.get(n, fill) for n in names})
                    outputs.append(driver.getArray(0, C.VE_COMPUTED_OUTPUTS).copy())
                uses = {}
                if never:
                    # Which of those weights each molecule uses, to name them.
                    _, jacobian = driver.getTransferResults()
                    for k, n in enumerate(names):
                        if n in never:
                            for m in range(len(jacobian)):
                                if jacobian[m, k] != 0:
                                    uses.setdefault(m, []).append(n)
                # Model k of the set is row k of the rows given (counted from 1).
                for m, number in enumerate(driver.modelNumbers):
                    i = buildable[number - 1]
                    name, smiles = molecules[i]
                    if outputs[0][m] != outputs[1][m] or m in uses:
                        answers[i] = (name, smiles, None, "uses weights the training base never set: %s"
                                      % ", ".join(uses.get(m, never)))
                    else:
                        answers[i] = (name, smiles, float(outputs[0][m]), "")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return answers


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base", help="the training base given to train_own_base.py")
    ap.add_argument("folder", help="the folder given to train_own_base.py")
    ap.add_argument("new", help="the new molecules: name;SMILES rows after a title row")
    args = ap.parse_args(argv)
    try:
        answers = predict(args.base, os.path.abspath(args.folder), args.new)
    except USER_ERRORS as e:
        raise SystemExit("%s: %s" % (ap.prog, e))
    refused = 0
    for name, smiles, value, reason in answers:
        if value is None:
            refused += 1
            print("%s\t%s\trefused: %s" % (name, smiles, reason))
        else:
            print("%s\t%s\t%.4f" % (name, smiles, value))
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
