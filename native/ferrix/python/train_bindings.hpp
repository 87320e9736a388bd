// Shared pieces of the trainer's Python face: the library constants as the
// trainer reads them, and the driver object behind DriverMultiDyn.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "conversions.hpp"
#include "ferrix/network.hpp"
#include "ferrix/trainer.hpp"

namespace korvel::ferrixtrain {
namespace py = pybind11;

// Values of the library constants (ferrixconst), read once at import.
struct TC {
    long long cbk[7];       // by ferrix::Report
    long long end_code[4];   // by ferrix::EndCode
    long long cycle[3];     // by ferrix::CycleItem: 0, TCR_HIDDEN, TCR_CORREL_MAX_ADDR
    long long tcr_std, tcr_press, tr_init, tr_resampling, tr_leverage, verb_none, rp_cost, rp_ini_dev, rp_low_pass;
    long long ma_none, ma_init, ma_best, rs_boot, rs_kfold;
    long long input_count, output_count, model_count, param_count, epochs, rs_epochs, rs, rs_type, criterion,
        best_index;
    long long ve_out, ve_comp, ve_long, ve_jac, ve_lev, ve_res;
};
extern TC tc;

// An integer constant (anything with __index__ but a bool); TypeError naming
// `what` otherwise, the interpreter's own error from an __index__ that fails
// (a numpy array of several values), OverflowError naming `what` beyond 64 bits.
inline long long key(py::handle h, const char *what) {
    if (!PyIndex_Check(h.ptr()) || PyBool_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be an integer constant");
    return korvel::index_as<long long>(h, what);
}

struct Driver {
    std::shared_ptr<ferrix::ModelSet> set;
    std::unique_ptr<ferrix::Trainer> tr;
    py::object callback = py::none();
    bool reporting = false;
    long long action = 0;
    std::map<long long, double> settings;  // free info entries
    bool busy = false;        // a training runs (without the lock)
    bool in_callback = false;  // ... and has called back: its own thread may read

    ferrix::Trainer &t() {
        if (!tr) throw ferrix::ReleasedError("the model-set driver was released");
        if (busy && !in_callback) throw std::runtime_error("the model-set driver is training");
        return *tr;
    }
    void release() {
        if (busy) throw std::runtime_error("the model-set driver is training");
        tr.reset();
        set.reset();
    }
};

void configure_trainer(py::handle constmodule);
void bind_trainer(py::module_ &m);
// info table, arrays and transfer results of a driver (bind_trainer_results.cpp)
py::object info_get(Driver &d, py::handle k);
void info_set(Driver &d, py::handle k, py::handle value);
py::object get_array(Driver &d, py::handle index, py::handle code, bool copy);
py::tuple transfer_results(Driver &d);

}  // namespace korvel::ferrixtrain
