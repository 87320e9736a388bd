"""A test's script run in a fresh interpreter that imports the same korvel
and ferrix as the test: what a crash or a runaway read ends is the child,
never the test run."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import ferrix


def run_child(tmp_path, code, *args, timeout=300):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(code))
    env = dict(os.environ)
    root = str(Path(ferrix.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, str(script)] + [str(a) for a in args], env=env,
                          capture_output=True, text=True, timeout=timeout)
