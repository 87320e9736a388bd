"""A base of one's own molecules as the own-base training and prediction
read it: its rows and their checks, the origin a model set records, and the
model set made of its rows."""
import contextlib
import hashlib
import io
import json
import math
import os
import re
import signal
import sys

from ferrix.datareader.excelsource import dataiterator
from ferrix.modelset import CompileError
from korvel.core import qxprograms
from korvel.core.kestrane import Kestrane
from korvel.core.qxutils import floatex
from korvel.ownbase import interrupts

# Hidden nodes per atom: the count of least cross-validated error on ESOL's
# 500 molecules (bench/cv.py: 0.95, 0.88, 0.79, 0.78 for 2 to 5 nodes).  A
# base of few molecules wants fewer: the README says how to choose.
DEFAULT_HIDDEN = 5
# How a model set names the base it was made from (its originbase).
_ORIGIN = re.compile(r"^(?P<name>.*) \(rows sha256 (?P<digest>[0-9a-f]{64})\)$", re.S)


class Failed(Exception):
    """A failure of the road, told in one line after the command's name."""


class CompileFailed(Failed):
    """The compiler failed on a model set: its own error, in one line."""


def counted(n, thing, things=None):
    """"1 molecule", "40 molecules"."""
    return "%d %s" % (n, thing if n == 1 else things or thing + "s")


def shown_name(name):
    """A file name as text holds it: bytes that are not UTF-8 (held by
    Python as lone surrogates) escaped, bad\\xff.csv."""
    try:
        return os.fsencode(name).decode("utf-8", "backslashreplace")
    except UnicodeError:
        return name


class Base(object):
    """A base file as the scripts read it: its rows with the line each
    begins on (as an editor numbers them, the title row's line first), its
    file name and the digest of its rows, which name it in the model set and
    in the record of the weights."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        refuse_workbook(path)
        self.delimiter = ";"
        source = dataiterator(path, delimiter=self.delimiter)
        self.lines, self.rows = [], []
        for row in source:
            self.lines.append(source.line)
            self.rows.append(list(row))
        text = json.dumps(self.rows, ensure_ascii=False, separators=(",", ":"), default=str)
        self.digest = hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()

    @property
    def origin(self):
        return "%s (rows sha256 %s)" % (self.shown, self.digest)

    @property
    def shown(self):
        """The file name as a model set records it: a name that is not
        UTF-8 with its bytes escaped (bad\\xff.csv), as text holds it."""
        return shown_name(self.name)

    def where(self, k):
        """Row k named by its line and, when it has one that keeps to its
        line, its molecule's name."""
        row = self.rows[k]
        name = str(row[0]).strip() if row else ""
        fault = qxprograms._cellfault(row)
        if fault and fault[0] == 0:
            name = ""  # the fault names it: several lines, or a tab, would break the message's line
        return "%s, line %d%s" % (self.path, self.lines[k], " (%s)" % name if name else "")

    def columns(self, k):
        """(row k's cells, the base's columns, the index of row k's target
        cell), as creation reads them (empty titles at the end of the title
        row are no columns)."""
        return qxprograms._rowcolumns(self.rows[k], self.rows[0])

    def target(self, k):
        """The cell of row k that is trained on."""
        return self.rows[k][self.columns(k)[2]]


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
        return name == os.path.splitext(base.shown)[0]
    return name == base.shown and digest == base.digest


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
    trained on: a name or SMILES that swallowed rows or would cut or shift
    one, fewer than a name, a SMILES and a target, other cells than the
    title row has, a target that is not a finite number, a SMILES that does
    not read."""
    faults = []
    for k in range(1, len(base.rows)):
        row = base.rows[k]
        cell = qxprograms._cellfault(row, base.delimiter)
        if cell and not cut_unread(cell, row):
            # What the cell took in or would cut is the fault: the row's
            # other cells are not what the user wrote in it.
            faults.append((k, cell[2]))
            continue
        if len(row) < 3:
            text = ";".join(map(str, row))
            sep = separated_by(row)
            hint = "; the line looks separated by %r" % sep if sep else ""
            faults.append((k, "a name, a SMILES and a target separated by ';' are needed, the line holds %s: %r%s"
                              % (counted(len(row), "cell"), text, hint)))
            continue
        titles = base.rows[0]
        cells, columns, at = base.columns(k)
        if cells != columns:
            # Creation trains on the cell under the last title: with a cell
            # missing or one too many, that is another column's value.
            title = str(titles[columns - 1]).strip() if columns <= len(titles) else ""
            how = "a cell is missing" if cells < columns else "a cell more than there are titles"
            faults.append((k, "the line holds %s and the title row %d: %s, and its last cell, %r, would be trained "
                              "on as the target (column %d%s); give each row a cell per title"
                              % (counted(cells, "cell"), columns, how, row[at], columns,
                                 ", %r" % title if title else "")))
        else:
            target = floatex(row[at])
            if not isinstance(target, float) or not math.isfinite(target):
                what = "is empty" if not str(row[at]).strip() else "%r is not a finite number" % (row[at],)
                faults.append((k, "the target (column %d) %s" % (at + 1, what)))
            elif not math.isfinite(target * target):
                # Training sums the squares of its errors: its cost would be
                # infinite from the start, and nothing learnt.
                faults.append((k, "the target (column %d) %r is too large to train on: its square is beyond what "
                                  "a number holds (scale the targets)" % (at + 1, row[at])))
        fault = smiles_fault(str(row[1]).strip())
        if fault:
            faults.append((k, fault))
    return faults


def cut_unread(cell, row):
    """Whether the fault `cell` (qxprograms._cellfault's) is a blank cutting
    a SMILES that does not read anyway: its own fault tells the user more
    ('hello world' is no SMILES from its first letter on).  A tab is no
    such fault: printed, it would shift the columns."""
    return cell[1] == "blank" and smiles_fault(str(row[1]).strip()) is not None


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
        raise SystemExit("%s: %d of its %s could not be read (see above)" % (base, len(errors),
                                                                           counted(rows, "molecule row")))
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
    if first and qxprograms._cellfault(first, base.delimiter, True):
        return  # the rows it took in are the fault, which checked() names
    try:
        float(str(first[base.columns(0)[2]]).replace(",", "."))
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
    refuse_swallowing_title(base, "nothing was made")
    faults = row_faults(base)
    if not faults:
        if not math.isfinite(sum(floatex(base.target(k)) * floatex(base.target(k)) for k in range(1, len(base.rows)))):
            raise SystemExit("%s: the targets are too large to train on together: the sum of their squares, "
                             "which training starts from, is beyond what a number holds (scale the targets); "
                             "nothing was made" % base.path)
        return
    refuse_other_delimiter(base, 1, "the base", "name;SMILES;...;target")
    for k, fault in faults:
        print("%s: %s" % (base.where(k), fault), file=sys.stderr)
    bad = len({k for k, _ in faults})
    hint = ""
    if bad == len(base.rows) - 1 and swapped(base):
        hint = "; the first cells read like SMILES: a row is name;SMILES;...;target, the name first"
    raise SystemExit("%s: %d of its %s cannot be trained on (see above); nothing was made%s"
                     % (base.path, bad, counted(len(base.rows) - 1, "molecule row"), hint))


def refuse_swallowing_title(data, outcome):
    """Refuses a file whose title row took the rows below it into a cell
    (a '"' opening a title): they would be lost without a word."""
    fault = qxprograms._cellfault(data.rows[0], data.delimiter, True) if data.rows else None
    if fault:
        raise SystemExit("%s, line %d: %s; %s" % (data.path, data.lines[0], fault[2], outcome))


def refuse_other_delimiter(data, first, what, layout):
    """Refuses a file every row of which from `first` on is one cell that
    looks separated by another delimiter than ';': said once for the file,
    as a line per row would bury the one fix."""
    seps = {separated_by(row) for row in data.rows[first:]}
    if len(seps) != 1 or None in seps:
        return
    count, sep = len(data.rows) - first, seps.pop()
    raise SystemExit("%s: %s looks separated by %r, not ';': %s holds 1 cell (line %d: %r); save it with ';' "
                     "between cells (%s); nothing was made"
                     % (data.path, what, sep, "its molecule row" if count == 1 else
                        "each of its %d molecule rows" % count, data.lines[first], str(data.rows[first][0]),
                        layout))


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
        targets = [str(base.target(k)).strip() for k in ks]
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


@contextlib.contextmanager
def standard_output_aside():
    """Creation prints a molecule that fails on the standard output of the
    process that built it: this one, or a worker process on the descriptor 1
    it was given.  The road's standard output carries only its results and
    the progress it documents, and the failure reaches the caller as
    creation's error, told in one line on the standard error: meanwhile the
    interpreter's stdout and descriptor 1 both lead nowhere.  What was
    printed before goes out first."""
    for stream in (sys.stdout, sys.__stdout__):
        with contextlib.suppress(Exception):
            stream.flush()
    try:
        saved = os.dup(1)
    except OSError:
        saved = None  # no standard output at all: none is given back
    try:
        null = os.open(os.devnull, os.O_WRONLY)  # descriptor 1 itself when there was none
    except OSError:
        if saved is not None:
            os.close(saved)
        raise
    try:
        if null != 1:
            os.dup2(null, 1)
        with contextlib.redirect_stdout(io.StringIO()):
            yield
    finally:
        if saved is None:
            os.close(1)
        else:
            os.dup2(saved, 1)
            os.close(saved)
        if null != 1:
            os.close(null)


def model_set(rows, folder, name, hidden, unit, origin=None):
    """Make and compile the model set of `rows` (a title row, then name,
    SMILES, ..., target rows) in `folder`; returns the library's path and
    the doubtful models as (work item, model name, SMILES).  A compiler
    that Ctrl-C ended (the terminal sends it to the compiler too) raises
    KeyboardInterrupt; any other failure of the compiler CompileFailed."""
    try:
        with standard_output_aside():
            return qxprograms.createmodeltrainingbase(
                rows, origin or name, folder, modulename=name, hidden=hidden, writer=io.StringIO(),
                fanprogress=False, atoms=list(unit["atoms"]), maxgrade=unit["maxgrade"], iso=unit["iso"],
                chiral=unit["chiral"], connect=dict(unit["connect"]), progress=interrupts.creation_progress)
    except CompileError as e:
        if e.returncode == -signal.SIGINT and interrupts.asked():
            raise KeyboardInterrupt() from None
        raise CompileFailed(compiler_said(e)) from None


# What a compiler's report holds besides its error: the source line quoted
# under it and the caret, and the lines that only say it stopped.
_QUOTED = re.compile(r"^\s*\d*\s*\|")
_NOT_THE_ERROR = re.compile(r"^(compilation terminated\.|collect2: error: ld returned \d+ exit status)$")


def compiler_said(e):
    """The compiler's own error as one line: the first line of its report
    that says "error:" (from there on: the path of a scratch source tells
    nothing), else its first other line, else how it ended."""
    lines = [line.strip() for line in str(getattr(e, "stderr", "") or "").splitlines()]
    lines = [line for line in lines if line and not _QUOTED.match(line) and not _NOT_THE_ERROR.match(line)]
    compiler = os.path.basename(str(e).split(" ", 1)[0]) or "the compiler"
    for line in lines:
        m = re.search(r"(?:fatal )?error: ", line)
        if m:
            return "%s: %s" % (compiler, line[m.start():])
    if lines:
        return "%s: %s" % (compiler, lines[0])
    code = getattr(e, "returncode", None)
    if isinstance(code, int) and code < 0:
        try:
            return "%s was killed by %s" % (compiler, signal.Signals(-code).name)
        except ValueError:
            return "%s was killed by signal %d" % (compiler, -code)
    return "%s failed (exit %s)" % (compiler, code)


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
