"""Small fixtures shared by the programs tests."""


class Rows(object):
    """An iterable source that counts the rows taken from it."""

    def __init__(self, rows):
        self.rows, self.taken = rows, 0

    def __iter__(self):
        for row in self.rows:
            self.taken += 1
            yield row
