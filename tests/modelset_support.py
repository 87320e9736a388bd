"""Model sets for the tests and the training bench, made the way model-set
creation makes them: each molecule's network is grown, saved as C source
under its model number, released behind a light proxy placed at its index in
the container, and the container compiles the set.

Molecule networks are grown by the compiled workshop (nalvexworkshop)."""
import csv
import os

from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix.util.toolbox import dupescape

import workshop_support as sim

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"]


def unit_model(atoms=ATOMS, hidden=2):
    """The pickled workshop holding the per-atom template."""
    return sim.make_unit(atoms=list(atoms), hidden=hidden, maxgrade=4, isomer=1, chirality=1,
                         chargelist=(), stickerlist=[], connect={a: -1 for a in atoms})


def unit_weight_names(unit):
    import pickle
    return list(pickle.loads(unit).driver.mainModel.iterParamNames)


def molecule_driver(smiles, unit, centraux=("C", "N", "O", "c", "n"), fullH=0):
    """The network driver of one molecule (the workshop's growth)."""
    from korvel.core import kestrane
    mol = kestrane.Kestrane(smiles, fullH=fullH)
    mol.clearModelBrokens()
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    rows = mol.getskeleton(mol.getCentralAtom(centraux=list(centraux)))
    return sim.grow(unit, rows).driver


def proxy(index, smiles, unit, srcdir, template="m%d", fullH=0):
    """What the code worker does for one molecule: save the source as
    model index + 1, name the model after its number, hand back a proxy."""
    drv = molecule_driver(smiles, unit, fullH=fullH)
    drv.smiles = dupescape(smiles)
    drv.mainModel.smiles = drv.smiles
    drv.mainModel.doubt = drv.doubt
    drv.noname = True
    drv.saveModel(os.path.join(srcdir, template % (index + 1)), C.SF_CCODEMULTI, index + 1)
    drv.mainModel.name = template % (index + 1)
    leurre = fm.Leurre(None, drv.mainModel)
    drv.__del__()
    return leurre


def build_set(rows, folder, hidden=2, atoms=ATOMS, holes=(), modulename="testset", fullH=0):
    """Compile the model set of `rows` (name, SMILES, target) into `folder`;
    rows whose index is in `holes` are left out as a failed molecule would
    be.  Returns the library path."""
    unit = unit_model(atoms, hidden)
    srcdir = os.path.join(str(folder), "src")
    os.makedirs(srcdir, exist_ok=True)
    container = fm.Multimodel(None, None, modulename, verbose=0)
    container.style = fm.ms_parallel
    targets = [None] * len(rows)
    for index, (_, smiles, target) in enumerate(rows):
        if index in holes:
            continue
        container.insertModel(index, proxy(index, smiles, unit, srcdir, fullH=fullH), forceplace=True)
        targets[index] = target
    container.targets = targets
    container.hidden = hidden
    container.originalWeightNames = unit_weight_names(unit)
    container._modelType = 2
    mf = os.path.join(str(folder), modulename + ".dll")
    container.saveModel(mf, savingformat=C.SF_CCODEMULTI, modeltemplate="m%d", package="", progress=None,
                        keeptemp=0, callback=None, compiler="", moduletype="dll", tempdir=srcdir,
                        writer=None, forcelib=False)
    path = os.path.join(os.path.dirname(mf), container.targetfile)
    container.__del__()
    return path


def base321(column="M", count=None):
    """Rows (name, SMILES, target) of the Base321 file; `column` is logS or M."""
    with open(os.path.join(DATA, "Base321logP+M.csv"), newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    k = rows[0].index(column)
    out = [(r[0], r[1], float(r[k])) for r in rows[1:]]
    return out[:count] if count else out


def esol(count=None):
    """Rows (name, SMILES, logS) of the ESOL file."""
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        rows = list(csv.reader(f))
    out = [("mol%03d" % i, r[0], float(r[1])) for i, r in enumerate(rows[1:], 1)]
    return out[:count] if count else out
