"""What development from a fresh clone relies on: the `dev` extra brings the
build requirements, `tools/devbuild` names what it misses, and every bench
picks the build it measures (src/ when it holds one) and says which."""
import ast
import importlib.machinery
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
PACKAGES = ("korvel", "ferrix", "surdel", "QX_API")


def project():
    # tomllib from Python 3.11; before it, tomli, which pytest itself needs there.
    try:
        import tomllib
    except ImportError:
        tomllib = pytest.importorskip("tomli")
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def test_dev_extra_holds_every_build_requirement_and_the_tools():
    data = project()
    dev = set(data["project"]["optional-dependencies"]["dev"])
    assert set(data["build-system"]["requires"]) <= dev
    names = {re.split(r"[<>=!~ \[]", req, maxsplit=1)[0].lower() for req in dev}
    assert {"cmake", "ninja", "pytest"} <= names


@pytest.mark.parametrize("extra_name", ["test", "dev"])
def test_test_and_dev_extras_bring_the_workers_the_suite_runs_on(extra_name):
    """A run with -n (and the test below that makes one) needs pytest-xdist
    wherever the README's or CONTRIBUTING's road was taken."""
    extra = project()["project"]["optional-dependencies"][extra_name]
    names = {re.split(r"[<>=!~ ;\[]", req, maxsplit=1)[0].lower() for req in extra}
    assert {"pytest", "pytest-xdist"} <= names


@pytest.mark.parametrize("machine, python, implementation, taken", [
    ("x86_64", "3.9", "CPython", True),
    ("x86_64", "3.13", "CPython", True),
    ("aarch64", "3.11", "CPython", True),
    ("arm64", "3.14", "CPython", True),
    ("AMD64", "3.12", "CPython", True),
    # no wheel: the extra must still install, without RDKit
    ("i686", "3.11", "CPython", False),
    ("x86", "3.11", "CPython", False),
    ("armv7l", "3.11", "CPython", False),
    ("x86_64", "3.11", "PyPy", False),
    ("x86_64", "3.15", "CPython", False),
])
@pytest.mark.parametrize("extra_name", ["test", "dev"])
def test_test_and_dev_extras_bring_rdkit_where_pypi_has_a_wheel(extra_name, machine, python, implementation, taken):
    """The README's test command and the development road run the RDKit
    oracle tests wherever RDKit installs from a wheel, and install without it
    elsewhere."""
    from packaging.requirements import Requirement

    extra = [Requirement(r) for r in project()["project"]["optional-dependencies"][extra_name]]
    (rdkit,) = [r for r in extra if r.name == "rdkit"]
    env = {"platform_machine": machine, "python_version": python, "python_full_version": python + ".0",
           "platform_python_implementation": implementation, "implementation_name": implementation.lower()}
    assert rdkit.marker is not None and rdkit.marker.evaluate(env) == taken


def test_devbuild_names_what_is_missing(tmp_path):
    # a PATH with the interpreter and the shell's tools, but no CMake or Ninja
    tools = tmp_path / "bin"
    tools.mkdir()
    python = tools / "python3"
    python.write_text("#!/bin/sh\nexec '%s' \"$@\"\n" % sys.executable)
    python.chmod(0o755)
    for name in ("dirname", "bash"):
        os.symlink(shutil.which(name), tools / name)
    env = dict(os.environ, PATH=str(tools))
    run = subprocess.run([str(tools / "bash"), str(ROOT / "tools" / "devbuild"), "missing-tools"],
                         capture_output=True, text=True, env=env)
    assert run.returncode == 1
    assert re.search(r"not found: .*cmake ninja\.", run.stderr), run.stderr
    assert 'python3 -m pip install ".[dev]"' in run.stderr
    assert not (ROOT / "build" / "dev-missing-tools").exists()


def load_measured(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    monkeypatch.delitem(sys.modules, "measured", raising=False)
    import measured
    return measured


def test_a_build_in_src_is_one_this_interpreter_loads(tmp_path, monkeypatch):
    measured = load_measured(monkeypatch)
    core = tmp_path / "korvel" / "core"
    core.mkdir(parents=True)
    (core / "kestrane.py").write_text("")
    (core / "kestrane.cpython-20-other.so.bak").write_text("")
    assert not measured.holds_build(str(tmp_path))
    (core / ("kestrane" + importlib.machinery.EXTENSION_SUFFIXES[0])).write_text("")
    assert measured.holds_build(str(tmp_path))
    assert not measured.holds_build(str(tmp_path / "absent"))


def test_the_banner_names_the_build_imported(monkeypatch):
    measured = load_measured(monkeypatch)
    import korvel
    line = measured.banner()
    root = Path(korvel.__file__).resolve().parents[1]
    kind = "development build" if root == Path(measured.SRC).resolve() else "installed package"
    assert line.startswith("measured: the " + kind + ", korvel ") and str(root) in line


def imported_packages(node):
    if isinstance(node, ast.Import):
        return [a.name.split(".")[0] for a in node.names]
    if isinstance(node, ast.ImportFrom) and node.module and not node.level:
        return [node.module.split(".")[0]]
    return []


BENCHES = sorted(p.name for p in BENCH.glob("*.py") if p.name not in ("measured.py", "timing.py", "road.py"))
# What the `bench` extra brings, for the benches that take a reference from it.
BENCH_EXTRA = {"scipy", "rdkit", "sklearn"}


@pytest.mark.parametrize("script", BENCHES)
def test_every_bench_picks_its_build_first_and_says_which(script):
    tree = ast.parse((BENCH / script).read_text())
    order = [name for node in ast.walk(tree) for name in imported_packages(node)
             if name == "measured" or name in PACKAGES]
    assert order and order[0] == "measured", order
    main = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "main")
    first_print = next(n for n in ast.walk(main) if isinstance(n, ast.Call)
                       and getattr(n.func, "id", None) == "print")
    assert ast.unparse(first_print) == "print(measured.banner())"


def listed_benches():
    """Bench script -> its mark in the list of CONTRIBUTING.md ("" or
    " (bench...)")."""
    section = (ROOT / "CONTRIBUTING.md").read_text().split("## Benches", 1)[1]
    return dict(re.findall(r"^- `bench/([\w.]+)`((?: \(bench[^)]*\))?):", section, re.M))


@pytest.mark.parametrize("script", BENCHES)
def test_contributing_lists_every_bench_with_the_extra_it_needs(script):
    listed = listed_benches()
    assert script in listed, "the Benches section of CONTRIBUTING.md does not list bench/" + script
    tree = ast.parse((BENCH / script).read_text())
    needs = {name for node in ast.walk(tree) for name in imported_packages(node)} & BENCH_EXTRA
    assert bool(listed[script]) == bool(needs), (listed[script], needs)


def test_the_readme_names_every_package_it_installs_with_its_place():
    installed = [Path(p).name for p in project()["tool"]["scikit-build"]["wheel"]["packages"]]
    assert sorted(installed) == sorted(PACKAGES)
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## What is where", 1)[1].split("\n## ", 1)[0]
    for name in installed:
        assert "`%s`" % name in section, name
    # every line of the map says where the code of its name lives
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    for row in rows:
        places = re.findall(r"`((?:core|native|src)/[^`]*)`", row)
        assert places and all((ROOT / p.rstrip("/").split(" ")[0]).exists() for p in places), row


CHILD_TEST = """
import os

def test_writes_into_the_application_data_folder():
    folder = os.environ["FERRIX_APPDATA_DIR"]
    assert os.path.basename(folder).startswith("korvel-test-appdata-")
    with open(os.path.join(folder, "parsetab.py"), "w") as f:
        f.write("x = 1\\n")
"""


@pytest.mark.parametrize("workers", [[], ["-n", "2"]])
def test_a_test_run_removes_its_application_data_folder(tmp_path, workers):
    if workers:
        pytest.importorskip("xdist")
    suite = tmp_path / "suite"
    suite.mkdir()
    shutil.copy(str(ROOT / "tests" / "conftest.py"), str(suite / "conftest.py"))
    (suite / "test_child.py").write_text(CHILD_TEST)
    (suite / "test_other.py").write_text(CHILD_TEST)
    temp = tmp_path / "temp"
    temp.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "FERRIX_APPDATA_DIR"}
    env.update(TMPDIR=str(temp), TEMP=str(temp), TMP=str(temp))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *workers, str(suite)],
                         cwd=str(suite), env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 passed" in run.stdout
    assert [p.name for p in temp.iterdir() if p.name.startswith("korvel-test-appdata-")] == []


def test_the_compiled_code_uses_the_interpreters_public_api_only():
    """CONTRIBUTING's rule: no private function or macro of the interpreter
    (a leading underscore) and no field of its internal structures, which
    move or go from one version to the next."""
    private = re.compile(r"\b_Py[A-Za-z_]\w*|\bma_version_tag\b|\bPyDictObject\b|\bPyWeakReference\b")
    found = []
    for folder in ("core", "native"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".c", ".cc", ".cpp", ".h", ".hpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                if private.search(line.split("//")[0]):
                    found.append("%s:%d: %s" % (path.relative_to(ROOT), number, line.strip()))
    assert not found, found


def test_modules_and_their_native_classes_are_made_through_the_package_entry():
    """An import cut short must not leave what it made for the process in
    the way of the import made again (core/common/module_init.hpp): every
    compiled module is made by KORVEL_MODULE, and a class or exception that
    pybind11 registers once per process is made through native_class or
    native_exception, which bind the one made first."""
    made_elsewhere = re.compile(r"\bPYBIND11_MODULE\s*\("
                                r"|\bpy(?:bind11)?::class_<[^<>;]*(?:<[^<>;]*>)?[^<>;]*>\s*\w*\s*\("  # a class made
                                r"|\bregister_(?:local_)?exception\s*<")
    found = []
    for folder in ("core", "native"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".c", ".cc", ".cpp", ".h", ".hpp") or path.name == "module_init.hpp":
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                if made_elsewhere.search(line.split("//")[0]):
                    found.append("%s:%d: %s" % (path.relative_to(ROOT), number, line.strip()))
    assert not found, found


def test_numpy_and_networkx_are_imported_whole_where_they_are_used():
    """A Ctrl-C in their making leaves them unable to be made again in the
    process: the package imports them only through import_whole
    (core/common/whole_imports.hpp, `ferrix._ferrixnet.import_whole`), and
    reaches numpy's C interface only once it is whole (`numpy_ready`,
    `is_numpy_array` of core/common/arrays.hpp): pybind11 would import
    numpy itself."""
    outside = re.compile(r"""\b(?!import_whole\b)\w*import\w*\([^)]*"(?:numpy|networkx)[."]""")
    reaches_numpy = re.compile(r"isinstance<py::array>|npy_api::get\(")
    found = []
    for folder in ("core", "native"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h") or path.name in ("whole_imports.hpp", "arrays.hpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                code = line.split("//")[0]
                if outside.search(code) or reaches_numpy.search(code):
                    found.append("%s:%d: %s" % (path.relative_to(ROOT), number, line.strip()))
    for path in sorted((ROOT / "src").rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if {"numpy", "networkx"} & set(imported_packages(node)):
                found.append("%s:%d: import" % (path.relative_to(ROOT), node.lineno))
    assert not found, found


def test_the_children_the_tests_interrupt_take_ctrl_c_when_the_run_ignores_it():
    """A run started with SIGINT ignored (a background job, nohup) handed
    it on ignored to the children its tests send Ctrl-C: 21 of the 30
    tests of an interrupted import failed."""
    sys.path.insert(0, str(ROOT / "tests"))
    from child_support import child_env, sigint
    selected = ["tests/test_import_interrupted.py::test_a_ctrl_c_goes_on_as_itself_and_the_module_is_made_again"
                "[korvel.core.vindrake-setattr]",
                "tests/test_examples_training_folder.py::test_ctrl_c_while_the_package_loads_is_one_line"]
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *selected],
                         cwd=str(ROOT), env=child_env(), capture_output=True, text=True,
                         preexec_fn=sigint(signal.SIG_IGN))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "3 passed" in run.stdout, run.stdout
