// Model-set creation: the values its phases hand on from set-up to the end,
// and the phases themselves.
#pragma once

#include <pybind11/pybind11.h>

#include "qxprograms_common.hpp"

namespace korvel::qxprograms {
namespace py = pybind11;

struct CreationRun {
    // The call's arguments, in their order; set-up replaces some of them.
    py::object iterator, originbase, outputdir, tempdir, modulename, csvfile, config, unitfilename, atoms,
        centraux, outputname, hidden, connect, classif, maxgrade, iso, chiral, stickerlist, compactness, donorm,
        mol1, logstream, savingformat, pythonpack, modeltemplate, verbose, maxmodel, fanprogress, progress,
        callback, writer, keeptemp, compiler, moduletype, debug, maxworkers, isoalgo, fullH, forcelib, configstr,
        docreatefolder, doprinttime;

    // Set-up.
    bool internalprogress = false;
    bool c_format = false;  // one of the two C saving formats
    py::object chargelist, savedir, modelfolder, nalvexdatafile, mf, kt;
    py::list datalist;

    // Reading the base and opening the container.
    py::object titlerow, container, isomer, chirality;
    py::list targets, datacsvlist;
    long long count = -1;
    bool dostop = false;

    // The unit model and the work items.
    py::object unitst, inputParameters, originalWeightNames;
    py::list paramlst, douteux;
};

// The stop rule on a progress answer: a tuple goes on when its first item
// is true, any other answer when it is true.
inline bool stop_requested(const py::object &answer) {
    if (PyTuple_Check(answer.ptr())) return !truth(py::reinterpret_borrow<py::tuple>(answer)[0]);
    return !truth(answer);
}

// One of the two C saving formats, whose sources go into the source folder.
inline bool c_saving_format(const py::object &savingformat) {
    return py_eq(savingformat, cconst("SF_CPYTHON")) || py_eq(savingformat, cconst("SF_CCODEMULTI"));
}

// `os.path.join(a, b)`.
inline py::object path_join(const py::handle &a, const py::handle &b) {
    return qglobal("os").attr("path").attr("join")(a, b);
}

// Phases, in the order of the call.
void creation_setup(CreationRun &run);
void read_base(CreationRun &run);
void open_container(CreationRun &run);
void build_work_items(CreationRun &run);
void run_work_items(CreationRun &run);  // worker processes, or in this process
void build_other_formats(CreationRun &run);
py::object finish_creation(CreationRun &run);

}  // namespace korvel::qxprograms
