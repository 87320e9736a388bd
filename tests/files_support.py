"""Damaged and crafted model-set files, tried in a child process so that a
loader that crashes shows as a signal instead of ending the test run.

Run as a script, it tries the files it is told of and prints one JSON line
of what became of them:

    files_support.py damage-library LIB SEED COUNT
    files_support.py damage-weights LIB WEIGHTS SEED COUNT
    files_support.py load LIB [LIB ...]
    files_support.py save-limited KIND TARGET LIMIT [LIB | LINKED]
"""
import contextlib
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# One model whose output is its single weight "w", and the tables of the set
# module around it; every {field} can be replaced to craft a faulty set.
CRAFTED = r"""
#include <stddef.h>
typedef double (*fn_t)({params});
static double model1({params})
{{
    (void)x; (void)y;
    if (G) G[map[0]] += gscale;
    return P[map[0]];
}}
const int ferrix_model1_nparam = 1, ferrix_model1_ninput = 0;
const char *const ferrix_model1_param_names[] = {{{pname}, NULL}};
static const int fx_map1[] = {{0}};
const int ferrix_set_abi = {abi};
const int ferrix_set_nmodel = {nmodel};
const int ferrix_set_nparam = 1;
const char *const ferrix_set_param_names[] = {{{param_names}}};
const fn_t ferrix_set_fn[] = {{{fn}}};
const int *const ferrix_set_map[] = {{{map}}};
const int ferrix_set_nslot[] = {{1}};
const int *const ferrix_set_model_nparam[] = {{&ferrix_model1_nparam}};
const int *const ferrix_set_model_ninput[] = {{&ferrix_model1_ninput}};
const char *const *const ferrix_set_slot_names[] = {{{slot_names}}};
const double ferrix_set_target[] = {{1.0}};
const char *const ferrix_set_name[] = {{{mname}}};
const char *const ferrix_set_smiles[] = {{{smiles}}};
const unsigned char ferrix_set_doubt[] = {{0}};
const int ferrix_set_number[] = {{1}};
const char ferrix_set_output[] = {output};
const char *const ferrix_set_meta[] = {{{meta}}};
{extra}
"""

SOUND = {"abi": "1", "nmodel": "1", "param_names": '"w", 0', "fn": "model1", "map": "fx_map1",
         "slot_names": "ferrix_model1_param_names", "meta": '"mark", "crafted", 0, 0', "pname": '"w"',
         "mname": '"m1"', "smiles": '"C"', "output": '"out"', "extra": ""}


def crafted_library(folder, name, **faults):
    """Compile the crafted set with `faults` in place of the sound tables and
    publish it as the container does (sealed with its size and digest)."""
    from ferrix import _ferrixtrain
    fields = dict(SOUND, **faults)
    fields["params"] = _ferrixtrain.MODEL_FUNCTION_PARAMETERS
    src = os.path.join(str(folder), name + ".c")
    with open(src, "w") as f:
        f.write(CRAFTED.format(**fields))
    linked = os.path.join(str(folder), name + ".linked")
    subprocess.run([shutil.which("cc"), "-shared", "-fPIC", "-o", linked, src], check=True)
    lib = os.path.join(str(folder), name + _ferrixtrain.LIBRARY_SUFFIX)
    _ferrixtrain.publishLibrary(linked, lib)
    return lib


def run_child(*args):
    """Run this file in a fresh interpreter: (return code, its JSON answer)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    res = subprocess.run([sys.executable, os.path.abspath(__file__)] + [str(a) for a in args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600)
    lines = res.stdout.decode().strip().splitlines()
    answer = json.loads(lines[-1]) if res.returncode == 0 and lines else None
    return res.returncode, answer, res.stderr.decode()


# ---- in the child -------------------------------------------------------------------

def _damaged(data, rng):
    """A cut or a one-bit flip of `data`, and which."""
    if rng.random() < 0.5:
        return data[:rng.randrange(len(data))], "cut"
    pos = rng.randrange(len(data))
    out = bytearray(data)
    out[pos] ^= 1 << rng.randrange(8)
    return bytes(out), "flip"


def _damaged_copies(data, seed, count, path, tally):
    """Write `count` damaged copies of `data` to `path` in turn, counting each
    and its kind in `tally`; yields once each copy is in place."""
    rng = random.Random(seed)
    for _ in range(count):
        bad, kind = _damaged(data, rng)
        tally["files"] += 1
        tally[kind] += 1
        with open(path, "wb") as f:
            f.write(bad)
        yield


def _snapshot(drv):
    from ferrix import ferrixconst as C
    return (drv.parameterNames, drv.modelNames, drv.modelSmiles, list(drv.getArray(0, C.VE_OUTPUTS)),
            list(drv.getArray(0, C.VE_COMPUTED_OUTPUTS)), drv.metadata)


def damage_library(lib, seed, count):
    from ferrix.driver import DriverMultiDyn
    with DriverMultiDyn(lib) as drv:
        drv.loadParameters([0.25] * len(drv.parameterNames))
        want = _snapshot(drv)
    with open(lib, "rb") as f:
        data = f.read()
    tally = {"files": 0, "refused": 0, "identical": 0, "different": 0, "cut": 0, "flip": 0}
    path = os.path.join(os.path.dirname(lib), "damaged" + os.path.splitext(lib)[1])
    for _ in _damaged_copies(data, seed, count, path, tally):
        try:
            drv = DriverMultiDyn(path)
        except ValueError:
            tally["refused"] += 1
            continue
        with drv:
            drv.loadParameters([0.25] * len(drv.parameterNames))
            tally["identical" if _snapshot(drv) == want else "different"] += 1
    return tally


def damage_weights(lib, weights, seed, count):
    from ferrix.driver import DriverMultiDyn
    with open(weights, "rb") as f:
        data = f.read()
    tally = {"files": 0, "refused": 0, "identical": 0, "different": 0, "changed on refusal": 0, "cut": 0,
             "flip": 0}
    path = weights + ".damaged"
    with DriverMultiDyn(lib) as drv:
        drv.loadParameters(weights)
        want = drv.parameterItems()
        before = [1.0 + i for i in range(len(want))]
        for _ in _damaged_copies(data, seed, count, path, tally):
            drv.loadParameters(before)
            try:
                drv.loadParameters(path)
            except ValueError:
                tally["refused"] += 1
                if [v for _, v in drv.parameterItems()] != before:
                    tally["changed on refusal"] += 1
                continue
            tally["identical" if drv.parameterItems() == want else "different"] += 1
    return tally


def load(libs):
    """What loading each library gives: its computed output, or the refusal."""
    from ferrix import ferrixconst as C
    from ferrix.driver import DriverMultiDyn
    out = []
    for lib in libs:
        try:
            drv = DriverMultiDyn(lib)
        except ValueError as exc:
            out.append(["refused", str(exc)])
            continue
        with drv:
            drv.loadParameters([0.5] * len(drv.parameterNames))
            out.append(["loaded", list(drv.getArray(0, C.VE_COMPUTED_OUTPUTS))])
    return out


def save_limited(kind, target, limit, source):
    """Save `kind` over `target` with files limited to `limit` bytes: the
    error, and the files of the folder afterwards."""
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    from ferrix import _ferrixtrain
    from ferrix.driver import DriverMultiDyn
    drv = None
    if kind == "weights":
        drv = DriverMultiDyn(source)
        drv.loadParameters([0.123456789] * len(drv.parameterNames))
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        if kind == "weights":
            drv.saveParameters(target)
        else:
            _ferrixtrain.publishLibrary(source, target)
        error = None
    except OSError as exc:
        error = type(exc).__name__
    return {"error": error, "files": sorted(os.listdir(os.path.dirname(target)))}


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "damage-library":
        result = damage_library(args[0], int(args[1]), int(args[2]))
    elif what == "damage-weights":
        result = damage_weights(args[0], args[1], int(args[2]), int(args[3]))
    elif what == "load":
        result = load(args)
    elif what == "save-limited":
        result = save_limited(args[0], args[1], int(args[2]), args[3])
    else:
        raise SystemExit("unknown request %r" % what)
    print(json.dumps(result))


@contextlib.contextmanager
def file_size_limit(limit):
    """Files of this process and its children may grow to `limit` bytes, no
    further: a write past it fails with EFBIG, as a full disk fails it, at a
    chosen point of the writing."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)
