"""The method table that puts a class body's methods on a compiled class:
the listed order is the attribute order, and any name that does not match
the binding files' entries fails the import instead of dropping a method."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CXX = shutil.which("c++") or shutil.which("g++")
pybind11 = pytest.importorskip("pybind11")
pytestmark = pytest.mark.skipif(CXX is None, reason="no C++ compiler")

# A module whose class body order comes from the environment, so that one
# build serves every case; the entries are those of two binding files.
PROBE = r"""
#include <pybind11/pybind11.h>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include "pyhelpers.hpp"

namespace py = pybind11;

static korvel::MethodTable first_file() {
    return {
        {"__init__", [](py::handle cls, const char *name) {
             korvel::def_method(cls, name, [](py::object self, int v) { self.attr("v") = v; }, py::arg("v") = 1);
         }},
        {"double", [](py::handle cls, const char *name) {
             korvel::def_method(cls, name, [](py::object self) { return 2 * self.attr("v").cast<int>(); });
         }},
    };
}
static korvel::MethodTable second_file() {
    return {
        {"name", [](py::handle cls, const char *name) {
             korvel::def_method(cls, name, [](py::object) { return std::string("probe"); });
         }},
    };
}

PYBIND11_MODULE(method_table_probe, m) {
    static std::vector<std::string> names;
    std::stringstream order(std::getenv("PROBE_ORDER") ? std::getenv("PROBE_ORDER") : "");
    for (std::string n; std::getline(order, n, ',');) names.push_back(n);
    std::vector<const char *> body;
    for (const auto &n : names) body.push_back(n.c_str());
    py::object cls = korvel::make_class(m, "Probe", py::make_tuple(py::handle((PyObject *)&PyBaseObject_Type)));
    const korvel::MethodTable a = first_file(), b = second_file();
    korvel::bind_methods(cls, body, {&a, &b});
    m.attr("Probe") = cls;
}
"""


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("probe")
    src = out / "probe.cpp"
    src.write_text(PROBE)
    target = out / ("method_table_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [CXX, "-O0", "-shared", "-fPIC", "-std=c++17", "-w",
           "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"],
           "-I", str(ROOT / "core" / "common"), str(src), "-o", str(target)]
    subprocess.run(cmd, check=True, capture_output=True)
    return out


def import_probe(probe_dir, order):
    code = ("import method_table_probe as p; P = p.Probe; "
            "print([n for n in vars(P) if not n.startswith('__') or n == '__init__']); "
            "print(P(3).double(), P().name())")
    env = dict(os.environ, PROBE_ORDER=order, PYTHONPATH=str(probe_dir))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("order", ["__init__,double,name", "name,double,__init__"])
def test_listed_order_is_the_attribute_order(probe_dir, order):
    run = import_probe(probe_dir, order)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [repr(order.split(",")), "6 probe"]


@pytest.mark.parametrize("order,problem", [
    ("__init__,doubel,name,double", "no binding offers the method 'doubel'"),  # misspelt
    ("__init__,name", "the method 'double' is offered but not listed"),  # missing
    ("__init__,double,name,double", "the method 'double' is listed twice"),
])
def test_a_name_that_matches_no_entry_fails_the_import(probe_dir, order, problem):
    run = import_probe(probe_dir, order)
    assert run.returncode != 0
    assert "ImportError: class Probe: " + problem in run.stderr
