"""Replacing a file whole (the modelling library's writers): a failure keeps
the previous file, links and modes are kept, and the temporaries of killed
writers are removed at the next replacement of their target, and those
alone."""
import os
import stat
import subprocess
import sys
import time

import pytest

from ferrix.util.filereplace import check_replaceable, replace_file

from temporaries_support import leftover


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_a_killed_writers_temporary_alone_is_removed(tmp_path):
    """What a writer of the target killed as it renames leaves goes; files
    named like temporaries stay, whatever process id or age they tell."""
    gone, alive = dead_pid(), os.getppid()
    stale = leftover(tmp_path / "out.xlsx")
    names = [
        ".out.xlsx.%d.3.tmp" % gone,
        ".out.xlsx.%d.4.tmp" % alive,
        ".out.xlsx.%d.5.tmp" % os.getpid(),
        ".other.xlsx.%d.6.tmp" % gone,
        ".out.xlsx.%d.tmp" % gone,
        "out.xlsx.%d.7.tmp" % gone,
    ]
    for name in names:
        (tmp_path / name).write_bytes(b"half")
    os.mkdir(tmp_path / (".out.xlsx.%d.8.tmp" % gone))
    old = tmp_path / (".out.xlsx.%d.9.tmp" % alive)
    old.write_bytes(b"half")
    day_ago = time.time() - 2 * 24 * 3600
    os.utime(old, (day_ago, day_ago))
    assert stale in os.listdir(tmp_path)
    replace_file(str(tmp_path / "out.xlsx"), b"whole")
    left = set(os.listdir(tmp_path))
    assert set(names) | {"out.xlsx", ".out.xlsx.%d.8.tmp" % gone, old.name} == left
    assert (tmp_path / "out.xlsx").read_bytes() == b"whole"


def test_temporaries_of_a_target_with_the_longest_name_fit_the_folder(tmp_path):
    """A target whose name is as long as a folder entry may be: its
    temporaries carry the head of its name (cut to whole bytes of the
    system's name), and one a killed writer left is recognised and
    removed."""
    name = "é" * 127 + "x"                                  # 255 bytes
    assert len(os.fsencode(name)) == 255
    head = os.fsdecode(os.fsencode(name)[:219])
    stale = leftover(tmp_path / name)
    assert stale.startswith("." + head + ".")
    replace_file(str(tmp_path / name), b"whole")
    replace_file(str(tmp_path / name), b"again")
    assert os.listdir(tmp_path) == [name]
    assert (tmp_path / name).read_bytes() == b"again"


def test_a_replaced_file_keeps_its_mode_and_its_link(tmp_path):
    real = tmp_path / "real.csv"
    real.write_bytes(b"old")
    os.chmod(real, 0o640)
    link = tmp_path / "link.csv"
    os.symlink(real, link)
    replace_file(str(link), b"new")
    assert os.path.islink(link) and real.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


@pytest.mark.parametrize("writer", ["replace_file", "workbook", "csv workbook"])
@pytest.mark.parametrize("points", ["a name beside it", "a name in a folder of its own", "another link"])
def test_a_link_that_leads_nowhere_yet_is_written_through(tmp_path, writer, points):
    """A dangling link at a workbook's name was replaced by a plain file,
    the link removed: open() writes where the link points."""
    (tmp_path / "away").mkdir()
    target = {"a name beside it": tmp_path / "real.xlsx", "a name in a folder of its own": tmp_path / "away" / "r.xlsx",
              "another link": tmp_path / "real.xlsx"}[points]
    link = tmp_path / "link.xlsx"
    if points == "another link":
        os.symlink("middle.xlsx", str(link))
        os.symlink(os.path.relpath(str(target), str(tmp_path)), str(tmp_path / "middle.xlsx"))
    else:
        os.symlink(os.path.relpath(str(target), str(tmp_path)), str(link))
    if writer == "replace_file":
        replace_file(str(link), b"whole")
    elif writer == "workbook":
        import numpy as np
        from korvel.core.qxtoolbox import saveNpToXl
        saveNpToXl(str(link), np.eye(3))
    else:
        from ferrix.datareader._excel import ExcelCsv
        with ExcelCsv(str(link), "s") as xl:
            xl.write([1, 2])
    assert os.path.islink(str(link)) and target.is_file() and target.stat().st_size > 0
    assert open(str(link), "rb").read() == target.read_bytes()
    if writer == "replace_file":
        assert target.read_bytes() == b"whole"
    assert not [n for n in os.listdir(str(tmp_path)) + os.listdir(str(tmp_path / "away")) if n.endswith(".tmp")]


@pytest.mark.parametrize("name, error", [
    ("", FileNotFoundError),
    ("none/out.csv", FileNotFoundError),
    (".", IsADirectoryError),
    ("file/out.csv", NotADirectoryError),
])
def test_what_opening_would_refuse_is_refused_first(tmp_path, name, error):
    (tmp_path / "file").write_bytes(b"x")
    path = str(tmp_path / name) if name else ""
    with pytest.raises(error):
        check_replaceable(path)
    with pytest.raises(error):
        replace_file(path, b"data")


def _through_a_pipe(pipe, write):
    """What `write` sends into the pipe `pipe`, read by another thread as a
    reader at the other end would."""
    import threading
    got = []
    reader = threading.Thread(target=lambda: got.append(open(pipe, "rb").read()), daemon=True)
    reader.start()
    write()
    reader.join(60)
    return got[0] if got else None


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX pipes")
@pytest.mark.parametrize("writer", ["replace_file", "through a link", "analysis", "csv workbook"])
def test_a_pipe_is_written_into_never_replaced(tmp_path, writer):
    """A regular file was renamed over a pipe or a device: a reader waiting
    at the pipe got nothing, and /dev/null written by the superuser became a
    regular file that every later program wrote into."""
    pipe = tmp_path / "out.csv"
    os.mkfifo(pipe)
    target = str(pipe)
    if writer == "through a link":
        os.symlink(pipe, tmp_path / "link.csv")
        target = str(tmp_path / "link.csv")
    if writer in ("replace_file", "through a link"):
        write = lambda: replace_file(target, b"whole")                          # noqa: E731
    elif writer == "analysis":
        from korvel.core import qxprograms
        write = lambda: qxprograms.analysebase([["m0", "CCO"], ["m1", "CCN"]], targetfilename=target)  # noqa: E731
    else:
        from ferrix.datareader._excel import ExcelCsv

        def write():
            with ExcelCsv(target, "s") as xl:
                xl.write([1, 2])
    said = _through_a_pipe(str(pipe), write)
    assert said and (said == b"whole" if "replace" in writer or "link" in writer else len(said) > 3)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert sorted(os.listdir(tmp_path)) == sorted(["out.csv"] + (["link.csv"] if writer == "through a link" else []))
