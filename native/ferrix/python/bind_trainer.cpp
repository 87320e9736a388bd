// Python face of the model-set trainer: the driver DriverMultiDyn, which
// loads a compiled model-set library and trains it.  Training runs without
// the interpreter's lock; every callback takes it back.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "ferrix/network.hpp"
#include "ferrix/trainer.hpp"
#include "train_bindings.hpp"

namespace ferrixpy {

namespace {
using ferrix::Trainer;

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
} tc;

long long get(py::handle m, const char *name) { return m.attr(name).cast<long long>(); }

long long key(py::handle h, const char *what) {
    if (!PyIndex_Check(h.ptr()) || PyBool_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be an integer constant");
    return py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr())).cast<long long>();
}

struct Driver {
    std::shared_ptr<ferrix::ModelSet> set;
    std::unique_ptr<Trainer> tr;
    py::object callback = py::none();
    bool reporting = false;
    long long action = 0;
    std::map<long long, double> settings;  // free info entries
    bool busy = false;        // a training runs (without the lock)
    bool inCallback = false;  // ... and has called back: its own thread may read

    Trainer &t() {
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

// Runs one training without the lock; a callback's exception stops the
// training and is raised again here.
template <typename F>
auto run(Driver &d, F body) {
    Trainer &t = d.t();
    if (d.busy) throw std::runtime_error("the model-set driver is already training");
    std::unique_ptr<py::error_already_set> pending;
    // Whatever ends the training, the callback is dropped and the driver freed.
    struct Guard {
        Driver &d;
        Trainer &t;
        ~Guard() {
            t.setCallback(nullptr);
            d.busy = d.inCallback = false;
        }
    } guard{d, t};
    if (d.reporting && !d.callback.is_none()) {
        py::object cb = d.callback;
        Driver *dp = &d;
        t.setCallback([cb, dp, &pending](const ferrix::Event &e) -> bool {
            py::gil_scoped_acquire lock;
            if (pending) return true;
            long long p2 = e.param2;
            if (e.kind == ferrix::Report::End) p2 = tc.endCode[e.param2];
            if (e.kind == ferrix::Report::EndCycle) p2 = tc.cycle[e.param2];
            dp->inCallback = true;
            try {
                py::object r = cb(e.param1, p2, e.value, tc.cbk[static_cast<int>(e.kind)]);
                dp->inCallback = false;
                return r.equal(py::int_(1));
            } catch (py::error_already_set &err) {
                dp->inCallback = false;
                pending = std::make_unique<py::error_already_set>(std::move(err));
                return true;
            }
        });
    }
    d.busy = true;
    decltype(body(t)) result;
    {
        py::gil_scoped_release unlocked;
        result = body(t);
    }
    if (pending) throw *pending;
    return result;
}

py::dict resamplingDict(const ferrix::ResamplingResult &r) {
    py::dict out;
    out["count"] = r.trainRmse.size();
    out["train_rmse"] = r.trainRmse;
    out["test_rmse"] = r.testRmse;
    out["prediction"] = py::array_t<double>(r.prediction.size(), r.prediction.data());
    out["rmse"] = r.rmse;
    out["stopped"] = r.stopped;
    return out;
}

py::object train(Driver &d, py::args args) {
    Trainer &t = d.t();
    if (args.size() > 2) throw py::type_error("train() takes train(), train(style) or train(count, style)");
    if (args.size() == 1 && key(args[0], "style") == tc.trResampling)
        return resamplingDict(run(d, [](Trainer &x) { return x.resample(); }));
    if (args.size() == 2) {
        long long count = key(args[0], "count");
        key(args[1], "style");
        if (count < 0) throw py::value_error("the training count cannot be negative");
        run(d, [count](Trainer &x) { x.trainMulti(static_cast<int>(count)); return 0; });
    } else if (args.size() == 1) {
        run(d, [](Trainer &x) { x.trainFresh(); return 0; });
    } else {
        run(d, [](Trainer &x) { x.trainCurrent(); return 0; });
    }
    return py::float_(t.stats().cost);
}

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

void loadParameters(Driver &d, py::handle src) {
    Trainer &t = d.t();
    const auto &names = t.set().paramNames();
    std::vector<double> p = t.params();
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
    auto byName = [&](const std::string &name, double v) {
        auto it = index.find(name);
        if (it == index.end()) throw py::value_error("the model set has no parameter \"" + name + "\"");
        p[it->second] = v;
    };
    if (py::isinstance<py::str>(src) || py::hasattr(src, "__fspath__")) {
        std::string path = py::str(py::module_::import("os").attr("fspath")(src)).cast<std::string>();
        std::ifstream f(path);
        if (!f) throw py::value_error("cannot read the parameter file " + path);
        std::string line;
        int ln = 0;
        while (std::getline(f, line)) {
            ++ln;
            if (line.empty() || line[0] == '#') continue;
            size_t tab = line.rfind('\t');
            char *end = nullptr;
            double v = tab == std::string::npos ? 0.0 : std::strtod(line.c_str() + tab + 1, &end);
            if (tab == std::string::npos || end == line.c_str() + tab + 1)
                throw py::value_error(path + ", line " + std::to_string(ln) + ": expected a name, a tab and a value");
            byName(line.substr(0, tab), v);
        }
    } else if (py::isinstance<py::dict>(src) || py::hasattr(src, "keys")) {
        for (auto kv : py::dict(py::reinterpret_borrow<py::object>(src)))
            byName(py::str(kv.first).cast<std::string>(), kv.second.cast<double>());
    } else {
        p.clear();
        for (auto x : py::iter(src)) p.push_back(py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>());
    }
    try {
        t.setParams(p);
    } catch (const ferrix::NetError &e) {
        throw py::value_error(e.what());
    }
}

void saveParameters(Driver &d, py::handle file) {
    Trainer &t = d.t();
    std::string path = py::str(py::module_::import("os").attr("fspath")(file)).cast<std::string>();
    std::ostringstream o;
    o << "# parameters of a model set of " << t.set().modelCount() << " models: name<TAB>value\n";
    char buf[40];
    for (size_t i = 0; i < t.params().size(); ++i) {
        std::snprintf(buf, sizeof buf, "%.17g", t.params()[i]);
        o << t.set().paramNames()[i] << '\t' << buf << '\n';
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!(f << o.str()) || !f.flush()) throw py::value_error("cannot write the parameter file " + path);
}
}  // namespace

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

void bindTrainer(py::module_ &m) {
    struct Info {
        py::object owner;  // the driver, kept alive by its view
        Driver &d() const { return owner.cast<Driver &>(); }
    };
    py::class_<Info>(m, "DriverInfo")
        .def("__getitem__", [](Info &i, py::handle k) { return infoGet(i.d(), k); })
        .def("__setitem__", [](Info &i, py::handle k, py::handle v) { infoSet(i.d(), k, v); });

    py::class_<Driver>(m, "DriverMultiDyn")
        .def(py::init([](py::object path) {
                 // Absolute: a bare file name must not send the loader searching
                 // the system's library folders.
                 py::module_ os = py::module_::import("os");
                 std::string p = py::str(os.attr("path").attr("abspath")(os.attr("fspath")(path))).cast<std::string>();
                 auto d = std::make_unique<Driver>();
                 try {
                     d->set = std::make_shared<ferrix::ModelSet>(p);
                 } catch (const ferrix::NetError &e) {
                     throw py::value_error(e.what());
                 }
                 d->tr = std::make_unique<Trainer>(d->set);
                 return d;
             }),
             py::arg("path"))
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Driver &d, py::args) { d.release(); return false; })
        .def("release", &Driver::release)
        .def_property_readonly("released", [](Driver &d) { return !d.tr; })
        .def("setCallback",
             [](Driver &d, py::handle verbosity, bool flag, py::object cb) {
                 d.callback = cb;
                 d.reporting = !cb.is_none() && flag && key(verbosity, "verbosity") != tc.verbNone;
             },
             py::arg("verbosity"), py::arg("flag"), py::arg("callback"))
        .def("setRealValue",
             [](Driver &d, py::handle index, double value, py::handle code) {
                 Trainer &t = d.t();
                 long long c = key(code, "the real parameter code");
                 if (!std::isfinite(value)) throw py::value_error("the value is not finite");
                 if (c == tc.rpIniDev) {
                     if (value < 0) throw py::value_error("the initial deviation cannot be negative");
                     t.iniDev = value;
                     t.noBias0 = py::bool_(py::reinterpret_borrow<py::object>(index));
                 } else if (c == tc.rpLowPass) {
                     if (value < 0) throw py::value_error("the low-pass factor cannot be negative");
                     t.lowPass = value;
                 } else {
                     throw py::value_error("real parameter " + std::to_string(c) + " cannot be set");
                 }
             },
             py::arg("index"), py::arg("value"), py::arg("code"))
        .def("getRealValue",
             [](Driver &d, py::handle, py::handle code) {
                 Trainer &t = d.t();
                 long long c = key(code, "the real parameter code");
                 if (c == tc.rpCost) return t.stats().cost;
                 if (c == tc.rpIniDev) return t.iniDev;
                 if (c == tc.rpLowPass) return t.lowPass;
                 throw py::value_error("unknown real parameter " + std::to_string(c));
             },
             py::arg("index"), py::arg("code"))
        .def("loadParameters", &loadParameters, py::arg("params"))
        .def("saveParameters", &saveParameters, py::arg("file"))
        .def("train", &train)
        .def_property(
            "action", [](Driver &d) { return d.action; },
            [](Driver &d, py::handle v) {
                Trainer &t = d.t();
                long long a = key(v, "the action");
                if (a == tc.maBest) t.loadBest();
                else if (a == tc.maInit) run(d, [](Trainer &x) { x.initParams(); return 0; });
                else if (a != tc.maNone) throw py::value_error("unknown action " + std::to_string(a));
                d.action = a;
            })
        .def_property_readonly("info", [](py::object self) { self.cast<Driver &>().t(); return Info{self}; })
        .def("getArray", &getArray, py::arg("index"), py::arg("code"), py::arg("copy") = true)
        .def("getTransferResults",
             [](Driver &d) { return py::make_tuple(transfer(d.t()), Eigen::MatrixXd(d.t().stats().jacobian)); })
        .def_property_readonly("correlMatrix", [](Driver &d) { return d.t().stats().correlation(); })
        .def_property_readonly("projectionMatrix", [](Driver &d) { return d.t().stats().projection(); })
        .def_property_readonly("inputCount", [](Driver &d) { d.t(); return 0; })
        .def_property_readonly("outputCount", [](Driver &d) { d.t(); return 1; })
        .def_property_readonly("inputNames", [](Driver &d) { d.t(); return std::vector<std::string>(); })
        .def_property_readonly("outputNames",
                               [](Driver &d) { return std::vector<std::string>{d.t().set().outputName()}; })
        .def_property_readonly("parameterNames", [](Driver &d) { return d.t().set().paramNames(); })
        .def("parameterItems",
             [](Driver &d) {
                 py::list out;
                 Trainer &t = d.t();
                 for (size_t i = 0; i < t.params().size(); ++i)
                     out.append(py::make_tuple(t.set().paramNames()[i], t.params()[i]));
                 return out;
             })
        .def_property_readonly("modelNames", [](Driver &d) { return d.t().set().names(); })
        .def_property_readonly("modelSmiles", [](Driver &d) { return d.t().set().smiles(); })
        .def_property_readonly("modelDoubts", [](Driver &d) { return d.t().set().doubt(); })
        .def_property_readonly("modelNumbers", [](Driver &d) { return d.t().set().numbers(); })
        .def_property_readonly("metadata",
                               [](Driver &d) {
                                   py::dict out;
                                   for (const auto &kv : d.t().set().meta()) out[py::str(kv.first)] = kv.second;
                                   return out;
                               })
        .def_property_readonly("trainingCriteria", [](Driver &d) { return d.t().criteria(); })
        .def("residualsAndJacobian",
             [](Driver &d, std::vector<double> theta, bool withJacobian) {
                 Trainer &t = d.t();
                 if (theta.size() != t.params().size())
                     throw py::value_error("expected " + std::to_string(t.params().size()) + " parameter values");
                 Eigen::VectorXd out;
                 ferrix::RowMatrix J;
                 {
                     py::gil_scoped_release unlocked;
                     t.evaluate(theta, out, withJacobian ? &J : nullptr);
                 }
                 const auto &tg = t.set().targets();
                 for (Eigen::Index i = 0; i < out.size(); ++i) out[i] -= tg[i];
                 if (!withJacobian) return py::tuple(py::make_tuple(out, py::none()));
                 return py::tuple(py::make_tuple(out, J));
             },
             py::arg("params"), py::arg("jacobian") = true);

    m.def("setRandSeed", [](py::handle seed) { ferrix::setRandomSeed(static_cast<std::uint64_t>(key(seed, "seed"))); },
          py::arg("seed"));
}

}  // namespace ferrixpy
