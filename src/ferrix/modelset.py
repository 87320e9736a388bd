"""The model-set container: the models of a base of molecules, saved
together.

For the C saving formats the container gathers every model's C source (as
the network engine writes it: constant tables and a small evaluator with a
reverse pass) and one generated C module describing the set: model count,
the function of each model, the map from each model's parameter slots to
the set's global parameters (equally named weights are one parameter),
targets, names, SMILES, doubt flags and the container's descriptive fields.
The system compiler builds all of it into one loadable library, compiling
chunks of models in parallel; `ferrix.driver.DriverMultiDyn` loads and
trains it.
"""
import concurrent.futures
import contextlib
import math
import numbers
import operator
import os
import shutil
import subprocess
import tempfile
import threading

from ferrix import _ferrixnet, _ferrixtrain
from ferrix import ferrixconst as C
from ferrix.util.toolbox import _cpu_count

__all__ = ["Multimodel", "Leurre", "ms_parallel", "CompileError", "library_path"]

#: Container style of a model set whose models are built in parallel.
ms_parallel = 1

# What the generated sources, the set module and the loader agree on is
# defined once, in the engine (ferrix/setlibrary.hpp), and read from it here.
_MODEL_FN = _ferrixtrain.MODEL_FUNCTION_PREFIX
_MODEL_FN_PARAMS = _ferrixtrain.MODEL_FUNCTION_PARAMETERS

#: File extension of a loadable library on this platform.
LIBRARY_EXT = _ferrixtrain.LIBRARY_SUFFIX
# Endings replaced by LIBRARY_EXT in the name asked for: the library endings
# the loader takes, and a Python extension's, so that the library's name
# always ends as the loader expects.
_LIBRARY_EXTS = _ferrixtrain.LIBRARY_SUFFIXES + (".pyd",)

# Models per compiled chunk at most.  The sources are tables, so -O1
# compiles them quickly and the evaluator loop is still optimised.  The
# compiler runs once the models are built, so every processor this process
# may use takes a chunk at a time.
_CHUNK_MODELS = 64
# Build folders are named "ferrix-build-<pid>-<random>", marked and locked (see _save_library).
_BUILD_PREFIX = "ferrix-build-"
_OPT_LEVEL = "-O1"
# Hidden: the models of a save of the other formats before they take their place (see _save_models).
_SAVE_PREFIX = ".ferrix-save-"


class CompileError(RuntimeError):
    """The system compiler failed; the message carries its own report.
    `returncode` is the compiler's exit status (negative: the signal that
    ended it, as the terminal's Ctrl-C does) and `stderr` what it said."""

    def __init__(self, message, returncode=None, stderr=""):
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr


def library_path(filename):
    """The library file that saving a set in a C format to `filename`
    writes: `filename` with this platform's library ending (in place of a
    library's or a Python extension's ending)."""
    stem = os.fspath(filename)
    if stem.endswith(_LIBRARY_EXTS):
        stem = os.path.splitext(stem)[0]
    if not os.path.basename(stem):
        raise ValueError("no library name in %r" % filename)
    return stem + LIBRARY_EXT


def _main_model(model):
    return getattr(model, "mainModel", model)


class Leurre(object):
    """Light proxy of one saved model: what the model set needs of it once
    its network is released.  It copies `name`, `smiles` and `doubt` from
    the main model, with the parameter names and the output names, and
    pickles as plain data."""

    def __init__(self, owner=None, model=None):
        model = _main_model(model)
        self.name = model.name
        self.smiles = model.smiles
        self.doubt = bool(model.doubt)
        self.paramNames = tuple(model.iterParamNames)
        self.outputNames = tuple(model.outputNames)
        self.inputCount = model.inputCount

    def __repr__(self):
        return "<Leurre %r %r%s>" % (self.name, self.smiles, " doubtful" if self.doubt else "")


def _cstring(text):
    out = ['"']
    for b in str(text).encode("utf-8", "surrogateescape"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif b < 0x20 or b >= 0x7F or c == "?":
            out.append("\\%03o" % b)  # octal: no trigraphs, no hex run-on
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def _readable_text(what, text):
    # The loader reads names and metadata as UTF-8 alone: a text it would
    # refuse is refused here, before anything is compiled.
    try:
        str(text).encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("%s %r is not UTF-8 text: the library could not be read back"
                         % (what, text)) from None
    # its texts end at a NUL character: what follows would be lost unsaid
    if "\x00" in str(text):
        raise ValueError("%s %r holds a NUL character: the library could not keep it" % (what, text))


def _table(ctype, name, values):
    body = ", ".join(values) if values else "0"
    return "const %s %s[] = {%s};\n" % (ctype, name, body)


def _write_build_file(path, text):
    """Writes a source of the build folder, which the compiler reads at once
    and the folder's removal drops: plainly, no temporary.  A failure (a
    full disk) names the file, as the package's other writers do; the
    system's error from a write or the closing names none."""
    try:
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
    except OSError as e:
        if e.filename is None:
            e.filename = path
        raise


def _find_compiler(compiler):
    if compiler:
        found = shutil.which(os.fspath(compiler))
        if not found:
            raise FileNotFoundError("compiler %r not found" % (compiler,))
        return found
    for name in (os.environ.get("CC") or "", "cc", "gcc", "clang"):
        if name and shutil.which(name):
            return shutil.which(name)
    raise FileNotFoundError("no C compiler found (cc, gcc or clang)")


def _run_compiler(args, build, compilers=None):
    # The compilers' own temporaries (cc*.s, cc*.o) go into the build
    # folder, which goes with everything in it: a compiler killed midway
    # (a Ctrl-C, a failed unit) never cleans up after itself.
    env = dict(os.environ, TMPDIR=build)
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if compilers is not None:
        compilers.started(proc)
    try:
        _, err = proc.communicate()
    finally:
        if compilers is not None:
            compilers.ended(proc)
    if proc.returncode != 0:
        said = err.decode("utf-8", "replace")
        raise CompileError("%s failed (exit %d):\n%s" % (" ".join(args), proc.returncode, said), proc.returncode,
                           said)


class _Compilers(object):
    """The compilers of one build running side by side.  When the build
    stops (a unit failed, or a Ctrl-C), those still running are killed and
    those not yet started are not: the build does not wait for units whose
    work is lost anyway, nor for a compiler that started after the Ctrl-C
    had reached the others."""

    def __init__(self):
        self._lock = threading.Lock()
        self._live = set()
        self._stopped = False

    def started(self, proc):
        with self._lock:
            self._live.add(proc)
            stopped = self._stopped
        if stopped:
            proc.kill()

    def ended(self, proc):
        with self._lock:
            self._live.discard(proc)

    def stop(self):
        with self._lock:
            self._stopped = True
            live = list(self._live)
        for proc in live:
            try:
                proc.kill()
            except OSError:
                pass


class Multimodel(object):
    """The models of one base, held by index.

    `insertModel(index, model, forceplace=True)` puts a model at a fixed
    position whatever the order of calls; positions never filled are holes,
    skipped when the set is saved, together with their targets.  The
    descriptive attributes (`style`, `mark`, `date`, `configuration`,
    `unitfilename`, `targets`, `hidden`, `originbase`, `inputParameters`,
    `originalWeightNames`, `doubtlist`, `donorm`, `_modelType`, `verbose`)
    are free to set; the saved library carries them.
    """

    def __init__(self, owner=None, model=None, modulename="", verbose=0):
        self.modulename = modulename
        self.verbose = verbose
        self.style = ms_parallel
        self.mark = ""
        self.date = None
        self.configuration = ""
        self.unitfilename = ""
        self.targets = []
        self.hidden = 0
        self.originbase = ""
        self.inputParameters = []
        self.originalWeightNames = []
        self.doubtlist = []
        self.donorm = 0
        self._modelType = 0
        self.targetfile = None
        self.models = []
        if model is not None:
            self.appendModel(model)

    # ---- filling ------------------------------------------------------------
    def appendModel(self, model):
        """Append a model (a proxy, a main model or a network driver)."""
        self.models.append(model)

    def insertModel(self, index, model, forceplace=False):
        """Insert a model before `index`; with `forceplace`, put it at
        position `index` itself, leaving holes before it if needed."""
        index = operator.index(index)
        if index < 0:
            raise IndexError("model position %d is negative" % index)
        if not forceplace:
            self.models.insert(index, model)
            return
        if index >= len(self.models):
            self.models.extend([None] * (index + 1 - len(self.models)))
        if self.models[index] is not None:
            raise ValueError("position %d already holds a model" % index)
        self.models[index] = model

    @property
    def modelCount(self):
        return sum(1 for m in self.models if m is not None)

    def __len__(self):
        return len(self.models)

    def __del__(self):
        # Releases what the container holds; safe to call more than once.
        self.models = []

    # ---- saving ---------------------------------------------------------------
    def saveModel(self, filename, savingformat=C.SF_CCODEMULTI, modeltemplate="m%d", package="",
                  progress=None, keeptemp=0, callback=None, compiler="", moduletype="", tempdir="",
                  writer=None, forcelib=False):
        """Save the set.  For the C formats: build one library from the model
        sources in `tempdir` (`<modeltemplate % number>.c`, number = position
        + 1; main models held directly are written there first) and the
        generated set module; the library is `filename` with this platform's
        library extension, whose file name `targetfile` then gives.  For the
        other formats: write every model into the folder `filename`.
        `progress`, `callback`, `package` and `forcelib` are accepted for
        the callers; the end callback is the caller's to call."""
        if savingformat in C.C_FORMATS:
            return self._save_library(os.fspath(filename), modeltemplate, keeptemp, compiler, tempdir,
                                      writer)
        return self._save_models(os.fspath(filename), savingformat, modeltemplate)

    def _entries(self):
        return [(pos, m) for pos, m in enumerate(self.models) if m is not None]

    def _save_models(self, folder, savingformat, modeltemplate):
        entries = self._entries()
        for pos, model in entries:
            if isinstance(model, Leurre):
                raise TypeError("model %d is a proxy: only the C formats save proxies" % (pos + 1))
        ext = C.extfmt.get(savingformat, "")
        names = [(modeltemplate % (pos + 1)) + ext for pos, _ in entries]
        os.makedirs(folder, exist_ok=True)
        if _ferrixnet.isScratchFolder(folder):
            # A private folder that its save puts in place whole (a
            # creation's new model folder): each model written there plainly.
            for (pos, model), name in zip(entries, names):
                _main_model(model).saveModel(os.path.join(folder, name), savingformat, pos + 1)
            self.targetfile = None
            return folder
        # Each model is written as it is made into a folder of this save's
        # own in `folder` (marked and held while it runs: the next save
        # there removes one a killed save left), then moved beside its file,
        # synced; once all are there they take their place together, under
        # one journal: a failure, an interrupt or a full disk before leaves
        # the earlier set as it was, a kill midway leaves the journal by
        # which the next save there finishes it, never part new and part old.
        # One look at the folder for stale temporaries for the whole set, not one per model.
        with _ferrixnet.SavingFolder(folder):
            _ferrixnet.removeDeadFolders(folder, _SAVE_PREFIX)
            with _ferrixnet.ScratchFolder(folder, _SAVE_PREFIX) as scratch, \
                    _ferrixnet.ReplacingBatch(folder) as batch:
                with _ferrixnet.SavingFolder(scratch.heldpath, True):
                    for (pos, model), name in zip(entries, names):
                        path = os.path.join(scratch.heldpath, name)
                        try:
                            _main_model(model).saveModel(path, savingformat, pos + 1)
                        except OSError as e:
                            # Named as the file it was to become.
                            if e.filename == path:
                                e.filename = os.path.join(folder, name)
                            raise
                        batch.adopt(scratch, name)
                batch.commit()
        self.targetfile = None
        return folder

    def _target(self, pos):
        try:
            t = self.targets[pos]
        except (IndexError, TypeError):
            t = None
        if isinstance(t, bool) or not isinstance(t, numbers.Real) or not math.isfinite(t):
            raise ValueError("model %d has no finite target (%r)" % (pos + 1, t))
        return float(t)

    def _save_library(self, filename, modeltemplate, keeptemp, compiler, tempdir, writer):
        entries = self._entries()
        for key, value in self._metadata():
            _readable_text("the set's %s" % key, value)
        cc = _find_compiler(compiler)
        final = library_path(filename)
        os.makedirs(os.path.dirname(os.path.abspath(final)), exist_ok=True)
        # Marked and held while the save runs: a later save removes the build
        # folder of a save killed midway, never a live one's nor a folder of
        # the user's.  A folder kept on request bears no mark, and stays.
        scratch = tempdir or tempfile.gettempdir()
        _ferrixnet.removeDeadFolders(scratch, _BUILD_PREFIX)
        if keeptemp:
            held, build = None, tempfile.mkdtemp(prefix=_BUILD_PREFIX, dir=scratch)
        else:
            held = _ferrixnet.ScratchFolder(scratch, _BUILD_PREFIX)
            # Written and compiled through the folder this process holds,
            # whatever is put at its name since; an error met there (a
            # compiler's report too) names it by its path on leaving.
            build = held.heldpath
        build = os.path.abspath(build)
        with held or contextlib.nullcontext():
            sources, described = [], []
            for pos, model in entries:
                number = pos + 1
                target = self._target(pos)
                if isinstance(model, Leurre):
                    path = os.path.join(tempdir, (modeltemplate % number) + C.extfmt[C.SF_CCODEMULTI])
                    try:
                        with open(path, "r", encoding="utf-8", errors="surrogateescape") as f:
                            text = f.read()
                    except FileNotFoundError:
                        raise FileNotFoundError("the source of model %d (%s) is missing: %s"
                                                % (number, model.name, path)) from None
                    info = model
                else:
                    info = Leurre(None, model)
                    text = _main_model(model).ccode(number)
                if ("double %s%d(" % (_MODEL_FN, number)) not in text:
                    raise ValueError("the source of model %d (%s) does not define model %d"
                                     % (number, info.name, number))
                if info.inputCount:
                    raise ValueError("model %d (%s) still has inputs" % (number, info.name))
                _readable_text("the name of model %d" % number, info.name)
                _readable_text("the SMILES of model %d" % number, info.smiles)
                sources.append(text)
                described.append((number, info, target))
            module = self._set_module(described)
            chunks = [sources[i:i + _CHUNK_MODELS] for i in range(0, len(sources), _CHUNK_MODELS)]
            units = []
            for k, chunk in enumerate(chunks):
                path = os.path.join(build, "chunk%d.c" % k)
                _write_build_file(path, "\n".join(chunk))
                units.append(path)
            path = os.path.join(build, "modelset.c")
            _write_build_file(path, module)
            units.append(path)
            if writer is not None and self.verbose:
                writer.write("compiling %d models in %d units\n" % (len(sources), len(units)))
            objects = [u[:-2] + ".o" for u in units]
            jobs = max(1, min(_cpu_count(), len(units)))
            compilers = _Compilers()
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
            try:
                done = [pool.submit(_run_compiler, [cc, "-c", _OPT_LEVEL, "-fPIC", "-o", o, u], build, compilers)
                        for u, o in zip(units, objects)]
                for fut in done:
                    fut.result()
            except BaseException:
                pool.shutdown(wait=False, cancel_futures=True)
                compilers.stop()
                raise
            finally:
                pool.shutdown(wait=True)
            partial = os.path.join(build, "set" + LIBRARY_EXT)
            _run_compiler([cc, "-shared", "-o", partial] + objects + ["-lm"], build)
            # Sealed with the record of its size and digest that the loader
            # checks, then written beside the target and renamed over it:
            # never rewritten in place (a process may have the old one
            # loaded), never left cut short.
            _ferrixtrain.publishLibrary(partial, final)
        self.targetfile = os.path.basename(final)
        return final

    def _metadata(self):
        items = [("modulename", self.modulename), ("style", self.style), ("mark", self.mark),
                 ("date", self.date), ("configuration", self.configuration),
                 ("unitfilename", self.unitfilename), ("hidden", self.hidden),
                 ("originbase", self.originbase), ("inputParameters", list(self.inputParameters or [])),
                 ("originalWeightNames", list(self.originalWeightNames or [])),
                 ("doubtlist", list(self.doubtlist or [])), ("donorm", self.donorm),
                 ("modeltype", self._modelType)]
        return [(k, "" if v is None else str(v)) for k, v in items]

    def _set_module(self, described):
        # Global parameters: the unit model's weight names first, in their
        # order, then any other name in order of appearance; only names some
        # model uses.
        used = []
        seen = set()
        for _, info, _ in described:
            for name in info.paramNames:
                if name not in seen:
                    seen.add(name)
                    used.append(name)
        first = [n for n in dict.fromkeys(self.originalWeightNames or []) if n in seen]
        order = first + [n for n in used if n not in set(first)]
        index = {n: i for i, n in enumerate(order)}
        out = ["/* model set %s: %d models, %d parameters */\n" % (
            str(self.modulename).replace("*/", "* /"), len(described), len(order)),
            "typedef double (*ferrix_set_fn_t)(%s);\n" % _MODEL_FN_PARAMS]
        for number, _, _ in described:
            f = "%s%d" % (_MODEL_FN, number)
            out.append("extern double %s(%s);\nextern const int %s_nparam, %s_ninput;\n"
                       "extern const char *const %s_param_names[];\n" % (f, _MODEL_FN_PARAMS, f, f, f))
        for number, info, _ in described:
            out.append("static " + _table("int", "fx_map%d" % number,
                                          [str(index[n]) for n in info.paramNames]))
        fns = ["%s%d" % (_MODEL_FN, n) for n, _, _ in described]
        out.append("const int ferrix_set_abi = %d;\n" % _ferrixtrain.SET_LAYOUT)
        out.append("const int ferrix_set_nmodel = %d;\n" % len(described))
        out.append("const int ferrix_set_nparam = %d;\n" % len(order))
        out.append(_table("char *const", "ferrix_set_param_names", [_cstring(n) for n in order] + ["0"]))
        out.append(_table("ferrix_set_fn_t", "ferrix_set_fn", fns))
        out.append(_table("int *const", "ferrix_set_map", ["fx_map%d" % n for n, _, _ in described]))
        out.append(_table("int", "ferrix_set_nslot", [str(len(i.paramNames)) for _, i, _ in described]))
        out.append(_table("int *const", "ferrix_set_model_nparam", ["&%s_nparam" % f for f in fns]))
        out.append(_table("int *const", "ferrix_set_model_ninput", ["&%s_ninput" % f for f in fns]))
        out.append(_table("char *const *const", "ferrix_set_slot_names", ["%s_param_names" % f for f in fns]))
        out.append(_table("double", "ferrix_set_target", [repr(t) for _, _, t in described]))
        out.append(_table("char *const", "ferrix_set_name", [_cstring(i.name) for _, i, _ in described]))
        out.append(_table("char *const", "ferrix_set_smiles", [_cstring(i.smiles) for _, i, _ in described]))
        out.append(_table("unsigned char", "ferrix_set_doubt",
                          ["1" if i.doubt else "0" for _, i, _ in described]))
        out.append(_table("int", "ferrix_set_number", [str(n) for n, _, _ in described]))
        output = described[0][1].outputNames[0] if described and described[0][1].outputNames else "output"
        _readable_text("the output name", output)
        out.append("const char ferrix_set_output[] = %s;\n" % _cstring(output))
        meta = []
        for k, v in self._metadata():
            meta += [_cstring(k), _cstring(v)]
        out.append(_table("char *const", "ferrix_set_meta", meta + ["0", "0"]))
        return "".join(out)
