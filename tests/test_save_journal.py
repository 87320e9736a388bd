"""A save of several files into one folder renames them one after the
other; killed between two renames, it leaves there its journal, and the
next save in that folder puts the rest of its files in place before it
sweeps stale temporaries: never part new and part old files for good.  A
live writer's journal, and what is the user's (a file named like a journal
or a temporary but not marked as one), stay; a journal that names anything
but its own save's marked temporaries renames nothing."""
import fcntl
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from ferrix import ferrixconst as C
from ferrix.datareader._excel import ExcelCsv
from ferrix.util.filereplace import replace_file
from korvel.core import qxprograms
from programs_support import tree
from temporaries_support import require_marks, stepping_in

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="POSIX files, a preloaded library")

JOURNAL = ".korvel-replacing."
SHEETS = 5
ATOMS = ["C", "N", "O"]
ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"],
        ["m4", "OCCN", "0.7"], ["m5", "CC(=O)NC", "0.3"]]
MODELS = ["m%d.xml" % n for n in range(1, 6)]

# What a user keeps beside the saved files: named like a journal and like
# a temporary, but never marked as the package's.
USERS = {"notes.txt": b"mine", JOURNAL + "1.1": b"replace 6e6f746573 6f7574\nend\n", ".out_s1.csv.1.1.tmp": b"mine too"}

EXPORT = """
import sys
from ferrix.datareader._excel import ExcelCsv
path, text = sys.argv[1:3]
with ExcelCsv(path) as xl:
    for n in range(%d):
        xl.add_worksheet("s%%d" %% n)
        xl.write([text, n])
print("saved", flush=True)
""" % SHEETS

CREATE = """
import io, json, sys
from korvel.core import qxprograms
job = json.loads(sys.argv[1])
qxprograms.createmodeltrainingbase(job["rows"], outputdir=job["out"], modulename="Data", atoms=job["atoms"],
                                   hidden=2, connect={}, savingformat=2, writer=io.StringIO(), fanprogress=False,
                                   docreatefolder=False)
print("saved", flush=True)
"""


def export(path, text):
    with ExcelCsv(str(path)) as xl:
        for n in range(SHEETS):
            xl.add_worksheet("s%d" % n)
            xl.write([text, n])


def sheets(folder):
    return [folder / ("out_s%d.csv" % n) for n in range(SHEETS)]


def sheet_text(text, n):
    return b"%s;%d\r\n" % (text.encode(), n)


def create(out, rows=ROWS, hidden=2):
    (out / "data").mkdir(parents=True, exist_ok=True)
    qxprograms.createmodeltrainingbase([list(r) for r in rows], outputdir=str(out), modulename="Data", atoms=ATOMS,
                                       hidden=hidden, connect={}, savingformat=C.SF_XML, writer=io.StringIO(),
                                       fanprogress=False, docreatefolder=False)


def with_users(folder):
    for name, content in USERS.items():
        (folder / name).write_bytes(content)


def users_untouched(folder):
    return all((folder / name).read_bytes() == content for name, content in USERS.items())


def journals(folder):
    return [n for n in os.listdir(folder) if n.startswith(JOURNAL) and n not in USERS]


def child(folder, script, *args, **steps):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)] + [str(a) for a in args],
                            env=stepping_in(folder, at="rename", **steps), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def killed(folder, script, *args, nth):
    run = child(folder, script, *args, nth=nth)
    out, err = run.communicate(timeout=300)
    assert run.returncode == -signal.SIGKILL, (out, err)
    assert journals(folder), "killed before a journal was written"


def save_a_file_there(folder):
    replace_file(str(folder / "other.txt"), b"other")


@pytest.mark.parametrize("nth", [2, SHEETS], ids=["after the first rename", "before the last"])
@pytest.mark.parametrize("next_save", ["another export", "a file saved there"])
def test_an_export_killed_between_renames_is_finished_by_the_next_save_there(tmp_path, nth, next_save):
    require_marks(tmp_path)
    export(tmp_path / "out.csv", "earlier")
    with_users(tmp_path)
    killed(tmp_path, EXPORT, tmp_path / "out.csv", "new", nth=nth)
    if next_save == "another export":
        export(tmp_path / "report.csv", "report")
    else:
        save_a_file_there(tmp_path)
    assert [p.read_bytes() for p in sheets(tmp_path)] == [sheet_text("new", n) for n in range(SHEETS)]
    assert journals(tmp_path) == []
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp") and n not in USERS]
    assert users_untouched(tmp_path)


@pytest.fixture(scope="module")
def new_models(tmp_path_factory):
    """The models of the killed creation, made whole elsewhere."""
    out = tmp_path_factory.mktemp("reference")
    create(out)
    return {name: (out / "data" / name).read_bytes() for name in MODELS}


@pytest.mark.parametrize("next_save", ["a creation of fewer models", "a file saved there"])
def test_a_model_set_killed_between_renames_is_finished_by_the_next_save_there(tmp_path, new_models, next_save):
    out = tmp_path / "out"
    create(out, hidden=1)
    data = out / "data"
    require_marks(data)
    earlier = {name: (data / name).read_bytes() for name in MODELS}
    assert earlier != new_models
    with_users(data)
    job = json.dumps({"rows": ROWS, "out": str(out), "atoms": ATOMS})
    killed(data, CREATE, job, nth=3)  # two models new, three earlier
    if next_save == "a creation of fewer models":
        create(out, rows=ROWS[:3])    # m1 and m2 only: m3 to m5 are the killed creation's
    else:
        save_a_file_there(data)
    assert {name: (data / name).read_bytes() for name in MODELS[2:]} == {n: new_models[n] for n in MODELS[2:]}
    assert journals(data) == []
    assert not [n for n in os.listdir(data) if n.endswith(".tmp") and n not in USERS]
    assert users_untouched(data)


@pytest.mark.parametrize("next_save", ["another export", "a file saved there"])
def test_a_live_writers_journal_is_left_alone(tmp_path, next_save):
    require_marks(tmp_path)
    export(tmp_path / "out.csv", "earlier")
    writer = child(tmp_path, EXPORT, tmp_path / "out.csv", "new", nth=3, do="pause")
    try:
        held = writer.stdout.readline().strip()
        assert held.startswith(".out_s2.csv.%d." % writer.pid), writer.stderr.read()
        (journal,) = journals(tmp_path)
        if next_save == "another export":
            export(tmp_path / "report.csv", "report")
        else:
            save_a_file_there(tmp_path)
        # nothing of the writer's moved: its journal and its temporaries stay
        assert journals(tmp_path) == [journal] and held in os.listdir(tmp_path)
        assert [p.read_bytes() for p in sheets(tmp_path)] == [sheet_text("new", 0), sheet_text("new", 1)] + [
            sheet_text("earlier", n) for n in range(2, SHEETS)]
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == "saved\n"
    finally:
        writer.kill()
        writer.wait()
    assert [p.read_bytes() for p in sheets(tmp_path)] == [sheet_text("new", n) for n in range(SHEETS)]
    assert journals(tmp_path) == []


def identity(path):
    st = os.lstat(str(path))
    return "%d:%d" % (st.st_dev, st.st_ino)


def _mark(path):
    """Marks `path` as the package marks its temporaries and journals: its
    name and its own identity."""
    os.setxattr(str(path), "user.korvel.temporary", ("%s/%s" % (path.name, identity(path))).encode())


def journal_text(folder, steps, whole=True, head="korvel replacing 2"):
    """A journal of `folder` renaming each (temporary, target) of `steps`:
    names as hexadecimal bytes, each file with its identity."""
    lines = ["folder %s" % identity(folder)]
    for tmp, target in steps:
        there = folder / target
        named = tmp if isinstance(tmp, bytes) else tmp.encode()
        held = isinstance(tmp, str) and os.path.lexists(str(folder / tmp))
        lines.append("replace %s %s %s %s" % (named.hex(), identity(folder / tmp) if held else "1:1",
                                             target.encode().hex(),
                                             identity(there) if os.path.lexists(str(there)) else "none"))
    return "%s\n%s\n%s" % (head, "\n".join(lines), "end\n" if whole else "")


# Journals that a killed save could not have left: each names a file that
# is not a marked temporary of that save, a name no save writes, or is not
# marked itself, or is cut short, or an earlier version's.  Each gives the
# temporary it names, whether the journal is marked as the package's and
# whether it is whole (its writer was not killed while writing it), and
# the head it begins with.
def _names_a_users_file(folder, pid):
    return "notes.txt", True, True


def _names_an_unmarked_temporary(folder, pid):
    name = ".out_s0.csv.%d.7.tmp" % pid
    (folder / name).write_bytes(b"mine, named like a temporary")
    return name, True, True


def _names_another_writers_temporary(folder, pid):
    name = ".out_s0.csv.%d.7.tmp" % (pid + 1)
    (folder / name).write_bytes(b"a temporary of another save")
    _mark(folder / name)
    return name, True, True


def _is_not_marked(folder, pid):
    name = ".out_s0.csv.%d.7.tmp" % pid
    (folder / name).write_bytes(b"a temporary of the save")
    _mark(folder / name)
    return name, False, True


def _is_cut_short(folder, pid):
    name, _, _ = _is_not_marked(folder, pid)
    return name, True, False


def _names_a_path_out_of_the_folder(folder, pid):
    # "../" + a temporary's name: a "/" in a recorded name
    (folder / "sub").mkdir()
    name = ".out_s0.csv.%d.7.tmp" % pid
    (folder / "sub" / name).write_bytes(b"elsewhere")
    _mark(folder / "sub" / name)
    return "sub/" + name, True, True


def _holds_a_nul_in_a_name(folder, pid):
    # cut at the NUL, the name would be the user's notes.txt
    return b"notes.txt\x00.out_s0.csv.%d.7.tmp" % pid, True, True


@pytest.mark.parametrize("forge", [_names_a_users_file, _names_an_unmarked_temporary, _names_another_writers_temporary,
                                   _is_not_marked, _is_cut_short, _names_a_path_out_of_the_folder,
                                   _holds_a_nul_in_a_name])
def test_a_journal_no_killed_save_left_renames_nothing(tmp_path, forge):
    """A recorded name holding a NUL was cut at it, and named another file."""
    require_marks(tmp_path)
    export(tmp_path / "out.csv", "earlier")
    (tmp_path / "notes.txt").write_bytes(b"mine")
    pid = 4242
    source, marked, whole = forge(tmp_path, pid)
    journal = tmp_path / ("%s%d.1" % (JOURNAL, pid))
    journal.write_text(journal_text(tmp_path, [(source, "out_s0.csv")], whole))
    if marked:
        _mark(journal)
    kept = tree(tmp_path)
    save_a_file_there(tmp_path)
    after = tree(tmp_path)
    del after["other.txt"]
    if marked:
        del kept[journal.name]  # the package's, naming nothing it may rename: removed
    assert after == kept


def test_an_earlier_versions_journal_is_left_as_it_is(tmp_path, capsys):
    """Journals of the version before named no identities: they are never
    acted on, nor removed, and neither are their temporaries; but the files
    such a save killed midway left may be part new, which was not said."""
    require_marks(tmp_path)
    export(tmp_path / "out.csv", "earlier")
    name = ".out_s0.csv.4242.7.tmp"
    (tmp_path / name).write_bytes(b"a temporary of the earlier version")
    os.setxattr(str(tmp_path / name), "user.korvel.temporary", name.encode())
    journal = tmp_path / (JOURNAL + "4242.1")
    journal.write_text("korvel replacing 1\nreplace %s %s\nend\n" % (name.encode().hex(), b"out_s0.csv".hex()))
    os.setxattr(str(journal), "user.korvel.temporary", journal.name.encode())
    kept = tree(tmp_path)
    capsys.readouterr()
    save_a_file_there(tmp_path)
    export(tmp_path / "out.csv", "again")
    after = tree(tmp_path)
    assert {k: after[k] for k in (journal.name, name)} == {k: kept[k] for k in (journal.name, name)}
    said = capsys.readouterr().err
    assert "%s: the journal of a save of an earlier version, killed midway: the files it names may be part " \
           "earlier, part new; it did nothing here, and was left as it is" % journal in said
    # its writer still at work (the lock it held on it): nothing to say
    capsys.readouterr()
    other = tmp_path / "again"
    other.mkdir()
    live = other / journal.name
    shutil.copy2(str(journal), str(live))
    os.setxattr(str(live), "user.korvel.temporary", live.name.encode())
    with open(str(live)) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        save_a_file_there(other)
    assert str(live) not in capsys.readouterr().err


def test_a_journal_copied_with_its_marks_does_nothing_in_the_copy(tmp_path, capsys):
    """A folder holding a killed save's journal and temporaries, copied with
    `cp -a` (which keeps extended attributes): the user's own file written
    there afterwards became the killed save's temporary at the next save."""
    require_marks(tmp_path)
    folder, copy = tmp_path / "a", tmp_path / "b"
    folder.mkdir()
    export(folder / "out.csv", "earlier")
    killed(folder, EXPORT, folder / "out.csv", "new", nth=2)
    subprocess.run(["cp", "-a", str(folder), str(copy)], check=True)
    (copy / "out_s3.csv").write_bytes(b"mine, written after the copy\n")
    before = tree(copy)
    capsys.readouterr()
    save_a_file_there(copy)
    after = tree(copy)
    del after["other.txt"]
    assert after == before
    (journal,) = journals(copy)
    said = capsys.readouterr().err
    assert "%s: a copy of the journal of a save into another folder" % (copy / journal) in said
    assert "it did nothing here, and was left as it is" in said
    # in its own folder, the save is finished
    save_a_file_there(folder)
    assert [p.read_bytes() for p in sheets(folder)] == [sheet_text("new", n) for n in range(SHEETS)]
    assert journals(folder) == []


@pytest.mark.parametrize("change", ["edited", "removed", "replaced by a link"])
def test_a_killed_save_is_not_finished_over_a_change_made_since(tmp_path, capsys, change):
    """A six-sheet export killed after 2 of its renames; the user then
    edited a sheet still the earlier one, or removed it: the next save in
    the folder put the killed export's sheet over the edit, or brought the
    removed sheet back."""
    require_marks(tmp_path)
    export(tmp_path / "out.csv", "earlier")
    killed(tmp_path, EXPORT, tmp_path / "out.csv", "new", nth=3)
    changed = tmp_path / "out_s3.csv"
    assert changed.read_bytes() == sheet_text("earlier", 3)
    if change == "edited":
        changed.unlink()
        changed.write_bytes(b"my edit\n")  # an editor writes a new file
    elif change == "removed":
        changed.unlink()
    else:
        changed.unlink()
        os.symlink("notes.txt", str(changed))
    before = os.readlink(str(changed)) if change == "replaced by a link" else \
        changed.read_bytes() if changed.exists() else None
    capsys.readouterr()
    save_a_file_there(tmp_path)
    now = os.readlink(str(changed)) if change == "replaced by a link" else \
        changed.read_bytes() if os.path.lexists(str(changed)) else None
    assert now == before
    others = [p for p in sheets(tmp_path) if p != changed]
    assert [p.read_bytes() for p in others] == [sheet_text("new", n) for n in range(SHEETS) if n != 3]
    assert journals(tmp_path) == []
    assert not [n for n in os.listdir(str(tmp_path)) if n.endswith(".tmp")]
    assert "%s: changed since a save killed midway" % changed in capsys.readouterr().err


def test_where_no_marks_are_kept_no_journal_is_written(tmp_path):
    # A file system that keeps no extended attributes: no journal could be
    # told from a user's file, so a save killed between renames is left as
    # it always was.
    export(tmp_path / "out.csv", "earlier")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(EXPORT), str(tmp_path / "out.csv"), "new"],
                         env=stepping_in(tmp_path, at="rename", nth=2, no_marks=1), capture_output=True, timeout=300)
    assert run.returncode == -signal.SIGKILL, run.stderr
    assert journals(tmp_path) == []
    assert [p.read_bytes() for p in sheets(tmp_path)] == [sheet_text("new", 0)] + [
        sheet_text("earlier", n) for n in range(1, SHEETS)]


MANY = """
import csv, io, os, resource, sys
from korvel.core import qxprograms
resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
with open(sys.argv[2], newline="") as f:
    esol = list(csv.reader(f))[1:]
rows = [["Name", "SMILES", "logS"]] + [["m%d" % i, esol[i % len(esol)][0], esol[i % len(esol)][1]] for i in range(300)]
qxprograms.createmodeltrainingbase(rows, outputdir=sys.argv[1], modulename="Data", hidden=1, writer=io.StringIO(),
                                   fanprogress=False, docreatefolder=sys.argv[3] == "anew", savingformat=2,
                                   atoms=["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"])
print(len(os.listdir(os.path.join(sys.argv[1], "data"))))
"""


@pytest.mark.parametrize("where", ["anew", "the caller's"])
def test_a_set_of_more_files_than_the_process_may_hold_open_is_saved(tmp_path, where):
    """Each model's temporary was held open until the set was put in place:
    past the process's limit of open files (1,024 by default), the save
    failed with "Too many open files"."""
    from pathlib import Path
    (tmp_path / "out" / "data").mkdir(parents=True)
    run = subprocess.run([sys.executable, "-c", MANY, str(tmp_path / "out"),
                          str(Path(__file__).parent / "data" / "esol_subset500.csv"), where.split()[-1]],
                         env=stepping_in(tmp_path), capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) == 301 + (where == "anew")  # the models, the data file (and the folder's mark)
