"""A model folder that cannot be exchanged for the new one in one rename (a
volume mounted as the model folder), or an entry of the user's in it that
could not go along (a mount inside it, a sub-folder the process may not
write, one held unchangeable): the new set's files are put in place one by
one, as one save with one journal, and the user's entries stay where they
are; what the earlier creation made and the new set does not replace goes.
Mounts are made in a mount namespace of the test's own (`unshare`), and the
test is skipped where the system allows none."""
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from child_support import child_env
from ferrix import ferrixconst as C
from korvel.core import qxprograms
from programs_support import tree, unwritable
from temporaries_support import stepping_in_a_put

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux mounts")

TESTS = str(Path(__file__).resolve().parent)
ATOMS = ["C", "N", "O"]
ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"],
        ["m4", "OCCN", "0.7"], ["m5", "CC(=O)NC", "0.3"]]
FEWER = ROWS[:4]
EXT = {C.SF_XML: ".xml", C.SF_NML: ".nml"}

# Run in a mount namespace of its own: mounts what the job names, makes the
# earlier set (all the rows, hidden 1) and then the new one (fewer rows,
# hidden 2), and prints what the folders hold.
_MOUNTED = """
    import io, json, os, subprocess, sys
    job = json.loads(sys.argv[1])
    sys.path.insert(0, job["tests"])
    from programs_support import tree
    from korvel.core import qxprograms

    def jsonable(entries):
        return {k: [v[0]] + [x.decode("latin-1") if isinstance(x, bytes) else x for x in v[1:]]
                for k, v in entries.items()}

    out = job["out"]
    data = os.path.join(out, "data")

    def mount(path):
        os.makedirs(path, exist_ok=True)
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", path], capture_output=True,
                              text=True)
        if made.returncode:
            print(json.dumps({"skip": "no tmpfs can be mounted here: " + made.stderr.strip()}))
            sys.exit(0)

    def create(rows, hidden):
        kw = dict(savingformat=job["format"])
        if job["format"] not in (2, 3):
            kw.update(tempdir=data, maxworkers=0)
        qxprograms.createmodeltrainingbase([list(r) for r in rows], outputdir=out, modulename="Data",
                                           atoms=job["atoms"], hidden=hidden, connect={}, writer=io.StringIO(),
                                           fanprogress=False, **kw)

    if job["mount"] == "model folder":
        mount(data)
    os.makedirs(data, exist_ok=True)
    create(job["rows"], 1)
    with open(os.path.join(data, ".notes"), "w") as f:
        f.write("mine")
    if job["mount"] == "inside":
        mount(os.path.join(data, ".cache"))
        with open(os.path.join(data, ".cache", "in.txt"), "w") as f:
            f.write("mine too")
    said = {}
    if job["kill"]:
        # the new set killed as its files go in one by one
        killed = subprocess.run([sys.executable, "-c", job["again"], json.dumps(job)],
                                env=dict(os.environ, **job["kill"]), capture_output=True, text=True)
        said["killed"] = killed.returncode
        said["journals"] = [n for n in os.listdir(data) if n.startswith(".korvel-replacing.")]
        os.environ.pop("LD_PRELOAD", None)
    create(job["fewer"], 2)
    print(json.dumps(dict(said, tree=jsonable(tree(data)), beside=sorted(os.listdir(out)),
                          mounted=[os.path.ismount(data), os.path.ismount(os.path.join(data, ".cache"))])))
"""

_AGAIN = """
import io, json, sys
from korvel.core import qxprograms
job = json.loads(sys.argv[1])
qxprograms.createmodeltrainingbase([list(r) for r in job["fewer"]], outputdir=job["out"], modulename="Data",
                                   atoms=job["atoms"], hidden=2, connect={}, writer=io.StringIO(),
                                   fanprogress=False, savingformat=job["format"])
"""


def in_a_mount_namespace(tmp_path, job):
    """What _MOUNTED prints, run in a mount namespace of its own (as the
    superuser, or as the user mapped to one in a user namespace)."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare to make a mount namespace with")
    script = tmp_path / "mounted.py"
    script.write_text(textwrap.dedent(_MOUNTED))
    how = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    run = subprocess.run([unshare] + how + [sys.executable, str(script), json.dumps(job)], env=child_env(),
                         capture_output=True, text=True, timeout=600)
    if run.returncode != 0 and not run.stdout:
        if "Operation not permitted" in run.stderr or "unshare failed" in run.stderr:
            pytest.skip("no mount namespace can be made here: %s" % run.stderr.strip())
        raise AssertionError(run.stderr)
    said = json.loads(run.stdout.splitlines()[-1])
    if "skip" in said:
        pytest.skip(said["skip"])
    return said


def jsonable(entries):
    return {k: [v[0]] + [x.decode("latin-1") if isinstance(x, bytes) else x for x in v[1:]]
            for k, v in entries.items()}


def reference(tmp_path, fmt):
    """The new set made in a plain folder: what the model folder must hold."""
    out = tmp_path / "reference"
    kw = dict(savingformat=fmt)
    if fmt not in EXT:
        (out / "data").mkdir(parents=True)
        kw.update(tempdir=str(out / "data"), maxworkers=0)
    qxprograms.createmodeltrainingbase([list(r) for r in FEWER], outputdir=str(out), modulename="Data", atoms=ATOMS,
                                       hidden=2, connect={}, writer=io.StringIO(), fanprogress=False, **kw)
    return jsonable(tree(out / "data"))


def plain(entries):
    return {k: v for k, v in entries.items() if not k.startswith(".notes") and not k.startswith(".cache")}


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_NML, C.SF_CCODEMULTI], ids=["XML", "NML", "C sources there"])
@pytest.mark.parametrize("mount", ["model folder", "inside"], ids=["a mounted model folder", "a mount inside it"])
def test_a_model_folder_that_cannot_be_exchanged_takes_the_new_set_file_by_file(tmp_path, fmt, mount):
    """A model folder that was a mount point was refused ("... is a mount
    point, which a creation cannot replace"); a mount inside it was left in
    the staging folder, the creation saying it "could not be moved ...
    which has entries of those names"."""
    job = dict(out=str(tmp_path / "out"), format=fmt, atoms=ATOMS, rows=ROWS, fewer=FEWER, mount=mount, kill=None,
               tests=TESTS)
    said = in_a_mount_namespace(tmp_path, job)
    made = said["tree"]
    # the new set, its files in place in the folder that stays the same
    assert plain(made) == plain(reference(tmp_path, fmt))
    assert made[".notes"] == ["file", "mine"]
    assert said["mounted"] == [mount == "model folder", mount == "inside"]
    if mount == "inside":
        assert made[".cache/in.txt"] == ["file", "mine too"]
    assert said["beside"] == (["data"] if fmt in EXT else ["data", "data.so"])


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_NML], ids=["XML", "NML"])
def test_a_mounted_model_folder_killed_as_its_files_go_in_is_finished_by_the_next_creation(tmp_path, fmt):
    job = dict(out=str(tmp_path / "out"), format=fmt, atoms=ATOMS, rows=ROWS, fewer=FEWER, mount="model folder",
               tests=TESTS, again=_AGAIN, kill=stepping_in_a_put("m2" + EXT[fmt], "kill"))
    said = in_a_mount_namespace(tmp_path, job)
    assert said["killed"] == -9 and len(said["journals"]) == 1
    made = said["tree"]
    assert plain(made) == plain(reference(tmp_path, fmt))
    assert made[".notes"] == ["file", "mine"]


def _read_only(folder):
    if os.geteuid() == 0:
        pytest.skip("the superuser moves a read-only folder all the same")
    os.chmod(str(folder), 0o555)


def _unchangeable(folder):
    if not unwritable(folder):
        pytest.skip("no folder can be made unchangeable here")


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_CCODEMULTI], ids=["XML", "C"])
@pytest.mark.parametrize("hold", [_read_only, _unchangeable], ids=["read-only", "unchangeable"])
def test_an_entry_that_could_not_go_along_stays_where_it_is(tmp_path, fmt, hold):
    """A sub-folder of the user's that the exchange could not take along
    was left in the staging folder, the creation saying it "could not be
    moved into the new one, which has entries of those names"."""
    out = tmp_path / "out"

    def create(rows, hidden, writer=None):
        kw = dict(savingformat=fmt) if fmt in EXT else dict(savingformat=fmt, maxworkers=0)
        return qxprograms.createmodeltrainingbase([list(r) for r in rows], outputdir=str(out), modulename="Data",
                                                  atoms=ATOMS, hidden=hidden, connect={}, fanprogress=False,
                                                  writer=writer or io.StringIO(), **kw)

    create(ROWS, 1)
    kept = out / "data" / ".kept"
    kept.mkdir()
    (kept / "notes.txt").write_text("mine")
    hold(kept)
    try:
        writer = io.StringIO()
        create(FEWER, 2, writer)
        entries = tree(out / "data")
    finally:
        unwritable(kept, on=False)
        os.chmod(str(kept), 0o755)
    assert "could not be moved" not in writer.getvalue()
    assert entries[".kept/notes.txt"] == ("file", b"mine")
    ref = tmp_path / "ref"
    kw = dict(savingformat=fmt) if fmt in EXT else dict(savingformat=fmt, maxworkers=0)
    qxprograms.createmodeltrainingbase([list(r) for r in FEWER], outputdir=str(ref), modulename="Data", atoms=ATOMS,
                                       hidden=2, connect={}, writer=io.StringIO(), fanprogress=False, **kw)
    assert {k: v for k, v in entries.items() if not k.startswith(".kept")} == tree(ref / "data")
    assert sorted(os.listdir(str(out))) == sorted(os.listdir(str(ref)))
