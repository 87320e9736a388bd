"""Training progress callbacks: the texts written for every callback code,
the epoch kept for the end report, and the progress marks."""

import struct

import pytest

from korvel.core import qxprograms
from ferrix import ferrixconst as C


class Writer(object):
    def __init__(self):
        self.texts = []

    def write(self, text):
        self.texts.append(text)


class Clock(object):
    @staticmethod
    def asctime():
        return "Mon Dec  7 09:05:03 2026"


@pytest.fixture
def out(monkeypatch):
    writer = Writer()
    monkeypatch.setattr(qxprograms, "callbackout", writer)
    monkeypatch.setattr(qxprograms, "epoch", 7)
    monkeypatch.setattr(qxprograms, "time", Clock)
    return writer


def packed(first, second):
    return struct.unpack("=d", struct.pack("=ii", first, second))[0]


def label(code):
    return C.CRITERION_NAME[code].ljust(14)


OTHER_END = next(k for k in C.END_TRAINING_DICT if k not in (-1, C.EN_COURS))
OTHER_CRITERION = next(k for k in C.CRITERION_NAME if k not in (C.TCR_CORREL_MAX_ADDR, C.TCR_HIDDEN))

# (style, param1, param2, cost, texts written, result, epoch afterwards)
CASES = [
    ("CBK_ERROR", 1, 2, 0.5, ["Error\n"], None, 7),
    ("CBK_TRAIN_PROGRESS", 5, 0, 0.3, [], 0, 5),
    ("CBK_TRAIN_PROGRESS", 0, 0, 0.25, ["\tTraining start 0.25\n"], 0, 7),
    ("CBK_TRAIN_PROGRESS", 0, 3, 2.0, ["\tTraining start 2.0\n"], 0, 7),
    ("CBK_TRAIN_PROGRESS", 9, -1, 1.0, [], 0, 7),
    ("CBK_TRAIN_END", 12, -1, 0.5, ["\tEnd Kohonen at epoch 12\n"], 0, 7),
    ("CBK_TRAIN_END", 3, C.EN_COURS, 0.5, ["\t%s\n" % C.END_TRAINING_DICT[C.EN_COURS]], 0, 7),
    ("CBK_TRAIN_END", 3, OTHER_END, 1e-05,
     ["\tEpoch: 7\n", "\tFinal cost: 1e-05\n", "\tTraining end: %s\n" % C.END_TRAINING_DICT[OTHER_END]], 0, 7),
    ("CBK_INIT_PARAM", 0, 0, 0.0, ["Mon Dec  7 09:05:03 2026\n", "\tInitialize parameters\n"], 0, 7),
    ("CBK_START_CYCLE", 0, 0, 0.0, ["\n"], 0, 7),
    ("CBK_END_CYCLE", 3, 0, 2.0, ["\tTraining #    3\n", "\tInitialisation 2\n"], 0, 7),
    ("CBK_END_CYCLE", 1, C.TCR_CORREL_MAX_ADDR, packed(3, 5), ["\t%s3,5\n" % label(C.TCR_CORREL_MAX_ADDR)], 0, 7),
    ("CBK_END_CYCLE", 1, C.TCR_CORREL_MAX_ADDR, packed(-1, 2 ** 31 - 1),
     ["\t%s-1,2147483647\n" % label(C.TCR_CORREL_MAX_ADDR)], 0, 7),
    ("CBK_END_CYCLE", 1, C.TCR_HIDDEN, 7.9, ["\t%s 7\n" % label(C.TCR_HIDDEN)], 0, 7),
    ("CBK_END_CYCLE", 1, C.TCR_HIDDEN, -7.9, ["\t%s -7\n" % label(C.TCR_HIDDEN)], 0, 7),
    ("CBK_END_CYCLE", 1, OTHER_CRITERION, 4.6, ["\tInitialisation 4\n"], 0, 7),
    ("CBK_RESAMPLING", 2, 3, 0.5, ["\tResampling\n\t#2\t3\t0.5\n"], 0, 7),
    ("CBK_LOAD_PROGRESS", 80, 0, 0.0, ["+", "\n"], 0, 7),
    ("CBK_LOAD_PROGRESS", 81, 0, 0.0, ["+"], 0, 7),
    ("CBK_LOAD_PROGRESS", 0, 0, 0.0, ["+", "\n"], 0, 7),
    ("CBK_LOAD_END", 0, 0, 0.0, ["\n"], 0, 7),
    (None, 1, 2, 3.0, [], 0, 7),
]


@pytest.mark.parametrize("style, param1, param2, cost, texts, result, epoch", CASES)
def test_callback1_texts(out, style, param1, param2, cost, texts, result, epoch):
    code = getattr(C, style) if style else max(getattr(C, n) for n in dir(C) if n.startswith("CBK_")) + 100
    got = qxprograms.callback1(param1, param2, cost, code)
    assert (out.texts, got, qxprograms.epoch) == (texts, result, epoch)


def test_callback1_keywords_and_epoch_kept_for_the_end_report(out):
    qxprograms.callback1(param1=0, param2=0, cost=0.5, style=C.CBK_TRAIN_PROGRESS)
    for epoch in (1, 2, 40):
        qxprograms.callback1(epoch, 0, 0.1, C.CBK_TRAIN_PROGRESS)
    qxprograms.callback1(0, OTHER_END, 0.125, C.CBK_TRAIN_END)
    assert out.texts[0] == "\tTraining start 0.5\n"
    assert out.texts[1:3] == ["\tEpoch: 40\n", "\tFinal cost: 0.125\n"]
    # the writer is looked up at every write
    other = Writer()
    qxprograms.callbackout = other
    qxprograms.callback1(0, 0, 0.0, C.CBK_START_CYCLE)
    assert other.texts == ["\n"] and len(out.texts) == 4


@pytest.mark.parametrize("style, param1, param2, cost, error, texts", [
    # an end code the table lacks: the first two lines stay written
    ("CBK_TRAIN_END", 1, 12345, 0.5, KeyError, ["\tEpoch: 7\n", "\tFinal cost: 0.5\n"]),
    ("CBK_END_CYCLE", 4, 0, float("inf"), OverflowError, ["\tTraining #    4\n"]),
    ("CBK_END_CYCLE", 4, 0, float("nan"), ValueError, ["\tTraining #    4\n"]),
    ("CBK_END_CYCLE", 4, C.TCR_CORREL_MAX_ADDR, "x", TypeError, []),
    ("CBK_END_CYCLE", 4, 12345, 1.0, None, ["\tInitialisation 1\n"]),
    ("CBK_TRAIN_END", "a", -1, 0.5, TypeError, []),
])
def test_callback1_failures_keep_what_was_written(out, style, param1, param2, cost, error, texts):
    if error is None:
        qxprograms.callback1(param1, param2, cost, getattr(C, style))
    else:
        with pytest.raises(error):
            qxprograms.callback1(param1, param2, cost, getattr(C, style))
    assert out.texts == texts


def test_callback1_never_stops_a_training(out):
    results = {qxprograms.callback1(p, 0, 1.0, getattr(C, n))
               for n in dir(C) if n.startswith("CBK_") and n != "CBK_ERROR" for p in (0, 1, 80)}
    assert results == {0}


@pytest.mark.parametrize("count, texts", [(160, ["+", "\n"]), (1, ["+"]), (0, ["+", "\n"]), (80.0, ["+", "\n"])])
def test_callback2_marks(out, count, texts):
    assert qxprograms.callback2(count) is None
    assert out.texts == texts


@pytest.fixture
def stepfctloc():
    # only the main program defines it
    assert not hasattr(qxprograms, "stepfctloc")
    qxprograms._main(demo=False)
    try:
        yield qxprograms.stepfctloc
    finally:
        del qxprograms.stepfctloc


@pytest.mark.parametrize("count, text", [(79, "-\n"), (80, "-"), (0, "-"), (159, "-\n"), (-1, "\n")])
def test_stepfctloc_marks(stepfctloc, capsys, count, text):
    capsys.readouterr()
    # a true answer lets model-set creation go on with the next model
    assert stepfctloc(count) is True
    assert capsys.readouterr().out == text
