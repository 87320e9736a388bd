"""Small predicates and the debug flags of the demonstration programs."""
import numbers

__all__ = ["isint", "DEMO_DEBUG_MODEL", "DEMO_DEBUG_PARALLEL", "DEMO_DEBUG_ANALYSIS"]

#: Debug bit flags (combined with |).
DEMO_DEBUG_MODEL = 0x1
DEMO_DEBUG_PARALLEL = 0x2
DEMO_DEBUG_ANALYSIS = 0x4


def isint(value):
    """True when `value` stands for an integer.

    Integers (not booleans), integral floats and texts that `int` reads
    (blanks around allowed) are integers; the empty text, other texts,
    booleans and fractional numbers are not.
    """
    if isinstance(value, bool):
        return False
    if isinstance(value, numbers.Integral):
        return True
    if isinstance(value, numbers.Real):
        try:
            return float(value).is_integer()
        except (OverflowError, ValueError):
            return False
    if isinstance(value, (bytes, bytearray)):
        try:
            value = bytes(value).decode("ascii")
        except UnicodeDecodeError:
            return False
    if isinstance(value, str):
        try:
            int(value)
        except ValueError:
            return False
        return True
    return False
