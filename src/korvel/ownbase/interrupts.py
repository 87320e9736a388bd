"""Ctrl-C as the own-base training and prediction take it: noted when it
comes, and acted on at points where stopping leaves every file as it was.

A KeyboardInterrupt raised where the signal happens to fall is lost when
that is inside a weak-reference or finaliser callback (the interpreter
prints "Exception ignored in ..." and goes on), and a run asked to stop
would finish and replace the earlier training.  The handler only notes the
request; `checkpoint()` raises it between steps, and the training engine
sees it through its progress callback, whose result 1 stops a training.
"""
import signal

from korvel.core import qxprograms

_asked = []


def _note(signum, frame):
    _asked.append(signum)


def take_over():
    """From now on Ctrl-C is noted, never raised where it falls.  A run
    started with SIGINT ignored (a background job, nohup) leaves it
    ignored, as the interpreter does."""
    if signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
        signal.signal(signal.SIGINT, _note)


def asked():
    """Whether Ctrl-C was pressed since `take_over()`."""
    return bool(_asked)


def checkpoint():
    """Raises KeyboardInterrupt when Ctrl-C was pressed."""
    if _asked:
        raise KeyboardInterrupt()


def creation_progress(count):
    """Model-set creation's progress callback: it goes on until Ctrl-C (a
    false answer stops it before the set is compiled)."""
    return not _asked


def training_callback(*args):
    """The training's progress callback: the engine's own, until Ctrl-C
    asks the training to stop (result 1)."""
    if _asked:
        return 1
    return qxprograms.callback1(*args)


def closing():
    """Whether Ctrl-C was pressed, once nothing is left to do but print and
    end: from here on it is held back, so that one pressed while the
    interpreter ends (which gives it back its default action) cannot kill
    the process after a finished run without a word."""
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        # One held back while ignored is no request (the system keeps it
        # pending all the same).
        if signal.getsignal(signal.SIGINT) is _note and signal.SIGINT in signal.sigpending():
            _asked.append(signal.SIGINT)
    return asked()


def end(status):
    """Ends a script's process once its main() has returned (and said what
    a Ctrl-C pressed until then left): its output flushed, without the
    interpreter's teardown, during which Ctrl-C would kill the finished
    run with no word."""
    import os
    import sys
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            status = status or 1
    os._exit(status or 0)
