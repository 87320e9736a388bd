"""Which korvel a bench measures: the development build in src/ when src/
holds one (tools/devbuild), the installed package otherwise.

Every bench imports this module before anything of the package, and prints
`banner()` as its first line:

    import measured  # noqa: F401  (before the package's imports)
    ...
    print(measured.banner())
"""
import importlib.machinery
import os
import sys

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


def holds_build(src=SRC):
    """True when src/ holds compiled modules that this interpreter loads."""
    folder = os.path.join(src, "korvel", "core")
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    return any(name.split(".", 1)[0] + suffix == name for name in names for suffix in suffixes)


if holds_build() and SRC not in sys.path:
    sys.path.insert(0, SRC)


def child_env(**extra):
    """The environment of a child process that loads the build this bench
    measures (the folder korvel was loaded from first on its path), with
    `extra` set."""
    import korvel
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def banner():
    """The bench's first line: the build it measured, and where it lies."""
    import korvel
    roots = {os.path.dirname(os.path.dirname(os.path.abspath(sys.modules[name].__file__)))
             for name in ("korvel", "ferrix", "surdel") if name in sys.modules}
    src = os.path.realpath(SRC)
    if all(os.path.realpath(root) == src for root in roots):
        kind = "the development build"
    elif all(os.path.realpath(root) != src for root in roots):
        kind = "the installed package"
    else:
        kind = "a mix of the development build and the installed package"
    return "measured: %s, korvel %s in %s (Python %s)" % (
        kind, korvel.__version__, ", ".join(sorted(roots)), sys.version.split()[0])
