"""Replacing a file's content whole or not at all.

The new bytes go to a hidden file in the same folder, named after the
target and the writing process (".<name>.<pid>.<n>.tmp", <name> cut to its
first 219 bytes so that the temporary's name is no longer than a folder
entry may be), which is synced and then renamed over the target: a failure
or a kill never leaves the target cut short.  Where the system allows, the
temporary is made unnamed and only given its name once whole, just before
the rename, so that a killed writer leaves nothing.  What a killed writer
does leave goes with the next replacement of the same target.  A temporary
is known by the mark its writer put on it and a live writer by the lock it
holds on it (flock), never by its name: a user's file named like a
temporary, and the temporaries of an earlier version (unmarked), always
stay.  A file whose folder refuses new files is refused and left as it
was: only a rewrite in place would be left, which a full disk or a kill
cuts short.  The compiled modules write and sweep their temporary files the
same way.
"""
import errno
import fcntl
import itertools
import os
import re
import stat

__all__ = ["check_replaceable", "replace_file", "remove_stale_temporaries", "sync_folder"]

_counter = itertools.count()
_FOLDER_REFUSES = "the folder refuses new files, so the file cannot be replaced whole"
# The mark on a temporary (an extended attribute: the content is the
# user's).  Its value is the temporary's own name, so that the file once
# renamed over its target, or a copy of it at another name, no longer counts
# as a temporary.
_MARK = "user.korvel.temporary"


def _resolved(path):
    # Replacing a link would cut it loose: the file it names is replaced.
    if os.path.islink(path):
        return os.path.realpath(path)
    return path


def _error(code, path, reason=None):
    text = os.strerror(code) if reason is None else "%s: %s" % (os.strerror(code), reason)
    return OSError(code, text, path)


def check_replaceable(path):
    """Raise the error that replacing `path` would meet before anything is
    written: an empty name or a missing folder (FileNotFoundError), a
    folder (IsADirectoryError), a file the process may not write or one
    whose folder refuses new files (PermissionError), a folder part that is
    a file (NotADirectoryError)."""
    path = os.fspath(path)
    if not path:
        raise _error(errno.ENOENT, path)
    real = _resolved(path)
    folder = os.path.dirname(real) or "."
    if os.path.exists(real):
        if os.path.isdir(real):
            raise _error(errno.EISDIR, path)
        # A file its owner made read-only stays protected: the rename would
        # otherwise replace what opening it refuses to write.
        if not os.access(real, os.W_OK):
            raise _error(errno.EACCES, path)
        if not os.access(folder, os.W_OK | os.X_OK):
            raise _error(errno.EACCES, path, _FOLDER_REFUSES)
        return
    if not os.path.exists(folder):
        raise _error(errno.ENOENT, path)
    if not os.path.isdir(folder):
        raise _error(errno.ENOTDIR, path)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise _error(errno.EACCES, path)


def _stem(base):
    """The part of the target's name `base` that its temporaries carry: a
    target may have a name as long as a folder entry may be (255 bytes),
    and ".", ".", a process id of up to 9 digits, ".", a number of up to 20
    digits and ".tmp" must fit beside it."""
    raw = os.fsencode(base)
    room = 255 - (1 + 1 + 9 + 1 + 20 + 4)
    return base if len(raw) <= room else os.fsdecode(raw[:room])


def _named_like_a_temporary(name, base):
    """Whether `name` is named as a temporary file of the target `base`
    (".<base>.<pid>.<n>.tmp"): a sweep looks no further at other names, and
    the name alone decides nothing (see _remove_if_dead)."""
    head = "." + _stem(base) + "."
    if not name.startswith(head):
        return False
    m = re.fullmatch(r"([0-9]{1,9})\.[0-9]+\.tmp", name[len(head):])
    return bool(m and int(m.group(1)))


def _temporary_name(base):
    return ".%s.%d.%d.tmp" % (_stem(base), os.getpid(), next(_counter))


def _lock_for_life(fd):
    """An exclusive flock on `fd`, held until it is closed; False when the
    file system keeps no locks."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except OSError:
        return False
    return True


def _mark(fd, name):
    # Only a locked temporary is marked: a mark with a free lock means a
    # writer that is gone.  Unmarked (no such attributes here): never swept.
    try:
        os.setxattr(fd, _MARK, os.fsencode(name))
    except (OSError, AttributeError):
        pass


def _unmark(fd):
    try:
        os.removexattr(fd, _MARK)
    except (OSError, AttributeError):
        pass


def _remove_if_dead(folder, name):
    """Removes the entry `name` of `folder` when it is a temporary a killed
    writer left: a regular file of this user, with one name, that bears the
    mark naming it and whose lock no writer holds."""
    path = os.path.join(folder, name)
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1 or st.st_uid != os.geteuid():
            return
        if os.getxattr(fd, _MARK) != os.fsencode(name):
            return
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        now = os.lstat(path)
        if (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):     # still the file looked at
            os.unlink(path)
    except (OSError, AttributeError):
        pass
    finally:
        os.close(fd)


def remove_stale_temporaries(path):
    """Remove the temporary files that killed writers of `path` left: those
    that bear the mark their writer put on them and whose lock no writer
    holds.  A file named like one but not so marked stays."""
    real = _resolved(os.fspath(path))
    folder, base = os.path.split(real)
    folder = folder or "."
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if _named_like_a_temporary(name, base):
            _remove_if_dead(folder, name)


def _open_unnamed(folder):
    """An unnamed temporary in `folder`, or None where the system makes
    none there (or could not name it later through /proc); the temporary
    is then made at its name, which meets the errors opening a file there
    meets."""
    flag = getattr(os, "O_TMPFILE", 0)
    if not flag:
        return None
    try:
        fd = os.open(folder, flag | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError:
        return None
    if not os.path.exists("/proc/self/fd/%d" % fd):
        os.close(fd)
        return None
    return fd


def _link_in(fd, folder, base, locked):
    """Names the unnamed temporary `fd` in `folder`, marked first; its path."""
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for _ in range(100):
            name = _temporary_name(base)
            if locked:
                _mark(fd, name)
            try:
                # With a folder descriptor the link follows /proc's, as
                # linkat(2) with AT_SYMLINK_FOLLOW; link(2) would not.
                os.link("/proc/self/fd/%d" % fd, name, dst_dir_fd=dfd, follow_symlinks=True)
            except FileExistsError:
                continue
            return os.path.join(folder, name)
    finally:
        os.close(dfd)
    raise _error(errno.EEXIST, os.path.join(folder, base))


def replace_file(path, data):
    """Make the bytes `data` the content of `path`.

    The previous content stays whole until the rename.  A replaced file
    keeps its permission bits, a new one gets those the umask allows; one
    whose folder refuses new files is refused.  Errors: the interpreter's
    file errors for `path`.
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
    tmp = None
    fd = _open_unnamed(folder)
    for _ in range(0 if fd is not None else 100):
        tmp = os.path.join(folder, _temporary_name(base))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            break
        except FileExistsError:
            continue
        except PermissionError:
            # Rights the check could not see (or changed since): the file stays.
            raise _error(errno.EACCES, path, None if mode is None else _FOLDER_REFUSES) from None
        except OSError as exc:
            # the caller's file is named, not the temporary it never saw
            raise _error(exc.errno, path) from None
    if fd is None:
        raise _error(errno.EEXIST, path)
    # Held until the rename is done, so that no sweep takes the temporary.
    locked = _lock_for_life(fd)
    if tmp is not None and locked:
        _mark(fd, os.path.basename(tmp))
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            if mode is not None:
                os.fchmod(fd, mode)
            os.fsync(fd)
            if tmp is None:
                tmp = _link_in(fd, folder, base, locked)
            os.replace(tmp, real)
            tmp = None
            if locked:
                _unmark(fd)
        except BaseException:
            if tmp is not None:
                try:
                    os.unlink(tmp)          # while still locked
                except OSError:
                    pass
            raise
        finally:
            os.close(fd)
    except OSError as exc:
        if exc.errno is not None:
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
