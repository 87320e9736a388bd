"""The result table of a trained network on both of its interfaces (member
names, or the table of values and the array reader), its titles, and the
target file of the current property."""
import shutil

import numpy as np
import pytest

from ferrix import ferrixconst as C

from qxtoolbox_engine_support import engine, project, qx, write  # noqa: F401


def transfer_rows(n, outputs, extra=0, seed=0):
    """Rows of target, computed, leverage, residual and cost per output."""
    rng = np.random.default_rng(seed)
    target = rng.normal(size=(n, outputs))
    computed = target + rng.normal(scale=0.1, size=(n, outputs))
    leverage = rng.uniform(0.05, 0.6, size=(n, outputs))
    residual = target - computed
    cost = residual ** 2
    return np.hstack([target, computed, leverage, residual, cost, rng.normal(size=(n, extra))])


class Named:
    """A trained network seen through its member names."""

    def __init__(self, transfer, jacobian, ni=0, no=1, inputs=(), outputs=("y",), params=()):
        self.inputCount, self.outputCount = ni, no
        self._result = (transfer, jacobian)
        self.inputNames, self.outputNames, self.parameterNames = list(inputs), list(outputs), list(params)
        self.correlMatrix, self.projectionMatrix = np.eye(2), np.ones((2, 2))
        self.reads = []

    def getTransferResults(self):
        return self._result

    def __getattribute__(self, name):
        if name in ("inputNames", "outputNames", "parameterNames", "info", "getArray"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class Coded:
    """A trained network seen through its table of values and array reader."""

    def __init__(self, transfer, jacobian, ni=0, no=1, inputs=(), outputs=("y",), params=()):
        self.info = {C.INPUT_COUNT: ni, C.OUTPUT_COUNT: no}
        self._arrays = {(-1, C.VE_TRAINING_DATA_LONG): transfer, (0, C.VE_JACOBIAN): jacobian}
        self.calls = []
        self.inputNames, self.outputNames, self.parameterNames = list(inputs), list(outputs), list(params)
        self.correlMatrix, self.projectionMatrix = np.eye(2), np.ones((2, 2))

    def getArray(self, index, code):
        self.calls.append((index, code))
        return self._arrays[(index, code)]


def expected_table(transfer, jacobian, no):
    loo = transfer[:, :no] + transfer[:, 3 * no:4 * no] / (1 - transfer[:, 2 * no:3 * no])
    return np.hstack([transfer, loo, jacobian[:len(transfer)]])


@pytest.mark.parametrize("road", [Named, Coded])
@pytest.mark.parametrize("n, no, extra, nj", [(3, 1, 0, 4), (4, 2, 0, 3), (5, 3, 2, 6), (0, 1, 0, 2)])
def test_table_on_both_roads(engine, road, n, no, extra, nj):
    transfer = transfer_rows(n, no, extra)
    jacobian = np.random.default_rng(1).normal(size=(n + 1, nj))  # extra rows are not used
    net = road(transfer, jacobian, no=no, outputs=["o%d" % k for k in range(no)])
    table, correl, proj, titles = engine.getResults(net)
    assert table.dtype == np.float64 and table.shape == (n, transfer.shape[1] + no + nj)
    np.testing.assert_allclose(table, expected_table(transfer, jacobian, no), rtol=1e-15)
    assert correl is net.correlMatrix and proj is net.projectionMatrix
    assert isinstance(titles, list)
    if road is Coded:
        assert net.calls == [(-1, C.VE_TRAINING_DATA_LONG), (0, C.VE_JACOBIAN)]
    else:
        assert "info" not in net.reads and "getArray" not in net.reads


def test_leave_one_out_value_and_degenerate_leverage(engine):
    transfer = np.array([[2.0, 1.9, 0.5, 0.1, 0.01],
                         [1.0, 1.0, 1.0, 0.5, 0.25],
                         [1.0, 1.0, 1.0, 0.0, 0.0]])
    table = engine.getResults(Named(transfer, np.zeros((3, 1))), withtitles=False)[0]
    assert table[0, 5] == pytest.approx(2.2)
    assert np.isposinf(table[1, 5]) and np.isnan(table[2, 5])


def test_integer_arrays_are_read_as_numbers(engine):
    transfer = np.array([[3, 3, 0, 2, 4]])
    table = engine.getResults(Named(transfer, np.array([[7, 8]])), withtitles=False)[0]
    assert table.tolist() == [[3, 3, 0, 2, 4, 5, 7, 8]]


Y_PARAMS = ["y", "Computed y", "Leverage", "Residual", "cost", "LOO y", "w1", "w2"]
AB = ["a", "b", "Computed a", "Computed b", "Leverage(a)", "Leverage(b)", "Residual(a)", "Residual(b)",
      "cost(a)", "cost(b)", "LOO a", "LOO b", "w"]


@pytest.mark.parametrize("no, ni, inputs, outputs, params, quotechar, pptyname, expected", [
    (1, 3, ["x1", "x2", "x3"], ["y"], ["w1", "w2"], "", "", Y_PARAMS),
    (1, 3, ["x1", "x2", "x3"], ["y"], ["w1", "w2"], "'", "", ["'%s'" % t for t in Y_PARAMS]),
    (1, 3, ["x1"], ["y"], ["w1", "w2"], '"', "logS",
     ["logS", "Computed logS"] + ['"%s"' % t for t in ("Leverage", "Residual", "cost", "LOO logS", "w1", "w2")]),
    (2, 0, ["x1", "x2"], ["a", "b"], ["w"], "", "", AB),
    (2, 2, ["x1", "x2"], ["a", "b"], ["w"], "", "", ["x1", "x2"] + AB),
    (2, 0, [], ["a", "b"], ["w"], "|", "p", ["p", "Computed p"] + ["|%s|" % t for t in AB[2:]]),
])
def test_titles(engine, no, ni, inputs, outputs, params, quotechar, pptyname, expected):
    net = Named(transfer_rows(2, no), np.zeros((2, len(params))), ni=ni, no=no, inputs=inputs,
                outputs=outputs, params=params)
    titles = engine.getResults(net, quotechar, pptyname=pptyname)[3]
    assert titles == expected


def test_titles_read_only_what_they_need(engine):
    net = Named(transfer_rows(2, 1), np.zeros((2, 1)), ni=1, inputs=["x"], params=["w"])
    assert engine.getResults(net, withtitles=False)[3] is None
    assert net.reads == []
    engine.getResults(net, pptyname="p")
    assert net.reads == ["inputNames", "parameterNames"]  # no output name with a property name
    net0 = Named(transfer_rows(2, 1), np.zeros((2, 1)), ni=0, params=["w"])
    engine.getResults(net0)
    assert net0.reads == ["outputNames", "parameterNames"]


class Failing(Named):
    def __init__(self, result, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._bad = result

    def getTransferResults(self):
        if isinstance(self._bad, Exception):
            raise self._bad
        return self._bad


def test_errors_and_the_road_switch(engine):
    transfer, jac = transfer_rows(2, 1), np.zeros((2, 2))
    # Three items: an unpacking error, no second road.
    with pytest.raises(ValueError, match="too many values to unpack"):
        engine.getResults(Failing((transfer, jac, jac), transfer, jac))
    # An AttributeError from inside the member takes the second road.
    net = Failing(AttributeError("inner"), transfer, jac)
    net.info = {C.INPUT_COUNT: 0, C.OUTPUT_COUNT: 1}
    net.getArray = lambda index, code: transfer if code == C.VE_TRAINING_DATA_LONG else jac
    np.testing.assert_allclose(engine.getResults(net)[0], expected_table(transfer, jac, 1))
    # Neither road.
    with pytest.raises(AttributeError):
        engine.getResults(object())
    # A jacobian with fewer rows, transfer rows too short for the outputs.
    with pytest.raises(IndexError, match="index 1 is out of bounds for axis 0 with size 1"):
        engine.getResults(Named(transfer, jac[:1]))
    with pytest.raises(IndexError, match="index 2 is out of bounds"):
        engine.getResults(Named(transfer[:, :2], jac))
    # Names that are not texts, and a property name with too few titles.
    with pytest.raises(TypeError):
        engine.getResults(Named(transfer, jac, params=[3]))
    with pytest.raises(IndexError):
        engine.getResults(Named(transfer_rows(2, 2), jac, no=2, outputs=[]), pptyname="p")


# --- a real trained model set ------------------------------------------------------

class SecondRoadOnly:
    """The trained driver seen without its member names for counts and arrays."""

    def __init__(self, driver):
        self._driver = driver

    def __getattr__(self, name):
        if name in ("inputCount", "outputCount", "getTransferResults"):
            raise AttributeError(name)
        return getattr(self._driver, name)


@pytest.fixture(scope="module")
def trained_set(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    import modelset_support as support
    from ferrix.driver import DriverMultiDyn, setRandSeed

    rows = support.base321("logS", 16)
    lib = support.build_set(rows, tmp_path_factory.mktemp("engine-set"), hidden=1, atoms=["C", "N", "O"],
                            modulename="engineset")
    setRandSeed(5)
    driver = DriverMultiDyn(lib)
    driver.info[C.EPOCHS] = 0
    driver.train(C.TR_S_INIT_PARAM)
    driver.info[C.EPOCHS] = 40
    driver.train(0, C.TR_S_STD)
    yield driver, [r[2] for r in rows]
    driver.release()


@pytest.mark.parametrize("road", [lambda d: d, SecondRoadOnly])
def test_result_table_of_a_trained_model_set(engine, trained_set, road):
    driver, targets = trained_set
    table, correl, proj, titles = engine.getResults(road(driver), '"', pptyname="logS")
    transfer, jacobian = driver.getTransferResults()
    n, params = driver.info[C.MODEL_COUNT], driver.info[C.PARAM_COUNT]
    assert table.shape == (n, 5 + 1 + params)
    target, computed, leverage, residual, cost = transfer.T
    assert list(table[:, 0]) == targets
    np.testing.assert_array_equal(table[:, :5], transfer)
    np.testing.assert_allclose(table[:, 5], target + residual / (1 - leverage), rtol=1e-14)
    np.testing.assert_array_equal(table[:, 6:], jacobian)
    np.testing.assert_array_equal(correl, driver.correlMatrix)
    np.testing.assert_array_equal(proj, driver.projectionMatrix)
    # one leverage per molecule, whichever of the two the application shows
    np.testing.assert_array_equal(np.diag(proj), table[:, 2])
    names = list(driver.parameterNames)
    assert len(names) == params
    assert titles == ["logS", "Computed logS", '"Leverage"', '"Residual"', '"cost"', '"LOO logS"'] + [
        '"%s"' % name for name in names]


# --- targets ----------------------------------------------------------------------

def test_targets_from_file(engine, tmp_path, monkeypatch):
    work = tmp_path / "work"
    write(work / "properties" / "logS", "# logS\n1.5\n-2\n3e-1\n")
    engine.sworkingDir = str(work)
    engine.curproperty = "logS"
    np.testing.assert_array_equal(engine.getTargetsFromFile(), [1.5, -2.0, 0.3])
    # No working folder: relative to the current directory; nothing is written.
    engine.projectConf.remove_section("general")
    monkeypatch.chdir(work)
    np.testing.assert_array_equal(engine.getTargetsFromFile(), [1.5, -2.0, 0.3])
    assert not engine.projectConf.has_section("general")
    engine.curproperty = "missing"
    with pytest.raises(FileNotFoundError):
        engine.getTargetsFromFile()
