"""C source of one model: compiled with the system compiler and run through
ctypes, its output and gradient agree with the engine and with finite
differences."""
import ctypes
import os
import pickle
import random
import shutil
import subprocess

import pytest

from ferrix import ferrixconst as C
from ferrix.driver import NetworkFactory
from ferrix.ferrixrecords import LayerData
from ferrix.util.modelworkshop import modelWorkshop

from workshop_support import grow, make_unit, sample_molecule

CC = shutil.which("cc")
pytestmark = pytest.mark.skipif(CC is None, reason="no C compiler")

DOUBLE_P = ctypes.POINTER(ctypes.c_double)


class Compiled(object):
    """One saved model compiled into a shared library."""

    def __init__(self, driver, folder, number, fmt=C.SF_CCODEMULTI):
        base = os.path.join(str(folder), "m%d" % number)
        self.source = driver.saveModel(base, fmt, number)
        lib = os.path.join(str(folder), "m%d.so" % number)
        subprocess.run([CC, "-shared", "-fPIC", "-O1", "-o", lib, self.source, "-lm"], check=True)
        self.lib = ctypes.CDLL(lib)
        fn = "ferrix_model%d" % number
        self.f = getattr(self.lib, fn)
        self.f.restype = ctypes.c_double
        self.f.argtypes = [DOUBLE_P, DOUBLE_P, ctypes.POINTER(ctypes.c_int), DOUBLE_P, DOUBLE_P, ctypes.c_double]
        self.nparam = ctypes.c_int.in_dll(self.lib, fn + "_nparam").value
        self.ninput = ctypes.c_int.in_dll(self.lib, fn + "_ninput").value
        self.noutput = ctypes.c_int.in_dll(self.lib, fn + "_noutput").value
        names = (ctypes.c_char_p * (self.nparam + 1)).in_dll(self.lib, fn + "_param_names")
        self.names = [names[i].decode() for i in range(self.nparam)]
        assert names[self.nparam] is None

    def __call__(self, params, inputs=(), mapping=None, gradient=True, gscale=1.0, gsize=None):
        P = (ctypes.c_double * max(1, len(params)))(*params)
        X = (ctypes.c_double * max(1, len(inputs)))(*inputs) if inputs else None
        M = (ctypes.c_int * len(mapping))(*mapping) if mapping is not None else None
        Y = (ctypes.c_double * max(1, self.noutput))()
        G = (ctypes.c_double * (gsize or max(1, len(params))))() if gradient else None
        out = self.f(X, P, M, Y, G, gscale)
        return out, list(Y)[: self.noutput], (list(G) if gradient else None)


def finite_difference(model, inputs, i, eps=1e-6):
    vals = model.paramValues
    up = list(vals)
    up[i] += eps
    down = list(vals)
    down[i] -= eps
    return (model.evaluate(inputs, up)[0] - model.evaluate(inputs, down)[0]) / (2 * eps)


@pytest.fixture(scope="module")
def molecule():
    ws = grow(make_unit(), sample_molecule(18, seed=7))
    ws.driver.mainModel.initWeights(seed=9)
    ws.driver.mainModel.name = "m3 */ evil \"name\""
    return ws.driver


def test_finished_molecule_matches_engine_and_finite_differences(molecule, tmp_path):
    model = molecule.mainModel
    c = Compiled(molecule, tmp_path, 3)
    assert c.source.endswith(".c")
    assert (c.ninput, c.noutput, c.nparam) == (0, 1, model.paramCount)
    assert c.names == list(model.iterParamNames)
    params = model.paramValues
    out, y, grad = c(params)
    ref_out, ref_grad = model.gradient()
    assert out == pytest.approx(ref_out, rel=1e-12)
    assert y == [out]
    assert grad == pytest.approx(ref_grad, rel=1e-9, abs=1e-12)
    for i in range(model.paramCount):
        assert grad[i] == pytest.approx(finite_difference(model, [], i), rel=1e-5, abs=1e-8)


def test_parameters_mapped_into_a_global_vector(molecule, tmp_path):
    model = molecule.mainModel
    c = Compiled(molecule, tmp_path, 4, C.SF_CPYTHON)
    n = model.paramCount
    rng = random.Random(1)
    mapping = rng.sample(range(3 * n), n)  # slot i lives at a global index
    glob = [rng.uniform(-1, 1) for _ in range(3 * n)]
    local = [glob[mapping[i]] for i in range(n)]
    out, _, grad = c(glob, mapping=mapping, gscale=0.5, gsize=3 * n)
    ref_out, ref_grad = model.gradient(None, local)
    assert out == pytest.approx(ref_out, rel=1e-12)
    expect = [0.0] * (3 * n)
    for i, g in enumerate(ref_grad):
        expect[mapping[i]] += 0.5 * g
    assert grad == pytest.approx(expect, rel=1e-9, abs=1e-12)
    # without G no reverse pass, same output
    assert c(glob, mapping=mapping, gradient=False)[0] == out


def small_network(outact, outputs):
    ws = modelWorkshop(NetworkFactory(inputs=["a", "b", "c"], outputs=outputs, nosynapse=1))
    ws.addLayers([LayerData(name="H0", index=1, length=2, activfunc="TANH")])
    ws.setOutputParams(outact)
    ws.connectLayer(1, withBias=1, named=1)
    ws.addLink(0, 0, 1, 0, style=C.LS_FIXE, value=-0.75)
    ws.connectLayer(2, withBias=1, named=1)
    ws.addLink(0, 2, 2, 0, "skip")
    ws.driver.mainModel.bias.value = 0.5
    ws.driver.mainModel.initWeights(seed=5)
    return ws.driver


@pytest.mark.parametrize("outact,outputs", [("", "y"), ("SIGMOID", ["y", "z"]), ("TANH", ["y", "z", "w"])])
def test_networks_with_inputs_and_several_outputs(tmp_path, outact, outputs):
    d = small_network(outact, outputs)
    model = d.mainModel
    c = Compiled(d, tmp_path, 1)
    assert c.ninput == 3
    for x in ([0.0, 0.0, 0.0], [1.0, -2.0, 0.5], [0.3, 0.7, -1.1]):
        out, y, grad = c(model.paramValues, x)
        assert y == pytest.approx(model.evaluate(x), rel=1e-12)
        assert out == y[0]
        for i in range(model.paramCount):
            assert grad[i] == pytest.approx(finite_difference(model, x, i), rel=1e-5, abs=1e-8)


def test_generated_code_has_no_name_clash_between_models(molecule, tmp_path):
    """Two models in one library: every symbol carries the model number."""
    d = small_network("", "y")
    a = d.saveModel(os.path.join(str(tmp_path), "m1"), C.SF_CCODEMULTI, 1)
    b = molecule.saveModel(os.path.join(str(tmp_path), "m2.c"), C.SF_CCODEMULTI, 2)
    assert b.endswith("m2.c")
    joined = os.path.join(str(tmp_path), "joined.c")
    with open(joined, "w") as out:
        for src in (a, b):
            with open(src) as f:
                out.write(f.read())
    # as two translation units, and as one file holding both models
    for name, sources in (("both.so", [a, b]), ("joined.so", [joined])):
        lib = os.path.join(str(tmp_path), name)
        subprocess.run([CC, "-shared", "-fPIC", "-O0", "-o", lib] + sources + ["-lm"], check=True)
        both = ctypes.CDLL(lib)
        assert ctypes.c_int.in_dll(both, "ferrix_model1_ninput").value == 3
        assert ctypes.c_int.in_dll(both, "ferrix_model2_ninput").value == 0


@pytest.mark.parametrize("noname", [False, True])
def test_source_names_the_molecule_unless_asked_not_to(molecule, tmp_path, noname):
    d = NetworkFactory(pickle.dumps(molecule.mainModel))
    d.mainModel.smiles = "NCCO"
    d.noname = noname
    with open(d.saveModel(os.path.join(str(tmp_path), "m5"), C.SF_CCODEMULTI, 5)) as f:
        head = f.read(200)
    assert ("evil" in head and "NCCO" in head) is not noname
    assert "ferrix model 5" in head


@pytest.mark.parametrize("hidden,compactness,stickers,orphans", [
    (0, 3, (), False),        # single linear node, first input unlinked
    (-1, 3, (), True),        # single linear node, first input fixed
    (2, 1, ("x1", "x2"), False),  # constant inputs folded into layer 1, two inputs kept
    (3, 3, ("x1",), True),    # orphan blocks removed, one input kept
])
def test_every_workshop_shape_compiles_to_the_same_function(tmp_path, hidden, compactness, stickers, orphans):
    unit = make_unit(atoms=["C", "N", "O"], hidden=hidden, stickerlist=stickers)
    ws = grow(unit, sample_molecule(11, seed=hidden + 5), compactness=compactness,
              stickerlist=stickers, orphans=orphans)
    d = ws.driver
    model = d.mainModel
    model.initWeights(seed=21)
    assert d.inputCount == len(stickers)
    c = Compiled(d, tmp_path, 7)
    assert (c.ninput, c.nparam) == (len(stickers), model.paramCount)
    x = [0.4, -0.9][: len(stickers)]
    out, y, grad = c(model.paramValues, x)
    ref_out, ref_grad = model.gradient(x)
    assert out == pytest.approx(ref_out, rel=1e-12)
    assert grad == pytest.approx(ref_grad, rel=1e-9, abs=1e-12)
    for i in range(model.paramCount):
        assert grad[i] == pytest.approx(finite_difference(model, x, i), rel=1e-5, abs=1e-8)
