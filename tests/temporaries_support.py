"""Writers of the package killed (SIGKILL) while they hold the temporary of
the file they replace, each in a child process: what they leave is made by
the package's own writer, never by the test.

- "python": ferrix.util.filereplace.replace_file, killed as it writes
  (os.write) or as it renames the temporary over the target (os.replace);
- "compiled": the compiled modules' replacement (a workbook saved by
  korvel.core.qxtoolbox.saveNpToXl), killed by a preloaded library as it
  first writes into the target's folder or as it renames a temporary.
"""
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import korvel

# Kills the process at the step KORVEL_TEST_KILL_AT names: "write", its first
# write to a file of the folder KORVEL_TEST_KILL_IN (an unnamed one
# included); "rename", its first rename of a ".tmp" file.
_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int wanted(const char *step) {
    const char *at = getenv("KORVEL_TEST_KILL_AT");
    return at != NULL && strcmp(at, step) == 0;
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real) real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    const char *in = getenv("KORVEL_TEST_KILL_IN");
    if (wanted("write") && in != NULL && fd > 2) {
        char self[64], where[4096];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(self, where, sizeof where - 1);
        if (n > 0) {
            where[n] = 0;
            size_t len = strlen(in);
            if (strncmp(where, in, len) == 0 && where[len] == '/') kill(getpid(), SIGKILL);
        }
    }
    return real(fd, data, size);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    size_t n = strlen(from);
    if (wanted("rename") && n > 4 && strcmp(from + n - 4, ".tmp") == 0) kill(getpid(), SIGKILL);
    return real(from, to);
}
"""

_CHILD = r"""
import os, signal, sys
writer, at, target = sys.argv[1:4]
if writer == "python":
    from ferrix.util import filereplace
    def killed(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGKILL)
    class Os:
        def __getattr__(self, name):
            return killed if name == {"write": "write", "rename": "replace"}[at] else getattr(os, name)
    filereplace.os = Os()
    filereplace.replace_file(target, b"new content " * 1000)
else:
    import numpy as np
    from korvel.core.qxtoolbox import saveNpToXl
    saveNpToXl(target, np.eye(30))
print("not killed")
"""

_shim_path = None


def _shim():
    global _shim_path
    if _shim_path is None or not os.path.exists(_shim_path):
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            pytest.skip("no C compiler to build the killing library")
        folder = tempfile.mkdtemp(prefix="korvel-kill-at-")
        atexit.register(shutil.rmtree, folder, True)
        src = os.path.join(folder, "kill_at.c")
        with open(src, "w") as f:
            f.write(_SHIM)
        lib = os.path.join(str(folder), "kill_at.so")
        subprocess.run([cc, "-shared", "-fPIC", "-o", lib, src, "-ldl"], check=True)
        _shim_path = lib
    return _shim_path


def child_env():
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env


def kill_writer(target, writer="python", at="rename"):
    """Replaces `target` by `writer` in a child killed at step `at`; the
    child's process id, once it has ended."""
    target = str(target)
    folder = os.path.dirname(os.path.realpath(target))
    env = child_env()
    if writer == "compiled":
        env["LD_PRELOAD"] = _shim()
        env["KORVEL_TEST_KILL_AT"] = at
        env["KORVEL_TEST_KILL_IN"] = folder
    script = textwrap.dedent(_CHILD)
    run = subprocess.Popen([sys.executable, "-c", script, writer, at, target], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    out, err = run.communicate(timeout=300)
    assert run.returncode == -signal.SIGKILL, (out, err)
    return run.pid


def leftover(target, writer="python"):
    """The name of the temporary that a writer of `target` killed as it
    renames leaves (one made by the package, which the next replacement of
    `target` removes)."""
    folder = os.path.dirname(os.path.realpath(str(target)))
    before = set(os.listdir(folder))
    kill_writer(target, writer, "rename")
    (left,) = set(os.listdir(folder)) - before
    return left
