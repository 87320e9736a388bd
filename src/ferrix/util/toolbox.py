"""Small file and text services of the modelling library."""
import os
import shutil
import sys

__all__ = ["raw", "dupescape", "make_dir", "cleanDir", "maxWorkers"]


def raw(value):
    """Text form of `value`: a text unchanged, bytes decoded as UTF-8."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8")
    return str(value)


def dupescape(text):
    """`text` with backslashes doubled and double quotes escaped.

    The result can stand between double quotes in a model comment or in a C
    string literal (SMILES use backslashes for directional bonds).
    """
    text = raw(text)
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _writer(writer):
    return writer if writer is not None else sys.stdout


def make_dir(folder, verbose=0, writer=None):
    """Make `folder` (and missing parents); return its path."""
    if not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
        if verbose:
            _writer(writer).write("Dossier créé: %s\n" % folder)
    return folder


def _remove_entry(path):
    # A link is removed as a link: nothing outside the given path is touched.
    if os.path.islink(path) or not os.path.isdir(path):
        os.remove(path)
    else:
        shutil.rmtree(path)


def cleanDir(path, doprint=False, stoponerror=True, writer=None, remove=False):
    """Empty the folder `path`; with `remove`, remove `path` itself too.

    Links inside the folder are removed as links, never followed.  Errors are
    raised at once when `stoponerror` is true, otherwise reported (with
    `doprint`) and collected.  Returns the list of (path, error) failures.
    """
    failures = []
    out = _writer(writer)

    def failed(entry, exc):
        if stoponerror:
            raise exc
        failures.append((entry, exc))
        if doprint:
            out.write("Suppression impossible de %s: %s\n" % (entry, exc))

    if not os.path.lexists(path):
        return failures
    if remove:
        try:
            _remove_entry(path)
        except OSError as exc:
            failed(path, exc)
        return failures
    if os.path.islink(path) or not os.path.isdir(path):
        failed(path, NotADirectoryError("Not a folder: %s" % path))
        return failures
    count = 0
    for name in sorted(os.listdir(path)):
        entry = os.path.join(path, name)
        try:
            _remove_entry(entry)
            count += 1
        except OSError as exc:
            failed(entry, exc)
    if doprint:
        out.write("%d élément(s) supprimé(s) de %s\n" % (count, path))
    return failures


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def maxWorkers(requested=-2):
    """Number of worker processes for `requested`.

    A positive request is capped at the processors available; a negative one
    means "all processors but that many"; 0 means none.  A result of 0 or
    less means the work runs in the calling process.
    """
    from .. import ferrixconst as C
    if not C.USE_PARALLEL:
        return 0
    requested = int(requested)
    cpus = _cpu_count()
    if requested > 0:
        return min(requested, cpus)
    if requested == 0:
        return 0
    return cpus + requested
