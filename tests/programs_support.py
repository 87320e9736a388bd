"""Small fixtures shared by the programs tests."""
import os
import stat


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
