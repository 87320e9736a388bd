"""The example scripts run as a user runs them, for the tests of the
examples."""
import csv
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
DATA = ROOT / "tests" / "data"


def script(name, *args, cwd, timeout=None, memory=None, stdout=None):
    """Runs an example script; `memory` bounds the process's address space
    (bytes), so that a read without bound fails instead of taking the
    machine's memory; `stdout`, when given, is its standard output (a
    descriptor), which is then not captured."""
    import korvel
    env = dict(os.environ)
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))

    def bounded():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE if stdout is None else stdout, stderr=subprocess.PIPE,
                          text=True, check=False, timeout=timeout, preexec_fn=bounded if memory else None)


def rows(path):
    with open(str(path), newline="") as f:
        return list(csv.reader(f, delimiter=";"))
