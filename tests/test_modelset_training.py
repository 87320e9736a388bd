"""Training a compiled model set: the three forms of `train`, the callback
protocol, multi-start and best training, resampling, the statistics of a
trained set (leverages, virtual leave-one-out, PRESS, rank, correlations)
and every `info`, `getArray` and `getTransferResults` entry callers read."""
import io
import re
import shutil
import struct
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

from ferrix import ferrixconst as C
from ferrix.driver import DriverMultiDyn, setRandSeed
from korvel.core import qxprograms

import modelset_support as support

pytestmark = pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")

ATOMS = ["C", "N", "O"]


@pytest.fixture(scope="module")
def small_lib(tmp_path_factory):
    """24 molecules of Base321 (logS), one hidden node per layer: 9 weights."""
    return support.build_set(support.base321("logS", 24), tmp_path_factory.mktemp("small"), hidden=1,
                             atoms=ATOMS, modulename="small")


@pytest.fixture(scope="module")
def loo_lib(tmp_path_factory):
    return support.build_set(support.base321("logS", 40), tmp_path_factory.mktemp("loo"), hidden=1,
                             atoms=ATOMS, modulename="loo")


@pytest.fixture
def drv(small_lib):
    setRandSeed(11)
    with DriverMultiDyn(small_lib) as d:
        yield d


def trained(d, epochs=200, count=0):
    d.info[C.EPOCHS] = 0
    d.train(C.TR_S_INIT_PARAM)
    d.info[C.EPOCHS] = epochs
    d.train(count, C.TR_S_STD)
    return d


class Recorder(object):
    def __init__(self, stop_at=None, answer=1):
        self.calls = []
        self.stop_at = stop_at
        self.answer = answer

    def __call__(self, param1, param2, cost, style):
        self.calls.append((style, param1, param2, cost))
        if self.stop_at is not None and self.stop_at(style, param1, param2):
            return self.answer
        return 0

    def codes(self):
        """Styles with progress reports folded into one entry per run."""
        out = []
        for style, p1, p2, _ in self.calls:
            if style == C.CBK_TRAIN_PROGRESS and out and out[-1] == "progress":
                continue
            out.append("progress" if style == C.CBK_TRAIN_PROGRESS else style)
        return out


CYCLE = [C.CBK_END_CYCLE] * 3


@pytest.mark.parametrize("form,epochs,expected", [
    # a first training from fresh parameters, with no epoch: initialisation only
    ("init", 0, [C.CBK_START_CYCLE, C.CBK_INIT_PARAM, "progress", C.CBK_TRAIN_END] + CYCLE),
    ("init", 5, [C.CBK_START_CYCLE, C.CBK_INIT_PARAM, "progress", C.CBK_TRAIN_END] + CYCLE),
    # from the current parameters: no initialisation
    ("current", 5, [C.CBK_START_CYCLE, "progress", C.CBK_TRAIN_END] + CYCLE),
    ("main0", 5, [C.CBK_START_CYCLE, "progress", C.CBK_TRAIN_END] + CYCLE),
    # three trainings: the first goes on from the current parameters
    ("main3", 5, [C.CBK_START_CYCLE, "progress", C.CBK_TRAIN_END] + CYCLE
     + 2 * ([C.CBK_START_CYCLE, C.CBK_INIT_PARAM, "progress", C.CBK_TRAIN_END] + CYCLE)),
])
def test_callback_sequence(drv, form, epochs, expected):
    rec = Recorder()
    drv.setCallback(C.VERB_ALL_TRAIN, True, rec)
    drv.info[C.EPOCHS] = epochs
    if form == "init":
        drv.train(C.TR_S_INIT_PARAM)
    elif form == "current":
        drv.train()
    else:
        drv.train(int(form[-1]), C.TR_S_STD)
    assert rec.codes() == expected
    progress = [c for c in rec.calls if c[0] == C.CBK_TRAIN_PROGRESS]
    ends = [c for c in rec.calls if c[0] == C.CBK_TRAIN_END]
    for k, end in enumerate(ends):
        run = progress[:end[1] + 1]
        progress = progress[end[1] + 1:]
        # epoch 0 reports the starting cost, then one report per epoch
        assert [c[1] for c in run] == list(range(end[1] + 1))
        assert end[1] <= epochs and end[2] in C.END_TRAINING_DICT and end[2] not in (-1, C.EN_COURS)
        assert end[3] == pytest.approx(run[-1][3])
        assert all(c[2] != -1 for c in run)  # no Kohonen phase
    cycles = [c for c in rec.calls if c[0] == C.CBK_END_CYCLE]
    for k in range(len(ends)):
        number, hidden, correl = cycles[3 * k: 3 * k + 3]
        assert (number[1], number[2], number[3]) == (k, 0, k)
        assert hidden[2] == C.TCR_HIDDEN and hidden[3] == int(hidden[3]) >= 0
        assert correl[2] == C.TCR_CORREL_MAX_ADDR
        i, j = struct.unpack("=ii", struct.pack("=d", correl[3]))
        assert 0 <= i < j < drv.info[C.PARAM_COUNT]


def test_costs_reported_are_the_mean_squared_residual(drv):
    rec = Recorder()
    drv.setCallback(C.VERB_ALL_TRAIN, True, rec)
    trained(drv, 30)
    costs = [c[3] for c in rec.calls if c[0] == C.CBK_TRAIN_PROGRESS][-31:]
    assert all(b <= a * (1 + 1e-12) for a, b in zip(costs, costs[1:]))  # never worse
    res = drv.getArray(0, C.VE_RESIDUALS)
    assert drv.getRealValue(0, C.RP_COST) == pytest.approx(np.mean(res ** 2), rel=1e-12)
    assert costs[-1] == pytest.approx(np.mean(res ** 2), rel=1e-12)


@pytest.mark.parametrize("stop,remaining", [
    (lambda s, p1, p2: s == C.CBK_TRAIN_PROGRESS and p1 == 3, "end"),
    (lambda s, p1, p2: s == C.CBK_START_CYCLE and p1 == 1, "nothing"),
    (lambda s, p1, p2: s == C.CBK_END_CYCLE and p1 == 0 and p2 == 0, "nothing"),
])
def test_a_result_of_1_stops(drv, stop, remaining):
    rec = Recorder(stop)
    drv.setCallback(C.VERB_ALL_TRAIN, True, rec)
    drv.info[C.EPOCHS] = 50
    drv.train(3, C.TR_S_STD)
    hit = next(k for k, c in enumerate(rec.calls) if stop(c[0], c[1], c[2]))
    after = rec.calls[hit + 1:]
    if remaining == "end":
        assert [c[0] for c in after][:1] == [C.CBK_TRAIN_END]
        assert after[0][2] == C.END_STOPPED and after[0][1] == 3
        assert len(after) == 1  # the stopped training ends, nothing follows
    else:
        assert after == []
    assert not [c for c in rec.calls if c[0] == C.CBK_START_CYCLE and c[1] == 2]


@pytest.mark.parametrize("answer", [True, 2, "1", None])
def test_only_1_stops(drv, answer):
    rec = Recorder(lambda s, p1, p2: s == C.CBK_TRAIN_PROGRESS, answer)
    drv.setCallback(C.VERB_ALL_TRAIN, True, rec)
    drv.info[C.EPOCHS] = 4
    drv.train()
    ends = [c for c in rec.calls if c[0] == C.CBK_TRAIN_END]
    assert ends[0][2] == (C.END_STOPPED if answer is True else ends[0][2])
    assert (ends[0][1] == 0) == (answer is True)


def test_callback_errors_reach_the_caller_and_removal_silences(drv):
    def boom(p1, p2, cost, style):
        if style == C.CBK_TRAIN_PROGRESS and p1 == 2:
            raise KeyError("from the callback")
        return 0
    drv.setCallback(C.VERB_ALL_TRAIN, True, boom)
    drv.info[C.EPOCHS] = 10
    with pytest.raises(KeyError, match="from the callback"):
        drv.train()
    rec = Recorder()
    for args in ((C.VERB_ALL_TRAIN, True, None), (C.VERB_NONE, True, rec), (C.VERB_ALL_TRAIN, False, rec)):
        drv.setCallback(*args)
        drv.train()
    assert rec.calls == []


def test_callbacks_may_read_the_driver_but_not_train_it(drv):
    seen = []

    def reader(p1, p2, cost, style):
        if style == C.CBK_TRAIN_END:
            seen.append((drv.info[C.MODEL_COUNT], drv.getRealValue(0, C.RP_COST)))
            drv.train()
        return 0
    drv.setCallback(C.VERB_ALL_TRAIN, True, reader)
    drv.info[C.EPOCHS] = 3
    with pytest.raises(RuntimeError, match="already training"):
        drv.train()
    assert seen and seen[0][0] == 24
    drv.setCallback(C.VERB_ALL_TRAIN, True, None)
    drv.train()  # usable again


def test_epochs_zero_initialises_without_iterating(drv):
    drv.info[C.EPOCHS] = 0
    setRandSeed(3)
    drv.train(C.TR_S_INIT_PARAM)
    first = drv.parameterItems()
    setRandSeed(3)
    drv.train(C.TR_S_INIT_PARAM)
    assert drv.parameterItems() == first  # same seed, same start
    drv.train()
    assert drv.parameterItems() == first
    # drawn in the trainer's units (initial deviation 0.1): the output layer
    # counted in the targets' spread, its bias at their mean; the tree weight
    # from an atom's first hidden layer to its second starts at a gain of 0.5
    values = dict(first)
    targets = drv.getArray(0, C.VE_OUTPUTS)
    mean, spread = np.mean(targets), np.std(targets)
    assert abs(values.pop("bias-property") - mean) < 0.5 * spread
    assert 0 < abs(values.pop("H1_0-property")) < 0.5 * spread
    assert abs(values.pop("H0_0-H1_0") - 0.5) < 0.5
    assert all(0 < abs(v) < 0.5 for v in values.values())
    drv.setRealValue(1, 0.5, C.RP_INI_DEV)
    drv.train(C.TR_S_INIT_PARAM)
    items = dict(drv.parameterItems())
    assert all(v == 0.0 for n, v in items.items() if n.startswith("bias"))
    assert np.std([v for n, v in items.items() if not n.startswith("bias")]) > 0.2


def test_multi_start_keeps_every_training_and_loads_the_best(drv):
    trained(drv, 100, count=4)
    crit = drv.trainingCriteria
    assert len(crit) == 4
    best = drv.info[C.BEST_INDEX]
    assert best == int(np.argmin(crit))
    drv.action = C.MA_LOAD_BEST_TRAIN
    assert drv.action == C.MA_LOAD_BEST_TRAIN
    assert np.sqrt(drv.getRealValue(0, C.RP_COST)) == pytest.approx(crit[best], rel=1e-12)
    # with the PRESS criterion the trainings are ranked by their virtual leave-one-out error
    drv.info[C.CRITERION] = C.TCR_PRESS
    drv.train(2, C.TR_S_LEVERAGE)
    tr, _ = drv.getTransferResults()
    assert drv.trainingCriteria[-1] == pytest.approx(np.sqrt(np.mean((tr[:, 3] / (1 - tr[:, 2])) ** 2)))


def seeded_trainings(lib, seeds, threaded):
    """Per seed pair, a driver trained from a seeded start, then seeded again
    for four trainings (three of them from drawn starts).  Each seeding and
    the start of the training after it hold a lock, released at the
    training's first report; the rest of the trainings run at once when
    `threaded`.  Returns every driver's parameters and criteria."""
    lock = threading.Lock()
    results = [None] * len(seeds)
    errors = []

    def job(k):
        try:
            with DriverMultiDyn(lib) as d:
                d.setRealValue(0, 0.3, C.RP_INI_DEV)
                for seed, call in ((seeds[k][0], (C.TR_S_INIT_PARAM,)), (seeds[k][1], (4, C.TR_S_STD))):
                    lock.acquire()
                    held = [True]

                    def report(p1, p2, cost, style):
                        if held[0]:
                            held[0] = False
                            lock.release()
                        return 0
                    d.setCallback(C.VERB_ALL_TRAIN, True, report)
                    setRandSeed(seed)
                    d.info[C.EPOCHS] = 60
                    d.train(*call)
                results[k] = (d.parameterItems(), list(d.trainingCriteria))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
            raise

    if threaded:
        threads = [threading.Thread(target=job, args=(k,)) for k in range(len(seeds))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        for k in range(len(seeds)):
            job(k)
    assert not errors
    return results


def test_trainings_in_threads_draw_as_they_do_one_after_the_other(loo_lib):
    """Every training takes its draws from the seed it was given: four
    drivers trained at once give the parameters they give one by one."""
    seeds = [(31, 41), (59, 26), (53, 58), (97, 93)]
    alone = seeded_trainings(loo_lib, seeds, threaded=False)
    assert len({tuple(v for _, v in params) for params, _ in alone}) == 4
    for _ in range(2):
        assert seeded_trainings(loo_lib, seeds, threaded=True) == alone


# Parameters of seeded trainbase calls on the small set (float.hex), as the
# trainer gave them when every thread shared one generator: a thread's own
# generator must draw the very same numbers.
SEEDED_TRAINBASE = [
    (dict(seed=11, epochs=0), [
      "0x1.8d052590571b9p-5", "-0x1.e564402bee3a2p-5", "0x1.30ec7d226488ap-3",
      "-0x1.767fc3b72c1e4p-4", "-0x1.7d30377b8b2fap-7", "0x1.e7aa3f8ca1ad4p-2",
      "0x1.fb7128c91cec0p-6", "0x1.6f36958681946p-3", "-0x1.9becf7ebfb725p+1",
    ]),
    (dict(seed=11, initcount=3, epochs=0), [
      "-0x1.9173f1c6bc84bp-5", "-0x1.c8c4df08c5ea8p-6", "-0x1.9bb9096cedb44p-6",
      "0x1.76fb982874ffap-4", "-0x1.5cbf15fb297b5p-4", "0x1.8d1b127979138p-2",
      "0x1.39dfe505e601cp-5", "-0x1.68d53c0e6b8d5p-5", "-0x1.acd8bfdf65484p+1",
    ]),
    # a whole training: what the trainings' objective gives today
    (dict(seed=11), [
      "-0x1.1b53f62cc8558p-2", "-0x1.92cf25e119e7dp-2", "-0x1.e570ff9a7ae01p-6",
      "0x1.da4b5f474e4d3p-1", "0x1.2782e3d29778ap+0", "0x1.c5c6de751ca08p+0",
      "-0x1.bbea9f2356a34p+0", "-0x1.626b53964ccd9p+1", "-0x1.4fffe091da0b6p+1",
    ]),
]


@pytest.mark.parametrize("kwargs, expected", SEEDED_TRAINBASE, ids=["start", "three-starts", "default"])
def test_seeded_trainbase_gives_the_parameters_it_always_gave(small_lib, kwargs, expected):
    with DriverMultiDyn(small_lib) as d:
        qxprograms.trainbase(d, callback=None, **kwargs)
        assert [v.hex() for _, v in d.parameterItems()] == expected


def trainbase_in_threads(lib, seeds):
    """Each seed's trainbase on a driver of its own, all threads released at
    once; returns each one's parameters."""
    start = threading.Barrier(len(seeds))
    results, errors = [None] * len(seeds), []

    def job(k):
        try:
            with DriverMultiDyn(lib) as d:
                start.wait()
                qxprograms.trainbase(d, callback=None, seed=seeds[k], initcount=2, epochs=15)
                results[k] = d.parameterItems()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=job, args=(k,)) for k in range(len(seeds))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    return results


@pytest.mark.parametrize("seeds", [[11] * 4, [11, 12, 13, 14]], ids=["same-seed", "four-seeds"])
def test_seeded_trainbase_repeats_whatever_other_threads_do(small_lib, seeds):
    alone = {}
    for seed in set(seeds):
        with DriverMultiDyn(small_lib) as d:
            qxprograms.trainbase(d, callback=None, seed=seed, initcount=2, epochs=15)
            alone[seed] = d.parameterItems()
    for _ in range(3):
        assert trainbase_in_threads(small_lib, seeds) == [alone[s] for s in seeds]


def test_a_thread_never_seeded_draws_a_stream_of_its_own(small_lib):
    """A new thread neither repeats the seed another thread set nor the
    stream of another new thread."""
    def start_drawn():
        with DriverMultiDyn(small_lib) as d:
            d.info[C.EPOCHS] = 0
            d.train(C.TR_S_INIT_PARAM)
            return d.parameterItems()

    setRandSeed(11)
    seeded = start_drawn()
    drawn = []
    for _ in range(2):
        t = threading.Thread(target=lambda: drawn.append(start_drawn()))
        t.start()
        t.join()
    setRandSeed(11)
    assert start_drawn() == seeded
    assert seeded not in drawn and drawn[0] != drawn[1]


def test_virtual_leave_one_out_agrees_with_retraining(loo_lib):
    """Leverages sum to the rank of the Jacobian, and the virtual
    leave-one-out error is within 10% of retraining without each molecule
    from the optimum (k-fold resampling with one fold per molecule)."""
    setRandSeed(5)
    with DriverMultiDyn(loo_lib) as d:
        trained(d, 300, count=3)
        d.action = C.MA_LOAD_BEST_TRAIN
        tr, jac = d.getTransferResults()
        # the weight prior takes a share of every direction: the leverages
        # sum to less than the rank
        rank = np.linalg.matrix_rank(jac)
        assert 0 < tr[:, 2].sum() < rank
        virtual = np.sqrt(np.mean((tr[:, 3] / (1 - tr[:, 2])) ** 2))
        before = d.parameterItems()
        n = d.info[C.MODEL_COUNT]
        d.info[C.RESAMPLING_EPOCHS] = 200
        d.info[C.RESAMPLING] = n
        d.info[C.RESAMPLING_TYPE] = C.RS_KFOLD
        rec = Recorder()
        d.setCallback(C.VERB_ALL_TRAIN, True, rec)
        res = d.train(C.TR_S_RE_SAMPLING)
        assert d.parameterItems() == before  # resampling leaves the parameters
        assert [c[:3] for c in rec.calls] == [(C.CBK_RESAMPLING, b, 1) for b in range(n)]
        assert res["count"] == n and not np.isnan(res["prediction"]).any()
        assert res["rmse"] == pytest.approx(virtual, rel=0.10)
        assert np.sqrt(np.mean(np.square(res["test_rmse"]))) == pytest.approx(res["rmse"])


@pytest.fixture(scope="module")
def lone_sulphur_lib(tmp_path_factory):
    """30 molecules of Base321 (logS) with atoms C, N, O, S: the last is the
    only one with a sulphur atom, so it alone uses the sulphur weight."""
    plain = [r for r in support.base321("logS", 60) if not set(r[1]) & set("SsFlBrIP")]
    rows = plain[:29] + [support.base321("logS")[34]]
    assert "S" in rows[-1][1] and not set(rows[-1][1]) & set("FlBrIP")
    return support.build_set(rows, tmp_path_factory.mktemp("lone"), hidden=1, atoms=["C", "N", "O", "S"],
                             modulename="lone")


def test_models_of_leverage_1_are_left_out_of_press_and_counted(lone_sulphur_lib):
    """The lone sulphur molecule has leverage 1: its leave-one-out residual is
    rounding noise, so PRESS leaves it out (and says so) and the trainings
    are compared on the others."""
    setRandSeed(4)
    with DriverMultiDyn(lone_sulphur_lib) as d:
        d.info[C.EPOCHS] = 0
        d.train(C.TR_S_INIT_PARAM)
        d.info[C.CRITERION] = C.TCR_PRESS
        d.info[C.EPOCHS] = 60
        d.train(3, C.TR_S_LEVERAGE)
        assert d.trainingLeftOut == [1, 1, 1]
        spread = np.std(d.getArray(0, C.VE_OUTPUTS))
        assert all(np.isfinite(c) and c < 3 * spread for c in d.trainingCriteria)
        d.action = C.MA_LOAD_BEST_TRAIN
        tr, _ = d.getTransferResults()
        # the prior holds the sulphur weight, yet the Jacobian alone gives it
        # leverage 1: the table says so, and says it of no other molecule
        assert tr[29, 2] == 1.0 and (tr[:29, 2] < 1).all()
        loo = d.virtualLeaveOneOut
        assert (loo["leftout"], loo["leftoutModels"], loo["counted"]) == (1, [29], 29)
        kept = tr[:29]
        assert loo["press"] == pytest.approx(np.sum((kept[:, 3] / (1 - kept[:, 2])) ** 2))
        assert loo["rmse"] == pytest.approx(np.sqrt(loo["press"] / 29))
        assert d.trainingCriteria[d.info[C.BEST_INDEX]] == pytest.approx(loo["rmse"])
        # the standard deviation criterion leaves nothing out; the figure
        # still does
        d.info[C.CRITERION] = C.TCR_STDDEV
        d.train(2, C.TR_S_STD)
        assert d.trainingLeftOut == [0, 0]
        assert d.virtualLeaveOneOut["leftoutModels"] == [29]


def test_the_leverage_of_another_sets_models_is_taken_as_the_sets_own(lone_sulphur_lib, tmp_path):
    """leveragesOf: a model of the set itself gets its own leverage (the
    lone sulphur molecule 1), another set's models theirs against this
    set's, and a model moving with a weight the set lacks (chlorine) an
    infinite one, whatever the order of the other set's weights."""
    setRandSeed(4)
    with DriverMultiDyn(lone_sulphur_lib) as d:
        trained(d, epochs=60)
        weights = dict(d.parameterItems())
    plain = [r for r in support.base321("logS", 60) if not set(r[1]) & set("SsFlBrIP")]
    sulphur = support.base321("logS")[34]
    rows = [plain[2], ("dichloro", "ClCCCl", 0.0), sulphur, plain[0]]
    other_lib = support.build_set(rows, tmp_path, hidden=1, atoms=["C", "Cl", "N", "O", "S"], modulename="other")
    with DriverMultiDyn(lone_sulphur_lib) as d, DriverMultiDyn(other_lib) as other:
        d.loadParameters(weights)
        table, _ = d.getTransferResults()
        assert table[29, 2] == 1.0
        np.testing.assert_allclose(d.leveragesOf(d), table[:, 2], rtol=1e-9, atol=1e-12)
        assert "Cl-H0" in other.parameterNames and other.parameterNames != d.parameterNames
        other.loadParameters({n: weights.get(n, 0.0) for n in other.parameterNames})
        h = d.leveragesOf(other)
        assert h[1] == np.inf
        np.testing.assert_allclose(h[[0, 2, 3]], table[[2, 29, 0], 2], rtol=1e-7, atol=1e-12)


def readme_leave_one_out_recipe():
    """The training page's lines that read the virtual leave-one-out figure
    from `getTransferResults()`'s table."""
    readme = (Path(__file__).resolve().parents[1] / "docs" / "training.md").read_text()
    blocks, block = [], []
    for line in readme.splitlines():
        if line.startswith("    "):
            block.append(line[4:])
        elif block and line.strip():
            blocks.append(block)
            block = []
    (recipe,) = [b for b in blocks if any('loo["rmse"]' in line for line in b)]
    return "\n".join(recipe)


@pytest.mark.parametrize("lib, style, leftout", [
    # the lone sulphur molecule, under the leverage style's prior and without it
    ("lone_sulphur_lib", C.TR_S_LEVERAGE, 1),
    ("lone_sulphur_lib", C.TR_S_STD, 1),
    # no molecule alone on a weight
    ("loo_lib", C.TR_S_LEVERAGE, 0),
    # three molecules, nine weights: every molecule alone, no figure
    ("tiny_lib", C.TR_S_LEVERAGE, 3),
], ids=["lone weight, leverage style", "lone weight, standard style", "none alone", "all alone"])
def test_the_readme_recipe_gives_the_virtual_leave_one_out_figure(request, lib, style, leftout):
    """The table tells the molecules the figure leaves out (leverage exactly
    1, no finite leave-one-out value) from the others, so the training page's lines
    give the driver's own figure and count."""
    setRandSeed(4)
    with DriverMultiDyn(request.getfixturevalue(lib)) as d:
        d.info[C.EPOCHS] = 0
        d.train(C.TR_S_INIT_PARAM)
        d.info[C.CRITERION] = C.TCR_PRESS if style == C.TR_S_LEVERAGE else C.TCR_STDDEV
        d.info[C.EPOCHS] = 60
        d.train(2, style)
        d.action = C.MA_LOAD_BEST_TRAIN
        table, _ = d.getTransferResults()
        loo = d.virtualLeaveOneOut
    assert loo["leftout"] == leftout
    out = np.zeros(len(table), bool)
    out[loo["leftoutModels"]] = True
    assert (table[out, 2] == 1.0).all() and (table[~out, 2] < 1).all()
    with np.errstate(divide="ignore", invalid="ignore"):
        held = table[:, 0] + table[:, 3] / (1 - table[:, 2])
    assert list(np.isfinite(held)) == list(~out)
    names = {"table": table}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the mean of no molecule
        exec(readme_leave_one_out_recipe(), names)
    assert names["leftout"] == loo["leftout"]
    if leftout == len(table):
        assert np.isnan(names["rmse"]) and np.isnan(loo["rmse"])
    else:
        assert names["rmse"] == pytest.approx(loo["rmse"], rel=1e-9)


@pytest.mark.parametrize("lib, style", [
    ("lone_sulphur_lib", C.TR_S_LEVERAGE),
    ("lone_sulphur_lib", C.TR_S_STD),
    ("loo_lib", C.TR_S_LEVERAGE),
    ("tiny_lib", C.TR_S_LEVERAGE),
], ids=["lone weight, leverage style", "lone weight, standard style", "none alone", "all alone"])
def test_every_report_of_a_leverage_agrees(request, lib, style):
    """The table, the leverage array, the long training data and the
    projection matrix's diagonal give each molecule one leverage, to the
    last digit; a molecule left out of the figure (leverage 1) has the row
    and column of a projection giving it leverage 1, nothing off the
    diagonal, and the matrix stays symmetric with eigenvalues in [0, 1]."""
    setRandSeed(4)
    with DriverMultiDyn(request.getfixturevalue(lib)) as d:
        d.info[C.EPOCHS] = 0
        d.train(C.TR_S_INIT_PARAM)
        d.info[C.EPOCHS] = 60
        d.train(2, style)
        d.action = C.MA_LOAD_BEST_TRAIN
        table, _ = d.getTransferResults()
        reports = [d.getArray(0, C.VE_LEVERAGES), d.getArray(-1, C.VE_TRAINING_DATA_LONG)[:, 2],
                   np.diag(d.projectionMatrix)]
        proj = d.projectionMatrix
        out = d.virtualLeaveOneOut["leftoutModels"]
    for leverages in reports:
        assert list(leverages) == list(table[:, 2])
    assert (table[out, 2] == 1.0).all()
    others = np.ones(len(table), bool)
    for i in out:
        others[i] = False
        assert list(np.flatnonzero(proj[i])) == [i] and list(np.flatnonzero(proj[:, i])) == [i]
    assert np.allclose(proj, proj.T, rtol=0, atol=1e-12)
    eig = np.linalg.eigvalsh(proj)
    assert eig.min() > -1e-9 and eig.max() < 1 + 1e-9
    assert (np.diag(proj)[others] < 1).all()


@pytest.fixture(scope="module")
def tiny_lib(tmp_path_factory):
    return support.build_set(support.base321("logS", 3), tmp_path_factory.mktemp("tiny"), hidden=1, atoms=ATOMS,
                             modulename="tiny")


def test_trainings_without_a_leave_one_out_figure_are_judged_on_their_fit(tmp_path):
    """Three molecules and nine weights: every molecule has leverage 1, so
    no training has a PRESS; the best is then the one of least residual, as
    the standard style picks it from the same starts, not the last one."""
    lib = support.build_set(support.base321("logS", 3), tmp_path, hidden=1, atoms=ATOMS, modulename="tiny")
    picked = {}
    for style, criterion in ((C.TR_S_LEVERAGE, C.TCR_PRESS), (C.TR_S_STD, C.TCR_STDDEV)):
        setRandSeed(8)
        with DriverMultiDyn(lib) as d:
            d.info[C.EPOCHS] = 0
            d.train(C.TR_S_INIT_PARAM)
            d.info[C.CRITERION] = criterion
            d.info[C.EPOCHS] = 40
            d.train(5, style)
            picked[style] = (d.info[C.BEST_INDEX], list(d.trainingCriteria))
    best, press = picked[C.TR_S_LEVERAGE]
    assert not any(np.isfinite(c) for c in press)
    fits = picked[C.TR_S_STD][1]
    assert best == picked[C.TR_S_STD][0] == int(np.argmin(fits))


def test_both_styles_train_under_the_weight_prior_and_its_hat_matrix(loo_lib):
    """The two styles differ only in how a training is judged: from the same
    start they end at the same parameters; the leverages are those of the
    penalised objective (they sum to less than the rank), the projection
    matrix agrees with them, and the cost reported is still the mean
    squared residual."""
    runs = {}
    for style in (C.TR_S_STD, C.TR_S_LEVERAGE):
        setRandSeed(9)
        with DriverMultiDyn(loo_lib) as d:
            d.info[C.EPOCHS] = 0
            d.train(C.TR_S_INIT_PARAM)
            d.info[C.EPOCHS] = 100
            d.train(0, style)
            tr, jac = d.getTransferResults()
            runs[style] = d.parameterItems()
            assert np.diag(d.projectionMatrix) == pytest.approx(tr[:, 2])
            assert d.getRealValue(0, C.RP_COST) == pytest.approx(np.mean(tr[:, 3] ** 2))
            assert tr[:, 2].sum() < np.linalg.matrix_rank(jac) - 0.03
            assert (tr[:, 2] < 1).all()
    assert runs[C.TR_S_LEVERAGE] == runs[C.TR_S_STD]


# The prior per hidden node at full weight for atoms of four hidden nodes, in
# the trainings' units: (input weights, weights between hidden layers, hidden
# biases, output weights); it grows with the square of the node count.  And
# the value the tree weights "H0_k-H1_k" are held about.
PRIOR_PER_NODE = (0.375, 1.25, 1.25, 1.125)
PRIOR_NODES = 4
TREE_CENTRE = 0.25
# The molecules a prior of full weight is made for, the mean squared
# residual (in units of the targets' spread) below which it fades, and the
# share of that residual's ratio to the knee under which it never falls.
PRIOR_MOLECULES, PRIOR_KNEE, PRIOR_FLOOR = 500, 0.09, 0.015


@pytest.mark.parametrize("style", [C.TR_S_LEVERAGE, C.TR_S_STD])
@pytest.mark.parametrize("hidden, column", [(1, "logS"), (3, "logS"), (2, "M")])
def test_prior_grows_with_the_hidden_nodes_and_fades_with_the_fit(tmp_path, hidden, column, style):
    """At a minimum the least-squares gradient balances the prior: each
    weight's prior, read back from that balance in the trainings' units
    (targets' spread; the hidden weights are unscaled, the output weights
    counted in the spread), is its share per hidden node at four nodes times
    the square of the node count over four, weighed by the
    molecules against a base of 500 and, when the mean squared residual is
    under the knee, by the fourth power of its ratio to the knee but never
    less than 0.015 times that ratio; the output bias is free, and the tree
    weights are held about a gain of 0.25.  The mass without its hydrogens
    is a nearly additive target fitted far below the knee, where the floor
    is what holds the weights (read on the input and output weights: the
    hidden ones sit in directions too flat to settle in 2000 epochs)."""
    lib = support.build_set(support.base321(column, 40), tmp_path, hidden=hidden,
                            atoms=ATOMS if column == "logS" else support.ATOMS,
                            modulename="prior%d%s" % (hidden, column))
    setRandSeed(9)
    with DriverMultiDyn(lib) as d:
        d.info[C.EPOCHS] = 0
        d.train(C.TR_S_INIT_PARAM)
        d.info[C.EPOCHS] = 2000
        d.train(0, style)
        tr, jac = d.getTransferResults()
        spread2 = np.var(d.getArray(0, C.VE_OUTPUTS))
        fit = np.mean(tr[:, 3] ** 2) / spread2
        x = min(1.0, fit / PRIOR_KNEE)
        weight = len(tr) / PRIOR_MOLECULES * max(x ** 4, PRIOR_FLOOR * x)
        assert column == "logS" or x ** 4 < PRIOR_FLOOR * x
        gradient = jac.T @ tr[:, 3] / spread2
        implied = {"input": [], "hidden": [], "bias": [], "output": []}
        for (name, value), g in zip(d.parameterItems(), gradient):
            if name == "bias-property":
                assert abs(g) < 1e-4  # the output bias is free
                continue
            if name.endswith("-property"):
                implied["output"].append(-g * spread2 / value / weight)
                continue
            kind = "bias" if name.startswith("bias-") else "hidden" if name.startswith("H0_") else "input"
            tree = re.fullmatch(r"H0_(\d+)-H1_\1", name)
            implied[kind].append(-g / (value - (TREE_CENTRE if tree else 0.0)) / weight)
    for kind, share in zip(("input", "hidden", "bias", "output"), PRIOR_PER_NODE):
        if column == "M" and kind in ("hidden", "bias"):
            continue  # flat directions that 2000 epochs do not settle
        assert np.median(implied[kind]) == pytest.approx(share * hidden ** 2 / PRIOR_NODES, rel=0.02), kind


def test_bootstrap_resampling_statistics(drv):
    trained(drv, 50)
    drv.info[C.RESAMPLING_EPOCHS] = 30
    drv.info[C.RESAMPLING] = 5
    drv.info[C.RESAMPLING_TYPE] = C.RS_BOOTSTRAP
    res = drv.train(C.TR_S_RE_SAMPLING)
    assert res["count"] == 5 and len(res["train_rmse"]) == len(res["test_rmse"]) == 5
    held = ~np.isnan(res["prediction"])
    assert held.any() and res["rmse"] > 0
    drv.info[C.RESAMPLING_TYPE] = C.RS_KFOLD
    drv.info[C.RESAMPLING] = 1000
    with pytest.raises(ValueError, match="folds"):
        drv.train(C.TR_S_RE_SAMPLING)


@pytest.mark.parametrize("kind,count", [(C.RS_KFOLD, 4), (C.RS_BOOTSTRAP, 3)])
def test_resampling_an_untouched_set_starts_from_drawn_parameters(drv, kind, count):
    """The resampling road of a training loads no parameters and runs no
    first training: from the all-zero values a set opens with, only the
    output bias would move and every resampling would fit a constant."""
    rec = Recorder()
    drv.setCallback(C.VERB_ALL_TRAIN, True, rec)
    drv.info[C.EPOCHS] = 0
    drv.info[C.RESAMPLING_EPOCHS] = 40
    drv.info[C.RESAMPLING] = count
    drv.info[C.RESAMPLING_TYPE] = kind
    res = drv.train(C.TR_S_RE_SAMPLING)
    assert [c[0] for c in rec.calls] == [C.CBK_INIT_PARAM] + [C.CBK_RESAMPLING] * count
    spread = np.std(drv.getArray(0, C.VE_OUTPUTS, True))
    assert np.mean(res["train_rmse"]) < 0.9 * spread
    assert any(v != 0.0 for _, v in drv.parameterItems())


def test_mass_is_learnt_below_one_percent(tmp_path):
    """Molecular mass is additive over atoms: a linear set over explicit
    hydrogens fits it."""
    rows = support.base321("M", 60)
    lib = support.build_set(rows, tmp_path, hidden=0, atoms=ATOMS + ["S", "F", "Cl", "Br", "I", "H", "c", "n",
                                                                    "o", "s"], fullH=1)
    setRandSeed(2)
    with DriverMultiDyn(lib) as d:
        trained(d, 300)
        tr, _ = d.getTransferResults()
        assert np.sqrt(np.mean((tr[:, 3] / tr[:, 0]) ** 2)) < 0.01


def demonstration_training(d):
    """The sample run's training calls: deviation 0.3, 5 trainings of 150
    epochs by standard deviation, the best one loaded."""
    d.setRealValue(0, 0.3, C.RP_INI_DEV)
    d.info[C.EPOCHS] = 0
    d.train(C.TR_S_INIT_PARAM)
    d.info[C.CRITERION] = C.TCR_STDDEV
    d.info[C.EPOCHS] = 150
    d.train(5, C.TR_S_STD)
    d.action = C.MA_LOAD_BEST_TRAIN


@pytest.fixture(scope="module")
def mass_lib(tmp_path_factory):
    """60 molecules of Base321 with the raw average mass as target (mean about
    190, spread about 90), hydrogens as atoms so that the mass is a plain sum
    over the atoms; 2 tanh nodes per atom, as in the sample run."""
    return support.build_set(support.base321("M", 60), tmp_path_factory.mktemp("mass"), hidden=2,
                             atoms=support.ATOMS + ["H"], modulename="mass", fullH=1)


def test_raw_additive_target_is_fitted_through_tanh_nodes(mass_lib, tmp_path):
    """A mass is a sum over atoms carried along the tree to the central atom:
    from the sample settings' start (deviation 0.3, 5 trainings of 150 epochs)
    the set fits it to well below 1% without the caller scaling the targets,
    and everything it reports stays in target units: the parameters evaluate
    to the outputs it gives, and saved then loaded they give them again."""
    setRandSeed(21)
    with DriverMultiDyn(mass_lib) as d:
        demonstration_training(d)
        target = d.getArray(0, C.VE_OUTPUTS)
        computed = d.getArray(0, C.VE_COMPUTED_OUTPUTS)
        residual = computed - target
        assert np.std(residual) < 0.01 * np.mean(target)
        assert d.getRealValue(0, C.RP_COST) == pytest.approx(np.mean(residual ** 2), rel=1e-12)
        assert np.sqrt(d.getRealValue(0, C.RP_COST)) == pytest.approx(min(d.trainingCriteria), rel=1e-12)
        params = [v for _, v in d.parameterItems()]
        assert d.residualsAndJacobian(params, False)[0] == pytest.approx(residual, abs=1e-9)
        d.saveParameters(str(tmp_path / "weights.nml"))
    with DriverMultiDyn(mass_lib) as again:
        again.loadParameters(str(tmp_path / "weights.nml"))
        assert again.getArray(0, C.VE_COMPUTED_OUTPUTS) == pytest.approx(computed, rel=1e-12)


@pytest.mark.parametrize("shift,factor", [(0.0, 1.0), (1e5, 1.0), (0.0, 1e-6)])
def test_targets_far_from_zero_or_tiny_fit_as_the_mass_does(tmp_path, shift, factor):
    """The trainer works in units of the targets' spread, its random starts
    too: 1e5 + M and M x 1e-6 fit within 1% of their spread, as M does."""
    rows = [(name, smiles, shift + factor * m) for name, smiles, m in support.base321("M", 60)]
    lib = support.build_set(rows, tmp_path, hidden=2, atoms=support.ATOMS + ["H"], modulename="shifted", fullH=1)
    setRandSeed(8)
    with DriverMultiDyn(lib) as d:
        demonstration_training(d)
        target = d.getArray(0, C.VE_OUTPUTS)
        residual = d.getArray(0, C.VE_COMPUTED_OUTPUTS) - target
        assert np.sqrt(np.mean(residual ** 2)) < 0.01 * np.std(target)


def test_transfer_results_arrays_and_matrices(drv):
    rec = Recorder()
    drv.setCallback(C.VERB_ALL_TRAIN, True, rec)
    trained(drv, 100)
    n, p = drv.info[C.MODEL_COUNT], drv.info[C.PARAM_COUNT]
    tr, jac = drv.getTransferResults()
    assert tr.shape == (n, 5) and jac.shape == (n, p)
    target, computed, lev, res, cost = tr.T
    table = {
        C.VE_OUTPUTS: target, C.VE_COMPUTED_OUTPUTS: computed, C.VE_LEVERAGES: lev, C.VE_RESIDUALS: res,
    }
    for code, column in table.items():
        assert np.array_equal(drv.getArray(0, code, True), column)
    assert np.array_equal(drv.getArray(-1, C.VE_TRAINING_DATA_LONG), tr)
    assert np.array_equal(drv.getArray(0, C.VE_JACOBIAN), jac)
    assert np.allclose(res, computed - target) and np.allclose(cost, res ** 2)
    assert list(target) == [r[2] for r in support.base321("logS", 24)]
    proj = drv.projectionMatrix
    # the hat matrix of a penalised objective: symmetric, its eigenvalues in [0, 1]
    assert np.allclose(proj, proj.T)
    eig = np.linalg.eigvalsh(proj)
    assert eig.min() > -1e-9 and eig.max() < 1 + 1e-9
    assert np.allclose(np.diag(proj), lev)
    cor = drv.correlMatrix
    assert cor.shape == (p, p) and np.allclose(cor, cor.T) and np.allclose(np.diag(cor), 1.0)
    # the position reported at the end of the training is the largest correlation
    packed = [c[3] for c in rec.calls if c[0] == C.CBK_END_CYCLE and c[2] == C.TCR_CORREL_MAX_ADDR][-1]
    i, j = struct.unpack("=ii", struct.pack("=d", packed))
    upper = np.abs(cor[np.triu_indices(p, 1)])
    assert i < j and abs(cor[i, j]) == pytest.approx(upper.max(), rel=1e-9)
    assert (drv.inputCount, drv.outputCount, drv.inputNames, drv.outputNames) == (0, 1, [], ["property"])
    assert drv.parameterNames == [name for name, _ in drv.parameterItems()]
    with pytest.raises(IndexError):
        drv.getArray(1, C.VE_OUTPUTS)
    with pytest.raises(ValueError, match="unknown array code"):
        drv.getArray(0, 999)


def test_weight_decay_shrinks_weights_and_leverages(drv):
    trained(drv, 200)
    free = np.linalg.norm([v for _, v in drv.parameterItems()])
    rank = np.linalg.matrix_rank(drv.getArray(0, C.VE_JACOBIAN))
    drv.setRealValue(0, 5.0, C.RP_LOW_PASS)
    assert drv.getRealValue(0, C.RP_LOW_PASS) == 5.0
    drv.train()
    assert np.linalg.norm([v for _, v in drv.parameterItems()]) < free
    assert drv.getArray(0, C.VE_LEVERAGES).sum() < rank


@pytest.mark.parametrize("key,value,readback", [
    (C.EPOCHS, 7, 7), (C.RESAMPLING_EPOCHS, 3, 3), (C.RESAMPLING, 4, 4),
    (C.RESAMPLING_TYPE, C.RS_BOOTSTRAP, C.RS_BOOTSTRAP), (C.RESAMPLING_TYPE, 0, 0),
    (C.CRITERION, C.TCR_PRESS, C.TCR_PRESS), (C.CRITERION, C.TCR_STDDEV, C.TCR_STDDEV),
    (C.DEBUGDLL, 1, 1),
])
def test_info_entries_written_and_read(drv, key, value, readback):
    drv.info[key] = value
    assert drv.info[key] == readback


def test_info_counts_and_refusals(drv):
    info = drv.info
    assert (info[C.MODEL_COUNT], info[C.INPUT_COUNT], info[C.OUTPUT_COUNT]) == (24, 0, 1)
    assert info[C.PARAM_COUNT] == len(drv.parameterNames) == 9
    assert info[C.BEST_INDEX] == 0 and info[C.CRITERION] == C.TCR_STDDEV
    for key in (C.MODEL_COUNT, C.PARAM_COUNT, C.BEST_INDEX):
        with pytest.raises(ValueError, match="read-only"):
            info[key] = 1
    for key, value in ((C.EPOCHS, -1), (C.RESAMPLING_TYPE, 77), (C.CRITERION, C.TCR_HIDDEN)):
        with pytest.raises(ValueError):
            info[key] = value
    with pytest.raises(TypeError):
        info[C.EPOCHS] = "ten"
    with pytest.raises(KeyError):
        info[12345]
    with pytest.raises(ValueError):
        drv.setRealValue(0, -1.0, C.RP_INI_DEV)
    with pytest.raises(ValueError):
        drv.setRealValue(0, 1.0, C.RP_COST)
    with pytest.raises(ValueError, match="unknown action"):
        drv.action = 99
    with pytest.raises(ValueError, match="count cannot be negative"):
        drv.train(-1, C.TR_S_STD)


def test_parameters_saved_and_loaded(drv, tmp_path):
    trained(drv, 20)
    items = drv.parameterItems()
    path = tmp_path / "weights.nml"
    drv.saveParameters(str(path))
    cost = drv.getRealValue(0, C.RP_COST)
    drv.action = C.MA_INIT_PARAMS
    assert drv.parameterItems() != items
    drv.loadParameters(str(path))
    assert drv.parameterItems() == items and drv.getRealValue(0, C.RP_COST) == cost
    drv.loadParameters([0.0] * len(items))
    with pytest.warns(UserWarning, match="leave 8 of the 9 weights"):
        drv.loadParameters({items[0][0]: 1.25})
    assert drv.parameterItems()[0] == (items[0][0], 1.25) and drv.parameterItems()[1][1] == 0.0
    with pytest.raises(ValueError, match="no parameter \"nope\""):
        drv.loadParameters({"nope": 1.0})
    with pytest.raises(ValueError, match="expected 9 parameter values"):
        drv.loadParameters([1.0, 2.0])
    with pytest.raises(ValueError, match="not finite"):
        drv.loadParameters([float("nan")] * 9)
    path.write_text("# comment\nC-H0 1.0\n")
    with pytest.raises(ValueError, match="line 2"):
        drv.loadParameters(str(path))


def test_driver_is_released_when_its_context_ends(small_lib):
    with DriverMultiDyn(small_lib) as d:
        info = d.info
        assert info[C.MODEL_COUNT] == 24
    assert d.released
    with pytest.raises(RuntimeError, match="released"):
        d.train()
    with pytest.raises(RuntimeError, match="released"):
        info[C.MODEL_COUNT]


@pytest.fixture(scope="module")
def one_molecule_lib(tmp_path_factory):
    """A set of one molecule with its raw mass as target (no spread at all)."""
    return support.build_set(support.base321("M", 1), tmp_path_factory.mktemp("one"), hidden=2,
                             atoms=["C", "N", "O"], modulename="one")


def test_a_single_molecule_is_fitted_exactly(one_molecule_lib):
    """One target and 17 weights: any training reaches it.  A weight whose
    effect was too small to see must not be taken for the output bias (one
    model makes every column "the same in every model"), which stopped the
    steps at once, far from the target."""
    setRandSeed(5)
    with DriverMultiDyn(one_molecule_lib) as d:
        d.setRealValue(0, 0.3, C.RP_INI_DEV)
        d.info[C.EPOCHS] = 0
        d.train(C.TR_S_INIT_PARAM)
        d.info[C.EPOCHS] = 150
        d.train(3, C.TR_S_STD)
        d.action = C.MA_LOAD_BEST_TRAIN
        target = d.getArray(0, C.VE_OUTPUTS)
        assert target.tolist() == [457.432]
        assert d.getArray(0, C.VE_COMPUTED_OUTPUTS) == pytest.approx(target, abs=1e-6)
        assert d.getRealValue(0, C.RP_COST) < 1e-12
        assert d.getArray(0, C.VE_LEVERAGES).tolist() == pytest.approx([1.0])


# ---- wrong values from callers ----------------------------------------------------------------


NUMPY_ARRAY = np.zeros(3)
DRIVER_CALLS = {
    "setRandSeed": lambda d, v: setRandSeed(v),
    "trainbase epochs": lambda d, v: qxprograms.trainbase(d, epochs=v, callback=None),
    "trainbase seed": lambda d, v: qxprograms.trainbase(d, seed=v, callback=None),
    "info get": lambda d, v: d.info[v],
    "info set key": lambda d, v: d.info.__setitem__(v, 1),
    "info set value": lambda d, v: d.info.__setitem__(C.EPOCHS, v),
    "getArray index": lambda d, v: d.getArray(v, C.VE_OUTPUTS),
    "getArray code": lambda d, v: d.getArray(0, v),
    "train style": lambda d, v: d.train(v),
    "train count": lambda d, v: d.train(v, C.TR_S_STD),
    "action": lambda d, v: setattr(d, "action", v),
    "setCallback": lambda d, v: d.setCallback(v, True, lambda *a: 0),
    "setRealValue": lambda d, v: d.setRealValue(0, 0.1, v),
    "getRealValue": lambda d, v: d.getRealValue(0, v),
}


@pytest.mark.parametrize("value", [np.zeros(3), np.array([5]), np.zeros((2, 2), dtype=int)],
                         ids=["floats", "one-int", "matrix"])
@pytest.mark.parametrize("call", list(DRIVER_CALLS))
def test_numpy_arrays_for_integer_constants_raise_the_interpreters_error(drv, call, value):
    """An array where an integer constant is expected raises what
    operator.index raises (trainbase's seed too, which it compares with 0
    as an integer), and the driver still trains."""
    with pytest.raises(TypeError, match="integer"):
        DRIVER_CALLS[call](drv, value)
    assert trained(drv, 5).info[C.EPOCHS] == 5


@pytest.mark.parametrize("call, value, words", [
    ("setRandSeed", 2 ** 64, "seed must be an integer from -9223372036854775808 to 9223372036854775807"),
    ("info get", -2 ** 70, "info key must be an integer from"),
    ("info set value", 2 ** 63, "the epoch count must be an integer from"),
    ("getArray index", 2 ** 63, "the output index must be an integer from"),
    ("train count", 2 ** 32, "count must be an integer from 0 to 2147483647"),
    ("train count", 2 ** 70, "count must be an integer from"),
    ("action", np.uint64(2 ** 64 - 1), "the action must be an integer from"),
    ("setRealValue", 2 ** 63, "the real parameter code must be an integer from"),
])
def test_integers_beyond_range_name_the_parameter_and_its_range(drv, call, value, words):
    with pytest.raises(OverflowError, match=words):
        DRIVER_CALLS[call](drv, value)


@pytest.fixture(scope="module")
def overflow_lib(tmp_path_factory):
    """Targets of ±1e300: finite, but their squares (the cost) are not."""
    rows = [(name, smiles, 1e300 if k % 2 else -1e300)
            for k, (name, smiles, _) in enumerate(support.base321("logS", 12))]
    return support.build_set(rows, tmp_path_factory.mktemp("overflow"), hidden=1, atoms=ATOMS,
                             modulename="overflow")


@pytest.mark.parametrize("kw, runs", [
    (dict(), 2),
    (dict(initcount=3), 4),
    (dict(initcount=2, wconf=True), 3),
    (dict(BStype=C.RS_KFOLD, initcount=3), 3),
    (dict(BStype=C.RS_BOOTSTRAP, initcount=2), 2),
], ids=["first and main", "multi-start", "leverage", "k-fold", "bootstrap"])
def test_a_numerical_failure_is_reported_for_every_run(overflow_lib, kw, runs):
    """Every training or resampling run that fails on a cost beyond the
    doubles is reported with the error code before its end report, and the
    progress callback writes it; none passes for a finished training."""
    rec = Recorder()
    setRandSeed(4)
    with DriverMultiDyn(overflow_lib) as d:
        qxprograms.trainbase(d, epochs=10, callback=rec, **kw)
    styles = [c[0] for c in rec.calls]
    errors = [k for k, s in enumerate(styles) if s == C.CBK_ERROR]
    assert len(errors) == runs
    ends = C.CBK_RESAMPLING if kw.get("BStype") else C.CBK_TRAIN_END
    assert [styles[k + 1] for k in errors] == [ends] * runs
    if not kw.get("BStype"):
        assert all(rec.calls[k + 1][2] == C.END_ERROR for k in errors)


def test_the_progress_callback_writes_a_failed_resampling_run(overflow_lib):
    out = io.StringIO()
    saved = qxprograms.callbackout
    qxprograms.callbackout = out
    try:
        with DriverMultiDyn(overflow_lib) as d:
            qxprograms.trainbase(d, epochs=5, BStype=C.RS_KFOLD, initcount=2, seed=4)
    finally:
        qxprograms.callbackout = saved
    assert out.getvalue().count("Error\n") == 2
