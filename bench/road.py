"""The road from rows of molecules to a trained model set through the
package's own calls, as the benches of predictive quality take it: a base
of rows, the unit parameters that `analysebase` finds over it, one model set
per base, and the demonstration's training calls."""
import io

from korvel.core import qxprograms

# The demonstration's training calls.
TRAINING = dict(epochs=150, initcount=5, inidev=0.3, nobias0=0)


def base(rows, title="target"):
    """A fresh base of (name, SMILES, target) rows (creation converts the
    rows in place)."""
    return [["Name", "SMILES", title]] + [[name, smiles, repr(float(t))] for name, smiles, t in rows]


def unit_parameters(rows):
    res = qxprograms.analysebase(base(rows), titlesfirst=True)
    atoms, grade, iso, chiral = list(res[0]), res[1], res[2], res[3]
    # every atom kind of the base feeds every hidden node
    return dict(atoms=atoms, maxgrade=grade, iso=iso, chiral=chiral, connect={a: -1 for a in atoms})


def model_set(rows, folder, name, hidden, unit, title="target"):
    """The compiled model set of `rows` in `folder`; its library's path."""
    lib, _ = qxprograms.createmodeltrainingbase(
        base(rows, title), name, folder, modulename=name, hidden=hidden, writer=io.StringIO(), fanprogress=False,
        atoms=list(unit["atoms"]), maxgrade=unit["maxgrade"], iso=unit["iso"], chiral=unit["chiral"],
        connect=dict(unit["connect"]))
    return lib
