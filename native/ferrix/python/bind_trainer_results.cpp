// Python face of the model-set trainer, continued: the library constants,
// the info table, the arrays and the transfer results of a driver.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>

#include "arrays.hpp"
#include "train_bindings.hpp"

namespace korvel::ferrixtrain {

// Filled only by configure_trainer from the constants module; info_get, info_set and get_array
// compare keys against its fields, so configure_trainer has to run before any of them.
TC tc;

namespace {
using ferrix::Trainer;

// A missing attribute raises Python's AttributeError and a value that is not an integer raises a
// cast error, so configure_trainer stops at the first constant it cannot read.
long long get(py::handle m, const char *name) { return m.attr(name).cast<long long>(); }

// One row per model: target, computed output, leverage, residual, cost.
Eigen::MatrixXd transfer(Trainer &t) {
    // The row count comes from the outputs alone, so targets, leverages and residuals must hold at
    // least as many entries; the last column squares the residual, e.g. a residual of -0.5 gives a
    // cost of 0.25.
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

py::object info_get(Driver &d, py::handle k) {
    Trainer &t = d.t();
    long long v = key(k, "info key");
    // Fixed entries are answered from the trainer itself: input_count is always 0 and output_count
    // always 1, since a model set has one output.
    if (v == tc.model_count) return py::int_(t.set().model_count());
    if (v == tc.param_count) return py::int_(t.set().param_count());
    if (v == tc.input_count) return py::int_(0);
    if (v == tc.output_count) return py::int_(1);
    if (v == tc.epochs) return py::int_(t.epochs);
    if (v == tc.rs_epochs) return py::int_(t.resampling_epochs);
    if (v == tc.rs) return py::int_(t.resampling_count);
    // Enum values map back to their library constants; any other resampling type reports 0, the
    // same value info_set reads as no resampling.
    if (v == tc.rs_type)
        return py::int_(t.resampling_type == ferrix::Resampling::Bootstrap ? tc.rs_boot
                        : t.resampling_type == ferrix::Resampling::KFold   ? tc.rs_kfold
                                                                           : 0);
    // Every criterion other than Press reports as the standard-deviation constant.
    if (v == tc.criterion) return py::int_(t.criterion == ferrix::Criterion::Press ? tc.tcr_press : tc.tcr_std);
    if (v == tc.best_index) return py::int_(t.best_index());
    auto it = d.settings.find(v);
    // A key that is neither a fixed entry nor a stored setting raises KeyError quoting the key's
    // repr.
    if (it == d.settings.end()) throw py::key_error(py::repr(k).cast<std::string>());
    double x = it->second;
    // Whole numbers below 9e15 in magnitude come back as int, e.g. 3.0 gives 3 while 2.5 stays a
    // float; the bound is under 2^53, so the conversion to long long is exact, and NaN or infinity
    // stay floats.
    if (x == std::floor(x) && std::abs(x) < 9e15) return py::int_(static_cast<long long>(x));
    return py::float_(x);
}

void info_set(Driver &d, py::handle k, py::handle value) {
    Trainer &t = d.t();
    long long v = key(k, "info key");
    // Read-only entries are refused before the value is looked at, so a bad value for them still
    // reports the read-only error.
    if (v == tc.model_count || v == tc.param_count || v == tc.input_count || v == tc.output_count ||
        v == tc.best_index)
        throw py::value_error("info entry " + std::to_string(v) + " is read-only");
    auto count = [&](const char *what) {
        long long n = key(value, what);
        if (n < 0) throw py::value_error(std::string(what) + " cannot be negative");
        // Negative counts are refused and large ones capped at 2^30 so the cast to int fits, e.g.
        // 5000000000 becomes 1073741824.
        return static_cast<int>(std::min<long long>(n, 1 << 30));
    };
    if (v == tc.epochs) t.epochs = count("the epoch count");
    else if (v == tc.rs_epochs) t.resampling_epochs = count("the resampling epoch count");
    else if (v == tc.rs) t.resampling_count = count("the resampling count");
    else if (v == tc.rs_type) {
        long long x = key(value, "the resampling type");
        // Zero means no resampling, the same value info_get returns for it.
        if (x == 0) t.resampling_type = ferrix::Resampling::None;
        else if (x == tc.rs_boot) t.resampling_type = ferrix::Resampling::Bootstrap;
        else if (x == tc.rs_kfold) t.resampling_type = ferrix::Resampling::KFold;
        else throw py::value_error("unknown resampling type " + std::to_string(x));
    } else if (v == tc.criterion) {
        long long x = key(value, "the criterion");
        if (x == tc.tcr_std) t.criterion = ferrix::Criterion::StdDev;
        else if (x == tc.tcr_press) t.criterion = ferrix::Criterion::Press;
        else throw py::value_error("unsupported selection criterion " + std::to_string(x));
    } else {
        // Any other key is free: its value goes through Python's float() and is kept in the
        // driver's settings, where info_get reads it back as an int when it is whole.
        d.settings[v] = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    }
}

py::object get_array(Driver &d, py::handle index, py::handle code, bool) {
    Trainer &t = d.t();
    long long i = key(index, "the output index"), c = key(code, "the array code");
    // The index is checked before the code, so a bad index is reported even when the code is
    // unknown too.
    if (i != 0 && i != -1) throw py::index_error("a model set has one output (index 0, or -1 for all)");
    const ferrix::SetStats &s = t.stats();
    // Called before any array is cast to Python.
    numpy_ready();
    // Each branch builds a new Eigen object, so the array handed to Python holds its own data
    // rather than pointing into the trainer's statistics; the targets are viewed through a Map
    // over their contiguous storage and copied.
    if (c == tc.ve_out) return py::cast(Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                              t.set().targets().data(), static_cast<Eigen::Index>(t.set().targets().size()))));
    if (c == tc.ve_comp) return py::cast(Eigen::VectorXd(s.outputs));
    if (c == tc.ve_res) return py::cast(Eigen::VectorXd(s.residuals));
    if (c == tc.ve_lev) return py::cast(Eigen::VectorXd(s.leverages));
    // The long form is the five-column matrix from transfer, one row per model.
    if (c == tc.ve_long) return py::cast(transfer(t));
    if (c == tc.ve_jac) return py::cast(Eigen::MatrixXd(s.jacobian));
    throw py::value_error("unknown array code " + std::to_string(c));
}

py::tuple transfer_results(Driver &d) {
    // d.t() throws if the driver was released, or if a training runs and has not called back.
    Trainer &t = d.t();
    numpy_ready();
    // Returns the transfer matrix and a copy of the Jacobian together, both taken from the same
    // stats.
    return py::make_tuple(transfer(t), Eigen::MatrixXd(t.stats().jacobian));
}

// Reads each constant by name; a missing one raises partway, leaving the fields already assigned
// in tc and the rest as they were.
void configure_trainer(py::handle C) {
    const char *cb[] = {"CBK_ERROR", "CBK_TRAIN_PROGRESS", "CBK_TRAIN_END", "CBK_INIT_PARAM",
                        "CBK_START_CYCLE", "CBK_END_CYCLE", "CBK_RESAMPLING"};
    // Seven names fill the seven slots of cbk, and four fill end_code, in the order of the arrays.
    for (int i = 0; i < 7; ++i) tc.cbk[i] = get(C, cb[i]);
    const char *ends[] = {"END_EPOCHS", "END_CONVERGED", "END_STOPPED", "END_ERROR"};
    for (int i = 0; i < 4; ++i) tc.end_code[i] = get(C, ends[i]);
    // The first cycle slot is fixed at 0 rather than read from the module.
    tc.cycle[0] = 0;
    tc.cycle[1] = get(C, "TCR_HIDDEN");
    tc.cycle[2] = get(C, "TCR_CORREL_MAX_ADDR");
    tc.tcr_std = get(C, "TCR_STDDEV"), tc.tcr_press = get(C, "TCR_PRESS");
    tc.tr_init = get(C, "TR_S_INIT_PARAM"), tc.tr_resampling = get(C, "TR_S_RE_SAMPLING");
    tc.tr_leverage = get(C, "TR_S_LEVERAGE");
    tc.verb_none = get(C, "VERB_NONE"), tc.rp_cost = get(C, "RP_COST");
    tc.rp_ini_dev = get(C, "RP_INI_DEV"), tc.rp_low_pass = get(C, "RP_LOW_PASS");
    tc.ma_none = get(C, "MA_NONE"), tc.ma_init = get(C, "MA_INIT_PARAMS"), tc.ma_best = get(C, "MA_LOAD_BEST_TRAIN");
    tc.rs_boot = get(C, "RS_BOOTSTRAP"), tc.rs_kfold = get(C, "RS_KFOLD");
    tc.input_count = get(C, "INPUT_COUNT"), tc.output_count = get(C, "OUTPUT_COUNT");
    tc.model_count = get(C, "MODEL_COUNT"), tc.param_count = get(C, "PARAM_COUNT");
    tc.epochs = get(C, "EPOCHS"), tc.rs_epochs = get(C, "RESAMPLING_EPOCHS"), tc.rs = get(C, "RESAMPLING");
    tc.rs_type = get(C, "RESAMPLING_TYPE"), tc.criterion = get(C, "CRITERION"), tc.best_index = get(C, "BEST_INDEX");
    tc.ve_out = get(C, "VE_OUTPUTS"), tc.ve_comp = get(C, "VE_COMPUTED_OUTPUTS");
    tc.ve_long = get(C, "VE_TRAINING_DATA_LONG"), tc.ve_jac = get(C, "VE_JACOBIAN");
    tc.ve_lev = get(C, "VE_LEVERAGES"), tc.ve_res = get(C, "VE_RESIDUALS");
}

}  // namespace korvel::ferrixtrain
