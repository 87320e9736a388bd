// Python face of the model-set trainer: the driver DriverMultiDyn, which
// loads a compiled model-set library and trains it.  Training runs without
// the interpreter's lock; every callback takes it back.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>

#include "ferrix/files.hpp"
#include "engine_errors.hpp"
#include "ferrix/setlibrary.hpp"
#include "module_init.hpp"
#include "pyfiles.hpp"
#include "arrays.hpp"
#include "train_bindings.hpp"

namespace korvel::ferrixtrain {

namespace {
using ferrix::Trainer;

// Runs one training without the lock; a callback's exception stops the
// training and is raised again here.
template <typename F>
auto run(Driver &d, F body) {
    Trainer &t = d.t();
    // Any second training on the same driver is refused while one runs. This includes one started
    // from inside a callback, which holds the GIL and can call back into the driver.
    if (d.busy) throw std::runtime_error("the model-set driver is already training");
    // This holds the first exception a callback raised. The lambda captures it by reference, which
    // is sound only because Guard clears the callback before run returns or throws.
    std::unique_ptr<py::error_already_set> pending;
    // Whatever ends the training, the callback is dropped and the driver freed.
    struct Guard {
        Driver &d;
        Trainer &t;
        ~Guard() {
            t.set_callback(nullptr);
            d.busy = d.in_callback = false;
        }
    } guard{d, t};
    // The callback is installed only when setCallback turned reporting on. Otherwise the training
    // runs with no callback and never takes the GIL.
    if (d.reporting && !d.callback.is_none()) {
        py::object cb = d.callback;
        Driver *dp = &d;
        t.set_callback([cb, dp, &pending](const ferrix::Event &e) -> bool {
            py::gil_scoped_acquire lock;
            // Once an exception is pending, Python is not called again. Returning true asks the
            // training to stop, as the raised error requires.
            if (pending) return true;
            long long p2 = e.param2;
            // For End and EndCycle events, param2 is an index that is translated through a table
            // before it reaches Python. Other kinds pass it unchanged.
            if (e.kind == ferrix::Report::End) p2 = tc.end_code[e.param2];
            if (e.kind == ferrix::Report::EndCycle) p2 = tc.cycle[e.param2];
            dp->in_callback = true;
            try {
                py::object r = cb(e.param1, p2, e.value, tc.cbk[static_cast<int>(e.kind)]);
                dp->in_callback = false;
                // Only a result equal to 1 stops the training. For example, 1 or True (which
                // equals 1 in Python) stops it, while None, 0 or 2 let it go on.
                return r.equal(py::int_(1));
            } catch (py::error_already_set &err) {
                dp->in_callback = false;
                pending = std::make_unique<py::error_already_set>(std::move(err));
                return true;
            }
        });
    }
    d.busy = true;
    // `result` must be default-constructible. Bodies with nothing to return give 0 for that
    // reason, so every training fits this one template.
    decltype(body(t)) result;
    {
        py::gil_scoped_release unlocked;
        result = body(t);
    }
    // The exception is rethrown only after the GIL is back and the training has returned. The
    // caller sees the callback's own Python error.
    if (pending) throw *pending;
    return result;
}

py::dict resampling_dict(const ferrix::ResamplingResult &r) {
    numpy_ready();
    py::dict out;
    out["count"] = r.train_rmse.size();
    out["train_rmse"] = r.train_rmse;
    out["test_rmse"] = r.test_rmse;
    // This array_t constructor, given only a size and a pointer, copies the predictions. The
    // result does not depend on `r` outliving it.
    out["prediction"] = py::array_t<double>(r.prediction.size(), r.prediction.data());
    out["rmse"] = r.rmse;
    out["stopped"] = r.stopped;
    return out;
}

py::object train(Driver &d, py::args args) {
    Trainer &t = d.t();
    // Arity picks the training. With no argument it continues from the current weights. With one,
    // it is a fresh training or, for the resampling style, a resampling that returns a dict. With
    // two, it is train_multi(count). Every form except resampling returns the cost as a float.
    if (args.size() > 2) throw py::type_error("train() takes train(), train(style) or train(count, style)");
    if (args.size() == 1 && key(args[0], "style") == tc.tr_resampling) {
        t.leverage_style = false;
        return resampling_dict(run(d, [](Trainer &x) { return x.resample(); }));
    }
    if (args.size() == 2) {
        long long count = key(args[0], "count");
        const bool leverage = key(args[1], "style") == tc.tr_leverage;
        // Both bounds are checked before leverage_style changes, so a refused count leaves the
        // trainer as it was. Example: train(5, style) runs train_multi(5); train(-1, style) raises
        // ValueError.
        if (count < 0) throw py::value_error("the training count cannot be negative");
        if (count > INT_MAX) korvel::raise_out_of_range("count", 0, INT_MAX, args[0]);
        t.leverage_style = leverage;
        run(d, [count](Trainer &x) { x.train_multi(static_cast<int>(count)); return 0; });
    } else if (args.size() == 1) {
        t.leverage_style = key(args[0], "style") == tc.tr_leverage;
        run(d, [](Trainer &x) { x.train_fresh(); return 0; });
    } else {
        t.leverage_style = false;
        run(d, [](Trainer &x) { x.train_current(); return 0; });
    }
    return py::float_(t.stats().cost);
}

// The digest that parameter files and model-set libraries record of their
// content: the interpreter's hashlib, called with the interpreter held (as
// every engine call of this face is made).
std::string sha256(const char *data, std::size_t size) {
    // The bytes are wrapped in a memoryview without a copy, and the digest is returned as hex
    // text. This must run with the GIL held, which holds for the loads, saves and publishing that
    // pass it in.
    py::object digest = py::module_::import("hashlib").attr("sha256")(
        py::memoryview::from_memory(data, static_cast<py::ssize_t>(size)));
    return digest.attr("hexdigest")().cast<std::string>();
}

// The system's refusal of a file, as the interpreter's own file errors.
template <typename F>
auto on_file(py::handle file, F body) {
    try {
        return body();
    } catch (const ferrix::FileError &e) {
        // Only ferrix::FileError is turned into the interpreter's file error, named by `file`. Any
        // other exception passes through unchanged.
        raise_file_error(FileReplaceError{e.error, e.reason}, file);
    }
}

// A parameter file, a mapping of names to values, or all the values in order.
void load_parameters(Driver &d, py::handle src) {
    Trainer &t = d.t();
    // The order of these tests decides the kind of source. A str, bytes or os.PathLike object is a
    // file path. A dict, or anything with keys(), is converted to a dict of names. Anything else
    // is iterated as values in order; for example, {"w1": 0.5} sets by name and [0.1, 0.2] sets by
    // position.
    if (py::isinstance<py::str>(src) || py::isinstance<py::bytes>(src) || py::hasattr(src, "__fspath__")) {
        const std::string path = fs_path(src);
        on_file(src, [&] { t.load_parameter_file(path, sha256); });
    } else if (py::isinstance<py::dict>(src) || py::hasattr(src, "keys")) {
        std::vector<std::pair<std::string, double>> values;
        for (auto kv : py::dict(py::reinterpret_borrow<py::object>(src)))
            // read as a number the way a list's values are (the interpreter's own errors)
            values.emplace_back(py::str(kv.first).cast<std::string>(),
                                py::float_(py::reinterpret_borrow<py::object>(kv.second)).cast<double>());
        std::vector<std::string> unset;
        // named_params builds the full vector from the given names and lists in `unset` each
        // weight not named.
        std::vector<double> p = t.named_params(values, &unset);
        // A caller may mean it (a new set started from an older one's
        // weights), but never silently: the weights it leaves keep values
        // that belong to no training of theirs.  Said before anything
        // changes, so that a warning turned into an error changes nothing.
        if (!unset.empty()) {
            std::string names;
            // Example: unset {"b", "c"} in a set of 10 weights gives "the parameters given leave 2
            // of the 10 weights of the model set unchanged: b, c".
            for (const auto &n : unset) names += (names.empty() ? "" : ", ") + n;
            const std::string text = "the parameters given leave " + std::to_string(unset.size()) + " of the " +
                                     std::to_string(t.params().size()) +
                                     " weights of the model set unchanged: " + names;
            // PyErr_WarnEx returns nonzero when a warnings filter turned this warning into an
            // error. The throw then comes before set_params, so no weight changes.
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
        }
        t.set_params(p);
    } else {
        std::vector<double> p;
        // Each item goes through float(), as the mapping's values do. How many values are given is
        // not checked before set_params.
        for (auto x : py::iter(src)) p.push_back(py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>());
        t.set_params(p);
    }
}

void save_parameters(Driver &d, py::handle file) {
    Trainer &t = d.t();
    const std::string path = fs_path(file);
    on_file(file, [&] { t.save_parameter_file(path, sha256); });
}

// The container's last step: the linked library, sealed with the record of
// its size and digest, becomes the file `target` whole.
void publish_library(py::handle linked, py::handle target) {
    const std::string from = fs_path(linked), to = fs_path(target);
    try {
        ferrix::publish_library(from, to, sha256);
    } catch (const ferrix::FileError &e) {
        // The error is named by e.path, the path the failure concerns, rather than by either
        // argument.
        raise_file_error(FileReplaceError{e.error, e.reason}, py::str(e.path));
    }
}
}  // namespace

void bind_trainer(py::module_ &m) {
    struct Info {
        py::object owner;  // the driver, kept alive by its view
        // This casts `owner` back to the driver on each item access. The view therefore follows
        // the driver it came from and does not copy its settings.
        Driver &d() const { return owner.cast<Driver &>(); }
    };
    korvel::native_class<py::class_<Info>>(m, "DriverInfo", [](py::class_<Info> &cls) {
        cls.def("__getitem__", [](Info &i, py::handle k) { return info_get(i.d(), k); })
            .def("__setitem__", [](Info &i, py::handle k, py::handle v) { info_set(i.d(), k, v); });
    });

    korvel::native_class<py::class_<Driver>>(m, "DriverMultiDyn", [](py::class_<Driver> &cls) {
        cls.def(py::init([](py::object path) {
                     // Absolute: a bare file name must not send the loader searching
                     // the system's library folders.
                     py::module_ os = py::module_::import("os");
                     std::string p = fs_path(os.attr("path").attr("abspath")(path));
                     auto d = std::make_unique<Driver>();
                     try {
                         // The library is loaded through its absolute path, with sha256 to check
                         // its recorded digest. A NetError becomes a ValueError carrying its
                         // message, so no driver is returned.
                         d->set = std::make_shared<ferrix::ModelSet>(p, sha256);
                     } catch (const ferrix::NetError &e) {
                         korvel::ferrixnet::set_value_error(e.what());
                         throw py::error_already_set();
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
                     // The callback is stored even when reporting stays off. run then installs
                     // nothing, so the training calls no Python.
                     d.reporting = !cb.is_none() && flag && key(verbosity, "verbosity") != tc.verb_none;
                 },
                 py::arg("verbosity"), py::arg("flag"), py::arg("callback"))
            .def("setRealValue",
                 [](Driver &d, py::handle index, double value, py::handle code) {
                     Trainer &t = d.t();
                     long long c = key(code, "the real parameter code");
                     // A non-finite value is refused before the code is looked at, whatever the
                     // code. For the initial deviation, `index` is read as a truth value into
                     // no_bias0; for example, setRealValue(1, 0.3, code) gives ini_dev 0.3 and
                     // no_bias0 True.
                     if (!std::isfinite(value)) throw py::value_error("the value is not finite");
                     if (c == tc.rp_ini_dev) {
                         if (value < 0) throw py::value_error("the initial deviation cannot be negative");
                         t.ini_dev = value;
                         t.no_bias0 = py::bool_(py::reinterpret_borrow<py::object>(index));
                     } else if (c == tc.rp_low_pass) {
                         if (value < 0) throw py::value_error("the low-pass factor cannot be negative");
                         t.low_pass = value;
                     } else {
                         throw py::value_error("real parameter " + std::to_string(c) + " cannot be set");
                     }
                 },
                 py::arg("index"), py::arg("value"), py::arg("code"))
            .def("getRealValue",
                 [](Driver &d, py::handle, py::handle code) {
                     Trainer &t = d.t();
                     long long c = key(code, "the real parameter code");
                     // `index` is ignored here. The cost comes from the trainer's latest
                     // statistics.
                     if (c == tc.rp_cost) return t.stats().cost;
                     if (c == tc.rp_ini_dev) return t.ini_dev;
                     if (c == tc.rp_low_pass) return t.low_pass;
                     throw py::value_error("unknown real parameter " + std::to_string(c));
                 },
                 py::arg("index"), py::arg("code"))
            .def("loadParameters", &load_parameters, py::arg("params"))
            .def("saveParameters", &save_parameters, py::arg("file"))
            .def("train", &train)
            .def_property(
                "action", [](Driver &d) { return d.action; },
                [](Driver &d, py::handle v) {
                    Trainer &t = d.t();
                    long long a = key(v, "the action");
                    // Loading the best weights runs with the GIL held. Initialisation goes through
                    // run, so it releases the GIL and reports through the callback. `action` is
                    // stored only after the step succeeded; an unknown code raises and leaves it
                    // unchanged.
                    if (a == tc.ma_best) t.load_best();
                    else if (a == tc.ma_init) run(d, [](Trainer &x) { x.init_params(); return 0; });
                    else if (a != tc.ma_none) throw py::value_error("unknown action " + std::to_string(a));
                    d.action = a;
                })
            .def_property_readonly("info", [](py::object self) { self.cast<Driver &>().t(); return Info{self}; })
            .def("getArray", &get_array, py::arg("index"), py::arg("code"), py::arg("copy") = true)
            .def("getTransferResults", &transfer_results,
                 "The figures of the last training, one row per model in the set's order.  Returns\n"
                 "(table, jacobian): the table's columns are 0 the target, 1 the computed output, 2 the\n"
                 "leverage, 3 the residual (computed minus target), 4 the squared residual; the jacobian\n"
                 "holds the derivative of each model's output by each parameter (`parameterNames` order).")
            .def("leveragesOf",
                 [](Driver &d, Driver &other) {
                     ferrix::Trainer &t = d.t();
                     return t.leverages_of(other.t());
                 },
                 py::arg("other"),
                 "The leverage of each model of the driver `other` (in its set's order) against this set's\n"
                 "models, both at their current parameters: z (J^T J)^+ z^T, taken as this set's own leverages\n"
                 "are, where z is the model's jacobian row put on this set's parameters by name and J this\n"
                 "set's jacobian.  Above 1, the model lies further from this set's models than any of them;\n"
                 "infinite when its output moves with a parameter this set lacks or none of its models uses.")
            .def_property_readonly("correlMatrix", [](Driver &d) { return d.t().stats().correlation(); })
            .def_property_readonly("projectionMatrix", [](Driver &d) { return d.t().stats().projection(); })
            .def_property_readonly("inputCount", [](Driver &d) { d.t(); return 0; })
            .def_property_readonly("outputCount", [](Driver &d) { d.t(); return 1; })
            .def_property_readonly("inputNames", [](Driver &d) { d.t(); return std::vector<std::string>(); })
            .def_property_readonly("outputNames",
                                   [](Driver &d) { return std::vector<std::string>{d.t().set().output_name()}; })
            .def_property_readonly("parameterNames", [](Driver &d) { return d.t().set().param_names(); })
            .def("parameterItems",
                 [](Driver &d) {
                     py::list out;
                     Trainer &t = d.t();
                     // Names and current values are paired by position, in the set's parameter
                     // order.
                     for (size_t i = 0; i < t.params().size(); ++i)
                         out.append(py::make_tuple(t.set().param_names()[i], t.params()[i]));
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
            .def_property_readonly("trainingLeftOut", [](Driver &d) { return d.t().criteria_left_out(); })
            .def_property_readonly("virtualLeaveOneOut",
                                   [](Driver &d) {
                                       const ferrix::SetStats &s = d.t().stats();
                                       py::dict out;
                                       out["rmse"] = s.press_rmse;
                                       out["press"] = s.press;
                                       // Example: 50 outputs with 3 models left out of the
                                       // leave-one-out gives counted 47 and leftout 3.
                                       out["counted"] =
                                           s.outputs.size() - static_cast<Eigen::Index>(s.loo_left_out.size());
                                       out["leftout"] = s.loo_left_out.size();
                                       out["leftoutModels"] = s.loo_left_out;
                                       return out;
                                   })
            .def("residualsAndJacobian",
                 [](Driver &d, std::vector<double> theta, bool withJacobian) {
                     Trainer &t = d.t();
                     // The length is checked against the current weights before any evaluation.
                     if (theta.size() != t.params().size())
                         throw py::value_error("expected " + std::to_string(t.params().size()) + " parameter values");
                     Eigen::VectorXd out;
                     ferrix::RowMatrix J;
                     {
                         py::gil_scoped_release unlocked;
                         // The evaluation runs without the GIL. The jacobian is filled only when
                         // it was asked for.
                         t.evaluate(theta, out, withJacobian ? &J : nullptr);
                     }
                     const auto &tg = t.set().targets();
                     // Outputs become residuals, computed minus target, matching column 3 of
                     // getTransferResults. Example: output 2.5 against target 2.0 gives 0.5.
                     for (Eigen::Index i = 0; i < out.size(); ++i) out[i] -= tg[i];
                     numpy_ready();
                     if (!withJacobian) return py::tuple(py::make_tuple(out, py::none()));
                     return py::tuple(py::make_tuple(out, J));
                 },
                 py::arg("params"), py::arg("jacobian") = true);
    });

    // The contract of model-set libraries (ferrix/setlibrary.hpp), for the
    // container that writes the set module and names the library.
    namespace sl = ferrix::setlib;
    m.attr("MODEL_FUNCTION_PREFIX") = sl::MODEL_FN_PREFIX;
    m.attr("MODEL_FUNCTION_PARAMETERS") = sl::MODEL_FN_PARAMS;
    m.attr("SET_LAYOUT") = sl::LAYOUT;
    py::tuple suffixes(sl::LIBRARY_SUFFIX_COUNT);
    // The suffixes are exported as a tuple of str, in the library contract's order.
    for (std::size_t i = 0; i < sl::LIBRARY_SUFFIX_COUNT; ++i) suffixes[i] = py::str(sl::LIBRARY_SUFFIXES[i]);
    m.attr("LIBRARY_SUFFIXES") = suffixes;
    m.attr("LIBRARY_SUFFIX") = sl::LIBRARY_SUFFIX;
    m.def("publishLibrary", &publish_library, py::arg("linked"), py::arg("target"),
          "Seal the linked library with the record of its size and SHA-256 and make it the file `target`, "
          "all or nothing.");
    m.def("isModelSetLibrary",
          [](py::handle path) { return ferrix::made_by_a_container(fs_path(path), sha256); }, py::arg("path"),
          "Whether the file `path` (itself, not a link) is a model-set library the container published, or one "
          "built before libraries carried the record of their size and digest: a file of another kind at a "
          "library's name is the user's, never replaced.");

    // Only the generator of the calling thread is seeded. A training must run in that same thread
    // to draw from this seed.
    m.def("setRandSeed", [](py::handle seed) { ferrix::set_random_seed(static_cast<std::uint64_t>(key(seed, "seed"))); },
          py::arg("seed"),
          "Seed the generator of the calling thread, which the random starts and resamplings of the trainings "
          "run in that thread draw from; a thread never seeded draws from a stream of its own.");
}

}  // namespace korvel::ferrixtrain
