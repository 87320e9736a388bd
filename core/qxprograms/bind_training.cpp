// Loading a compiled model set into the modelling library's training
// driver, and training it in the library's fixed order of calls.
#include "bindings.hpp"
#include "ferrix/setlibrary.hpp"
#include "qxprograms_common.hpp"

namespace korvel::qxprograms {
namespace {

// The endings of the names the modelling library gives its model-set libraries.
py::tuple library_suffixes() {
    namespace sl = ferrix::setlib;
    py::tuple out(sl::LIBRARY_SUFFIX_COUNT);
    for (size_t i = 0; i < sl::LIBRARY_SUFFIX_COUNT; ++i) out[i] = py::str(sl::LIBRARY_SUFFIXES[i]);
    return out;
}

py::object loadbase(py::object nalvexdatafile, py::object writer, py::object /*debug*/, py::object workingdir) {
    set_qglobal("callbackout", writer);
    // A path object names the library as its text does (creation takes one
    // for its folders); any other name that is not text still fails the
    // ending test.
    if (!PyUnicode_Check(nalvexdatafile.ptr()) && PyObject_HasAttrString(nalvexdatafile.ptr(), "__fspath__"))
        nalvexdatafile = checked(PyOS_FSPath(nalvexdatafile.ptr()));
    if (!truth(nalvexdatafile.attr("endswith")(library_suffixes()))) return py::none();
    py::object path = nalvexdatafile;
    if (truth(workingdir)) path = qglobal("os").attr("path").attr("join")(workingdir, nalvexdatafile);
    return qglobal("DriverMultiDyn")(path);
}

void set_info(const py::object &reseau, const char *key, const py::handle &value) {
    reseau.attr("info")[cconst(key)] = value;
}

// `seed > 0`, read as an integer when the seed has one: an array of several
// values is refused as the generator's other integer parameters are, not
// left to the ambiguity of the array's truth.
bool seed_given(const py::object &seed) {
    if (PyIndex_Check(seed.ptr()) && !PyBool_Check(seed.ptr()))
        return compare(checked(PyNumber_Index(seed.ptr())), py::int_(0), Py_GT);
    return compare(seed, py::int_(0), Py_GT);
}

// Whether initial parameters were given.  Parameters held in an array (as
// a caller keeps them from an earlier training) are given when the array
// holds values: its truth would be "ambiguous", or for a single value that
// value's, while the driver reads any array of values.
bool parameters_given(const py::object &winit) {
    PyObject *o = winit.ptr();
    if (PyObject_HasAttrString(o, "__array__") && PyObject_HasAttrString(o, "ndim") &&
        PyObject_HasAttrString(o, "size")) {
        if (compare(winit.attr("ndim"), py::int_(0), Py_GT))
            return compare(winit.attr("size"), py::int_(0), Py_GT);
    }
    return truth(winit);
}

py::object trainbase(py::object reseau, py::object wconf, py::object winit, py::object initcount,
                     py::object epochs, py::object BStype, py::object lowpass, py::object inidev,
                     py::object nobias0, py::object seed, py::object callback) {
    reseau.attr("setCallback")(cconst("VERB_ALL_TRAIN"), true, callback);
    reseau.attr("setRealValue")(nobias0, inidev, cconst("RP_INI_DEV"));
    reseau.attr("setRealValue")(0, lowpass, cconst("RP_LOW_PASS"));
    if (seed_given(seed)) qglobal("setRandSeed")(seed);
    set_info(reseau, "EPOCHS", py::int_(0));

    // A resampling training replaces both trainings and keeps the callback.
    if (truth(BStype)) {
        if (parameters_given(winit)) reseau.attr("loadParameters")(winit);
        set_info(reseau, "RESAMPLING_EPOCHS", epochs);
        set_info(reseau, "RESAMPLING", initcount);
        set_info(reseau, "RESAMPLING_TYPE", BStype);
        return reseau.attr("train")(cconst("TR_S_RE_SAMPLING"));
    }
    // First training, with no epoch: from the caller's parameters or from
    // the library's own initialisation.
    if (parameters_given(winit)) {
        reseau.attr("loadParameters")(winit);
        reseau.attr("train")();
    } else {
        reseau.attr("train")(cconst("TR_S_INIT_PARAM"));
    }
    const bool leverage = truth(wconf);
    py::object criterion = cconst(leverage ? "TCR_PRESS" : "TCR_STDDEV");
    py::object style = cconst(leverage ? "TR_S_LEVERAGE" : "TR_S_STD");
    const bool several = truth(initcount);
    if (several) set_info(reseau, "CRITERION", criterion);
    set_info(reseau, "EPOCHS", epochs);
    reseau.attr("train")(initcount, style);
    if (several) reseau.attr("action") = cconst("MA_LOAD_BEST_TRAIN");
    py::object best = reseau.attr("info")[cconst("BEST_INDEX")];
    reseau.attr("setCallback")(cconst("VERB_ALL_TRAIN"), true, py::none());
    return best;
}

}  // namespace

void bind_training(py::module_ m) {
    // The standard output of this moment stays the default writer, and the
    // callback1 just created the default callback, whatever is rebound later.
    def_function_with_defaults(m, "loadbase", {"nalvexdatafile", "writer", "debug", "workingdir"},
                               py::make_tuple(m.attr("sys").attr("stdout"), false, ""), &loadbase,
                               "Load a compiled model set (a .so, .dll or .dylib file that model-set creation made)\n"
                               "and send the training progress to `writer`.  Returns the network driver (a context\n"
                               "manager), or None when the name has none of those endings.");
    def_function_with_defaults(m, "trainbase",
                               {"reseau", "wconf", "winit", "initcount", "epochs", "BStype", "lowpass", "inidev",
                                "nobias0", "seed", "callback"},
                               py::make_tuple(py::none(), false, py::none(), 0, 25, 0, 0.0, 0.1, 0, -1,
                                              m.attr("callback1")),
                               &trainbase,
                               "Train a loaded model set: a first training, then `initcount` trainings of `epochs`\n"
                               "epochs kept by the best criterion (`wconf` true: the leverage style, judged by\n"
                               "PRESS; false: least squares, judged by the residuals' spread), the best one loaded.\n"
                               "Returns the index of the best training.");
}

}  // namespace korvel::qxprograms
