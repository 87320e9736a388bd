"""Prediction of new molecules from an own-base training
(examples/predict_new.py is its command line)."""
import argparse
import contextlib
import io
import json
import os
import shutil
import stat
import sys
import tempfile

from ferrix import _ferrixnet, ferrixconst as C
from korvel.core import qxprograms
from korvel.core.kestrane import Kestrane
from korvel.core.qxutils import weightwords
from korvel.ownbase import interrupts
from korvel.ownbase.base import (Base, CompileFailed, Failed, counted, cut_unread, library_name, model_set, origin_of,
                                 read_base, refuse_other_delimiter, refuse_swallowing_title, same_base, set_origin,
                                 shown_name, smiles_fault, told, unit_parameters)
from korvel.ownbase.folder import (LIBRARY_SUFFIX, RECORD, RECORD_LIMIT, WEIGHTS, being_trained, digest_of,
                                   earlier_versions_put, told_earlier_versions_put,
                                   file_digest, foreign, libraries, other_base, record_at)
from korvel.ownbase.training import FAILURES, INTERRUPTED, USER_ERRORS, told_error

DESCRIPTION = "Predict molecules that were not in the training base."

# The folder the new molecules' model set is made in: "<prefix><pid>-<random>"
# in the system's temporary folder.
SCRATCH = "korvel-predict-"


def read_record(path, data):
    """The record beside the weights, read only from a regular file of at
    most RECORD_LIMIT bytes (a link to a device or a pipe of that name would
    be read without end, or wait for a writer); any fault is one line naming
    the file."""
    def refuse(fault):
        raise SystemExit("%s: the record of the weights' base cannot be read (%s): train %s again"
                         % (path, fault, data.name))
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as e:
        refuse(e.strerror)
    # Looked at before a file object is made of it: one made of a folder
    # fails naming the descriptor, not the file.
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        refuse("not a regular file")
    with os.fdopen(fd, "rb") as f:
        text = f.read(RECORD_LIMIT + 1)
    if len(text) > RECORD_LIMIT:
        refuse("larger than %d bytes" % RECORD_LIMIT)
    try:
        record = json.loads(text.decode("utf-8"))
    except RecursionError:
        refuse("nested deeper than a record is")
    except ValueError as e:
        refuse(e)
    if not isinstance(record, dict):
        refuse("not a record: a JSON object is expected")
    fields = ("base", "rows sha256", "model set sha256", "weights sha256")
    for field in fields:
        if field not in record:
            refuse("no field %r" % field)
        if not isinstance(record[field], str):
            # Told as the damage it is, not as "another base, []".
            refuse("its field %r is %s, not a text" % (field, type(record[field]).__name__))
    return ((shown_name(record["base"]), record["rows sha256"]),
            (record["model set sha256"], record["weights sha256"]))


def check_record(folder, library, weights, data, recorded):
    """Refuses weights that do not come from the training of this set on
    this base (another base's, or a training that did not finish); the
    weights of a set made before sets recorded their base's rows are let
    through with a warning."""
    path = os.path.join(folder, RECORD)
    # A link that leads nowhere is there, and cannot be read.
    if not os.path.lexists(path):
        if recorded:
            # The set was made by a training that wrote no weights after it.
            raise SystemExit("%s: no %s beside weights.nml: the training that made %s did not finish, and "
                             "weights.nml may be that of an earlier training; train %s again"
                             % (folder, RECORD, os.path.basename(library), data.name))
        print("%s: no %s: the weights were trained before their base was recorded; that weights.nml comes "
              "from %s cannot be checked (training again records it)" % (folder, RECORD, data.name),
              file=sys.stderr)
        return
    origin, kept = read_record(path, data)
    if not same_base(origin, data):
        raise SystemExit("%s: weights.nml was trained on another base, %s, not on %s: train each base into a "
                         "folder of its own" % (folder, told(origin), told((data.name, data.digest))))
    if kept[0] != file_digest(library):
        raise SystemExit("%s: weights.nml was trained with another model set than %s (a training of %s that "
                         "did not finish?): train %s again" % (folder, os.path.basename(library), told(origin),
                                                               data.name))
    if kept[1] != file_digest(weights):
        raise SystemExit("%s: weights.nml is not the file its training wrote (its digest differs from the one in "
                         "%s): train %s again" % (folder, RECORD, data.name))


def trained(data, folder, stack):
    """What training left: the weights by name (the weights file read back
    through the training set's own library), the names of the weights no
    training molecule uses (they kept their random start), the weights that
    only molecules of leverage 1 use, each with those molecules' names (see
    `alone_set`), the hidden count of the set, and the training set's
    driver with those weights, which `stack` holds open with its copy (the
    new molecules' leverages are taken against it)."""
    if os.path.lexists(folder) and not os.path.isdir(folder):
        # Not "no model set of BASE (run the training first)": the
        # training's folder was not given.
        raise SystemExit("%s is not a folder: give the folder examples/train_own_base.py trained %s into"
                         % (folder, data.path))
    record = os.path.join(folder, RECORD)
    for attempt in (1, 2):
        # The record goes in place first when a training puts its files:
        # one that changed while they were read tells a retraining.
        before = digest_of(record)
        try:
            with contextlib.ExitStack() as held:
                found = trained_copies(data, folder, held)
                stack.enter_context(held.pop_all())
                return found
        except (SystemExit, OSError):
            if being_trained(folder):
                raise SystemExit("%s is being retrained (a training holds it now): try again once it has finished"
                                 % folder)
            if digest_of(record) == before:
                raise
            if attempt == 2:
                raise SystemExit("%s is being retrained (a training put new files in place while they were read): "
                                 "try again" % folder)
            # Read again, once: the training that put them is done with them.


def trained_copies(data, folder, stack):
    """What `trained` returns, read once from private copies of the
    folder's set and weights (a fault is named by the folder's files)."""
    name = library_name(data)
    # A training killed while it put its files in place left the journal of
    # its put, by which its files are put in place first (where nothing
    # changed since; a folder this user may not write stays as it is).
    with contextlib.suppress(OSError):
        _ferrixnet.finishSaves(folder)
    found_all = libraries(folder)
    found = [p for p in found_all if os.path.splitext(os.path.basename(p))[0].lower() == name]
    library = found[0] if found else os.path.join(folder, name + LIBRARY_SUFFIX)
    weights_file = os.path.join(folder, WEIGHTS)
    # Not "train again", which would be refused: the set or weights in
    # place are the training's before the one an earlier version was
    # killed putting in place.
    left = earlier_versions_put(folder)
    if {os.path.basename(library), WEIGHTS} & {n for n, _ in left}:
        raise SystemExit(told_earlier_versions_put(folder, left))
    if len(found) != 1:
        if not found and found_all:
            raise SystemExit(trained_on_another(folder, data, found_all))
        raise SystemExit("%s: no model set of %s (run examples/train_own_base.py first)" % (folder, data.path))
    if len(found_all) > 1:
        # One weights.nml serves one base: with several sets in the folder
        # it may be another base's, and would predict without a word.
        raise SystemExit("%s holds the model sets of several bases (%s): its weights.nml cannot be told to be "
                         "that of %s; train each base into a folder of its own"
                         % (folder, ", ".join(sorted(os.path.basename(p) for p in found_all)), data.path))
    # Read from private copies, each checked against the record: a training
    # putting its files in place meanwhile cannot give a mix of two.
    held = stack.enter_context(_ferrixnet.ScratchFolder(tempfile.gettempdir(), SCRATCH))
    # Written into through the folder this run holds, whatever is put at
    # its name since (a system's temporary folder may be shared).
    scratch = held.heldpath
    copies = {path: private_copy(path, scratch) for path in (library, weights_file)}
    return trained_from(data, folder, library, weights_file, copies, stack)


def trained_on_another(folder, data, found):
    """Why `folder`, which holds the model sets `found` and none of `data`,
    cannot predict from `data`: the base its training was trained on (as
    its record names it: where it lies when it is still there), or the base
    each set was made from.  Not "run the training first": training `data`
    there would be refused, the folder being another base's."""
    record = record_at(os.path.join(folder, RECORD))
    if record is not None and shown_name(str(record["base"])) != data.shown:
        place = record.get("base path")
        place = os.path.normpath(os.path.join(os.path.realpath(folder), place)) \
            if isinstance(place, str) and place else None
        base = place if place and os.path.isfile(place) else \
            told((shown_name(str(record["base"])), str(record["rows sha256"])))
        held = "the training of another base, %s" % base
    else:
        sets = []
        for path in sorted(found):
            origin = set_origin(path)
            sets.append("%s, %s" % (os.path.basename(path), "of " + told(origin) if origin else "which cannot be read"))
        held = ("the model set of another base: " if len(sets) == 1 else "the model sets of other bases: ") + \
            "; ".join(sets)
    return ("%s holds %s, not of %s: give the base it was trained on, or the folder %s was trained into (a "
            "folder of its own)" % (folder, held, data.path, data.path))


def private_copy(path, scratch):
    """A copy of the regular file `path` in `scratch` (anything else is
    left where it is, for the checks to name)."""
    if foreign(path) is not None:
        return path
    copy = os.path.join(scratch, os.path.basename(path))
    shutil.copyfile(path, copy)
    return copy


def trained_from(data, folder, library, weights_file, copies, stack):
    """What `trained` returns, from the copies of the folder's set and
    weights; a fault is named by the folder's files."""
    def named(e):
        text = str(e)
        for path, copy in copies.items():
            text = text.replace(copy, path)
        return text

    try:
        driver = qxprograms.loadbase(copies[library], io.StringIO())
    except ValueError as e:
        # Damaged, cut, or not a model set at all: named by the loader.
        raise SystemExit("%s; train %s again" % (named(e), data.name))
    stack.enter_context(driver)
    origin = origin_of(str(driver.metadata.get("originbase", "")))
    if not same_base(origin, data):
        record = record_at(os.path.join(folder, RECORD))
        place = other_base(folder, data, record) if record else None
        if place:
            # Not "has changed": training it there would be refused.
            raise SystemExit("%s: %s was trained on another base of the same file name, %s (rows sha256 "
                             "%s...), not on %s: train each base into a folder of its own"
                             % (folder, os.path.basename(library), place, str(record["rows sha256"])[:12],
                                data.path))
        if origin[0] == data.shown:
            raise SystemExit("%s: %s has changed since %s was trained on it (its rows differ from those "
                             "trained): train it again" % (folder, data.path, os.path.basename(library)))
        raise SystemExit("%s: %s is the model set of another base, %s, not of %s: both bases become %s; "
                         "train each base into a folder of its own"
                         % (folder, os.path.basename(library), told(origin), told((data.name, data.digest)),
                            os.path.basename(library)))
    if origin[1] is None:
        print("%s: %s was made before model sets recorded their base's rows: that it was trained on these "
              "rows of %s cannot be checked (training again records them)"
              % (folder, os.path.basename(library), data.name), file=sys.stderr)
    check_record(folder, copies[library], copies[weights_file], data, origin[1] is not None)
    try:
        driver.loadParameters(copies[weights_file])
    except ValueError as e:
        # The reader names the file, the line and the fault.
        raise SystemExit("%s; train %s again" % (named(e), data.name))
    weights = dict(driver.parameterItems())
    table, jacobian = driver.getTransferResults()
    unused = {n for k, n in enumerate(driver.parameterNames) if not jacobian[:, k].any()}
    alone = alone_set(driver, table, jacobian, training_names(data, driver))
    return weights, unused, alone, recorded_hidden(driver.metadata.get("hidden", ""), library, data), driver


def alone_set(driver, table, jacobian, names):
    """{weight: names of the training molecules that use it} for the weights
    that only molecules of leverage 1 use: each of those molecules alone
    sets some direction of the weights, so nothing but its own target
    checked them.  The leverages are those the training reported: the
    trainer tells leverage 1 on the jacobian alone, whatever its prior,
    and the weights read back give the training's jacobian."""
    single = table[:, 2] >= 1
    alone = {}
    for k, n in enumerate(driver.parameterNames):
        users = jacobian[:, k].nonzero()[0]
        if len(users) and single[users].all():
            # A base too small for its weights: each is every molecule's.
            alone[n] = [names[m] for m in users] if len(users) < len(names) or len(names) == 1 else \
                ["all %d training molecules" % len(names)]
    return alone


def training_names(data, driver):
    """The name of each model of the training set, from its row of the
    base (its SMILES when the row has no name).  The set holds every
    molecule row, or those of one fragment only (the training leaves the
    others out unless told to keep them): the one of the set's count (the
    set's origin has tied it to these rows)."""
    molecules = data.rows[1:]
    count = len(driver.modelNumbers)
    for rows in (molecules, [row for row in molecules if "." not in str(row[1])]):
        if len(rows) == count and all(0 < number <= count for number in driver.modelNumbers):
            return [str(rows[number - 1][0]).strip() or str(rows[number - 1][1]).strip()
                    for number in driver.modelNumbers]
    return ["model %d" % number for number in driver.modelNumbers]


def recorded_hidden(text, library, data):
    """The hidden count a model set records, as creation was given it: a
    whole count, or a number from -1 to below 1 (a single linear node), so
    the new molecules' networks are built as the training set's were."""
    text = str(text).strip()
    try:
        return int(text)
    except ValueError:
        pass
    try:
        hidden = float(text)
    except ValueError:
        hidden = None
    if hidden is None or not -1 <= hidden < 1:
        raise SystemExit("%s records the hidden count %r, which no model set is built with: train %s again"
                         % (library, text, data.name))
    return hidden


def written_as_smiles(cell):
    """Whether every character of `cell` is part of a SMILES, whether or not
    the whole reads as a molecule: a title such as "SMILES" is not (its M
    is no part of one), "C1CC(" is."""
    return bool(cell) and _lexer_refusal(cell) is None


def stopped_at_a_symbol(cell):
    """Whether the SMILES lexer stops in `cell` at a character that is no
    letter: a title's word stops it at a letter (the M of "SMILES"), a
    SMILES it cannot read often at a symbol (the * of "C*")."""
    fields = _lexer_refusal(cell)
    stopped = fields[1].strip()[:1] if fields and len(fields) >= 2 else ""
    return bool(stopped) and not stopped.isalpha()


def _lexer_refusal(cell):
    """The fields (split at ';') of the SMILES lexer's refusal of `cell`;
    None when the lexer reads it whole, whether or not it then reads as a
    molecule."""
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            Kestrane(cell)
    except SyntaxError as e:
        text = str(getattr(e, "msg", None) or e)
        if text.startswith("Lexer error"):
            return text.split(";")
    except Exception:
        pass
    return None


def read_new(path):
    # Read as a base is, each row with the line it begins on.
    new = Base(path)
    rows, lines = new.rows, new.lines
    # A first row that took the rows below it into a cell: refused before
    # it is read as a title or a molecule, whichever its last cell suggests.
    refuse_swallowing_title(new, "nothing was predicted")
    first = 1
    if rows and len(rows[0]) >= 2 and smiles_fault(str(rows[0][1]).strip()) is None:
        # No title row: its first molecule would be lost without a word.
        first = 0
        print("%s: its first row %r reads as a molecule, not a title row: it is predicted too"
              % (path, ";".join(map(str, rows[0]))), file=sys.stderr)
    elif rows and len(rows[0]) >= 2 and written_as_smiles(str(rows[0][1]).strip()):
        # A molecule whose SMILES does not read: refused in its line, as the
        # others are, not taken for the title row and dropped.
        first = 0
        print("%s: its first row %r is a molecule whose SMILES cannot be read, not a title row: it is refused "
              "with the reason" % (path, ";".join(map(str, rows[0]))), file=sys.stderr)
    elif rows and len(rows[0]) >= 2 and stopped_at_a_symbol(str(rows[0][1]).strip()):
        # Likely a molecule: said, as training says it, not dropped without
        # a word.
        print("%s: its first row %r is taken as the title row and not predicted; if it is a molecule, add a "
              "title row above it" % (path, ";".join(map(str, rows[0]))), file=sys.stderr)
    # A name or SMILES that swallowed rows, or would cut a molecule or shift
    # the columns printed: refused, each on its line, before anything is made.
    faults = [(i, fault[2]) for i, fault in ((i, qxprograms._cellfault(rows[i], new.delimiter))
                                             for i in range(first, len(rows)))
              if fault and not cut_unread(fault, rows[i])]
    if faults:
        for i, fault in faults:
            print("%s: %s" % (new.where(i), fault), file=sys.stderr)
        raise SystemExit("%s: %d of its %s cannot be read (see above); nothing was predicted"
                         % (path, len(faults), counted(len(rows) - first, "molecule row")))
    short = [i for i, row in enumerate(rows[first:], first) if len(row) < 2]
    if short:
        refuse_other_delimiter(new, first, "the file of new molecules", "name;SMILES")
        i = short[0]
        raise SystemExit("%s, line %d: a name and a SMILES separated by ';' are needed, not %r"
                         % (path, lines[i], ";".join(map(str, rows[i]))))
    if len(rows) <= first:
        raise SystemExit("%s holds no molecule (a title row, then name;SMILES rows)" % path)
    return [(str(row[0]).strip(), str(row[1]).strip()) for row in rows[first:]]


def predict(base, folder, new):
    """[(name, SMILES, prediction or None, reason)] in the order of `new`."""
    with contextlib.ExitStack() as stack:
        return predicted(base, folder, new, stack)


def predicted(base, folder, new, stack):
    data = read_base(base)
    interrupts.checkpoint()
    unit = unit_parameters(base)
    interrupts.checkpoint()
    weights, unused, alone, hidden, training = trained(data, folder, stack)
    interrupts.checkpoint()
    molecules = read_new(new)
    interrupts.checkpoint()
    answers = [None] * len(molecules)
    # Atom kinds and degrees first: a network has inputs only for those of
    # the training base; any other would be left out without a word.
    buildable, unmarked = [], {}
    for i, (name, smiles) in enumerate(molecules):
        interrupts.checkpoint()
        fault = smiles_fault(smiles)
        if fault:
            answers[i] = (name, smiles, None, "not read: %s" % fault)
            continue
        with contextlib.redirect_stderr(io.StringIO()) as said:
            res = qxprograms.analysebase([[name, smiles]])
        if res[16]:
            answers[i] = (name, smiles, None, "not read: %s" % (res[16][0] or said.getvalue().strip()))
            continue
        unseen = sorted(set(res[0]) - set(unit["atoms"]))
        if unseen:
            answers[i] = (name, smiles, None, "atom kind %s, which the training base lacks" % ", ".join(unseen))
            continue
        if res[1] > unit["maxgrade"]:
            answers[i] = (name, smiles, None, "an atom of degree %d; the training base has none above %d"
                          % (res[1], unit["maxgrade"]))
            continue
        # A base without marks of a kind builds networks without inputs for
        # them: the molecule is predicted as if it had none.
        unmarked[i] = [kind for kind, marked, trained in (("cis/trans", res[2], unit["iso"]),
                                                          ("tetrahedral", res[3], unit["chiral"]))
                       if marked and not trained]
        buildable.append(i)
    if buildable:
        # Marked and held by this process: those of predictions killed
        # midway are removed by the next one, never a folder of the user's.
        _ferrixnet.removeDeadFolders(tempfile.gettempdir(), SCRATCH)
        # An error met in it names it by its path, not the held one.
        with _ferrixnet.ScratchFolder(tempfile.gettempdir(), SCRATCH) as held:
            scratch = held.heldpath
            # The new molecules' own model set, with the training base's unit
            # parameters; creation wants a target, which is not used here.
            rows = [["Name", "SMILES", "target"]] + [[molecules[i][0], molecules[i][1], "0"] for i in buildable]
            try:
                library, doubtful = model_set(rows, scratch, "newmolecules", hidden, unit)
            except CompileFailed as e:
                raise CompileFailed("the model set of the new molecules could not be compiled: %s" % e) from None
            except FAILURES as e:
                # A full disk where its sources are written, ...: named as
                # the compiler's failure is (the training's folder is only
                # read, and this scratch goes).
                raise Failed("the model set of the new molecules could not be made: %s" % told_error(e)) from None
            interrupts.checkpoint()
            cut = {buildable[index] for index, _, _ in doubtful}
            with qxprograms.loadbase(library, io.StringIO()) as driver:
                names = driver.parameterNames
                never = [n for n in names if n not in weights or n in unused]
                # Outputs with the weights the training never set at two
                # values: a molecule whose output moves uses one of them.
                outputs = []
                for fill in (0.0, 1.0):
                    driver.loadParameters({n: weights.get(n, fill) for n in names})
                    outputs.append(driver.getArray(0, C.VE_COMPUTED_OUTPUTS).copy())
                uses, leans = {}, {}
                if never or any(n in alone for n in names):
                    # Which of those weights, and of the weights only
                    # molecules of leverage 1 set, each molecule uses.
                    _, jacobian = driver.getTransferResults()
                    for k, n in enumerate(names):
                        if n in never or n in alone:
                            for m in jacobian[:, k].nonzero()[0]:
                                (uses if n in never else leans).setdefault(int(m), []).append(n)
                # At the trained weights (those never set are refused first,
                # whatever their value).
                driver.loadParameters({n: weights.get(n, 0.0) for n in names})
                leverages = training.leveragesOf(driver)
                # Model k of the set is row k of the rows given (counted from 1).
                for m, number in enumerate(driver.modelNumbers):
                    i = buildable[number - 1]
                    name, smiles = molecules[i]
                    if outputs[0][m] != outputs[1][m] or m in uses:
                        answers[i] = (name, smiles, None, "no training molecule has %s"
                                      % ", ".join(told_in_words(uses.get(m, never))))
                    else:
                        answers[i] = (name, smiles, float(outputs[0][m]),
                                      doubt(i in cut, unmarked.get(i, []), leverages[m], leans.get(m, []),
                                            alone))
    return answers


def told_in_words(weights):
    """What the weights stand for (an element, a double bond marked cis,
    ...), each once, in their order."""
    words = []
    for n in weights:
        if weightwords(n) not in words:
            words.append(weightwords(n))
    return words


def doubt(cut, unmarked, leverage, leaned, alone):
    """Why a prediction is doubtful, as one text: its network misses a bond
    (several fragments), it has stereo marks of a kind (`unmarked`:
    "cis/trans", "tetrahedral") the training base has none of, so that its
    network has no input for them, its leverage against the training
    molecules is above 1 (it lies further out than any of them could), or
    it uses weights only training molecules of leverage 1 set (told in a
    chemist's words, with those molecules); empty when none of these
    holds."""
    reasons = []
    if cut:
        reasons.append("its network does not follow every bond from its central atom (several fragments, or a "
                       "bond cut outside a ring)")
    for kind in unmarked:
        reasons.append("the training base has no %s marks: this molecule's are not used" % kind)
    if leverage > 1:
        reasons.append("leverage %s, above 1: outside what the training molecules cover" % above_one(leverage))
    groups = {}
    for n in leaned:
        groups.setdefault(tuple(alone[n]), []).append(n)
    if groups:
        reasons.append("only training molecules of leverage 1 have " + "; ".join(
            "%s (%s)" % (", ".join(told_in_words(weights)), ", ".join(users)) for users, weights in groups.items()))
    return "doubtful: " + "; ".join(reasons) if reasons else ""


def above_one(leverage):
    """A leverage above 1 with the digits that show it above 1 (1.0004 is
    not "1.00")."""
    for digits in range(2, 17):
        text = "%.*f" % (digits, leverage)
        if float(text) > 1:
            return text
    return repr(leverage)


def main(argv=None):
    interrupts.take_over()
    ap = argparse.ArgumentParser(description=DESCRIPTION)
    ap.add_argument("base", help="the training base given to train_own_base.py")
    ap.add_argument("folder", help="the folder given to train_own_base.py")
    ap.add_argument("new", help="the new molecules: name;SMILES rows after a title row")
    args = ap.parse_args(argv)
    try:
        answers = predict(args.base, os.path.abspath(args.folder), args.new)
        if interrupts.closing():
            raise KeyboardInterrupt()
        refused = 0
        # An output closed before its end (`| head`) is an error of the
        # file like any other: one line, as training tells it.
        for name, smiles, value, reason in answers:
            if value is None:
                refused += 1
                print("%s\t%s\trefused: %s" % (name, smiles, reason))
            else:
                # A doubtful prediction says why in a field of its own.
                print("%s\t%s\t%.4f%s" % (name, smiles, value, "\t" + reason if reason else ""))
        sys.stdout.flush()
    except KeyboardInterrupt:
        # Ctrl-C: one line, and the status a shell expects of it.
        print("%s: interrupted" % ap.prog, file=sys.stderr)
        return INTERRUPTED
    except USER_ERRORS as e:
        raise SystemExit("%s: %s" % (ap.prog, told_error(e)))
    return 1 if refused else 0
