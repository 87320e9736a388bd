"""Small services of the modelling library: application folders and names."""
import os

#: Environment variable that moves the application-data folder (tests and
#: sandboxed runs point it at a private folder instead of the home folder).
APPDATA_ENV = "FERRIX_APPDATA_DIR"


def _appdata_root():
    root = os.environ.get(APPDATA_ENV)
    if root:
        return root
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return base


def appdatadir(subdir="", APPNAME="ferrix", docreate=False):
    """Path of `subdir` inside the application-data folder of `APPNAME`.

    The application may also be given positionally as the second argument.
    With `docreate` the folder is made (private to the user) when missing.
    """
    path = os.path.join(_appdata_root(), APPNAME)
    if subdir:
        path = os.path.join(path, subdir)
    if docreate and not os.path.isdir(path):
        os.makedirs(path, mode=0o700, exist_ok=True)
    return path
