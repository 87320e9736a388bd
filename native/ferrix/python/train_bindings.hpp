// Shared pieces of the trainer's Python face: the library constants as the
// trainer reads them, and the driver object behind DriverMultiDyn.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "ferrix/network.hpp"
#include "ferrix/trainer.hpp"

namespace ferrixpy {
namespace py = pybind11;

// Values of the library constants (ferrixconst), read once at import.
struct TC {
    long long cbk[7];       // by ferrix::Report
    long long endCode[4];   // by ferrix::EndCode
    long long cycle[3];     // by ferrix::CycleItem: 0, TCR_HIDDEN, TCR_CORREL_MAX_ADDR
    long long tcrStd, tcrPress, trInit, trResampling, verbNone, rpCost, rpIniDev, rpLowPass;
    long long maNone, maInit, maBest, rsBoot, rsKFold;
    long long inputCount, outputCount, modelCount, paramCount, epochs, rsEpochs, rs, rsType, criterion,
        bestIndex;
    long long veOut, veComp, veLong, veJac, veLev, veRes;
};
extern TC tc;

// An integer constant (anything with __index__ but a bool); TypeError naming `what` otherwise.
inline long long key(py::handle h, const char *what) {
    if (!PyIndex_Check(h.ptr()) || PyBool_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be an integer constant");
    return py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr())).cast<long long>();
}

struct Driver {
    std::shared_ptr<ferrix::ModelSet> set;
    std::unique_ptr<ferrix::Trainer> tr;
    py::object callback = py::none();
    bool reporting = false;
    long long action = 0;
    std::map<long long, double> settings;  // free info entries
    bool busy = false;        // a training runs (without the lock)
    bool inCallback = false;  // ... and has called back: its own thread may read

    ferrix::Trainer &t() {
        if (!tr) throw ferrix::ReleasedError("the model-set driver was released");
        if (busy && !inCallback) throw std::runtime_error("the model-set driver is training");
        return *tr;
    }
    void release() {
        if (busy) throw std::runtime_error("the model-set driver is training");
        tr.reset();
        set.reset();
    }
};

void configureTrainer(py::handle constmodule);
void bindTrainer(py::module_ &m);
// info table, arrays and transfer results of a driver (bind_trainer_results.cpp)
py::object infoGet(Driver &d, py::handle k);
void infoSet(Driver &d, py::handle k, py::handle value);
py::object getArray(Driver &d, py::handle index, py::handle code, bool copy);
py::tuple transferResults(Driver &d);

}  // namespace ferrixpy
