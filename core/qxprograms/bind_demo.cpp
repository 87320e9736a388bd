// Demonstration driver: the sample base taken through the base analysis,
// model-set creation, loading, training and a residual report.  Every value
// it makes becomes a module global, as a main program's values would.
#include <string>

#include "bindings.hpp"
#include "pyfiles.hpp"
#include "qxprograms_common.hpp"

namespace korvel::qxprograms {
namespace {

const char *const kBaseFile = "Base321logP+M.csv";

py::object set(const char *name, py::object value) {
    set_qglobal(name, value);
    return value;
}

// The folder of the sample base: KORVEL_TEST_FILES when set, else the folder
// "qxprograms" of the application-data folder.  An installed package cannot
// reach the repository's test files and must not write inside itself, so the
// base shipped with the package is copied there on first use and the results
// are made beside it.
py::object sample_folder(py::object os) {
    py::object env = os.attr("environ").attr("get")("KORVEL_TEST_FILES");
    py::object folder = (!env.is_none() && truth(env))
                            ? env
                            : qglobal("appdatadir")("qxprograms", py::arg("APPNAME") = "nalvex",
                                                    py::arg("docreate") = true);
    folder = os.attr("path").attr("abspath")(folder);
    qglobal("safemakedirs")(folder);
    py::object target = os.attr("path").attr("join")(folder, kBaseFile);
    if (!truth(os.attr("path").attr("exists")(target))) {
        py::object pkg = os.attr("path").attr("dirname")(py::module_::import("korvel").attr("__file__"));
        py::object shipped = os.attr("path").attr("join")(pkg, "data", kBaseFile);
        if (truth(os.attr("path").attr("exists")(shipped)))
            py::module_::import("shutil").attr("copyfile")(shipped, target);
    }
    return folder;
}

void print_time() { py::print(qglobal("time").attr("asctime")()); }

void write_header(py::object log) {
    auto w = [&](const char *fmt, py::tuple args) { write_to(log, pyformat_str(fmt, args)); };
    write_to(log, py::str("\nCréation des modèles\n"));
    w("destination %s\n", py::make_tuple(qglobal("result")));
    write_to(log, py::str("Paramètres de construction:\n"));
    w("\tcentraux \t%s\n", py::make_tuple(qglobal("central")));
    w("\tsortie   \t%s\n", py::make_tuple(qglobal("OUTNAME")));
    w("\tcachés   \t%s\n", py::make_tuple(qglobal("hidden")));
    py::object table = qglobal("connectdef");
    if (truth(table)) {
        write_to(log, py::str("\tconnectivités limitées:\n"));
        for (py::handle key : table) w("\t\t%s \t%s\n", py::make_tuple(key, table[key]));
    }
    w("\tclassif  \t%s\n", py::make_tuple(qglobal("classif")));
    w("\tstickers \t%s\n", py::make_tuple(qglobal("stickerlist")));
    w("\tcompacité\t%s\n", py::make_tuple(qglobal("compactness")));
}

void create_models(py::object os, py::object log) {
    py::object basefile = qglobal("basefile");
    py::object iterator = set("iterator", qglobal("dataiterator")(basefile, "csv", "", 0, ";", qglobal("datafmt"),
                                                                  py::arg("titles") = true));
    py::object originbase = set("originbase", os.attr("path").attr("splitext")(
                                                  os.attr("path").attr("basename")(basefile))[py::int_(0)]);
    // The library module is named after the base: an empty name has nothing
    // to name the library or its folder by.
    py::object res = qglobal("createmodeltrainingbase")(
        iterator, originbase, qglobal("result"), py::arg("modulename") = qglobal("basename"),
        py::arg("csvfile") = "data.csv", py::arg("unitfilename") = qglobal("unitfilename"),
        py::arg("atoms") = qglobal("atoms"), py::arg("centraux") = qglobal("central"),
        py::arg("outputname") = qglobal("OUTNAME"), py::arg("hidden") = qglobal("hidden"),
        py::arg("classif") = qglobal("classif"), py::arg("maxgrade") = qglobal("grade"),
        py::arg("iso") = qglobal("iso"), py::arg("chiral") = qglobal("chiral"),
        py::arg("stickerlist") = qglobal("stickerlist"), py::arg("connect") = qglobal("connectloc"),
        py::arg("logstream") = log, py::arg("compactness") = qglobal("compactness"),
        py::arg("progress") = qglobal("stepfctloc"));
    set("QXDATAFILE", res[py::int_(0)]);
}

void report(py::object os, py::object log, py::object reseau) {
    py::object C = qglobal("C"), np = qglobal("np");
    qglobal("trainbase")(reseau, py::arg("winit") = py::none(), py::arg("epochs") = qglobal("epochs"),
                         py::arg("initcount") = qglobal("initcount"), py::arg("inidev") = qglobal("inidev"),
                         py::arg("nobias0") = qglobal("nobias0"), py::arg("seed") = qglobal("seed"));
    print_time();
    py::object cost = set("COST", reseau.attr("getRealValue")(0, C.attr("RP_COST")));
    py::print(py::make_tuple("internal cost", cost));
    py::object size = set("SIZE", reseau.attr("info")[C.attr("MODEL_COUNT")]);
    py::object resmat = set("RESMAT", np.attr("zeros")(py::make_tuple(3, size)));
    resmat[py::int_(1)] = reseau.attr("getArray")(0, C.attr("VE_OUTPUTS"), true);
    resmat[py::int_(2)] = reseau.attr("getArray")(0, C.attr("VE_COMPUTED_OUTPUTS"), true);
    resmat[py::int_(0)] = np.attr("arange")(1, size.cast<long>() + 1);
    py::object residual = set("RESIDUAL", resmat[py::int_(2)] - resmat[py::int_(1)]);
    py::object residual2 = set("RESIDUAL2", residual * residual);
    py::object count = py::int_(py::len(residual));
    py::object mean = set("RESIDUALMEAN", residual.attr("sum")() / count);
    py::object stddev = set("RESIDUALSTDDEV", np.attr("sqrt")(residual2.attr("sum")() / count - mean * mean));
    // As a plain real number: the printed tuple then reads the same whatever numpy prints for its scalars.
    py::print(py::make_tuple("Ecart-type des résidus", py::float_(stddev.cast<double>())));

    write_to(log, py::str("\nParametress:\n"));
    for (py::handle item : reseau.attr("parameterItems")()) {
        py::object name = set("name", item[py::int_(0)]);
        py::object value = set("value", item[py::int_(1)]);
        write_to(log, pyformat_str("param %s = %s\n", py::make_tuple(name, value)));
    }
    write_to(log, pyformat_str("\nEcart-type des residus %s\n", py::make_tuple(stddev)));
    write_to(log, py::str("Index\tCible\tCalcul\n"));
    long n = size.cast<long>();
    for (long i = 0; i < n; ++i) {
        set("i", py::int_(i));
        write_to(log, pyformat_str("%d\t%g\t%g\n", py::make_tuple(resmat[py::make_tuple(0, i)],
                                                                   resmat[py::make_tuple(1, i)],
                                                                   resmat[py::make_tuple(2, i)])));
    }
    py::object weightfile = set("WEIGHTFILE", os.attr("path").attr("join")(qglobal("modelfolder"), "weights.nml"));
    reseau.attr("saveParameters")(weightfile);
}

// Computed against target values.  Without a display the figure cannot be
// shown, so it is always saved as a PNG in the result folder as well.
void plot(py::object os) {
    py::object environ = os.attr("environ");
    bool display = truth(environ.attr("get")("DISPLAY")) || truth(environ.attr("get")("WAYLAND_DISPLAY")) ||
                   py::str(qglobal("sys").attr("platform")).cast<std::string>() != "linux";
    py::object mpl = py::module_::import("matplotlib");
    if (!display && !truth(environ.attr("get")("MPLBACKEND"))) mpl.attr("use")("Agg");
    py::object plt = set("plt", py::module_::import("matplotlib.pyplot"));
    py::object resmat = qglobal("RESMAT");
    plt.attr("scatter")(resmat[py::int_(1)], resmat[py::int_(2)]);
    plt.attr("title")(pyformat_str("%s %d NC", py::make_tuple(qglobal("OUTNAME"), qglobal("hidden"))));
    py::object png = set("PLOTFILE", os.attr("path").attr("join")(qglobal("result"), "plot.png"));
    // Drawn first, then put in place of the previous plot whole.
    py::object image = py::module_::import("io").attr("BytesIO")();
    plt.attr("savefig")(image, py::arg("format") = "png");
    replace_file_or_raise(png, py::bytes(image.attr("getvalue")()));
    py::print(pyformat_str("plot saved in %s", py::make_tuple(png)));
    std::string backend = py::str(mpl.attr("get_backend")()).attr("lower")().cast<std::string>();
    if (backend != "agg") plt.attr("show")();
}

// The analysis, the creation, loading and training, with the run's log
// open as `log`; the log is closed when they end.
void run_with_log(py::object os, py::object log_file) {
    py::object path_ = os.attr("path");
    py::object basefile = qglobal("basefile"), result = qglobal("result");
    with_context(log_file, [&](py::object log) {
        set("log", log);
        if (!truth(path_.attr("exists")(basefile))) set("analyseinitiale", py::int_(0));
        if (truth(qglobal("analyseinitiale"))) {
            py::object res = qglobal("analysebase")(
                py::arg("filename") = basefile, py::arg("skipline") = 1, py::arg("delimiter") = qglobal("delimiter"),
                py::arg("datafmt") = qglobal("datafmt"), py::arg("logstream") = log,
                py::arg("cyclemax") = qglobal("cyclemax"), py::arg("targetfilename") = qglobal("interfile"));
            set("grade", res[py::int_(1)]);
            set("iso", res[py::int_(2)]);
            set("chiral", res[py::int_(3)]);
        }
        if (!truth(qglobal("keepmodels"))) {
            write_header(log);
            create_models(os, log);
        } else {
            // A reuse run names the data file of an earlier run, which holds no library to load.
            set("QXDATAFILE", path_.attr("join")(result, qglobal("csvname")));
        }
        print_time();
        py::object driver = qglobal("loadbase")(qglobal("QXDATAFILE"));
        with_context(driver, [&](py::object reseau) {
            set("reseau", reseau);
            report(os, log, reseau);
        });
    });
}

}  // namespace

void run_demo() {
    py::object os = qglobal("os");
    py::object path_ = os.attr("path");
    print_time();
    py::object module_file = py::module_::import("korvel.core.qxprograms").attr("__file__");
    set("path", path_.attr("dirname")(module_file));
    py::object testfilepath = set("testfilepath", sample_folder(os));
    py::object basefile = set("basefile", path_.attr("join")(testfilepath, kBaseFile));
    py::list datafmt;
    for (int k : {1, 2, 4}) datafmt.append(k);
    set("datafmt", datafmt);
    py::object basefolder = set("basefolder", path_.attr("dirname")(basefile));
    py::object basename = set("basename", path_.attr("splitext")(path_.attr("basename")(basefile))[py::int_(0)]);
    set("interfile", py::str(""));
    py::object result = set("result", path_.attr("join")(basefolder, basename));
    qglobal("safemakedirs")(result);
    py::object logfile = set("logfile", path_.attr("join")(result, "log.log"));
    set("delimiter", py::str(";"));

    py::object connectloc = set("connectloc", qglobal("connectdef"));
    for (const char *key : {"I", "S", "Br", "Cl"}) connectloc[key] = 1;
    py::list atoms;
    for (const char *a : {"C", "I", "Cl", "Br", "O", "S", "N", "F"}) atoms.append(a);
    set("atoms", atoms);
    bool mode_ancienne = false;
    set("mode_ancienne", py::bool_(mode_ancienne));
    set("classif", py::none());
    set("central", qglobal("centraux1"));
    set("OUTNAME", py::str("Masse"));
    py::object hidden = set("hidden", py::int_(2));
    set("keepmodels", py::int_(0));
    set("analyseinitiale", py::int_(1));
    set("stickerlist", py::list());
    set("compactness", py::int_(mode_ancienne ? 0 : 3));
    set("cyclemax", py::none());
    set("grade", py::int_(5));
    set("iso", py::int_(2));
    set("chiral", py::int_(2));
    set("seed", py::int_(-1));
    set("epochs", py::int_(150));
    set("initcount", py::int_(5));
    set("inidev", py::float_(0.3));
    set("nobias0", py::int_(0));
    py::object modelfolder = set("modelfolder", path_.attr("join")(result, pyformat_str("models_%dN", py::make_tuple(hidden))));
    qglobal("safemakedirs")(modelfolder);
    set("unitfilename", path_.attr("join")(modelfolder, "unit.nml"));
    set("csvname", py::str("data.csv"));
    set("RESMAT", py::none());

    // The run's log is written beside the last run's and takes its place
    // when the run ends, also by an error: a run killed midway leaves the
    // last log whole.  Written line by line, so that the progress can be
    // read while the run goes on.
    const std::string log_target = fs_path(logfile);
    std::string log_temporary;
    if (FileReplaceError err = temporary_for(log_target, log_temporary)) raise_file_error(err, logfile);
    auto put_log_in_place = [&]() { return commit_temporary(log_temporary, log_target); };
    py::object log_file = py::module_::import("builtins").attr("open")(
        checked(PyUnicode_DecodeFSDefaultAndSize(log_temporary.data(),
                                                 static_cast<Py_ssize_t>(log_temporary.size()))),
        "w", py::arg("encoding") = "utf-8", py::arg("buffering") = 1);
    try {
        run_with_log(os, log_file);
    } catch (...) {
        put_log_in_place();  // the run's own error says more than one of its log
        throw;
    }
    if (FileReplaceError err = put_log_in_place()) raise_file_error(err, logfile);
    plot(os);
    py::print("done");
}

}  // namespace korvel::qxprograms
