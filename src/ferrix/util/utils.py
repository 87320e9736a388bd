"""Small services of the modelling library: application folders and names."""
import glob
import os
import re
import unicodedata

__all__ = ["APPDATA_ENV", "appdatadir", "safemakedirs", "CCharOnlys", "removemodule", "modulefiles"]

#: Environment variable that moves the application-data folder (tests and
#: sandboxed runs point it at a private folder instead of the home folder).
APPDATA_ENV = "FERRIX_APPDATA_DIR"


def _appdata_root():
    root = os.environ.get(APPDATA_ENV)
    if root:
        return root
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return base


# Joined paths of texts, kept: the same folder is asked for again and again
# (once per molecule read).
_JOINED = {}


def appdatadir(subdir="", APPNAME="ferrix", docreate=False):
    """Path of `subdir` inside the application-data folder of `APPNAME`.

    The application may also be given positionally as the second argument.
    With `docreate` the folder is made (private to the user) when missing.
    """
    root = _appdata_root()
    key = (root, APPNAME, subdir)
    path = _JOINED.get(key) if type(APPNAME) is str and type(subdir) is str else None
    if path is None:
        path = os.path.join(root, APPNAME)
        if subdir:
            path = os.path.join(path, subdir)
        if type(APPNAME) is str and type(subdir) is str and len(_JOINED) < 256:
            _JOINED[key] = path
    if docreate and not os.path.isdir(path):
        os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def safemakedirs(path, mode=0o777):
    """Make `path` with its missing parents; an existing folder is fine."""
    os.makedirs(path, mode=mode, exist_ok=True)
    return path


_NON_IDENT = re.compile(r"[^A-Za-z0-9_]")


def CCharOnlys(text, extended=False):
    """`text` reduced to identifier characters (letters, digits, "_").

    Plain mode drops every other character.  Extended mode first turns
    accented letters into their ASCII letter and replaces every other
    character by "_", so words stay apart.  The result never holds a path
    separator or a dot.
    """
    text = "%s" % (text,)
    if not extended:
        return _NON_IDENT.sub("", text)
    out = []
    for ch in text:
        if ord(ch) >= 128:
            base = unicodedata.normalize("NFKD", ch)
            base = "".join(c for c in base if ord(c) < 128 and not unicodedata.combining(c))
            ch = base or "_"
        out.append(ch)
    return _NON_IDENT.sub("_", "".join(out))


_MODULE_SUFFIXES = (".pyd", ".so", ".dll", ".dylib")


def removemodule(name, folder):
    """Remove the compiled module `name` from `folder`; return removed paths.

    `name` may carry any module extension (".pyd" is accepted on every
    platform): the files of that module name with a platform extension, ABI
    tagged ones included, are removed.  Only files directly inside `folder`
    are touched; a name with a folder part is refused.  Only model-set
    libraries that the container published are removed: anything else at
    one of those names (a file or link of the user's) is refused with
    ValueError naming it, before anything is removed, and left as it is.
    """
    removed = []
    for path in modulefiles(name, folder):
        os.remove(path)
        removed.append(path)
    return removed


def modulefiles(name, folder):
    """The files that removemodule(`name`, `folder`) would remove, with its
    refusals and without removing anything: a caller that removes several
    modules checks them all first."""
    base = os.path.basename(name)
    if base != name or base in ("", ".", ".."):
        raise ValueError("module name without folder expected: %r" % (name,))
    stem = base
    for suffix in _MODULE_SUFFIXES:
        if base.lower().endswith(suffix):
            stem = base[:-len(suffix)]
            break
    # A bare extension (".pyd") names no module: nothing to remove.
    if not stem or not os.path.isdir(folder):
        return []
    candidates = set()
    for suffix in _MODULE_SUFFIXES:
        candidates.add(os.path.join(folder, stem + suffix))
        candidates.update(glob.glob(os.path.join(glob.escape(folder),
                                                 glob.escape(stem) + ".*" + suffix)))
    # `stem` holds no separator, so every candidate lies directly in `folder`.
    found = [path for path in sorted(candidates) if os.path.lexists(path)]
    from ferrix._ferrixtrain import isModelSetLibrary
    files = []
    for path in found:
        if os.path.isdir(path) and not os.path.islink(path):
            continue
        if not isModelSetLibrary(path):
            kind = "a symbolic link" if os.path.islink(path) else "a file" if os.path.isfile(path) else \
                "not a regular file"
            raise ValueError("cannot remove the compiled module %r from %r: %s is %s, not a model-set library; "
                             "nothing was removed" % (name, folder, path, kind))
        files.append(path)
    return files
