"""Replacing a file's content whole or not at all.

The new bytes go to a hidden file in the same folder, named after the
target and the writing process (".<name>.<pid>.<n>.tmp", <name> cut to its
first 219 bytes so that the temporary's name is no longer than a folder
entry may be), which is synced
and then renamed over the target: a failure or a kill never leaves the
target cut short.  A writer killed before the rename leaves its temporary
file behind; the next replacement of the same target removes those whose
process is gone (or that are more than a day old).  The compiled modules
name their temporary files the same way.
"""
import errno
import itertools
import os
import re
import stat
import time

__all__ = ["check_replaceable", "replace_file", "remove_stale_temporaries", "sync_folder"]

_counter = itertools.count()
_DAY = 24 * 3600


def _resolved(path):
    # Replacing a link would cut it loose: the file it names is replaced.
    if os.path.islink(path):
        return os.path.realpath(path)
    return path


def _error(code, path):
    return OSError(code, os.strerror(code), path)


def check_replaceable(path):
    """Raise the error that opening `path` for writing would meet before
    anything is written: an empty name or a missing folder
    (FileNotFoundError), a folder (IsADirectoryError), a file the process
    may not write (PermissionError), a folder part that is a file
    (NotADirectoryError)."""
    path = os.fspath(path)
    if not path:
        raise _error(errno.ENOENT, path)
    real = _resolved(path)
    if os.path.exists(real):
        if os.path.isdir(real):
            raise _error(errno.EISDIR, path)
        # A file its owner made read-only stays protected: the rename would
        # otherwise replace what opening it refuses to write.
        if not os.access(real, os.W_OK):
            raise _error(errno.EACCES, path)
        return
    folder = os.path.dirname(real) or "."
    if not os.path.exists(folder):
        raise _error(errno.ENOENT, path)
    if not os.path.isdir(folder):
        raise _error(errno.ENOTDIR, path)


def _stem(base):
    """The part of the target's name `base` that its temporaries carry: a
    target may have a name as long as a folder entry may be (255 bytes),
    and ".", ".", a process id of up to 9 digits, ".", a number of up to 20
    digits and ".tmp" must fit beside it."""
    raw = os.fsencode(base)
    room = 255 - (1 + 1 + 9 + 1 + 20 + 4)
    return base if len(raw) <= room else os.fsdecode(raw[:room])


def _owner(name, base):
    """Process id of a temporary file of the target `base`, or None."""
    head = "." + _stem(base) + "."
    if not name.startswith(head):
        return None
    m = re.fullmatch(r"(\d{1,9})\.\d+\.tmp", name[len(head):])
    return int(m.group(1)) if m else None


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True     # another user's process
    return True


def remove_stale_temporaries(path):
    """Remove the temporary files that killed writers of `path` left."""
    real = _resolved(os.fspath(path))
    folder, base = os.path.split(real)
    folder = folder or "."
    try:
        names = os.listdir(folder)
    except OSError:
        return
    now = time.time()
    for name in names:
        pid = _owner(name, base)
        if not pid or pid == os.getpid():
            continue
        entry = os.path.join(folder, name)
        try:
            st = os.lstat(entry)
            if not stat.S_ISREG(st.st_mode):
                continue
            if not _running(pid) or now - st.st_mtime > _DAY:
                os.unlink(entry)
        except OSError:
            continue


def replace_file(path, data):
    """Make the bytes `data` the content of `path`.

    The previous content stays whole until the rename.  A replaced file
    keeps its permission bits, a new one gets those the umask allows; when
    the folder refuses new files but the file itself is writable, the file
    is rewritten in place.  Errors: the interpreter's file errors for
    `path`.
    """
    path = os.fspath(path)
    check_replaceable(path)
    real = _resolved(path)
    folder, base = os.path.split(real)
    folder = folder or "."
    try:
        mode = stat.S_IMODE(os.stat(real).st_mode)
    except FileNotFoundError:
        mode = None
    remove_stale_temporaries(real)
    fd = tmp = None
    for _ in range(100):
        tmp = os.path.join(folder, ".%s.%d.%d.tmp" % (_stem(base), os.getpid(), next(_counter)))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            break
        except FileExistsError:
            continue
        except PermissionError:
            if mode is None:
                raise _error(errno.EACCES, path) from None
            with open(real, "r+b") as f:
                f.truncate(0)
                f.write(data)
            return
        except OSError as exc:
            # the caller's file is named, not the temporary it never saw
            raise _error(exc.errno, path) from None
    if fd is None:
        raise _error(errno.EEXIST, path)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            if mode is not None:
                os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, real)
    except BaseException as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(exc, OSError) and exc.errno is not None:
            raise _error(exc.errno, path) from None
        raise
    sync_folder(folder)


def sync_folder(folder):
    """Makes the renames in `folder` last (not every system can)."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
