"""Small fixtures shared by the programs tests."""
import os
import shutil
import stat
import subprocess


class Rows(object):
    """An iterable source that counts the rows taken from it."""

    def __init__(self, rows):
        self.rows, self.taken = rows, 0

    def __iter__(self):
        for row in self.rows:
            self.taken += 1
            yield row


def tree(folder):
    """Every entry under `folder`, hidden ones too: a link as its target, a
    file as its bytes, to show that nothing was made, emptied or replaced."""
    found = {}
    for root, dirs, files in os.walk(str(folder)):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, str(folder))
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("folder",)
            elif not os.path.isfile(path):
                found[rel] = ("special", stat.S_IFMT(os.lstat(path).st_mode))  # a pipe is never opened
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def unwritable(folder, on=True):
    """Makes `folder` one nothing can be added to or taken from (`on`), or
    gives it back; False where this system cannot.  The superuser writes a
    read-only folder all the same: it is made immutable then."""
    folder = str(folder)
    if os.geteuid() == 0:
        try:
            made = subprocess.run(["chattr", "+i" if on else "-i", folder], capture_output=True)
        except OSError:
            return False
        if made.returncode != 0:
            return False
    else:
        os.chmod(folder, 0o555 if on else 0o755)
    return True


def set_copy(tmp_path, sets, fmt):
    """A copy, as `tmp_path`/out, of the output folder `sets[fmt]` that a
    module fixture made once (links copied as links)."""
    out = tmp_path / "out"
    shutil.copytree(str(sets[fmt]), str(out), symlinks=True)
    return out
