"""Predict molecules that were not in the training base.

    python3 examples/predict_new.py BASE.csv FOLDER NEW.csv

BASE.csv and FOLDER are those given to examples/train_own_base.py; NEW.csv
holds the new molecules: a title row, then name;SMILES rows (further cells
are ignored); a first row whose SMILES cell reads as a molecule is no title
row, and is predicted too (said on the standard error).  Prints one line per
new molecule, in the file's order: name, SMILES and the prediction, or the
reason it has none.

A molecule's network is built from the weights of its atom kinds and
degrees; a molecule that needs a weight the training base never set (an
atom kind, or an atom of a degree, that no training molecule had) cannot
be predicted, and is refused with its name and what it lacks.  The script
exits with status 1 when it refused a molecule.  A prediction the training
cannot vouch for is given, and its line ends with a fourth field,
"doubtful: ..." saying why: the molecule has several fragments (its
network does not follow every bond from its central atom); it has
cis/trans or tetrahedral marks and the training base none of that kind
(its networks have no input for them: it is predicted as if unmarked);
its leverage against the training molecules is above 1 (it lies further
out than any of them: an extrapolation), given with the leverage; or it
has what only training molecules of leverage 1 have (each the only one to
set some direction of the weights, as the only molecule of a cis/trans
mark does: nothing but its own target checked those weights), told in
words (a double bond marked trans, iodine, an atom of degree 4, ...) with
those molecules.

The model set and the weights in FOLDER must be those trained on BASE as
it is now: the set records the base's file name and a digest of its rows,
and `weights.base` the set and weights of that training.  A folder whose
set or weights come from another base, or from other rows of BASE, is
refused, naming both.
"""
import os
import signal
import sys

if __name__ == "__main__" and signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
    # Ctrl-C while the package loads: one line and the status a shell
    # expects of it (main() takes Ctrl-C over from there).
    # A run started with it ignored (a background job, nohup) leaves it so.
    signal.signal(signal.SIGINT, lambda *_: (sys.stderr.write("%s: interrupted\n" % os.path.basename(sys.argv[0])),
                                             os._exit(130)))

# The prediction itself is the package's (korvel.ownbase): this is its command line.
from korvel.ownbase.interrupts import end  # noqa: E402
from korvel.ownbase.prediction import main, predict  # noqa: E402,F401

if __name__ == "__main__":
    end(main())
