"""A test's script run in a fresh interpreter that imports the same korvel
and ferrix as the test: what a crash or a runaway read ends is the child,
never the test run."""
import os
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


def run_child(tmp_path, code, *args, timeout=300):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script)] + [str(a) for a in args], env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


def start_child(tmp_path, code, *args, name="started.py"):
    """The same, left running: the test talks to it and waits for it."""
    script = tmp_path / name
    script.write_text(textwrap.dedent(code))
    return subprocess.Popen([sys.executable, str(script)] + [str(a) for a in args], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
