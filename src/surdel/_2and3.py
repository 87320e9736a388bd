"""Text helpers."""

__all__ = ["allchar", "isstr", "isbytes", "tostr"]


def allchar(code):
    """The one-character text of character code `code`."""
    return chr(code)


def isstr(value):
    """True when `value` is a text."""
    return isinstance(value, str)


def isbytes(value):
    """True when `value` is a byte string."""
    return isinstance(value, (bytes, bytearray))


def tostr(value, encoding="utf-8"):
    """`value` as a text (byte strings decoded)."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode(encoding)
    return value if isinstance(value, str) else str(value)
