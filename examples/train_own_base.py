"""Train a network on a base of your own molecules.

    python3 examples/train_own_base.py BASE.csv FOLDER [--hidden 5] [--standard] [--seed 1]
                                       [--keep-fragments]

BASE.csv: cells separated by ";", a title row first, then one molecule per
row: name;SMILES;target, or name;SMILES;other values...;target (the last
cell is the target; the cells between the SMILES and the target are read
but not trained on).  Atom kinds are taken as written: spell every ring of
the base one way (aromatic c1ccccc1 or Kekulé C1=CC=CC=C1), not both.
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
import argparse
import contextlib
import csv
import errno
import glob
import hashlib
import io
import json
import math
import os
import re
import shutil
import signal
import stat
import sys
import tempfile

if __name__ == "__main__":
    # Ctrl-C while the package loads, before anything is made: one line and
    # the status a shell expects of it (main() takes Ctrl-C over from there).
    signal.signal(signal.SIGINT, lambda *_: (sys.stderr.write("%s: interrupted\n" % os.path.basename(sys.argv[0])),
                                             os._exit(130)))

from ferrix import _ferrixnet  # noqa: E402
from ferrix._ferrixtrain import LIBRARY_SUFFIX, isModelSetLibrary  # noqa: E402
from ferrix.datareader.excelsource import dataiterator  # noqa: E402
from ferrix.util.filereplace import replace_file, sync_folder  # noqa: E402
from korvel.core import qxprograms  # noqa: E402
from korvel.core.kestrane import Kestrane  # noqa: E402
from korvel.core.qxutils import floatex  # noqa: E402

# As the demonstration trains: 5 trainings of 150 epochs, the best kept.
TRAINING = dict(epochs=150, initcount=5, inidev=0.3, nobias0=0)
# Hidden nodes per atom: the count of least cross-validated error on ESOL's
# 500 molecules (bench/cv.py: 0.95, 0.88, 0.79, 0.78 for 2 to 5 nodes).  A
# base of few molecules wants fewer: the README says how to choose.
DEFAULT_HIDDEN = 5
# The largest seed the random generator takes (a signed 64-bit integer).
SEED_MAX = 2 ** 63 - 1
LIBRARY_SUFFIXES = (".so", ".dll", ".dylib", ".pyd")
# What a mistaken base or folder raises: told as one line, not a traceback.
USER_ERRORS = (OSError, UnicodeError, csv.Error, qxprograms.QXProgramError)
# Beside weights.nml: the base its weights (and their model set) come from.
RECORD = "weights.base"
WEIGHTS = "weights.nml"
TABLE = "training.csv"
TABLE_TITLES = ["Name", "SMILES", "target", "computed", "leverage", "leave-one-out"]
# The first words of every weights file the trainer writes.
WEIGHTS_HEAD = b"# parameters of a model set of "
# A training is built in a folder of its own inside FOLDER, named after its
# process ("<prefix><pid>-<random>"): what a killed one left is recognised
# and swept, and its files found when it was killed while putting them in
# place.
STAGING = ".korvel-training-"
# weights.base is a few hundred bytes: anything much larger is no record.
RECORD_LIMIT = 1 << 16
# What the shell reports for a run ended by Ctrl-C.
INTERRUPTED = 130
# How a model set names the base it was made from (its originbase).
_ORIGIN = re.compile(r"^(?P<name>.*) \(rows sha256 (?P<digest>[0-9a-f]{64})\)$", re.S)


class Base(object):
    """A base file as the scripts read it: its rows with the line each
    begins on (as an editor numbers them, the title row's line first), its
    file name and the digest of its rows, which name it in the model set and
    in the record of the weights."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        refuse_workbook(path)
        source = dataiterator(path, delimiter=";")
        self.lines, self.rows = [], []
        for row in source:
            self.lines.append(source.line)
            self.rows.append(list(row))
        text = json.dumps(self.rows, ensure_ascii=False, separators=(",", ":"), default=str)
        self.digest = hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()

    @property
    def origin(self):
        return "%s (rows sha256 %s)" % (self.name, self.digest)

    def where(self, k):
        """Row k named by its line and, when it has one, its molecule's name."""
        row = self.rows[k]
        name = str(row[0]).strip() if row else ""
        return "%s, line %d%s" % (self.path, self.lines[k], " (%s)" % name if name else "")


# What a workbook begins with: the scripts read text alone.
_WORKBOOKS = ((b"PK\x03\x04", "a workbook (an .xlsx file is a zip archive)"),
              (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "an .xls workbook (the older binary format)"))


def refuse_workbook(path):
    """Refuses a workbook, saying what the user can do with these scripts:
    save it as text (the reader's own refusal suggests reading it as a
    workbook, which a caller of the reader can and these scripts do not)."""
    if not os.path.isfile(path):
        return  # the reader names what is missing
    with open(path, "rb") as f:
        head = f.read(8)
    for magic, kind in _WORKBOOKS:
        if head.startswith(magic):
            raise SystemExit("%s: %s is %s, not text with delimited cells: save it from the spreadsheet as text "
                             "with the cells separated by ';' (CSV, semicolon separated)"
                             % (os.path.basename(sys.argv[0]), path, kind))


def origin_of(text):
    """(file name, rows digest) of a model set's origin text; the digest is
    None for a set made before sets recorded it (its origin is then the
    base's name alone)."""
    m = _ORIGIN.match(text or "")
    return (m.group("name"), m.group("digest")) if m else (text or "", None)


def told(origin):
    name, digest = origin
    return "%s (rows sha256 %s...)" % (name, digest[:12]) if digest else "%s (rows not recorded)" % name


def library_name(base):
    return qxprograms.CCharOnlys(os.path.splitext(base.name)[0], extended=True).lower()


def set_origin(library):
    """The origin a compiled model set records, or None when it cannot be
    loaded."""
    try:
        with qxprograms.loadbase(library, io.StringIO()) as driver:
            return origin_of(str(driver.metadata.get("originbase", "")))
    except Exception:
        return None


def same_base(origin, base):
    """Whether a set's origin is this base: its file name and rows, or, for
    a set that recorded no rows, the name the scripts gave it (the file name
    without its extension)."""
    name, digest = origin
    if digest is None:
        return name == os.path.splitext(base.name)[0]
    return name == base.name and digest == base.digest


def smiles_fault(smiles):
    """Why a SMILES cannot be read, or None when it can."""
    if not smiles:
        return "the SMILES cell is empty"
    try:
        # A parse warning the parser prints is not the user's concern here.
        with contextlib.redirect_stdout(io.StringIO()):
            mol = Kestrane(smiles)
            # Hydrogens alone (H2): model-set creation finds no atom to
            # centre the network on, and would end the whole run.
            centreless = len(mol) == 0 and creation_centre(smiles) is None
    except (SyntaxError, IndexError) as e:
        text = str(getattr(e, "msg", None) or e)
        fields = [f.strip() for f in text.split(";")]
        if len(fields) >= 5:
            why = "%s at position %s" % (fields[4], fields[2])
        elif text.startswith("Lexer error") and len(fields) == 4:
            why = "%r at position %s is no part of a SMILES" % (fields[1], fields[2])
        else:
            why = text
        return "%r is not a SMILES: %s" % (smiles, why)
    except Exception as e:
        return "%r cannot be read as a molecule: %s: %s" % (smiles, type(e).__name__, e)
    if centreless:
        return "%r has no atom a network can be centred on (hydrogens alone)" % smiles
    return None


def creation_centre(smiles):
    """The central atom model-set creation gives a molecule, read as it
    reads it (hydrogens kept as atoms), or None when it finds none."""
    mol = Kestrane(smiles, fullH=1)
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    return mol.getCentralAtom(centraux=qxprograms.centraux0)


def row_faults(base):
    """[(row index, what is wrong)] for the molecule rows that cannot be
    trained on: fewer than a name, a SMILES and a target, a target that is
    not a finite number, a SMILES that does not read."""
    faults = []
    for k in range(1, len(base.rows)):
        row = base.rows[k]
        if len(row) < 3:
            text = ";".join(map(str, row))
            sep = separated_by(row)
            hint = "; the line looks separated by %r" % sep if sep else ""
            faults.append((k, "a name, a SMILES and a target separated by ';' are needed, the line holds %d "
                              "cell%s: %r%s" % (len(row), "" if len(row) == 1 else "s", text, hint)))
            continue
        target = floatex(row[-1])
        if not isinstance(target, float) or not math.isfinite(target):
            what = "is empty" if not str(row[-1]).strip() else "%r is not a finite number" % (row[-1],)
            faults.append((k, "the target (column %d) %s" % (len(row), what)))
        elif not math.isfinite(target * target):
            # Training sums the squares of its errors: its cost would be
            # infinite from the start, and nothing learnt.
            faults.append((k, "the target (column %d) %r is too large to train on: its square is beyond what a "
                              "number holds (scale the targets)" % (len(row), row[-1])))
        fault = smiles_fault(str(row[1]).strip())
        if fault:
            faults.append((k, fault))
    return faults


def separated_by(row):
    """The delimiter a row of one cell looks separated by, or None."""
    found = None
    if len(row) == 1:
        for sep in (",", "\t"):
            if sep in str(row[0]):
                found = sep
    return found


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
        raise SystemExit("%s: %d of its %d molecule rows could not be read (see above)" % (base, len(errors), rows))
    # Every atom kind feeds every hidden node.
    return dict(atoms=atoms, maxgrade=grade, iso=iso, chiral=chiral, connect={a: -1 for a in atoms})


def swapped(base):
    """Whether the first cell of the base's molecule rows holds the SMILES
    (every one that is not empty reads as a molecule)."""
    cells = [str(row[0]).strip() for row in base.rows[1:] if row and str(row[0]).strip()]
    return bool(cells) and all(smiles_fault(cell) is None for cell in cells)


def titled(base):
    """Warns when the first row, which is never trained on, reads as a
    molecule row (a number in its last cell): the base lacks its title row."""
    first = base.rows[0] if base.rows else []
    try:
        float(str(first[-1]).replace(",", "."))
    except (ValueError, IndexError):
        return
    print("%s: its first row %r is taken as the title row and not trained on; if it is a molecule, "
          "add a title row above it" % (base.path, ";".join(map(str, first))), file=sys.stderr)


def checked(base):
    """Refuses, before anything is made, a base none of whose rows or not
    all of whose rows can be trained on, each fault named on its line."""
    if len(base.rows) < 2:
        raise SystemExit("%s: the base holds no molecule (a title row, then name;SMILES;...;target rows)"
                         % base.path)
    faults = row_faults(base)
    if not faults:
        if not math.isfinite(sum(floatex(row[-1]) * floatex(row[-1]) for row in base.rows[1:])):
            raise SystemExit("%s: the targets are too large to train on together: the sum of their squares, "
                             "which training starts from, is beyond what a number holds (scale the targets); "
                             "nothing was made" % base.path)
        return
    seps = {separated_by(row) for row in base.rows[1:]}
    if len(seps) == 1 and None not in seps:
        # Said once for the base: a line per row would bury the one fix.
        count, sep = len(base.rows) - 1, seps.pop()
        raise SystemExit("%s: the base looks separated by %r, not ';': %s holds 1 cell (line %d: %r); save it "
                         "with ';' between cells (name;SMILES;...;target); nothing was made"
                         % (base.path, sep, "its molecule row" if count == 1 else
                            "each of its %d molecule rows" % count, base.lines[1], str(base.rows[1][0])))
    for k, fault in faults:
        print("%s: %s" % (base.where(k), fault), file=sys.stderr)
    bad = len({k for k, _ in faults})
    hint = ""
    if bad == len(base.rows) - 1 and swapped(base):
        hint = "; the first cells read like SMILES: a row is name;SMILES;...;target, the name first"
    raise SystemExit("%s: %d of its %d molecule rows cannot be trained on (see above); nothing was made%s"
                     % (base.path, bad, len(base.rows) - 1, hint))


def repeated(base, kept):
    """[(canonical text, [row index...])] for the molecules that rows `kept`
    hold more than once, however each row spells them."""
    rows = {}
    for k in kept:
        # Every row reads: checked() has refused the base otherwise.
        with contextlib.redirect_stdout(io.StringIO()):
            text = Kestrane(str(base.rows[k][1]).strip()).getSmiles(True)
        rows.setdefault(text, []).append(k)
    return [(text, ks) for text, ks in rows.items() if len(ks) > 1]


def told_repeated(base, kept):
    """Names on the standard error the rows that hold one molecule twice or
    more: they are trained on as they are (one of them may be a mistake, or
    the targets measures of one molecule), but the user should know."""
    def line(k):
        name = str(base.rows[k][0]).strip()
        return "%d (%s)" % (base.lines[k], name) if name else str(base.lines[k])
    for text, ks in repeated(base, kept):
        targets = [str(base.rows[k][-1]).strip() for k in ks]
        print("%s: lines %s hold one molecule, %s, with the targets %s: %s trained on"
              % (base.path, series([line(k) for k in ks]), text, series(targets),
                 "both are" if len(ks) == 2 else "all are"), file=sys.stderr)


def series(items):
    """"a, b and c"."""
    return items[0] if len(items) == 1 else "%s and %s" % (", ".join(items[:-1]), items[-1])


def fragments(base):
    """The molecule rows whose SMILES holds several fragments (a salt, a
    hydrate)."""
    return [k for k in range(1, len(base.rows)) if "." in str(base.rows[k][1])]


def shared_folder(folder, name):
    """Another base's model set in `folder`: its weights.nml would be
    replaced, and predictions for that base would silently use these."""
    return sorted(os.path.basename(p) for p in libraries(folder)
                  if os.path.splitext(os.path.basename(p))[0].lower() != name)


def libraries(folder):
    return [p for p in glob.glob(os.path.join(folder, "*")) if os.path.splitext(p)[1] in LIBRARY_SUFFIXES]


def check_folder(folder, base):
    """Refuses a folder that holds another base's model set: one of another
    name, or one of the same library name made from another base (two file
    names give one library name: "a b.csv" and "a_b.csv" are both a_b)."""
    # A file of that name would fail only when the set is made, as
    # "[Errno 17] File exists".
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise SystemExit("%s is not a folder: give a folder for the model set and its weights (it is made when "
                         "missing)" % folder)
    name = library_name(base)
    others = shared_folder(folder, name)
    if others:
        raise SystemExit("%s already holds the model set of another base (%s): its weights.nml would be "
                         "replaced; give each base a folder of its own" % (folder, ", ".join(others)))
    for library in libraries(folder):
        origin = set_origin(library)
        if origin is not None and origin[0] != base.name and not same_base(origin, base):
            raise SystemExit("%s already holds %s, the model set of another base, %s: %s would become %s too "
                             "and replace it and its weights; give each base a folder of its own"
                             % (folder, os.path.basename(library), told(origin), base.name,
                                os.path.basename(library)))


# ---- what a training replaces, and how it puts the new one in place --------------------------

def kind_of(path):
    """What is at `path` when it is no regular file (a link, a folder, or a
    pipe, a device, a socket), or None for a regular file."""
    if os.path.islink(path):
        return "a symbolic link"
    if os.path.isdir(path):
        return "a folder"
    return None if os.path.isfile(path) else "not a regular file"


def head_of(path, size):
    """At most `size` bytes from the start of the regular file `path`
    (never through a link, never waiting on a pipe)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0))
    with os.fdopen(fd, "rb") as f:
        return f.read(size)


def digest_of(path):
    """The digest of the regular file `path`, or None when there is none."""
    if kind_of(path) is not None:
        return None
    try:
        return file_digest(path)
    except OSError:
        return None


def record_at(path):
    """The fields of the record a training wrote at `path` (a JSON object
    naming a base and its rows), or None when there is no such record."""
    if kind_of(path) is not None:
        return None
    try:
        text = head_of(path, RECORD_LIMIT + 1)
        record = json.loads(text.decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return None
    if len(text) > RECORD_LIMIT or not isinstance(record, dict) or not {"base", "rows sha256"} <= set(record):
        return None
    return record


def written_by_a_training(path, name):
    """Whether the regular file `path`, of the file name `name`, is what a
    training writes there: its weights (their first words), its record, its
    table (its title row) or a model-set library."""
    if name == WEIGHTS:
        return head_of(path, len(WEIGHTS_HEAD)) == WEIGHTS_HEAD
    if name == RECORD:
        return record_at(path) is not None
    if name == TABLE:
        first = head_of(path, 4096).split(b"\n", 1)[0].rstrip(b"\r")
        return first == ";".join(TABLE_TITLES).encode()
    return isModelSetLibrary(path)


def refuse_what_no_training_made(folder, name):
    """Refuses, before anything is made, a file or folder of the user's at
    a name a training writes in `folder`: a training replaces only the set,
    the weights, the record and the table that an earlier one wrote."""
    wanted = [(name + LIBRARY_SUFFIX, "a model-set library"), (WEIGHTS, "weights a training wrote"),
              (RECORD, "the record a training writes"), (TABLE, "the table a training writes")]
    foreign = []
    for file_name, what in wanted:
        path = os.path.join(folder, file_name)
        if not os.path.lexists(path):
            continue
        kind = kind_of(path)
        try:
            ours = kind is None and written_by_a_training(path, file_name)
        except OSError:
            ours = False
        if not ours:
            foreign.append("%s is %s, not %s: it was left as it is" % (path, kind or "a file", what))
    if foreign:
        for line in foreign:
            print(line, file=sys.stderr)
        raise SystemExit("%s: the training would replace what no training wrote (see above); nothing was made: "
                         "move or rename it, or train into another folder" % folder)


def earlier_training(folder, data):
    """(file name, rows digest, molecule rows) of the training in `folder`
    that this one would replace, each None where it is not known.  Refuses
    to replace the training of another base of the same file name: one
    kept in another place, which is still there (one that is no longer
    there may be this base, moved)."""
    record = record_at(os.path.join(folder, RECORD))
    if record is None:
        library = os.path.join(folder, library_name(data) + LIBRARY_SUFFIX)
        origin = set_origin(library) if os.path.isfile(library) else None
        return (origin[0], origin[1], None) if origin else (None, None, None)
    base, digest, place = str(record["base"]), str(record["rows sha256"]), record.get("base path")
    # Where the base lay beside the folder: a folder copied or moved with
    # its base finds that base there.  The place is relative to the folder
    # itself, as write_record took it: not to a link that leads to it.
    place = os.path.normpath(os.path.join(os.path.realpath(folder), place)) if isinstance(place, str) and place \
        else None
    if base == data.name and digest != data.digest and place and os.path.isfile(place) and \
            os.path.realpath(place) != os.path.realpath(data.path):
        raise SystemExit("%s holds the training of another base of the same file name, %s (rows sha256 %s...): "
                         "%s would replace it; train each base into a folder of its own (to train it here all "
                         "the same, remove %s first)" % (folder, place, digest[:12], data.path,
                                                         os.path.join(folder, RECORD)))
    rows = record.get("molecule rows")
    return base, digest, rows if isinstance(rows, int) and not isinstance(rows, bool) else None


def say_replaced(folder, data, earlier):
    """Says on the standard error that the earlier training of this base's
    file name in `folder`, made on other rows, was replaced, and how the
    rows differ."""
    name, digest, rows = earlier
    if name != data.name or digest is None or digest == data.digest:
        return
    now = len(data.rows) - 1
    if rows is None:
        how = "the rows of %s have changed since" % data.name
    elif rows != now:
        how = "it was trained on %d molecule rows, this one on %d" % (rows, now)
    else:
        how = "it was trained on as many molecule rows (%d), not all the same" % now
    print("%s: the earlier training of %s was replaced: %s" % (folder, data.name, how), file=sys.stderr)


def staging_folders(folder):
    """The folders trainings build in inside `folder`, this process's aside."""
    own = "%s%d-" % (STAGING, os.getpid())
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [os.path.join(folder, n) for n in sorted(names)
            if n.startswith(STAGING) and not n.startswith(own) and kind_of(os.path.join(folder, n)) == "a folder"]


def recorded_files(record):
    """[(file name, digest)] of what the record of a training names: its
    set, its weights and (since records give it) its table."""
    library = os.path.basename(str(record.get("model set", "")))
    named = [(library if library.endswith(LIBRARY_SUFFIXES) else "", "model set sha256"),
             (WEIGHTS, "weights sha256"), (TABLE, "table sha256")]
    return [(n, str(record[key])) for n, key in named if n and isinstance(record.get(key), str)]


def trained_files(folder, library):
    """The set and the weights of `folder`'s training, as its record gives
    them by their digests: in place, or, when a training was killed while it
    put them in place, still in its staging folder.  The files in place
    when there is no record, or nothing matches it."""
    found = {os.path.basename(library): library, WEIGHTS: os.path.join(folder, WEIGHTS)}
    record = record_at(os.path.join(folder, RECORD))
    for name, digest in recorded_files(record) if record else []:
        if name in found and digest_of(found[name]) != digest:
            for staging in staging_folders(folder):
                if digest_of(os.path.join(staging, name)) == digest:
                    found[name] = os.path.join(staging, name)
                    break
    return found[os.path.basename(library)], found[WEIGHTS]


def finish_interrupted(folder):
    """Puts in place what a training killed while putting its files in place
    left in its staging folder (the folder's record names them already),
    then removes the staging folders of trainings that are gone.  Run while
    the folder's lock is held."""
    record = record_at(os.path.join(folder, RECORD))
    if record:
        for name, digest in recorded_files(record):
            target = os.path.join(folder, name)
            if digest_of(target) == digest:
                continue
            # Never over a file of the user's put there since.
            if os.path.lexists(target) and not (kind_of(target) is None and written_by_a_training(target, name)):
                continue
            for staging in staging_folders(folder):
                left = os.path.join(staging, name)
                if digest_of(left) == digest:
                    os.replace(left, target)
                    break
        sync_folder(folder)
    _ferrixnet.removeDeadFolders(folder, STAGING)


@contextlib.contextmanager
def interrupts_held():
    """Ctrl-C held back while the files are put in place: the folder then
    has the whole new training, and the interruption is raised after."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def put_in_place(folder, staging, names):
    """The training built in `staging` becomes `folder`'s.  Its record goes
    first: from then on it names the new files, which are then renamed over
    the earlier ones one by one; a training killed among them leaves the
    others in its staging folder, where the record finds them."""
    os.replace(os.path.join(staging, RECORD), os.path.join(folder, RECORD))
    sync_folder(folder)
    for name in names:
        os.replace(os.path.join(staging, name), os.path.join(folder, name))
    sync_folder(folder)


def model_set(rows, folder, name, hidden, unit, origin=None):
    """Make and compile the model set of `rows` (a title row, then name,
    SMILES, ..., target rows) in `folder`; returns the library's path and
    the doubtful models as (work item, model name, SMILES)."""
    return qxprograms.createmodeltrainingbase(
        rows, origin or name, folder, modulename=name, hidden=hidden, writer=io.StringIO(), fanprogress=False,
        atoms=list(unit["atoms"]), maxgrade=unit["maxgrade"], iso=unit["iso"], chiral=unit["chiral"],
        connect=dict(unit["connect"]))


def file_digest(path):
    """The digest of a regular file, read in blocks: a device or a pipe of
    that name (never a file training wrote) is refused, not read without
    end or waited on."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    # Looked at before a file object is made of it: one made of a folder
    # fails naming the descriptor, not the file.
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", path)
    with os.fdopen(fd, "rb") as f:
        digest = hashlib.sha256()
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
        return digest.hexdigest()


def write_record(folder, base, library, home):
    """weights.base: the base the weights were trained on (its file name,
    its place from `home`, the folder the record is for, and its rows), the
    model set they belong to, the weights file itself and the table, each
    by its digest."""
    try:
        place = os.path.relpath(os.path.realpath(base.path), os.path.realpath(home))
    except ValueError:
        place = os.path.realpath(base.path)  # another drive: no relative path
    record = {"base": base.name, "rows sha256": base.digest, "model set": os.path.basename(library),
              "model set sha256": file_digest(library),
              "weights sha256": file_digest(os.path.join(folder, WEIGHTS)),
              "table sha256": file_digest(os.path.join(folder, TABLE)),
              "base path": place, "molecule rows": len(base.rows) - 1}
    replace_file(os.path.join(folder, RECORD), (json.dumps(record, indent=1, ensure_ascii=False) + "\n").encode())


def read_base(path):
    """The base, read once; a workbook, a folder, a pipe or a device, or a
    missing file is refused."""
    if os.path.isdir(path):
        raise SystemExit("%s: the base %r is a folder: give the base file itself (name;SMILES;...;target rows)"
                         % (os.path.basename(sys.argv[0]), path))
    if not os.path.isfile(path):
        if os.path.exists(path):
            raise SystemExit("%s: the base %r is not a regular file (a pipe, a device or a socket): give the base "
                             "file itself (name;SMILES;...;target rows)" % (os.path.basename(sys.argv[0]), path))
        raise SystemExit("%s: the base file does not exist: %r" % (os.path.basename(sys.argv[0]), path))
    return Base(path)


def train(base, folder, hidden=DEFAULT_HIDDEN, wconf=True, seed=-1, progress=None, keep_fragments=False):
    """The whole road on one base; returns the figures it printed."""
    data = read_base(base)
    titled(data)
    # Nothing is made before every row has been checked.
    checked(data)
    kept = list(range(1, len(data.rows)))
    several = fragments(data)
    if several and not keep_fragments:
        for k in several:
            print("%s: %s is a molecule of several fragments (a salt, a hydrate): its network sees only the "
                  "fragment of its central atom; left out of training (--keep-fragments keeps it)"
                  % (data.where(k), str(data.rows[k][1]).strip()), file=sys.stderr)
        kept = [k for k in kept if k not in set(several)]
        if not kept:
            raise SystemExit("%s: every molecule of the base has several fragments: none is left to train on "
                             "(--keep-fragments keeps them)" % base)
    told_repeated(data, kept)
    check_folder(folder, data)
    name = library_name(data)
    refuse_what_no_training_made(folder, name)
    earlier_training(folder, data)
    unit = unit_parameters(base)
    rows = [data.rows[0]] + [data.rows[k] for k in kept]
    column = str(data.rows[0][-1]).strip() if data.rows[0] else ""
    made = not os.path.lexists(folder)
    os.makedirs(folder, exist_ok=True)
    try:
        # A second training into the folder, or a creation of the set there,
        # is refused by name until this one ends.
        with qxprograms.SetLock(folder, name):
            print("target: %s (column %d, the last of the title row), %d molecules"
                  % (repr(column) if column else "untitled", len(data.rows[0]), len(kept)))
            finish_interrupted(folder)
            staging = tempfile.mkdtemp(prefix="%s%d-" % (STAGING, os.getpid()), dir=folder)
            placed = False
            try:
                figures = train_in(staging, data, name, rows, kept, hidden, unit, wconf, seed, progress)
                # The folder as it is now, while nothing else can write it.
                check_folder(folder, data)
                refuse_what_no_training_made(folder, name)
                earlier = earlier_training(folder, data)
                with interrupts_held():
                    put_in_place(folder, staging, [os.path.basename(figures["library"]), WEIGHTS, TABLE])
                    placed = True
            except KeyboardInterrupt:
                raise KeyboardInterrupt("interrupted once the new training was in place in %s" % folder if placed
                                        else "interrupted; %s was left as it was" % folder)
            finally:
                shutil.rmtree(staging, ignore_errors=True)
    except BaseException:
        if made:
            # A folder this run made goes again when it holds nothing.
            with contextlib.suppress(OSError):
                os.rmdir(folder)
        raise
    say_replaced(folder, data, earlier)
    figures["library"] = os.path.join(folder, os.path.basename(figures["library"]))
    table, weights, loo = figures.pop("table"), figures.pop("weights"), figures["loo"]
    print("model set: %s (%d molecules, %d weights)" % (figures["library"], len(table), weights))
    print("training RMSE: %.4g" % figures["rmse"])
    if figures["leftout"] < len(table):
        print("virtual leave-one-out RMSE: %.4g (%d molecule%s left out: leverage 1)"
              % (loo, figures["leftout"], "" if figures["leftout"] == 1 else "s"))
    else:
        # Not a figure of nan: there is nothing to estimate it from.
        print("virtual leave-one-out RMSE: none (every molecule alone sets some weight: %d molecules for %d "
              "weights; a larger base, or fewer hidden nodes, gives one)" % (len(table), weights))
    return figures


def train_in(folder, data, name, rows, kept, hidden, unit, wconf, seed, progress):
    """Makes the model set of `rows` in `folder` (a training's own), trains
    it, and writes the weights, the table and the record there."""
    library, doubtful = model_set([list(row) for row in rows], folder, name, hidden, unit, data.origin)
    for index, _, smiles in sorted(doubtful):
        # Work item k is molecule row k + 1 (the title row is row 0).
        print("%s: the network of %s does not follow every bond from its central atom (several fragments, or a "
              "bond cut outside a ring): its figures are doubtful" % (data.where(kept[index]), smiles),
              file=sys.stderr)
    # The training progress goes to `progress` (the standard output by default).
    with qxprograms.loadbase(library, progress or sys.stdout) as driver:
        qxprograms.trainbase(driver, wconf=wconf, seed=seed, **TRAINING)
        # One row per model, in the base's row order: target, computed
        # output, leverage, residual (computed - target), squared residual.
        table, _jacobian = driver.getTransferResults()
        loo = driver.virtualLeaveOneOut
        driver.saveParameters(os.path.join(folder, WEIGHTS))
        # Model k of the set is molecule row k of the rows given (counted from 1).
        molecules = [rows[number][:2] for number in driver.modelNumbers]
    rmse = float((table[:, 3] ** 2).mean() ** 0.5)
    # Rendered whole, then written.
    text = io.StringIO(newline="")
    out = csv.writer(text, delimiter=";")
    out.writerow(TABLE_TITLES)
    for (n, s), (target, computed, leverage, residual, _) in zip(molecules, table):
        # A molecule of leverage 1 alone sets some weight: it has no
        # leave-one-out prediction (the trainer reports exactly 1 for
        # the molecules its leave-one-out figure leaves out).
        held = target + residual / (1 - leverage) if leverage < 1 else ""
        out.writerow([n, s, target, computed, leverage, held])
    replace_file(os.path.join(folder, TABLE), text.getvalue().encode("utf-8", "surrogateescape"))
    # Last: the record names the set, the weights and the table by their digests.
    write_record(folder, data, library, os.path.dirname(folder))
    return dict(library=library, rmse=rmse, loo=loo["rmse"], leftout=loo["leftout"], count=len(table),
                table=table, weights=_jacobian.shape[1])


def main(argv=None):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base", help="the base: name;SMILES;...;target rows after a title row")
    ap.add_argument("folder", help="where the model set, the weights and training.csv go")
    ap.add_argument("--hidden", type=int, default=DEFAULT_HIDDEN,
                    help="hidden nodes per atom (default %d; fewer on a base of few molecules, see the README; 0: "
                    "one linear node, -1: one linear node that the first atom kind feeds too)" % DEFAULT_HIDDEN)
    ap.add_argument("--standard", action="store_true",
                    help="least squares alone (wconf=False) instead of the leverage style")
    ap.add_argument("--seed", type=int, default=-1, help="seed of the random starts (default: not seeded)")
    ap.add_argument("--keep-fragments", action="store_true",
                    help="train on molecules of several fragments (salts, hydrates) too")
    args = ap.parse_args(argv)
    if args.hidden < -1:
        ap.error("--hidden: %d is no count of hidden nodes (0 or more, or -1)" % args.hidden)
    # The generator refuses a seed past 64 bits only once the model set is
    # made: checked here, a mistyped seed leaves the folder's earlier
    # training usable.
    if args.seed > SEED_MAX:
        ap.error("--seed: %d is larger than a seed can be (%d)" % (args.seed, SEED_MAX))
    try:
        train(args.base, os.path.abspath(args.folder), args.hidden, not args.standard, args.seed,
              keep_fragments=args.keep_fragments)
    except KeyboardInterrupt as e:
        # Ctrl-C: one line, and the status a shell expects of it.
        print("%s: %s" % (ap.prog, e.args[0] if e.args else "interrupted"), file=sys.stderr)
        raise SystemExit(INTERRUPTED)
    except USER_ERRORS as e:
        raise SystemExit("%s: %s" % (ap.prog, told_error(e)))
    except (MemoryError, OverflowError) as e:
        # A hidden count too large to build is refused before anything is
        # made, with the counts in the message.
        raise SystemExit("%s: %s" % (ap.prog, e or "out of memory"))


def told_error(e):
    # The reader's own reason names the file and what to do; the codec's
    # preamble adds nothing for a user.
    return e.reason if isinstance(e, UnicodeDecodeError) else e


if __name__ == "__main__":
    main()
