"""Model sets built for real from the Base321 file: serially and in worker
processes they give the same library; the stop rule and the order of the
replies on the serial, single-pool and block paths; the other saving
formats; and the code worker on its own."""
import csv
import io
import os
import time

import numpy as np
import pytest

from korvel.core import qxprograms
from ferrix import ferrixconst as C
from ferrix.driver import DriverMultiDyn, setRandSeed

from temporaries_support import leftover

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"]


def base321(count=None, column="logS"):
    with open(os.path.join(DATA, "Base321logP+M.csv"), newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    k = rows[0].index(column)
    rows = [[r[0], r[1], r[k]] for r in rows]
    return rows[:count + 1] if count else rows


def create(tmp_path, rows, tag, **kw):
    kw.setdefault("atoms", list(ATOMS))
    kw.setdefault("hidden", 1)
    kw.setdefault("writer", io.StringIO())
    kw.setdefault("tempdir", "")
    return qxprograms.createmodeltrainingbase(
        rows, outputdir=str(tmp_path / tag), modulename="base321" + tag, fanprogress=False, **kw)


def trained_costs(lib):
    setRandSeed(5)
    with DriverMultiDyn(lib) as d:
        qxprograms.trainbase(d, epochs=30, seed=5, callback=None)
        return (d.modelNames, d.modelSmiles, d.modelDoubts, list(d.getArray(0, C.VE_OUTPUTS, True)),
                d.getRealValue(0, C.RP_COST))


@pytest.fixture(scope="module")
def both_libraries(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("create")
    serial_flag = qxprograms.USE_PARALLEL_MODEL
    qxprograms.USE_PARALLEL_MODEL = 0
    try:
        serial = create(tmp, base321(), "s")
    finally:
        qxprograms.USE_PARALLEL_MODEL = serial_flag
    parallel = create(tmp, base321(), "p", maxworkers=2)
    return serial, parallel


def test_serial_and_worker_libraries_agree(both_libraries):
    (lib_s, doubt_s), (lib_p, doubt_p) = both_libraries
    assert os.path.exists(lib_s) and os.path.exists(lib_p) and lib_s != lib_p
    assert doubt_s == doubt_p
    a, b = trained_costs(lib_s), trained_costs(lib_p)
    names, smiles, doubts, targets, cost = a
    assert len(names) == 321 and names[:2] == ["m1", "m2"]
    rows = base321()[1:]
    assert targets == pytest.approx([float(r[2]) for r in rows])
    assert a[:4] == b[:4]
    assert cost == b[4] and np.isfinite(cost)
    assert [i for i, d in enumerate(doubts) if d] == [d[0] for d in doubt_s]


def test_extra_labels_are_refused_before_any_source(tmp_path, systemp):
    data = [r + [r[2]] for r in base321(3)]  # Name;SMILES;logS;logS
    src = tmp_path / "src"
    src.mkdir()
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, data, "x", stickerlist=["logS"], tempdir=str(src))
    assert "the C saving formats take no extra labels" in e.value.message and "'logS'" in e.value.message
    assert os.listdir(str(src)) == [] and not os.path.exists(str(tmp_path / "x"))
    assert fresh_folders(systemp) == []


def test_a_numbered_source_folder_keeps_the_sources(tmp_path):
    mf, douteux = create(tmp_path, base321(3), "k", keeptemp=5)
    src = qxprograms.getSourceSaveDir(5)
    assert sorted(n for n in os.listdir(src) if n.endswith(".c")) == ["m1.c", "m2.c", "m3.c"]
    # the next run with the same number starts from an empty folder
    open(os.path.join(src, "stale.c"), "w").close()
    create(tmp_path, base321(2), "k2", keeptemp=5)
    assert "stale.c" not in os.listdir(src)


# ---- the stop rule and the order of replies, with a small block size ----------

class Proxy(object):
    def __init__(self, name, smiles, doubt):
        self.name, self.smiles, self.doubt = name, smiles, doubt


def slow_worker(item):
    """Later items finish first, so replies arrive out of order."""
    index, ll, smiles, name, value = item[:5]
    time.sleep(0.01 * (8 - index % 8))
    return index, Proxy("m%d" % (index + 1), smiles, index % 3 == 0), value, name, smiles


class Container(object):
    made = []

    def __init__(self, owner, model, modulename, verbose=0):
        self.models, self.saved = [], False
        Container.made.append(self)

    def appendModel(self, m):
        self.models.append(m)

    def insertModel(self, index, m, forceplace=False):
        self.models.extend([None] * (index + 1 - len(self.models)))
        self.models[index] = m

    def saveModel(self, *a, **kw):
        self.saved = True
        self.targetfile = None

    def __del__(self):
        pass


class StopAt(object):
    def __init__(self, at, answer):
        self.at, self.answer, self.calls = at, answer, []

    def __call__(self, count):
        self.calls.append(count)
        return self.answer(count < self.at)


@pytest.fixture
def fakes(monkeypatch):
    Container.made = []
    monkeypatch.setattr(qxprograms.fm, "Multimodel", Container)
    monkeypatch.setattr(qxprograms, "Config2UnitModel", lambda **kw: (b"unit", [], ["w"]))
    monkeypatch.setattr(qxprograms, "smiles2CCode", slow_worker)
    monkeypatch.setattr(C, "MAX_JOB", 4)


def rows(n):
    return [["Name", "SMILES", "t"]] + [["n%d" % i, "C" * (i + 1), str(i)] for i in range(n)]


@pytest.mark.parametrize("path, n", [("serial", 3), ("pool", 3), ("blocks", 10)])
@pytest.mark.parametrize("at, answer", [(None, bool), (2, bool), (1, lambda go: (go, "x")), (5, bool)])
def test_stop_rule_and_reply_order(tmp_path, fakes, monkeypatch, path, n, at, answer):
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", 0 if path == "serial" else 1)
    progress = StopAt(at, answer) if at else None
    got = create(tmp_path, rows(n), "x", progress=progress, maxworkers=3)
    (c,) = Container.made
    built = n if at is None or at >= n else at
    if built < n:
        assert got == ("", None) and not c.saved
    else:
        doubtful = [(i, "m%d" % (i + 1), "C" * (i + 1)) for i in range(n) if i % 3 == 0]
        assert c.saved
        # listed in the order the replies were handled
        assert (got[1] if path == "serial" else sorted(got[1])) == doubtful
    done = [i for i, t in enumerate(c.targets) if t is not None]
    assert len(done) == built
    assert c.targets == [float(i) if i in done else None for i in range(n)]
    # every model sits at its own index, whatever the order of arrival
    assert [m.name for m in c.models if m is not None] == ["m%d" % (i + 1) for i in done]
    if path != "serial":
        assert progress is None or progress.calls == list(range(1, built + 1))


# ---- the other saving formats -------------------------------------------------

def test_other_format_keeps_container_targets_and_rows_in_step(tmp_path, monkeypatch):
    monkeypatch.setattr(qxprograms, "stopCreateOnException", 0)
    data = base321(4)
    data[2][1] = "C1CC"  # an unclosed ring: the molecule fails
    out = io.StringIO()
    mf, datafile, douteux = qxprograms.createmodeltrainingbase(
        data, outputdir=str(tmp_path), modulename="nml", writer=out, fanprogress=False,
        savingformat=C.SF_NML, atoms=list(ATOMS), hidden=1)
    assert "Error in analysing molecule #1 -> mol002 smiles: C1CC\n" in out.getvalue()
    with open(datafile, newline="") as f:
        lines = list(csv.reader(f, delimiter=";"))
    assert lines[0] == ["Model", "logS"]
    assert [l[0] for l in lines[1:]] == ["m1.nml", "m2.nml", "m3.nml"]
    assert [float(l[1]) for l in lines[1:]] == [float(data[i][2]) for i in (1, 3, 4)]
    assert sorted(os.listdir(mf)) == [".korvel-model-folder", "data.csv", "m1.nml", "m2.nml", "m3.nml"]
    assert douteux == []


def test_other_format_failure_stops_by_default(tmp_path):
    data = base321(2)
    data[1][1] = "C1CC"
    with pytest.raises(Exception):
        qxprograms.createmodeltrainingbase(data, outputdir=str(tmp_path), modulename="nml", writer=io.StringIO(),
                                           fanprogress=False, savingformat=C.SF_NML, atoms=list(ATOMS))
    assert not os.path.exists(os.path.join(str(tmp_path), "nml", "data.csv"))


# ---- the code worker ------------------------------------------------------------

def work_item(index, smiles, srcdir, extras=()):
    unit, names, weights = qxprograms.Config2UnitModel(
        config=None, atoms=list(ATOMS), hidden=1, maxgrade=4, isomer=0, chirality=0, mol1=False,
        connect=qxprograms.connectdef, classif=None, stickerlist=[], unitfilename="", chargelist=[],
        fulloutput=True)
    entry = (smiles, "name%d" % index, 1.5) + tuple(extras)
    return (index, len(entry)) + entry + (unit, "Property", None, qxprograms.centraux0, list(ATOMS), "m%d", srcdir)


@pytest.mark.parametrize("index", [0, 4])
def test_worker_saves_the_source_and_answers_with_a_proxy(tmp_path, index):
    item = work_item(index, "CCO", str(tmp_path))
    assert len(item) == 12
    got_index, proxy, value, name, smiles = qxprograms.smiles2CCode(item)
    assert (got_index, value, name, smiles) == (index, 1.5, "name%d" % index, "CCO")
    assert proxy.name == "m%d" % (index + 1) and proxy.smiles == "CCO"
    assert proxy.inputCount == 0
    assert os.listdir(str(tmp_path)) == ["m%d.c" % (index + 1)]


@pytest.mark.parametrize("index, extras", [(4, ("X",)), (1, ("X", "Y"))])
def test_worker_refuses_a_model_that_keeps_inputs(tmp_path, capsys, index, extras):
    # Extra-label values keep their inputs in the finished network, which a
    # compiled model set cannot feed.
    item = work_item(index, "CCO", str(tmp_path), extras)
    assert len(item) == 12 + len(extras)
    with pytest.raises(AssertionError, match="error in inputs of model m%d.c" % (index + 1)):
        qxprograms.smiles2CCode(item)
    assert "None model index %d smiles CCO\n" % index in capsys.readouterr().out
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("cut, smiles, error, printed", [
    (1, "CCO", ValueError, False),
    (0, "C1CC", Exception, True),
])
def test_worker_failures(tmp_path, capsys, cut, smiles, error, printed):
    item = work_item(0, smiles, str(tmp_path))
    item = item[:len(item) - cut]
    with pytest.raises(error):
        qxprograms.smiles2CCode(item)
    out = capsys.readouterr().out
    assert ("None model index 0 smiles %s\n" % smiles in out) == printed


@pytest.mark.parametrize("parallel", [0, 1])
@pytest.mark.parametrize("smiles, error, text", [
    ("C1CC", SyntaxError, "Unclosed ring"),
    ("C[CH2:2]C", qxprograms.QXModelError, "Unpaired forced ring openng"),
])
def test_a_failing_molecule_ends_the_creation_with_its_error(tmp_path, monkeypatch, capfd, parallel, smiles, error,
                                                            text):
    # In one pool as serially: the molecule's own error, and no library from
    # the models made before it.
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", parallel)
    data = base321(12)
    data[2][1] = smiles
    writer = io.StringIO()
    before = os.listdir(str(tmp_path))
    with pytest.raises(error, match=text.replace("[", "\\[")):
        create(tmp_path, data, "bad", maxworkers=2, writer=writer)
    assert "None model index 1 smiles %s\n" % smiles in capfd.readouterr().out
    # the writer names the row and the model before the error leaves
    assert "line 3 of the base, model mol002 (%s): " % smiles in writer.getvalue()
    # the output and model folders this run made went with it
    assert sorted(os.listdir(str(tmp_path))) == sorted(before)


# ---- the source folder of a creation --------------------------------------------

def fresh_folders(systemp):
    return [p for p in systemp.iterdir() if p.name.startswith("$PyExt")]


@pytest.mark.parametrize("parallel", [0, 1])
@pytest.mark.parametrize("keeptemp, debug, kept", [(0, 0, False), (1, 0, True), (0, 1, True), (True, 0, True)])
def test_fresh_source_folder_is_kept_only_when_asked(tmp_path, monkeypatch, systemp, parallel, keeptemp, debug,
                                                     kept):
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", parallel)
    mf, douteux = create(tmp_path, base321(3), "t", keeptemp=keeptemp, debug=debug, maxworkers=2)
    assert os.path.exists(mf)
    folders = fresh_folders(systemp)
    if kept:
        (folder,) = folders
        assert sorted(n for n in os.listdir(str(folder)) if n.endswith(".c")) == ["m1.c", "m2.c", "m3.c"]
        # kept on request, it is the user's: no sweep takes it
        from ferrix import _ferrixnet
        _ferrixnet.removeDeadFolders(str(systemp), "$PyExt")
        assert fresh_folders(systemp) == [folder] and not (folder / ".korvel-scratch").exists()
    else:
        assert folders == []


@pytest.mark.parametrize("parallel", [0, 1])
def test_fresh_source_folder_goes_when_the_creation_fails_or_stops(tmp_path, monkeypatch, systemp, parallel):
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", parallel)
    data = base321(3)
    data[3][1] = "C1CC"
    with pytest.raises(SyntaxError):
        create(tmp_path, data, "f", maxworkers=2)
    assert fresh_folders(systemp) == []
    got = create(tmp_path, base321(3), "s", maxworkers=2, progress=lambda count: False)
    assert got == ("", None)
    assert fresh_folders(systemp) == []
    # a failing compilation too
    with pytest.raises(FileNotFoundError):
        create(tmp_path, base321(3), "c", compiler="no-such-compiler-here")
    assert fresh_folders(systemp) == []


def test_the_callers_source_folder_is_left_alone(tmp_path, systemp):
    src = tmp_path / "src"
    src.mkdir()
    create(tmp_path, base321(2), "own", tempdir=str(src))
    assert sorted(n for n in os.listdir(str(src)) if n.endswith(".c")) == ["m1.c", "m2.c"]
    assert fresh_folders(systemp) == []


@pytest.mark.parametrize("parallel", [0, 1])
def test_sources_are_written_plainly(tmp_path, monkeypatch, parallel):
    """The sources are scratch files compiled at once: each is written anew
    (the bits of a new file), not put in place of the earlier one by a
    synced temporary after a look for those that killed writers left."""
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", parallel)
    src = tmp_path / "src"
    src.mkdir()
    stale = []
    for k in (1, 2):
        # an earlier creation's source of that model, which a creation
        # writes over (a file of the caller's there is refused)
        (src / ("m%d.c" % k)).write_text("/* ferrix model %d */ earlier" % k)
        os.chmod(str(src / ("m%d.c" % k)), 0o640)
        stale.append(leftover(src / ("m%d.c" % k)))     # what a killed writer of it left
    old = os.umask(0o022)
    try:
        create(tmp_path, base321(2), "plain", tempdir=str(src), maxworkers=2)
    finally:
        os.umask(old)
    for k in (1, 2):
        source = src / ("m%d.c" % k)
        assert "double" in source.read_text() and os.stat(str(source)).st_mode & 0o777 == 0o644
    assert sorted(n for n in os.listdir(str(src)) if n.endswith(".tmp")) == sorted(stale)


def test_progress_bar_and_waiting_display(tmp_path):
    bar, writer = io.StringIO(), io.StringIO()
    mf, douteux = qxprograms.createmodeltrainingbase(
        base321(3), outputdir=str(tmp_path), modulename="shown", writer=writer, atoms=list(ATOMS), hidden=1,
        progress=(3, "Models", False, bar), fanprogress=True)
    assert os.path.exists(mf)
    assert "Models" in bar.getvalue() and "3/3" in bar.getvalue()
    assert "compiling module" in writer.getvalue()


def test_other_format_data_file_is_never_left_cut(tmp_path, monkeypatch):
    class HalfWriter:
        """Writes the title row, then meets a full disk."""

        def __init__(self, f, **kwargs):
            self.f = f

        def writerows(self, rows):
            self.f.write(";".join(rows[0]) + "\r\n")
            raise OSError(28, "No space left on device")

    class Csv:
        writer = HalfWriter

    monkeypatch.setattr(qxprograms, "csv", Csv)
    # made before: a folder of the run's own would go with the failure
    (tmp_path / "nml").mkdir()
    with pytest.raises(OSError, match="No space"):
        qxprograms.createmodeltrainingbase(base321(3), outputdir=str(tmp_path), modulename="nml",
                                           writer=io.StringIO(), fanprogress=False, savingformat=C.SF_NML,
                                           atoms=list(ATOMS), hidden=1)
    # no cut data file, no temporary, no staging left: the folder as it was
    assert os.listdir(tmp_path / "nml") == []
    assert sorted(os.listdir(tmp_path)) == ["nml"]


STRAY_MODEL = (b"[connectivity]\nc = -1\no = -1\nn = -1\n\n[occurence]\nc = 1,2\no = 0,1\nn = 0,1\n\n"
               b"[exoccurence]\n\n[general]\natoms = C,N,O\ngrademax = 4\nisomax = 0\nchiralmax = 0\n"
               b"root = caf\xe9\n\n[model]\nhidden = 1\ncentral = C\n")


def test_text_that_is_not_utf8_is_written_as_the_loader_reads_it(tmp_path):
    # A folder whose name is not UTF-8 (its stem given as the origin, the
    # unit model saved in it) and a configuration holding a stray byte.
    from surdel.configparsertoolbox import defaultedConfigParser
    folder = os.path.join(str(tmp_path), "d\udce9mo")
    os.makedirs(folder)
    path = os.path.join(folder, "m.cfg")
    with open(path, "wb") as f:
        f.write(STRAY_MODEL)
    rows = [["Name", "SMILES", "logS"], ["m1", "CCO", "1.5"], ["m2", "CCC", "2"], ["m3", "CCN", "0.5"]]
    unit = os.path.join(folder, "unit.nml")
    mf, _ = qxprograms.createmodeltrainingbase(
        rows, originbase="caf\udce9", outputdir=folder, modulename="x", config=defaultedConfigParser(path),
        unitfilename=unit, writer=io.StringIO(), fanprogress=False)
    meta = qxprograms.loadbase(mf).metadata
    assert meta["originbase"] == "café"
    assert meta["unitfilename"] == os.path.join(str(tmp_path), "démo", "unit.nml")
    assert "root=café" in meta["configuration"]
    assert os.path.exists(unit)


@pytest.mark.parametrize("attribute, value, words", [
    ("originbase", "caf\udce9", "originbase .* not UTF-8"),
    ("originbase", "base\x00old", "originbase .* NUL"),       # its text would end at the NUL
    ("configuration", "a=1\x00b=2", "configuration .* NUL"),
])
def test_a_set_whose_metadata_its_loader_would_refuse_is_refused_before_compiling(tmp_path, attribute, value,
                                                                                  words):
    from ferrix.modelset import Multimodel
    container = Multimodel(modulename="x")
    setattr(container, attribute, value)
    with pytest.raises(ValueError, match=words):
        container.saveModel(str(tmp_path / "x"))
    assert os.listdir(str(tmp_path)) == []


MINUS_ONE_MODEL = """\
[general]
atoms = C,N,O
grademax = 4
isomax = 0
chiralmax = 0
[model]
hidden = -1
central = C,N,O
mol1 = 0
[connectivity]
c = -1
n = -1
o = -1
degree2 = -1
degree3 = -1
degree4 = -1
[occurence]
c = 100
n = 30
o = 30
[exoccurence]
"""


def plain_molecules(count):
    # molecules of aliphatic C, N and O only, with their mass as the target
    rows = base321(column="M")
    return rows[:1] + [r for r in rows[1:] if set(r[1]) <= set("CNO0123456789=#()[]@+-/\\H")][:count]


def by_caller(tmp_path, rows):
    return create(tmp_path, rows, "c", atoms=["C", "N", "O"], hidden=-1, maxgrade=4)[0]


def by_configuration(tmp_path, rows):
    from korvel.core import qxtoolbox
    (tmp_path / "proj" / "m1").mkdir(parents=True)
    (tmp_path / "proj" / "m1" / "m1.cfg").write_text(MINUS_ONE_MODEL)
    (tmp_path / "default.cfg").write_text("[connectivity]\nc = -1\n")
    conf = qxtoolbox.QXEngine(str(tmp_path / "proj"), str(tmp_path / "default.cfg")).modelconf("m1")
    assert qxtoolbox.getModelBase(conf, fullconfig=True).endswith("_-1N")
    return create(tmp_path, rows, "k", config=conf)[0]


@pytest.mark.parametrize("made", [by_caller, by_configuration], ids=["caller's hidden", "model configuration"])
def test_a_set_of_hidden_minus_one_builds_and_trains(tmp_path, made):
    """-1 is the single linear node of 0 that the first atom kind (C) feeds
    too: the set is built from the caller's count or a model configuration's,
    carries -1, and trains to finite outputs close to the masses."""
    rows = plain_molecules(24)
    lib = made(tmp_path, rows)
    with DriverMultiDyn(lib) as d:
        assert int(d.metadata["hidden"]) == -1
        assert "bias-_0" in d.parameterNames and not any(n.startswith("C-") for n in d.parameterNames)
        qxprograms.trainbase(d, epochs=40, seed=3, callback=None)
        outputs = np.array(d.getArray(0, C.VE_COMPUTED_OUTPUTS))
        targets = np.array([float(r[2]) for r in rows[1:]])
        assert outputs.shape == targets.shape and np.isfinite(outputs).all()
        assert np.sqrt(np.mean((outputs - targets) ** 2)) < 0.1 * targets.std()
