"""A model-set creation or a demonstration killed midway (SIGKILL): its
worker processes end with it, the next creation removes the source folder it
left (and only folders a creation marked, of runs that are gone), and the demonstration's
previous log stays whole while the killed run's progress could be read."""
import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from ferrix.util.filereplace import remove_stale_temporaries
from korvel.core import qxprograms

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"
BASE = "Base321logP+M.csv"
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I"]

# Stops the creation on its third reply, once its workers exist, and tells
# the test which they are; the test then kills the process.
BLOCKING = """
    import json, multiprocessing, os, time

    def blocking_progress(count):
        if count == 3:
            info = {"workers": [p.pid for p in multiprocessing.active_children()]}
            with open(SIGNAL + ".part", "w") as f:
                json.dump(info, f)
            os.rename(SIGNAL + ".part", SIGNAL)
            time.sleep(600)
        return True
"""

CREATION = BLOCKING + """
    import csv, io, sys
    from korvel.core import qxprograms
    with open(BASEFILE, newline="") as f:
        rows = [[r[0], r[1], r[2]] for r in csv.reader(f, delimiter=";")][:41]
    qxprograms.createmodeltrainingbase(
        rows, outputdir=OUTPUT, modulename="killed", atoms=ATOMS, hidden=1, writer=io.StringIO(),
        fanprogress=False, maxworkers=2, progress=blocking_progress)
"""

DEMONSTRATION = BLOCKING + """
    from korvel.core import qxprograms
    from korvel.__main__ import main
    create = qxprograms.createmodeltrainingbase

    def blocked_creation(*args, **kw):
        kw["progress"] = blocking_progress
        kw["maxworkers"] = 2
        return create(*args, **kw)

    qxprograms.createmodeltrainingbase = blocked_creation
    main(["qxprograms"])
"""


def running(pid):
    """True while `pid` names a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def start_blocked(tmp_path, code, env_extra, **names):
    """Starts `code` in a child process and waits until it is blocked in its
    creation; returns the process and what it told."""
    import korvel
    signal_file = tmp_path / "blocked.json"
    names.update(SIGNAL=str(signal_file), ATOMS=ATOMS)
    head = "".join("%s = %r\n" % kv for kv in names.items())
    env = dict(os.environ, **env_extra)
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    child = subprocess.Popen([sys.executable, "-c", head + textwrap.dedent(code)], cwd=str(tmp_path), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 300
    while not signal_file.exists():
        if child.poll() is not None:
            pytest.fail("the child ended before it was blocked: %s" % child.stderr.read().decode())
        if time.time() > deadline:
            child.kill()
            pytest.fail("the child was not blocked in time")
        time.sleep(0.1)
    return child, json.loads(signal_file.read_text())


def kill_and_check_workers(child, workers):
    assert workers and all(running(pid) for pid in workers)
    child.send_signal(signal.SIGKILL)
    child.wait()
    deadline = time.time() + 20
    while any(running(pid) for pid in workers) and time.time() < deadline:
        time.sleep(0.1)
    left = [pid for pid in workers if running(pid)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert left == []


def sources_of(folder, pid):
    return [p for p in folder.iterdir() if p.name.startswith("$PyExt%d-" % pid)]


def test_a_killed_creation_takes_its_workers_along_and_the_next_one_its_sources(tmp_path, systemp, live_pid,
                                                                              monkeypatch):
    child, told = start_blocked(tmp_path, CREATION, {"TMPDIR": str(systemp)}, BASEFILE=str(DATA / BASE),
                                OUTPUT=str(tmp_path / "out"))
    (killed_sources,) = sources_of(systemp, child.pid)
    assert any(n.endswith(".c") for n in os.listdir(str(killed_sources)))
    kill_and_check_workers(child, told["workers"])
    assert killed_sources.exists()

    # Beside it, what a creation must leave: folders without the mark a
    # creation writes, whatever their name says (a dead run's process id, a
    # live one's, an id given to another process since), a file and a link.
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    kept = [systemp / ("$PyExt%d-abcd_123" % live_pid), systemp / "$PyExtabcd_123", systemp / "$PyExt12x-abcdefgh",
            systemp / ("$PyExt%d-deadrun0" % gone.pid), systemp / "$PyExt999997-q"]
    for folder in kept:
        (folder / "sub").mkdir(parents=True)
        (folder / "sub" / "m1.c").write_text("int x;")
    (systemp / ("$PyExt%d-file0000" % gone.pid)).write_text("x")
    target = tmp_path / "linked"
    target.mkdir()
    (target / "keep").write_text("x")
    os.symlink(str(target), str(systemp / ("$PyExt%d-link0000" % gone.pid)))
    kept += [systemp / ("$PyExt%d-file0000" % gone.pid), systemp / ("$PyExt%d-link0000" % gone.pid)]
    reused = systemp / ("$PyExt%d-reused00" % live_pid)
    (reused / "sub").mkdir(parents=True)
    (reused / "sub" / "m1.c").write_text("int x;")
    hour_ago = time.time() - 3600
    os.utime(str(reused), (hour_ago, hour_ago))
    kept.append(reused)

    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", 0)
    with open(str(DATA / BASE)) as f:
        rows = [line.split(";")[:3] for line in f.read().splitlines()[:3]]
    lib, _ = qxprograms.createmodeltrainingbase(rows, outputdir=str(tmp_path / "next"), modulename="next",
                                                atoms=ATOMS, hidden=1, writer=io.StringIO(), fanprogress=False)
    assert os.path.exists(lib)
    assert sorted(p.name for p in systemp.iterdir()) == sorted(p.name for p in kept)
    assert (target / "keep").exists()
    assert all((k / "sub" / "m1.c").exists() for k in kept if k.is_dir() and not k.is_symlink())


def test_a_killed_demonstration_keeps_the_last_log(tmp_path):
    folder = tmp_path / "demo"
    folder.mkdir()
    lines = (DATA / BASE).read_text().splitlines(True)
    (folder / BASE).write_text("".join(lines[:41]))
    result = folder / "Base321logP+M"
    result.mkdir()
    (result / "log.log").write_text("the last run's log\n")
    env = {"KORVEL_TEST_FILES": str(folder), "FERRIX_APPDATA_DIR": str(folder / "appdata"), "MPLBACKEND": "Agg",
           "TMPDIR": str(tmp_path)}
    child, told = start_blocked(tmp_path, DEMONSTRATION, env)
    # the run's own log is written beside the last one, and can be read as it goes
    (running_log,) = [p for p in result.iterdir() if p.name.startswith(".log.log.%d." % child.pid)]
    assert "Création des modèles" in running_log.read_text(encoding="utf-8")
    assert (result / "log.log").read_text() == "the last run's log\n"
    remove_stale_temporaries(str(result / "log.log"))       # the run at work keeps its own
    assert running_log.exists()
    kill_and_check_workers(child, told["workers"])
    assert (result / "log.log").read_text() == "the last run's log\n"
    # the killed run's log bears the mark and its lock is free: the next
    # replacement of the log removes it
    remove_stale_temporaries(str(result / "log.log"))
    assert [p.name for p in result.iterdir() if p.name.startswith(".log.log.")] == []


def test_a_demonstration_that_fails_leaves_its_own_log(tmp_path):
    folder = tmp_path / "demo"
    folder.mkdir()
    (folder / BASE).write_text("".join((DATA / BASE).read_text().splitlines(True)[:11]))
    result = folder / "Base321logP+M"
    result.mkdir()
    (result / "log.log").write_text("the last run's log\n")
    code = textwrap.dedent("""
        from korvel.core import qxprograms
        from korvel.__main__ import main
        def failing(*args, **kw):
            raise RuntimeError("stopped here")
        qxprograms.createmodeltrainingbase = failing
        try:
            main(["qxprograms"])
        except RuntimeError as e:
            print(e)
    """)
    import korvel
    env = dict(os.environ, KORVEL_TEST_FILES=str(folder), FERRIX_APPDATA_DIR=str(folder / "appdata"),
               MPLBACKEND="Agg")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                      env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env, capture_output=True, text=True)
    assert run.stdout.splitlines()[-1] == "stopped here", run.stderr
    log = (result / "log.log").read_text(encoding="utf-8")
    assert "Analyse de base de données de smiles" in log and log.endswith("\tcompacité\t3\n")
    assert [n for n in os.listdir(str(result)) if n.endswith(".tmp")] == []


def test_a_worker_whose_creator_is_gone_ends_at_once():
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    code = "from korvel.core import qxprograms\nqxprograms._workerinit(%d)\nprint('went on')\n"
    import korvel
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                      env.get("PYTHONPATH")]))
    for creator, ends in ((gone.pid, True), (os.getpid(), False)):
        run = subprocess.run([sys.executable, "-c", code % creator], env=env, capture_output=True, text=True)
        assert (run.returncode != 0, run.stdout) == ((True, "") if ends else (False, "went on\n"))
