"""Plain records of the modelling library."""

__all__ = ["LayerData"]


class LayerData(object):
    """Description of one layer: its name, index, node count and activation.

    `activfunc` is a function name ("TANH", "SIGMOID", ...); the empty text
    means linear.  The record is plain data: it compares by content, has a
    readable text form and pickles.
    """

    __slots__ = ("name", "index", "length", "activfunc")

    def __init__(self, name="", index=1, length=0, activfunc=""):
        self.name = name
        self.index = index
        self.length = length
        self.activfunc = activfunc

    def __getstate__(self):
        return (self.name, self.index, self.length, self.activfunc)

    def __setstate__(self, state):
        self.name, self.index, self.length, self.activfunc = state

    def __eq__(self, other):
        if not isinstance(other, LayerData):
            return NotImplemented
        return self.__getstate__() == other.__getstate__()

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def __repr__(self):
        return "LayerData(name=%r, index=%r, length=%r, activfunc=%r)" % (
            self.name, self.index, self.length, self.activfunc)
