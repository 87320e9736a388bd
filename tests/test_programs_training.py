"""Loading a compiled model set and training it: the calls made on the
training driver, their arguments and their order."""

import io
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

from korvel.core import qxprograms
from ferrix import ferrixconst as C


class Writer(object):
    def write(self, text):
        pass


@pytest.mark.parametrize("name, workingdir, debug, expected", [
    ("base.so", "", False, "base.so"),
    ("models/base.so", None, True, "models/base.so"),
    ("m.dylib", "/work", False, os.path.join("/work", "m.dylib")),
    ("/abs/m.dll", "/work", False, "/abs/m.dll"),
    ("m.DLL", "", False, None),
    ("m.so.txt", "/work", True, None),
    ("", "", False, None),
    # a path object names the library as its text does
    (Path("models/base.so"), "", False, "models/base.so"),
    (Path("m.dylib"), Path("/work"), False, os.path.join("/work", "m.dylib")),
    (Path("/abs/m.dll"), "/work", False, "/abs/m.dll"),
    (Path("m.DLL"), "", False, None),
])
def test_loadbase(monkeypatch, name, workingdir, debug, expected):
    monkeypatch.setattr(qxprograms, "DriverMultiDyn", lambda path: ("driver", path))
    monkeypatch.setattr(qxprograms, "callbackout", None)
    writer = Writer()
    result = qxprograms.loadbase(name, writer, debug=debug, workingdir=workingdir)
    assert result == (None if expected is None else ("driver", expected))
    # the writer is the callbacks' writer from now on, whatever the name
    assert qxprograms.callbackout is writer


def test_loadbase_rebinds_the_writer_before_reading_the_name(monkeypatch):
    monkeypatch.setattr(qxprograms, "callbackout", None)
    writer = Writer()
    with pytest.raises(AttributeError):
        qxprograms.loadbase(3, writer)
    assert qxprograms.callbackout is writer


class Info(dict):
    def __init__(self, log):
        super().__init__({C.BEST_INDEX: 4})
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("info", key, value))
        super().__setitem__(key, value)

    def __getitem__(self, key):
        self.log.append(("read", key))
        return super().__getitem__(key)


class Driver(object):
    """Records every call that training makes on it."""

    def __init__(self, log, fail_on_train=False):
        self.__dict__.update(log=log, info=Info(log), fail_on_train=fail_on_train)

    def __setattr__(self, name, value):
        self.log.append(("set", name, value))

    def setCallback(self, *args):
        self.log.append(("setCallback",) + args)

    def setRealValue(self, *args):
        self.log.append(("setRealValue",) + args)

    def loadParameters(self, *args):
        self.log.append(("loadParameters",) + args)

    def train(self, *args):
        self.log.append(("train",) + args)
        if self.fail_on_train:
            raise RuntimeError("library failure")
        return "resampling statistics"


def own_callback(*args):
    return 0


W = [0.5, -0.25]
HEAD = [("setCallback", C.VERB_ALL_TRAIN, True, "callback1"),
        ("setRealValue", 0, 0.1, C.RP_INI_DEV),
        ("setRealValue", 0, 0.0, C.RP_LOW_PASS)]
TAIL = [("read", C.BEST_INDEX), ("setCallback", C.VERB_ALL_TRAIN, True, None)]

# (arguments, calls in order, result)
CASES = [
    ({}, HEAD + [("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM), ("info", C.EPOCHS, 25),
                 ("train", 0, C.TR_S_STD)] + TAIL, 4),
    ({"seed": 0}, HEAD + [("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM), ("info", C.EPOCHS, 25),
                          ("train", 0, C.TR_S_STD)] + TAIL, 4),
    ({"seed": 1}, HEAD + [("setRandSeed", 1), ("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM),
                          ("info", C.EPOCHS, 25), ("train", 0, C.TR_S_STD)] + TAIL, 4),
    ({"BStype": 2, "initcount": 10, "epochs": 50},
     HEAD + [("info", C.EPOCHS, 0), ("info", C.RESAMPLING_EPOCHS, 50), ("info", C.RESAMPLING, 10),
             ("info", C.RESAMPLING_TYPE, 2), ("train", C.TR_S_RE_SAMPLING)], "resampling statistics"),
    ({"BStype": 1, "winit": W, "seed": 3},
     HEAD + [("setRandSeed", 3), ("info", C.EPOCHS, 0), ("loadParameters", W),
             ("info", C.RESAMPLING_EPOCHS, 25), ("info", C.RESAMPLING, 0), ("info", C.RESAMPLING_TYPE, 1),
             ("train", C.TR_S_RE_SAMPLING)], "resampling statistics"),
    ({"winit": W}, HEAD + [("info", C.EPOCHS, 0), ("loadParameters", W), ("train",), ("info", C.EPOCHS, 25),
                           ("train", 0, C.TR_S_STD)] + TAIL, 4),
    ({"wconf": True}, HEAD + [("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM), ("info", C.EPOCHS, 25),
                              ("train", 0, C.TR_S_LEVERAGE)] + TAIL, 4),
    ({"wconf": True, "initcount": 5, "epochs": 100},
     HEAD + [("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM), ("info", C.CRITERION, C.TCR_PRESS),
             ("info", C.EPOCHS, 100), ("train", 5, C.TR_S_LEVERAGE),
             ("set", "action", C.MA_LOAD_BEST_TRAIN)] + TAIL, 4),
    ({"initcount": 3}, HEAD + [("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM),
                               ("info", C.CRITERION, C.TCR_STDDEV), ("info", C.EPOCHS, 25),
                               ("train", 3, C.TR_S_STD), ("set", "action", C.MA_LOAD_BEST_TRAIN)] + TAIL, 4),
    ({"nobias0": 1, "inidev": 0.3, "lowpass": 0.01, "callback": own_callback},
     [("setCallback", C.VERB_ALL_TRAIN, True, own_callback), ("setRealValue", 1, 0.3, C.RP_INI_DEV),
      ("setRealValue", 0, 0.01, C.RP_LOW_PASS), ("info", C.EPOCHS, 0), ("train", C.TR_S_INIT_PARAM),
      ("info", C.EPOCHS, 25), ("train", 0, C.TR_S_STD)] + TAIL, 4),
]


@pytest.mark.parametrize("kwargs, calls, result", CASES)
def test_trainbase_calls(monkeypatch, kwargs, calls, result):
    log = []
    monkeypatch.setattr(qxprograms, "setRandSeed", lambda seed: log.append(("setRandSeed", seed)))
    default_callback = qxprograms.callback1
    # the default callback is the callback1 made at import, not the name's
    # binding at call time
    monkeypatch.setattr(qxprograms, "callback1", own_callback)
    got = qxprograms.trainbase(Driver(log), **kwargs)
    expected = [tuple(default_callback if v == "callback1" else v for v in c) for c in calls]
    assert log == expected
    assert got == result


@pytest.mark.parametrize("winit, loaded", [
    (np.array(W), True),
    (np.array(W, dtype=np.float32), True),
    (np.zeros(1), True),          # one value 0.0: its truth is false, yet it is a parameter
    (np.zeros(0), False),         # no value, as an empty list
    ([], False),
    (None, False),
], ids=["array", "float32 array", "one zero", "empty array", "empty list", "none"])
@pytest.mark.parametrize("BStype", [0, 1])
def test_trainbase_takes_initial_parameters_held_in_an_array(winit, loaded, BStype):
    log = []
    qxprograms.trainbase(Driver(log), winit=winit, BStype=BStype, callback=own_callback)
    loads = [c for c in log if c[0] == "loadParameters"]
    assert len(loads) == int(loaded)
    if loaded:
        assert loads[0][1] is winit
        # from the caller's parameters: the first training has no argument
        assert (("train",) in log) == (not BStype)


def test_trainbase_by_position_and_twice_on_one_driver():
    log = []
    driver = Driver(log)
    args = (driver, False, None, 0, 7, 0, 0.0, 0.1, 0, -1, own_callback)
    assert qxprograms.trainbase(*args) == 4
    first = list(log)
    assert qxprograms.trainbase(*args) == 4
    assert log == first + first


def test_trainbase_failures():
    with pytest.raises(AttributeError):
        qxprograms.trainbase()
    log = []
    with pytest.raises(RuntimeError):
        qxprograms.trainbase(Driver(log, fail_on_train=True), callback=own_callback)
    # the callback stays installed after a failing step
    assert [c for c in log if c[0] == "setCallback"] == [("setCallback", C.VERB_ALL_TRAIN, True, own_callback)]


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_a_compiled_model_set_trains_and_gives_its_best_index(tmp_path):
    import modelset_support as support

    lib = support.build_set(support.base321("M", 24), tmp_path, hidden=1, atoms=["C", "N", "O"],
                            modulename="programs")
    log = io.StringIO()
    driver = qxprograms.loadbase(os.path.basename(lib), log, workingdir=os.path.dirname(lib))
    with driver:
        best = qxprograms.trainbase(driver, initcount=3, epochs=60, seed=7)
        text = log.getvalue()
        # the first training, then three main trainings, reported by callback1
        costs = [float(line.split(": ")[1]) for line in text.splitlines() if line.startswith("\tFinal cost: ")]
        assert len(costs) == 4 and text.startswith("\n")
        main = costs[1:]
        assert best == main.index(min(main))
        # the driver holds the best training, and the callback is gone
        assert driver.getRealValue(0, C.RP_COST) == pytest.approx(min(main))
        assert driver.getRealValue(0, C.RP_COST) < costs[0]
        driver.info[C.EPOCHS] = 5
        driver.train(C.TR_S_INIT_PARAM)
        assert log.getvalue() == text
