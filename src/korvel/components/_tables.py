"""Safe sharing of the lexer and parser table files.

Every molecule construction, in every process, builds its lexer and parser
with their tables cached in one folder.  The files are written under a
temporary name and renamed, so a reader never meets a half-written table; a
table that cannot be read (cut short, garbled, of another PLY version, or
made from other rules) counts as absent and is made again.  Each table
carries a signature of the rules it was made from, and ends with a digest
of all its other bytes, checked before anything in it is run or unpickled:
a table changed by a single byte counts as absent too.  The folder holds files
that are executed or unpickled, so it is kept private to the user and files
that another user could have written are never read.
"""
import hashlib
import operator
import os
import stat
import tempfile

__all__ = ["privatefolder", "trusted", "writeatomic", "digest", "filestamp", "folderkey", "seal", "unseal",
           "readsealed", "writesealed"]


def privatefolder(path):
    """Make sure `path` exists and is private (0700); True when it may be used.

    A folder that belongs to another user is left alone and not used.
    """
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
        st = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISDIR(st.st_mode):
        return False
    if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
        return False
    if stat.S_IMODE(st.st_mode) & 0o077:
        try:
            os.chmod(path, 0o700)
        except OSError:
            return False
    return True


def trusted(path):
    """True when `path` is a regular file of ours that nobody else may write."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode):
        return False
    if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
        return False
    return not (stat.S_IMODE(st.st_mode) & 0o022)


def filestamp(path):
    """What changes when a file is replaced or rewritten (None when absent)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns)


_ABSOLUTE = {}


def folderkey(path):
    """`path` as a key of the tables kept in memory: a relative path names
    another file once the working folder changed."""
    absolute = _ABSOLUTE.get(path) if type(path) is str else None
    if absolute is None:
        absolute = os.path.isabs(path)
        if type(path) is str and len(_ABSOLUTE) < 256:
            _ABSOLUTE[path] = absolute
    return path if absolute else (os.getcwd(), path)


def writeatomic(path, data):
    """Write bytes to `path` through a temporary file and a rename."""
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".tmp-" + os.path.basename(path) + "-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(repr(part).encode("utf-8", "backslashreplace"))
        h.update(b"\0")
    return h.hexdigest()


# Last line of every table file: a comment line for the lexer's Python table,
# bytes after the last pickle for the parser's; neither reader looks at it.
_SEAL = b"# korvel table sha256 "
_SEALSIZE = len(_SEAL) + 64 + 1


def seal(payload):
    """`payload` followed by the line that holds its digest."""
    return payload + _SEAL + hashlib.sha256(payload).hexdigest().encode("ascii") + b"\n"


def unseal(data):
    """The payload of sealed data, or None unless every byte is as written."""
    if len(data) < _SEALSIZE:
        return None
    payload, line = data[:-_SEALSIZE], data[-_SEALSIZE:]
    if not line.startswith(_SEAL):
        return None
    if line[len(_SEAL):] != hashlib.sha256(payload).hexdigest().encode("ascii") + b"\n":
        return None
    return payload


def readsealed(path):
    """The payload of a sealed table file, or None when it fails its digest."""
    with open(path, "rb") as f:
        return unseal(f.read())


def writesealed(path, payload):
    """Write a sealed table file atomically."""
    writeatomic(path, seal(payload))


_DOC = operator.attrgetter("__doc__")


def module_entries(module, prefix, names):
    """The entries of a rule or grammar module that its table signature
    reads (`prefix*` and the given names), kept with their texts.

    They are checked on every lexer or parser made from the module, so the
    check is a few calls that run in C: the module's size, the entries, the
    rule texts."""
    d = module.__dict__
    keys = tuple(name for name in d if name.startswith(prefix) or name in names)
    values = tuple(d[name] for name in keys)
    funcs = tuple(v for v in values if callable(v))
    return (len(d), _getter(keys), values, funcs, list(map(_DOC, funcs)))


def _getter(keys):
    if not keys:
        return lambda d: ()
    if len(keys) == 1:
        return lambda d: (d[keys[0]],)
    return operator.itemgetter(*keys)


def entries_unchanged(module, entries):
    """True while the module still holds the entries that were signed, with
    the same rule texts; a name added to the module changes its size.

    An entry is compared by identity first (a rule function equals only
    itself); an equal text or tuple in place of a signed one makes the same
    table."""
    size, getter, values, funcs, docs = entries
    d = module.__dict__
    if len(d) != size:
        return False
    try:
        if getter(d) != values:
            return False
    except Exception:  # a name gone, or an entry that cannot be compared
        return False
    return list(map(_DOC, funcs)) == docs
