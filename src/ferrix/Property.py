"""Property and delegation decorators of the modelling library."""

__all__ = ["Property", "delegate"]


class Property(property):
    """A read-only property; `.setter(fn)` gives a second, writable property.

    The writable one is meant to be bound under another name (conventionally
    the same name with a leading "s"), so that the plain name stays read-only.
    """

    def setter(self, fset):
        return Property(self.fget, fset, self.fdel, self.__doc__)


def _mangle(name, clsname):
    # Python's private-name mangling: __x inside class K is _K__x.
    if name.startswith("__") and not name.endswith("__"):
        return "_%s%s" % (clsname.lstrip("_"), name)
    return name


def _forwarder(attr, opname):
    def forward(self, *args, **kwargs):
        return getattr(getattr(self, attr), opname)(*args, **kwargs)

    forward.__name__ = opname
    return forward


def delegate(names):
    """Class decorator: forward the operations `names[1:]` to the object held
    by the instance attribute `names[0]`.

    The forwarding functions are installed on the class itself, so the
    interpreter's protocols (len, iteration, indexing, str...) use them.  It
    works on any class that accepts new attributes, including classes created
    at run time by compiled code.
    """
    names = list(names)
    if not names:
        raise ValueError("delegate needs the name of the target attribute")

    def decorate(cls):
        attr = _mangle(names[0], cls.__name__)
        for opname in names[1:]:
            setattr(cls, opname, _forwarder(attr, opname))
        return cls

    return decorate
