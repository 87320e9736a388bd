"""Train a network on a base of your own molecules.

    python3 examples/train_own_base.py BASE.csv FOLDER [--hidden 5] [--standard] [--seed 1]
                                       [--keep-fragments]

BASE.csv: cells separated by ";", a title row first, then one molecule per
row: name;SMILES;target, or name;SMILES;other values...;target (the last
cell is the target; the cells between the SMILES and the target are read
but not trained on), each row with a cell per title.  Atom kinds are taken
as written: spell every ring of the base one way (aromatic c1ccccc1 or
Kekulé C1=CC=CC=C1), not both.
Every row is checked before anything is made: a row that cannot be
trained on is named by its line (as an editor numbers them) and its name;
rows that hold one molecule (however spelled) are named with their targets,
and trained on as they stand.
A molecule of several fragments (a salt, a hydrate: a SMILES with ".") is
left out of training, named, unless --keep-fragments is given: its network
sees only the fragment of its central atom.

FOLDER receives the model set (`<name>.so`), the trained weights
(`weights.nml`), `weights.base` (which base, by file name, place and a
digest of its rows, the set and the weights were trained on) and
`training.csv` (per molecule: target, computed, leverage, leave-one-out
prediction).  `examples/predict_new.py` predicts new molecules from them.
A training replaces the four together or not at all: it is built in a
hidden folder of its own inside FOLDER and put in place at the end, so
that a training interrupted (Ctrl-C) or killed leaves FOLDER's earlier one
as it was.  Only what an earlier training wrote is replaced: a file or
folder of yours at one of those names is refused by name before anything
is made, as is a second training into FOLDER while one runs.
"""
import os
import signal
import sys

if __name__ == "__main__" and signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
    # Ctrl-C while the package loads, before anything is made: one line and
    # the status a shell expects of it (main() takes Ctrl-C over from there).
    # A run started with it ignored (a background job, nohup) leaves it so.
    signal.signal(signal.SIGINT, lambda *_: (sys.stderr.write("%s: interrupted\n" % os.path.basename(sys.argv[0])),
                                             os._exit(130)))

# The training itself is the package's (korvel.ownbase): this is its command line.
from korvel.ownbase.interrupts import end  # noqa: E402
from korvel.ownbase.training import main, train  # noqa: E402,F401

if __name__ == "__main__":
    end(main())
