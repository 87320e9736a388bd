"""Compiled core modules of korvel and their sibling modules."""
import importlib as _importlib
import signal as _signal
import threading as _threading

# The modules from outside the package that the core's modules are made with.
# A Ctrl-C inside one of them left it half-made, and some cannot be made
# again in the process (numpy's core loads once; networkx finds its
# functions already registered): every later import of the core failed.
_OUTSIDE = (
    "numpy", "numpy.ma", "networkx", "ply.lex", "ply.yacc",
    "surdel._2and3", "surdel.configparsertoolbox", "surdel.progress", "surdel.utils",
)


def _import_whole(names):
    """Import `names`, a Ctrl-C meanwhile held until they are made, then
    handed to the handler it was meant for."""
    handler = _signal.getsignal(_signal.SIGINT)
    held = []
    # Only the main thread runs Python's handlers; none set from Python
    # (ignored, the default, or a foreign one) is left as it is.
    hold = callable(handler) and _threading.current_thread() is _threading.main_thread()
    if hold:
        _signal.signal(_signal.SIGINT, lambda signum, frame: held.append(frame))
    try:
        for name in names:
            _importlib.import_module(name)
    finally:
        if hold:
            _signal.signal(_signal.SIGINT, handler)
            if held:
                handler(_signal.SIGINT, held[0])


_import_whole(_OUTSIDE)
