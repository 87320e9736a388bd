"""A staging folder of the package swapped for a link to another folder at
a chosen step of the run that made it, as another user of a folder anyone
may write could do.  A library preloaded into the run (LD_PRELOAD) counts
the system calls that act in or on a folder of the prefix KORVEL_SWAP_PREFIX
(open, openat, mkdir, mkdirat, rename, renameat, renameat2, unlink,
unlinkat, rmdir, linkat, symlink: by the path given, or the folder a
descriptor names), in the process that loaded it only; at the
KORVEL_SWAP_AT-th it moves the staging folder of that prefix in
KORVEL_SWAP_IN aside (as "aside-<name>") and puts at its name a link to
KORVEL_SWAP_TO, then lets the call go on (with KORVEL_SWAP_DO "kill", it
kills the process there instead).  Each step is a call; the count of a
whole run is written to KORVEL_SWAP_COUNT as the process ends."""
import os
import subprocess
import sys
import textwrap

from temporaries_support import child_env, preloaded

# A small creation run in a child, for swaps at its staging names.
ATOMS = ["C", "N", "O"]
ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"]]

CREATE = """
import io, json, sys
from korvel.core import qxprograms
job = json.loads(sys.argv[1])
try:
    qxprograms.createmodeltrainingbase(job["rows"], outputdir=job["out"], modulename="Data", atoms=job["atoms"],
                                       hidden=2, connect={}, savingformat=job["format"], writer=io.StringIO(),
                                       fanprogress=False, maxworkers=0)
    print("made")
except Exception as e:
    print("failed: %s" % e)
"""


# The example scripts run in a child ({examples}: their folder).
TRAIN = """
import sys
sys.path.insert(0, {examples!r})
sys.argv[0] = "train_own_base.py"
import train_own_base
train_own_base.main(sys.argv[1:])
"""

PREDICT = """
import sys
sys.path.insert(0, {examples!r})
sys.argv[0] = "predict_new.py"
import predict_new
sys.exit(predict_new.main(sys.argv[1:]))
"""


_SHIM = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static pid_t root;
static long seen, at;
static const char *prefix, *in, *to;

__attribute__((constructor)) static void start(void) {
    root = getpid();
    prefix = getenv("KORVEL_SWAP_PREFIX");
    in = getenv("KORVEL_SWAP_IN");
    to = getenv("KORVEL_SWAP_TO");
    const char *a = getenv("KORVEL_SWAP_AT");
    at = a ? atol(a) : 0;
}

__attribute__((destructor)) static void end(void) {
    const char *count = getenv("KORVEL_SWAP_COUNT");
    if (count == NULL || getpid() != root) return;
    FILE *f = fopen(count, "w");
    if (f) {
        fprintf(f, "%ld\n", seen);
        fclose(f);
    }
}

/* Whether `where` names a place in a folder of the prefix. */
static int in_staging(const char *where) {
    if (prefix == NULL) return 0;
    char marked[512];
    snprintf(marked, sizeof marked, "/%s", prefix);
    return strstr(where, marked) != NULL || strncmp(where, prefix, strlen(prefix)) == 0;
}

static int resolved(const char *link, char *out, size_t size) {
    ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = 0;
    return 1;
}

static int involves(int dirfd, const char *path) {
    if (path == NULL) return 0;
    if (in_staging(path)) return 1;
    char where[4096], link[128];
    /* a folder held open, by the path that reaches it */
    if (strncmp(path, "/proc/", 6) == 0) {
        const char *fd = strstr(path, "/fd/");
        if (fd != NULL) {
            const char *end = fd + 4;
            while (*end >= '0' && *end <= '9') end++;
            size_t n = (size_t)(end - path);
            if (n < sizeof link) {
                memcpy(link, path, n);
                link[n] = 0;
                if (resolved(link, where, sizeof where) && in_staging(where)) return 1;
            }
        }
    }
    if (dirfd != AT_FDCWD && path[0] != '/') {
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        if (resolved(link, where, sizeof where) && in_staging(where)) return 1;
    }
    return 0;
}

static void swap(void) {
    if (in == NULL || to == NULL) return;
    int dir = (int)syscall(SYS_openat, AT_FDCWD, in, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR *d = fdopendir(dir);
    if (d == NULL) return;
    char mine[64], found[512] = "";
    snprintf(mine, sizeof mine, "%s%d-", prefix, (int)root);
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strncmp(e->d_name, prefix, strlen(prefix)) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!found[0] || strncmp(e->d_name, mine, strlen(mine)) == 0) snprintf(found, sizeof found, "%s", e->d_name);
    }
    if (found[0]) {
        char aside[600];
        snprintf(aside, sizeof aside, "aside-%s", found);
        if (syscall(SYS_renameat, dirfd(d), found, dirfd(d), aside) == 0)
            syscall(SYS_symlinkat, to, dirfd(d), found);
    }
    closedir(d);
}

static void step(int dirfd, const char *path) {
    if (getpid() != root || !involves(dirfd, path)) return;
    if (++seen != at) return;
    const char *what = getenv("KORVEL_SWAP_DO");
    if (what != NULL && strcmp(what, "kill") == 0)
        kill(getpid(), SIGKILL);
    else
        swap();
}

#define REAL(name) static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int open(const char *path, int flags, ...) {
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, mode_t); va_end(ap);
    REAL(open);
    step(AT_FDCWD, path);
    return real_open(path, flags, mode);
}
int open64(const char *path, int flags, ...) {
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, mode_t); va_end(ap);
    REAL(open64);
    step(AT_FDCWD, path);
    return real_open64(path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, mode_t); va_end(ap);
    REAL(openat);
    step(dirfd, path);
    return real_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap; va_start(ap, flags); mode_t mode = va_arg(ap, mode_t); va_end(ap);
    REAL(openat64);
    step(dirfd, path);
    return real_openat64(dirfd, path, flags, mode);
}
int mkdir(const char *path, mode_t mode) {
    REAL(mkdir);
    step(AT_FDCWD, path);
    return real_mkdir(path, mode);
}
int mkdirat(int dirfd, const char *path, mode_t mode) {
    REAL(mkdirat);
    step(dirfd, path);
    return real_mkdirat(dirfd, path, mode);
}
int rename(const char *from, const char *to_) {
    REAL(rename);
    step(AT_FDCWD, from);
    return real_rename(from, to_);
}
int renameat(int fd1, const char *from, int fd2, const char *to_) {
    REAL(renameat);
    step(fd1, from);
    return real_renameat(fd1, from, fd2, to_);
}
int renameat2(int fd1, const char *from, int fd2, const char *to_, unsigned flags) {
    REAL(renameat2);
    step(fd1, from);
    return real_renameat2(fd1, from, fd2, to_, flags);
}
int unlink(const char *path) {
    REAL(unlink);
    step(AT_FDCWD, path);
    return real_unlink(path);
}
int unlinkat(int dirfd, const char *path, int flags) {
    REAL(unlinkat);
    step(dirfd, path);
    return real_unlinkat(dirfd, path, flags);
}
int rmdir(const char *path) {
    REAL(rmdir);
    step(AT_FDCWD, path);
    return real_rmdir(path);
}
int linkat(int fd1, const char *from, int fd2, const char *to_, int flags) {
    REAL(linkat);
    step(fd2, to_);
    return real_linkat(fd1, from, fd2, to_, flags);
}
"""


def killing(folder, prefix, at, count=None):
    """The environment of a child killed (SIGKILL) at step `at` of what it
    does in or on its staging folder of `prefix` in `folder`."""
    env = swapping(folder, prefix, folder, at, count)
    env["KORVEL_SWAP_DO"] = "kill"
    return env


def swapping(folder, prefix, victim, at, count=None):
    """The environment of a child whose staging folder of `prefix` in
    `folder` becomes a link to `victim` at step `at` (0: never); `count`, a
    file the number of steps of the whole run is written to."""
    env = child_env()
    env["LD_PRELOAD"] = preloaded(_SHIM, "swap")
    env.update(KORVEL_SWAP_PREFIX=prefix, KORVEL_SWAP_IN=os.path.realpath(str(folder)),
               KORVEL_SWAP_TO=os.path.realpath(str(victim)), KORVEL_SWAP_AT=str(at))
    if count is not None:
        env["KORVEL_SWAP_COUNT"] = str(count)
    return env


def steps(count_file):
    with open(str(count_file)) as f:
        return int(f.read())


def spread(total, many):
    """`many` steps spread over 1..`total`, the first and the last among them."""
    if total <= many:
        return list(range(1, total + 1))
    return sorted({1 + round(i * (total - 1) / (many - 1)) for i in range(many)})


def a_victim(folder):
    """A folder of someone's that a link at a staging name leads to: one
    holding old/ and set/ (as a placing's staging folder does), weights and
    a record as a training's folder does, and notes."""
    folder.mkdir(parents=True)
    for sub in ("old", "set"):
        (folder / sub).mkdir()
        (folder / sub / "notes.txt").write_text("mine: %s\n" % sub)
        (folder / sub / "m1.xml").write_text("<mine/>\n")
    for name in ("weights.nml", "weights.base", "training.csv", "data.csv", "notes.txt"):
        (folder / name).write_text("mine: %s\n" % name)
    return folder


def run_swapped(code, args, folder, prefix, victim, at, count=None, timeout=900, **env):
    """`code` run in a child with `args`, its staging folder of `prefix` in
    `folder` swapped for a link to `victim` at its `at`-th step."""
    environment = swapping(folder, prefix, victim, at, count)
    environment.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)] + [str(a) for a in args], env=environment,
                          capture_output=True, text=True, timeout=timeout)
