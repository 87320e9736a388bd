// Python face of the model-set trainer, continued: the library constants,
// the info table, the arrays and the transfer results of a driver.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>

#include "train_bindings.hpp"

namespace ferrixpy {

TC tc;

namespace {
using ferrix::Trainer;

long long get(py::handle m, const char *name) { return m.attr(name).cast<long long>(); }

// One row per model: target, computed output, leverage, residual, cost.
Eigen::MatrixXd transfer(Trainer &t) {
    const ferrix::SetStats &s = t.stats();
    const auto &tg = t.set().targets();
    const Eigen::Index n = s.outputs.size();
    Eigen::MatrixXd m(n, 5);
    for (Eigen::Index i = 0; i < n; ++i) {
        m(i, 0) = tg[i];
        m(i, 1) = s.outputs[i];
        m(i, 2) = s.leverages[i];
        m(i, 3) = s.residuals[i];
        m(i, 4) = s.residuals[i] * s.residuals[i];
    }
    return m;
}

}  // namespace

py::object infoGet(Driver &d, py::handle k) {
    Trainer &t = d.t();
    long long v = key(k, "info key");
    if (v == tc.modelCount) return py::int_(t.set().modelCount());
    if (v == tc.paramCount) return py::int_(t.set().paramCount());
    if (v == tc.inputCount) return py::int_(0);
    if (v == tc.outputCount) return py::int_(1);
    if (v == tc.epochs) return py::int_(t.epochs);
    if (v == tc.rsEpochs) return py::int_(t.resamplingEpochs);
    if (v == tc.rs) return py::int_(t.resamplingCount);
    if (v == tc.rsType)
        return py::int_(t.resamplingType == ferrix::Resampling::Bootstrap ? tc.rsBoot
                        : t.resamplingType == ferrix::Resampling::KFold   ? tc.rsKFold
                                                                           : 0);
    if (v == tc.criterion) return py::int_(t.criterion == ferrix::Criterion::Press ? tc.tcrPress : tc.tcrStd);
    if (v == tc.bestIndex) return py::int_(t.bestIndex());
    auto it = d.settings.find(v);
    if (it == d.settings.end()) throw py::key_error(py::repr(k).cast<std::string>());
    double x = it->second;
    if (x == std::floor(x) && std::abs(x) < 9e15) return py::int_(static_cast<long long>(x));
    return py::float_(x);
}

void infoSet(Driver &d, py::handle k, py::handle value) {
    Trainer &t = d.t();
    long long v = key(k, "info key");
    if (v == tc.modelCount || v == tc.paramCount || v == tc.inputCount || v == tc.outputCount ||
        v == tc.bestIndex)
        throw py::value_error("info entry " + std::to_string(v) + " is read-only");
    auto count = [&](const char *what) {
        long long n = key(value, what);
        if (n < 0) throw py::value_error(std::string(what) + " cannot be negative");
        return static_cast<int>(std::min<long long>(n, 1 << 30));
    };
    if (v == tc.epochs) t.epochs = count("the epoch count");
    else if (v == tc.rsEpochs) t.resamplingEpochs = count("the resampling epoch count");
    else if (v == tc.rs) t.resamplingCount = count("the resampling count");
    else if (v == tc.rsType) {
        long long x = key(value, "the resampling type");
        if (x == 0) t.resamplingType = ferrix::Resampling::None;
        else if (x == tc.rsBoot) t.resamplingType = ferrix::Resampling::Bootstrap;
        else if (x == tc.rsKFold) t.resamplingType = ferrix::Resampling::KFold;
        else throw py::value_error("unknown resampling type " + std::to_string(x));
    } else if (v == tc.criterion) {
        long long x = key(value, "the criterion");
        if (x == tc.tcrStd) t.criterion = ferrix::Criterion::StdDev;
        else if (x == tc.tcrPress) t.criterion = ferrix::Criterion::Press;
        else throw py::value_error("unsupported selection criterion " + std::to_string(x));
    } else {
        d.settings[v] = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    }
}

py::object getArray(Driver &d, py::handle index, py::handle code, bool) {
    Trainer &t = d.t();
    long long i = key(index, "the output index"), c = key(code, "the array code");
    if (i != 0 && i != -1) throw py::index_error("a model set has one output (index 0, or -1 for all)");
    const ferrix::SetStats &s = t.stats();
    if (c == tc.veOut) return py::cast(Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                              t.set().targets().data(), static_cast<Eigen::Index>(t.set().targets().size()))));
    if (c == tc.veComp) return py::cast(Eigen::VectorXd(s.outputs));
    if (c == tc.veRes) return py::cast(Eigen::VectorXd(s.residuals));
    if (c == tc.veLev) return py::cast(Eigen::VectorXd(s.leverages));
    if (c == tc.veLong) return py::cast(transfer(t));
    if (c == tc.veJac) return py::cast(Eigen::MatrixXd(s.jacobian));
    throw py::value_error("unknown array code " + std::to_string(c));
}

py::tuple transferResults(Driver &d) {
    Trainer &t = d.t();
    return py::make_tuple(transfer(t), Eigen::MatrixXd(t.stats().jacobian));
}

void configureTrainer(py::handle C) {
    const char *cb[] = {"CBK_ERROR", "CBK_TRAIN_PROGRESS", "CBK_TRAIN_END", "CBK_INIT_PARAM",
                        "CBK_START_CYCLE", "CBK_END_CYCLE", "CBK_RESAMPLING"};
    for (int i = 0; i < 7; ++i) tc.cbk[i] = get(C, cb[i]);
    const char *ends[] = {"END_EPOCHS", "END_CONVERGED", "END_STOPPED", "END_ERROR"};
    for (int i = 0; i < 4; ++i) tc.endCode[i] = get(C, ends[i]);
    tc.cycle[0] = 0;
    tc.cycle[1] = get(C, "TCR_HIDDEN");
    tc.cycle[2] = get(C, "TCR_CORREL_MAX_ADDR");
    tc.tcrStd = get(C, "TCR_STDDEV"), tc.tcrPress = get(C, "TCR_PRESS");
    tc.trInit = get(C, "TR_S_INIT_PARAM"), tc.trResampling = get(C, "TR_S_RE_SAMPLING");
    tc.verbNone = get(C, "VERB_NONE"), tc.rpCost = get(C, "RP_COST");
    tc.rpIniDev = get(C, "RP_INI_DEV"), tc.rpLowPass = get(C, "RP_LOW_PASS");
    tc.maNone = get(C, "MA_NONE"), tc.maInit = get(C, "MA_INIT_PARAMS"), tc.maBest = get(C, "MA_LOAD_BEST_TRAIN");
    tc.rsBoot = get(C, "RS_BOOTSTRAP"), tc.rsKFold = get(C, "RS_KFOLD");
    tc.inputCount = get(C, "INPUT_COUNT"), tc.outputCount = get(C, "OUTPUT_COUNT");
    tc.modelCount = get(C, "MODEL_COUNT"), tc.paramCount = get(C, "PARAM_COUNT");
    tc.epochs = get(C, "EPOCHS"), tc.rsEpochs = get(C, "RESAMPLING_EPOCHS"), tc.rs = get(C, "RESAMPLING");
    tc.rsType = get(C, "RESAMPLING_TYPE"), tc.criterion = get(C, "CRITERION"), tc.bestIndex = get(C, "BEST_INDEX");
    tc.veOut = get(C, "VE_OUTPUTS"), tc.veComp = get(C, "VE_COMPUTED_OUTPUTS");
    tc.veLong = get(C, "VE_TRAINING_DATA_LONG"), tc.veJac = get(C, "VE_JACOBIAN");
    tc.veLev = get(C, "VE_LEVERAGES"), tc.veRes = get(C, "VE_RESIDUALS");
}

}  // namespace ferrixpy
