"""The folder a training writes into: what it replaces (only what a
training wrote), the record of its base and files, and how a training is
built in a folder of its own and put in place."""
import contextlib
import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import stat
import sys

from ferrix import _ferrixnet
from ferrix._ferrixtrain import LIBRARY_SUFFIX, isModelSetLibrary
from ferrix.util.filereplace import replace_file
from korvel.core import qxprograms
from korvel.ownbase.base import counted, library_name, same_base, set_origin, told

LIBRARY_SUFFIXES = (".so", ".dll", ".dylib", ".pyd")
# Beside weights.nml: the base its weights (and their model set) come from.
RECORD = "weights.base"
WEIGHTS = "weights.nml"
TABLE = "training.csv"
TABLE_TITLES = ["Name", "SMILES", "target", "computed", "leverage", "leave-one-out"]
# The first words of every weights file the trainer writes.
WEIGHTS_HEAD = b"# parameters of a model set of "
# A training is built in a folder of its own inside FOLDER, named after its
# process ("<prefix><pid>-<random>"): what a killed one left is recognised
# by its mark and swept.
STAGING = ".korvel-training-"
# weights.base is a few hundred bytes: anything much larger is no record.
RECORD_LIMIT = 1 << 16
# A record's first field marks it as a training's: only a marked record
# (or one of an earlier version's exact shape) is ever replaced.
RECORD_MARK_KEY, RECORD_MARK_VALUE = "written by", "korvel own-base training"
RECORD_MARK = ('{\n "%s": "%s",\n' % (RECORD_MARK_KEY, RECORD_MARK_VALUE)).encode()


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
        if origin is not None and origin[0] != base.shown and not same_base(origin, base):
            raise SystemExit("%s already holds %s, the model set of another base, %s: %s would become %s too "
                             "and replace it and its weights; give each base a folder of its own"
                             % (folder, os.path.basename(library), told(origin), base.name,
                                os.path.basename(library)))


# ---- what a training replaces, and how it puts the new one in place --------------------------

def foreign(path, head=b""):
    """None when `path` is a regular file (never through a link) beginning
    with `head`; else what it is ("missing", "a symbolic link", "a folder",
    "not a regular file", "not readable", "a file"): the package's one rule
    for what it wrote, which creation applies too."""
    return qxprograms._foreignentry(path, head)


def digest_of(path):
    """The digest of the regular file `path`, or None when there is none."""
    if foreign(path) is not None:
        return None
    try:
        return file_digest(path)
    except OSError:
        return None


# The fields of the records earlier versions wrote, in their order: a record
# of exactly one of these shapes was written by a training, which marked
# none of its records.
EARLIER_RECORDS = (("base", "rows sha256", "model set", "model set sha256", "weights sha256"),
                   ("base", "rows sha256", "model set", "model set sha256", "weights sha256", "table sha256",
                    "base path", "molecule rows"))
_DIGEST = re.compile(r"^[0-9a-f]{64}$")


def earlier_record(record):
    """Whether the unmarked `record` is one an earlier version wrote: its
    fields exactly those it wrote, each of the kind it wrote."""
    if tuple(record) not in EARLIER_RECORDS:
        return False
    for key, value in record.items():
        if key == "molecule rows":
            if not isinstance(value, int) or isinstance(value, bool):
                return False
        elif not isinstance(value, str) or (key.endswith("sha256") and not _DIGEST.match(value)):
            return False
    return True


def record_at(path):
    """The fields of the record a training wrote at `path` (marked as a
    training's, or of an earlier version's exact shape), or None when there
    is no such record."""
    if foreign(path) is not None:
        return None
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0))
        with os.fdopen(fd, "rb") as f:
            text = f.read(RECORD_LIMIT + 1)
        record = json.loads(text.decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return None
    if len(text) > RECORD_LIMIT or not isinstance(record, dict) or not {"base", "rows sha256"} <= set(record):
        return None
    if not (text.startswith(RECORD_MARK) or earlier_record(record)):
        return None
    return record


def of_a_trainings_kind(path, name):
    """Whether the regular file `path`, of the file name `name`, begins as
    what a training writes there: weights (their first words), a record
    (marked), a table (its title row) or a model-set library.  A file of
    the user's may begin so too: the folder's record alone tells what a
    training wrote (`written_by_a_training`)."""
    if name == WEIGHTS:
        return foreign(path, WEIGHTS_HEAD) is None
    if name == RECORD:
        return record_at(path) is not None
    if name == TABLE:
        titles = ";".join(TABLE_TITLES).encode()
        return foreign(path, titles + b"\r\n") is None or foreign(path, titles + b"\n") is None
    return foreign(path) is None and isModelSetLibrary(path)


def written_by_a_training(folder, name):
    """Whether the file `name` in `folder` is what a training wrote there:
    its record (marked as a training's), or a file that record names by its
    digest (the set, the weights, the table).  A put cut short is finished
    before this is asked (finish_interrupted).  The records of the first
    versions name no table: a table beside such a record is that training's
    when it begins with the title row a training writes, the one sign they
    left."""
    path = os.path.join(folder, name)
    if foreign(path) is not None:
        return False
    if name == RECORD:
        return record_at(path) is not None
    record = record_at(os.path.join(folder, RECORD))
    if record is None:
        return False
    digest = dict(recorded_files(record)).get(name)
    if digest is None:
        return name == TABLE and earlier_record(record) and "table sha256" not in record and \
            of_a_trainings_kind(path, name)
    return digest_of(path) == digest


def refuse_the_base_as_written(folder, name, base):
    """Refuses, before anything is made, a base that is one of the files a
    training writes in `folder` (the same file by any name: a table an
    earlier training wrote, read as a base): the training would replace the
    base it reads."""
    for file_name in (name + LIBRARY_SUFFIX, WEIGHTS, RECORD, TABLE):
        path = os.path.join(folder, file_name)
        try:
            same = os.path.samefile(path, base.path)
        except OSError:
            continue  # nothing there, or nothing to look at
        if same:
            raise SystemExit("%s is the base %s itself: the training would replace it with what it writes there; "
                             "nothing was made: copy the base elsewhere, or train into another folder"
                             % (path, base.path))


def refuse_what_no_training_made(folder, name):
    """Refuses, before anything is made, a file or folder of the user's at
    a name a training writes in `folder`: a training replaces only the set,
    the weights and the table that the folder's record names, and that
    record."""
    wanted = [(name + LIBRARY_SUFFIX, "a model-set library", "the model set a training wrote"),
              (WEIGHTS, "weights a training wrote", None), (RECORD, "the record a training writes", None),
              (TABLE, "the table a training writes", None)]
    # The set, weights or table of an earlier version's training killed
    # while it put them in place would be told as no training's.
    left = earlier_versions_put(folder)
    if left:
        raise SystemExit(told_earlier_versions_put(folder, left))
    recorded = record_at(os.path.join(folder, RECORD)) is not None
    theirs = []
    for file_name, what, named in wanted:
        path = os.path.join(folder, file_name)
        if not os.path.lexists(path):
            continue
        kind = foreign(path)
        try:
            ours = kind is None and written_by_a_training(folder, file_name)
            alike = kind is None and not ours and of_a_trainings_kind(path, file_name)
        except OSError:
            ours = alike = False
        if ours:
            continue
        why = ""
        if alike:
            # Of the kind a training writes, and yet no training's: say why.
            what = named or what
            why = " (%s names another)" % RECORD if recorded else " (no %s of a training names it)" % RECORD
        theirs.append("%s is %s, not %s%s: it was left as it is" % (path, kind or "a file", what, why))
    if theirs:
        for line in theirs:
            print(line, file=sys.stderr)
        raise SystemExit("%s: the training would replace what no training wrote (see above); nothing was made: "
                         "move or rename it, or train into another folder" % folder)


def other_base(folder, data, record):
    """Where the base of `folder`'s training lies when it is another base of
    the same file name as `data`, with other rows, still there; else None."""
    place = record.get("base path")
    # Where the base lay beside the folder: a folder copied or moved with
    # its base finds that base there.  The place is relative to the folder
    # itself, as write_record took it: not to a link that leads to it.
    place = os.path.normpath(os.path.join(os.path.realpath(folder), place)) if isinstance(place, str) and place \
        else None
    if str(record["base"]) == data.name and str(record["rows sha256"]) != data.digest and place and \
            os.path.isfile(place) and os.path.realpath(place) != os.path.realpath(data.path):
        return place
    return None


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
    base, digest = str(record["base"]), str(record["rows sha256"])
    place = other_base(folder, data, record)
    if place:
        raise SystemExit("%s holds the training of another base of the same file name, %s (rows sha256 %s...): "
                         "%s would replace it; train each base into a folder of its own (to train it here all "
                         "the same, remove that training first: %s and the set, weights and table it names)"
                         % (folder, place, digest[:12], data.path, os.path.join(folder, RECORD)))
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
        how = "it was trained on %s, this one on %d" % (counted(rows, "molecule row"), now)
    else:
        how = "it was trained on as many molecule rows (%d), not all the same" % now
    print("%s: the earlier training of %s was replaced: %s" % (folder, data.name, how), file=sys.stderr)


def recorded_files(record):
    """[(file name, digest)] of what the record of a training names: its
    set, its weights and (since records give it) its table."""
    library = os.path.basename(str(record.get("model set", "")))
    named = [(library if library.endswith(LIBRARY_SUFFIXES) else "", "model set sha256"),
             (WEIGHTS, "weights sha256"), (TABLE, "table sha256")]
    return [(n, str(record[key])) for n, key in named if n and isinstance(record.get(key), str)]


def finish_interrupted(folder):
    """Puts in place what a training killed while it put its files in place
    left (the journal of its put names them and the files they replace, by
    their identities: a file changed since, or put there since, is left as
    it is, and said), then removes the staging folders of trainings that
    are gone.  Journals and staging folders of live trainings are held by
    them, and stay."""
    _ferrixnet.finishSaves(folder)
    _ferrixnet.removeDeadFolders(folder, STAGING)


def earlier_versions_put(folder):
    """[(file name, staging folder)] of the files the folder's record names
    that are not in place but lie, with the digests it gives, in the staging
    folder of a training that is gone: what a training of an earlier
    version, which put its record first and then its files one by one from
    there, left when it was killed among them (this version's put finishes
    by its journal, and a staging folder of its own is swept before this is
    asked).  Such a staging folder is never acted on: the files in place
    are part new, part the training's before it, and it is said."""
    record = record_at(os.path.join(folder, RECORD))
    if record is None:
        return []
    try:
        names = sorted(n for n in os.listdir(folder) if n.startswith(STAGING))
    except OSError:
        return []
    left = []
    for name, digest in recorded_files(record):
        if digest_of(os.path.join(folder, name)) == digest:
            continue
        for staging in names:
            path = os.path.join(folder, staging)
            if os.path.islink(path) or not os.path.isdir(path) or held_by_a_run(path):
                continue
            if digest_of(os.path.join(path, name)) == digest:
                left.append((name, path))
                break
    return left


def held_by_a_run(staging):
    """Whether a live run holds the mark of the scratch folder `staging`."""
    return _locked(os.path.join(staging, _ferrixnet.SCRATCH_MARK), getattr(os, "O_NOFOLLOW", 0))


def told_earlier_versions_put(folder, left):
    """What an earlier version's put, killed midway, left: the user finishes
    it (nothing here moves what that version made)."""
    places = sorted({staging for _, staging in left})
    return ("%s: a training of an earlier version was killed while it put its files in place: %s names its new "
            "files, and %s in place %s still the training's before it; the new %s in %s, left as %s: move %s "
            "into %s to finish that training (or remove %s and the set, weights and table there to train anew); "
            "nothing was made" % (folder, RECORD, ", ".join(n for n, _ in left), "is" if len(left) == 1 else "are",
                                  "one is" if len(left) == 1 else "ones are", " and ".join(places),
                                  "it is" if len(left) == 1 else "they are", "it" if len(left) == 1 else "them",
                                  folder, RECORD))


def training_pids(folder):
    """The process ids the staging folders of live trainings in `folder`
    are named after (said when a second training is refused)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    dead = {os.path.basename(p) for p in _ferrixnet.deadFolders(folder, STAGING)}
    pids = set()
    for n in names:
        if n.startswith(STAGING) and n not in dead and n[len(STAGING):].split("-", 1)[0].isdigit():
            pids.add(int(n[len(STAGING):].split("-", 1)[0]))
    return sorted(pids - {os.getpid()})


@contextlib.contextmanager
def folder_held(folder):
    """Holds `folder` (an flock on the folder itself, which writes nothing)
    for a whole training: a second training into it, whatever its base, is
    refused at its start, before it makes anything, naming the running one."""
    fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pids = training_pids(folder)
            raise SystemExit("%s: another training is running into this folder%s: a folder takes one training at "
                             "a time; nothing was made: wait until it ends, or train into another folder"
                             % (folder, " (process %s)" % ", ".join(map(str, pids)) if pids else ""))
        yield
    finally:
        os.close(fd)


def being_trained(folder):
    """Whether a training holds `folder` now."""
    return _locked(folder, getattr(os, "O_DIRECTORY", 0))


def _locked(path, flags):
    """Whether a live run holds a lock on `path` (opened with `flags`): a
    shared lock is refused only while another holds it."""
    try:
        fd = os.open(path, os.O_RDONLY | flags)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False  # no locks on this file system: no run is told by one
    finally:
        os.close(fd)


def put_in_place(batch, held, names):
    """The training built in the scratch folder `held` becomes the folder's
    (`batch`, a save of several files into it): its record first, then the
    files it names, each moved beside the file it replaces, then all put in
    place together under one journal, Ctrl-C held meanwhile.  A training
    killed among the renames has its put finished by the next look at the
    folder (a training's, a prediction's), where nothing changed since."""
    for name in [RECORD] + list(names):
        batch.adopt(held, name)
    batch.commit()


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
    record = {RECORD_MARK_KEY: RECORD_MARK_VALUE, "base": base.name, "rows sha256": base.digest,
              "model set": os.path.basename(library),
              "model set sha256": file_digest(library),
              "weights sha256": file_digest(os.path.join(folder, WEIGHTS)),
              "table sha256": file_digest(os.path.join(folder, TABLE)),
              "base path": place, "molecule rows": len(base.rows) - 1}
    replace_file(os.path.join(folder, RECORD), record_text(record).encode())


def record_text(record):
    """The record as JSON text.  A file name that is not UTF-8 reaches
    Python with its bytes held as lone surrogates ("bad\\udcff.csv"), which no
    UTF-8 file holds: they are written as JSON escapes, which read back as the
    same name."""
    text = json.dumps(record, indent=1, ensure_ascii=False) + "\n"
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), text)
