"""A test's script run in a fresh interpreter that imports the same korvel
and ferrix as the test: what a crash or a runaway read ends is the child,
never the test run.

A child starts with SIGINT's default, as a command a terminal starts does,
so that the interpreter raises KeyboardInterrupt on it, also when the test
run itself was started with SIGINT ignored (a background job, `nohup`),
which a child would otherwise keep."""
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import ferrix


def child_env():
    env = dict(os.environ)
    root = str(Path(ferrix.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env


def sigint(disposition=signal.SIG_DFL):
    """What a child runs before its program: SIGINT's `disposition`
    (`preexec_fn` of subprocess)."""
    return lambda: signal.signal(signal.SIGINT, disposition)


def run_child(tmp_path, code, *args, timeout=300, interrupts=signal.SIG_DFL, env=None):
    """`env`: what to add to the child's environment."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script)] + [str(a) for a in args], env=dict(child_env(), **(env or {})),
                          capture_output=True, text=True, timeout=timeout, preexec_fn=sigint(interrupts))


def start_child(tmp_path, code, *args, name="started.py", interrupts=signal.SIG_DFL):
    """The same, left running: the test talks to it and waits for it."""
    script = tmp_path / name
    script.write_text(textwrap.dedent(code))
    return subprocess.Popen([sys.executable, str(script)] + [str(a) for a in args], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=sigint(interrupts))


# Makes a scratch folder as a run of the package does, with a file in it,
# says where, and holds it until its input ends (or it is killed).
_HOLD = """
    import os, sys
    from ferrix._ferrixnet import ScratchFolder
    folder = ScratchFolder(sys.argv[1], sys.argv[2])
    with open(os.path.join(folder.path, "work.txt"), "w") as f:
        f.write("in use")
    print(folder.path, flush=True)
    sys.stdin.read()
    folder.close()
"""


def hold_scratch_folder(tmp_path, parent, prefix):
    """A live process holding a scratch folder of `prefix` in `parent`:
    (the process, the folder's path).  Close its stdin to let it end."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(_HOLD), str(parent), prefix], env=child_env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=sigint())
    line = child.stdout.readline().strip()
    if not line:
        child.kill()
        raise AssertionError("the holder made no folder: %s" % child.stderr.read())
    return child, Path(line)


def killed_scratch_folder(tmp_path, parent, prefix):
    """The scratch folder of `prefix` in `parent` that a run killed midway
    (SIGKILL) left behind."""
    child, path = hold_scratch_folder(tmp_path, parent, prefix)
    child.send_signal(signal.SIGKILL)
    child.wait()
    for stream in (child.stdin, child.stdout, child.stderr):
        stream.close()
    return path
