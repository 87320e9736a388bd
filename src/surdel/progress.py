"""Progress displays: a counting bar and a waiting mark for long steps."""
import sys
import threading
import time

from tqdm import tqdm

__all__ = ["Progress_tqdm", "FanWait"]


class Progress_tqdm(object):
    """Progress callback over a tqdm bar.

    Called with the running count, it moves the bar there and answers True
    (go on), or False once `cancel()` was called.  `nobar` hides the bar.
    `__del__()` may be called explicitly, and more than once.
    """

    def __init__(self, total, desc="", nobar=False, outfile=None):
        self.total = total
        self.cancelled = False
        self._bar = tqdm(total=total, desc=desc or None, disable=bool(nobar),
                         file=outfile if outfile is not None else sys.stderr,
                         leave=True)

    def __call__(self, count, *args):
        bar = self._bar
        if bar is not None:
            count = int(count)
            if count > bar.n:
                bar.update(count - bar.n)
        return not self.cancelled

    def cancel(self):
        """Make the next call answer False (stop)."""
        self.cancelled = True

    def close(self):
        bar, self._bar = self._bar, None
        if bar is not None:
            bar.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class FanWait(object):
    """Context manager that shows a waiting mark while the block runs.

    On a terminal a turning fan; on any other writer (a log file) one dot
    per second at most.  With `dotime` the elapsed time is written at the
    end.  Exceptions of the block are never swallowed.
    """

    _FAN = "|/-\\"

    def __init__(self, text="", writer=None, interval=0.2, dotime=False):
        self.text = text
        self.writer = writer if writer is not None else sys.stdout
        self.interval = max(float(interval), 0.01)
        self.dotime = dotime
        self.elapsed = 0.0
        self._stop = threading.Event()
        self._thread = None
        self._lock = threading.Lock()

    def _write(self, text):
        with self._lock:
            try:
                self.writer.write(text)
                flush = getattr(self.writer, "flush", None)
                if flush is not None:
                    flush()
            except Exception:
                # A closed or failing writer must not end the long step.
                pass

    def _isatty(self):
        try:
            return bool(self.writer.isatty())
        except Exception:
            return False

    def _run(self):
        if self._isatty():
            i = 0
            while not self._stop.wait(self.interval):
                self._write(self._FAN[i % 4] + "\b")
                i += 1
            self._write(" \b")
        else:
            step = max(self.interval, 1.0)
            while not self._stop.wait(step):
                self._write(".")

    def __enter__(self):
        self._start = time.monotonic()
        if self.text:
            self._write("%s " % self.text)
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, name="FanWait", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self.elapsed = time.monotonic() - self._start
        end = "échec" if exc_type is not None else "terminé"
        if self.dotime:
            end += " (%.1f s)" % self.elapsed
        self._write("%s\n" % end)
        return False
