"""Writers of the package stopped at a step of the replacement of a file,
each in a child process: what they leave is made by the package's own
writer, never by the test.  A preloaded library steps in at the system
calls, in the folder KORVEL_TEST_IN:

- KORVEL_TEST_AT "write" (the first write into a file of the folder, an
  unnamed one included) or "rename" (the first rename of a ".tmp" file, or
  the KORVEL_TEST_NTH one: a save of several files stopped between two),
  where KORVEL_TEST_DO "kill" (SIGKILL, the default), "interrupt" (SIGINT:
  Ctrl-C) or, at "rename", "pause" (the temporary's name printed, then a
  line of input awaited);
- KORVEL_TEST_ROOM: the bytes the folder takes before it is full (a write
  past them is cut, then fails with ENOSPC);
- KORVEL_TEST_NO_MARKS: the file system keeps no extended attributes.

The writers: "python", ferrix.util.filereplace.replace_file; "compiled", a
workbook saved by korvel.core.qxtoolbox.saveNpToXl.
"""
import atexit
import errno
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

_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);
static long long written;

static int wanted(const char *name, const char *value) {
    const char *v = getenv(name);
    return v != NULL && strcmp(v, value) == 0;
}

static int in_folder(int fd) {
    const char *in = getenv("KORVEL_TEST_IN");
    char self[64], where[4096];
    if (in == NULL || fd <= 2) return 0;
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, where, sizeof where - 1);
    if (n <= 0) return 0;
    where[n] = 0;
    size_t len = strlen(in);
    return strncmp(where, in, len) == 0 && where[len] == '/';
}

static void act(const char *what) {
    static int done;
    if (done) return;
    done = 1;
    if (wanted("KORVEL_TEST_DO", "interrupt")) {
        kill(getpid(), SIGINT);
    } else if (wanted("KORVEL_TEST_DO", "pause")) {
        const char *base = strrchr(what, '/');
        base = base ? base + 1 : what;
        real_write(1, base, strlen(base));
        real_write(1, "\n", 1);
        char c;
        while (read(0, &c, 1) == 1 && c != '\n') {}
    } else {
        kill(getpid(), SIGKILL);
    }
}

ssize_t write(int fd, const void *data, size_t size) {
    if (!real_write) real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (!in_folder(fd)) return real_write(fd, data, size);
    if (wanted("KORVEL_TEST_AT", "write")) act("");
    const char *room = getenv("KORVEL_TEST_ROOM");
    if (room != NULL) {
        long long left = atoll(room) - written;
        if (left <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if ((long long)size > left) size = (size_t)left;
    }
    ssize_t n = real_write(fd, data, size);
    if (n > 0) written += n;
    return n;
}

/* Every rename of a ".tmp" file counts, however it is asked for. */
static void renaming(const char *from) {
    static long seen;
    if (!real_write) real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    size_t n = strlen(from);
    const char *nth = getenv("KORVEL_TEST_NTH");
    if (wanted("KORVEL_TEST_AT", "rename") && n > 4 && strcmp(from + n - 4, ".tmp") == 0 &&
        ++seen >= (nth != NULL ? atol(nth) : 1))
        act(from);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    renaming(from);
    return real(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    renaming(from);
    return real(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    renaming(from);
    return real(fromdir, from, todir, to, flags);
}

#define NO_MARKS(ret, name, params, args)                                          \
    ret name params {                                                              \
        static ret (*real) params;                                                 \
        if (getenv("KORVEL_TEST_NO_MARKS") != NULL) {                              \
            errno = ENOTSUP;                                                       \
            return -1;                                                             \
        }                                                                          \
        if (!real) real = (ret (*) params)dlsym(RTLD_NEXT, #name);                 \
        return real args;                                                          \
    }
NO_MARKS(int, setxattr, (const char *p, const char *n, const void *v, size_t s, int f), (p, n, v, s, f))
NO_MARKS(int, lsetxattr, (const char *p, const char *n, const void *v, size_t s, int f), (p, n, v, s, f))
NO_MARKS(int, fsetxattr, (int d, const char *n, const void *v, size_t s, int f), (d, n, v, s, f))
NO_MARKS(ssize_t, getxattr, (const char *p, const char *n, void *v, size_t s), (p, n, v, s))
NO_MARKS(ssize_t, lgetxattr, (const char *p, const char *n, void *v, size_t s), (p, n, v, s))
NO_MARKS(ssize_t, fgetxattr, (int d, const char *n, void *v, size_t s), (d, n, v, s))
NO_MARKS(int, removexattr, (const char *p, const char *n), (p, n))
NO_MARKS(int, lremovexattr, (const char *p, const char *n), (p, n))
NO_MARKS(int, fremovexattr, (int d, const char *n), (d, n))
"""

_CHILD = r"""
import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)   # as an interactive run has it
writer, target = sys.argv[1:3]
if writer == "python":
    from ferrix.util import filereplace
    filereplace.replace_file(target, b"new content " * 1000)
else:
    import numpy as np
    from korvel.core.qxtoolbox import saveNpToXl
    saveNpToXl(target, np.eye(30))
print("not stopped")
"""

_preloaded = {}


def preloaded(source, name):
    """A shared library built once per process from the C `source`, to put
    in a child's LD_PRELOAD so that it steps in at the system calls."""
    lib = _preloaded.get(source)
    if lib is None or not os.path.exists(lib):
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            pytest.skip("no C compiler to build the library that steps in at the system calls")
        folder = tempfile.mkdtemp(prefix="korvel-%s-" % name)
        atexit.register(shutil.rmtree, folder, True)
        src = os.path.join(folder, name + ".c")
        with open(src, "w") as f:
            f.write(source)
        lib = os.path.join(folder, name + ".so")
        subprocess.run([cc, "-shared", "-fPIC", "-o", lib, src, "-ldl"], check=True)
        _preloaded[source] = lib
    return lib


def _shim():
    return preloaded(_SHIM, "step_in")


# Steps in as a saved file takes its place (KORVEL_TEST_TO, the name it
# takes: its temporary renamed over it, however the rename is asked for, or,
# with KORVEL_TEST_RELATIVE, only by a name relative to a folder it holds):
# KORVEL_TEST_DO "kill" (SIGKILL, before the rename), "eio" (the rename
# fails with EIO) or "interrupt" (Ctrl-C to the process, once the rename is
# done).
_PUT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int wanted(const char *from, const char *to) {
    const char *name = getenv("KORVEL_TEST_TO");
    /* only a batch's renames, relative to the folder it holds */
    if (getenv("KORVEL_TEST_RELATIVE") != NULL && strchr(to, '/') != NULL) return 0;
    const char *base = strrchr(to, '/');
    size_t n = strlen(from);
    return name != NULL && strcmp(base ? base + 1 : to, name) == 0 && n > 4 && strcmp(from + n - 4, ".tmp") == 0;
}

static int doing(const char *what) {
    const char *v = getenv("KORVEL_TEST_DO");
    return v != NULL && strcmp(v, what) == 0;
}

static int put(int done, int fromdir, const char *from, int todir, const char *to, unsigned flags,
               int (*real)(int, const char *, int, const char *, unsigned)) {
    (void)done;
    if (!wanted(from, to)) return real(fromdir, from, todir, to, flags);
    if (doing("kill")) kill(getpid(), SIGKILL);
    if (doing("eio")) {
        errno = EIO;
        return -1;
    }
    int made = real(fromdir, from, todir, to, flags);
    if (doing("interrupt")) kill(getpid(), SIGINT);
    return made;
}

static int plain(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    static int (*real)(int, const char *, int, const char *);
    (void)flags;
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return real(fromdir, from, todir, to);
}

static int flagged(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    static int (*real)(int, const char *, int, const char *, unsigned);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(fromdir, from, todir, to, flags);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    return put(0, fromdir, from, todir, to, 0, plain);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    return put(0, fromdir, from, todir, to, flags, flagged);
}

static int whole(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
    static int (*real)(const char *, const char *);
    (void)fromdir, (void)todir, (void)flags;
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int rename(const char *from, const char *to) { return put(0, AT_FDCWD, from, AT_FDCWD, to, 0, whole); }
"""


def stepping_in_a_put(name, do, relative=False):
    """What a child's environment takes for _PUT_SHIM to step in as a saved
    file takes the name `name` (`relative`: as a batch of several files puts
    it in place, by its name in the folder it holds)."""
    env = {"LD_PRELOAD": preloaded(_PUT_SHIM, "put"), "KORVEL_TEST_TO": name, "KORVEL_TEST_DO": do}
    if relative:
        env["KORVEL_TEST_RELATIVE"] = "1"
    return env


def child_env():
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env


def stepping_in(folder, **steps):
    """The environment of a child in whose writes into `folder` the library
    steps in as `steps` say (KORVEL_TEST_<NAME> = value)."""
    env = child_env()
    env["LD_PRELOAD"] = _shim()
    env["KORVEL_TEST_IN"] = os.path.realpath(str(folder))
    for name, value in steps.items():
        env["KORVEL_TEST_" + name.upper()] = str(value)
    return env


def require_marks(folder):
    """Skip unless the file system of `folder` keeps user extended
    attributes, the marks by which the package knows its temporaries."""
    probe = tempfile.NamedTemporaryFile(dir=str(folder), prefix=".marks-probe-")
    try:
        os.setxattr(probe.name, "user.korvel.probe", b"1")
    except OSError as exc:
        if exc.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            raise
        pytest.skip("the file system of %s keeps no user extended attributes: a killed writer's temporary "
                    "cannot be marked there, so no replacement sweeps it (by design)" % folder)
    finally:
        probe.close()


def kill_writer(target, writer="python", at="rename"):
    """Replaces `target` by `writer` in a child killed at step `at`; the
    child's process id, once it has ended."""
    target = str(target)
    folder = os.path.dirname(os.path.realpath(target))
    if at == "rename":
        require_marks(folder)       # what it leaves counts on its mark
    run = subprocess.Popen([sys.executable, "-c", textwrap.dedent(_CHILD), writer, target],
                           env=stepping_in(folder, at=at), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
