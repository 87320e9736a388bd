// Model-set creation: the values its phases hand on from set-up to the end,
// and the phases themselves.
#pragma once

#include <pybind11/pybind11.h>

#include "dead_folders.hpp"
#include "library_lock.hpp"
#include "qxprograms_common.hpp"
#include "set_folder.hpp"
#include "whole_imports.hpp"

namespace korvel::qxprograms {
namespace py = pybind11;

struct CreationRun {
    // The call's arguments, in their order; set-up replaces some of them.
    py::object iterator, originbase, outputdir, tempdir, modulename, csvfile, config, unitfilename, atoms,
        centraux, outputname, hidden, connect, classif, maxgrade, iso, chiral, stickerlist, compactness, donorm,
        mol1, logstream, savingformat, pythonpack, modeltemplate, verbose, maxmodel, fanprogress, progress,
        callback, writer, keeptemp, compiler, moduletype, debug, maxworkers, isoalgo, fullH, forcelib, configstr,
        docreatefolder, doprinttime;

    // Set-up.  The lock goes with the run, on every way out of the call.
    LibraryLock lock;
    // The fresh source folder this run made and holds, marked and locked
    // (dead_folders.hpp); empty when the sources go elsewhere.
    dead_folders::ScratchFolder sources;
    // The new model folder, built beside the earlier one and put in its
    // place at the end (set_folder.hpp); none when the run makes no folder.
    StagedModelFolder staged;
    bool internalprogress = false;
    bool c_format = false;  // one of the two C saving formats
    py::object chargelist, savedir, modelfolder, nalvexdatafile, mf, kt;
    py::list datalist;
    py::list made_folders;  // made by this run, deepest first
    py::list lines;         // the base line of each entry of datalist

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

// A saving format the modelling library knows (one with a file extension);
// any other is refused, naming the known ones, before anything is made: the
// building would otherwise fail at the first model, leaving the model
// folder behind.
inline void refuse_unknown_saving_format(const py::object &savingformat) {
    py::object extfmt = cconst("extfmt");
    int known = PySequence_Contains(extfmt.ptr(), savingformat.ptr());
    if (known < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // unhashable: no format either
        known = 0;
    }
    if (known) return;
    // The known formats by their constant's name where one has that value.
    py::object c = qglobal("C");
    py::list shown;
    for (py::handle key : extfmt) {
        py::object label = py::repr(key);
        for (py::handle name : py::list(c.attr("__dir__")())) {
            py::str text = py::reinterpret_borrow<py::str>(name);
            if (!truth(text.attr("startswith")("SF_"))) continue;
            py::object value = c.attr(text);
            if (Py_TYPE(value.ptr()) == Py_TYPE(key.ptr()) && py_eq(value, py::reinterpret_borrow<py::object>(key))) {
                label = py::str("{} ({!r})").format(text, key);
                break;
            }
        }
        shown.append(label);
    }
    raise_str(PyExc_ValueError,
              py::str("savingformat {!r} is not a saving format; the known formats are {}")
                  .format(savingformat, py::str(", ").attr("join")(shown)));
}

// A hidden-node count is what the workshop builds: a whole count, 0 or
// more, or -1 (one linear node that the first atom kind feeds too), or a
// number from -1 up to 1 (the same single node: 0.0 as 0, others as -1).
// Anything else is refused by name before any folder is made: below -1
// means nothing, a fraction of 1 or more makes no layer, and a truth value
// (True, numpy's too), a text or None is no count.  A count of another
// integer type is kept as a plain int, a number from -1 up to 1 of another
// type as a plain float, which the model set records and reads back as it
// was given.
inline py::object checked_hidden(const py::object &hidden) {
    const char *const what = "hidden must be a count of hidden nodes, 0 or more, or -1 (a single linear node that "
                             "the first atom kind feeds too), or a number from -1 to below 1 (a single linear node too)";
    py::object numbers = py::module_::import("numbers");
    const py::object np = whole_if_loaded("numpy");
    int flag = np ? PyObject_IsInstance(hidden.ptr(), np.attr("bool_").ptr()) : 0;
    if (flag < 0) throw py::error_already_set();
    if (PyBool_Check(hidden.ptr()) || flag)
        raise_str(PyExc_TypeError, py::str("{}, not the truth value {!r}").format(what, hidden));
    if (!PyFloat_Check(hidden.ptr()) && PyIndex_Check(hidden.ptr())) {
        py::object count = checked(PyNumber_Index(hidden.ptr()));
        const int below = PyObject_RichCompareBool(count.ptr(), py::int_(-1).ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below) raise_str(PyExc_ValueError, py::str("{}, not {!r}").format(what, hidden));
        // The count itself: the model set records its text, which an
        // object of another class would give as its own repr.
        return count;
    }
    flag = PyFloat_Check(hidden.ptr()) ? 1 : PyObject_IsInstance(hidden.ptr(), numbers.attr("Real").ptr());
    if (flag < 0) throw py::error_already_set();
    if (!flag) raise_str(PyExc_TypeError, py::str("{}, not {!r}").format(what, hidden));
    const double h = PyFloat_AsDouble(hidden.ptr());
    if (h == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(h >= -1.0 && h < 1.0)) raise_str(PyExc_ValueError, py::str("{}, not {!r}").format(what, hidden));
    return PyFloat_CheckExact(hidden.ptr()) ? hidden : py::object(py::float_(h));
}

// A model-set name is needed: an empty one would make the model folder the
// output folder itself, which the creation then replaces with the new set's
// folder.  Held with assertions off too.
inline void require_module_name(const py::object &modulename) {
    if (truth(modulename)) return;
    PyErr_SetString(PyExc_AssertionError, "empty module name");
    throw py::error_already_set();
}

// `os.path.join(a, b)`.
inline py::object path_join(const py::handle &a, const py::handle &b) {
    return qglobal("os").attr("path").attr("join")(a, b);
}

// The set's lock, `<outputdir>/<name>.lock` (bind_lock.cpp): true when it
// is held; refused by name when another process holds it or a file of the
// caller's has its name.  A missing folder is refused too, unless
// `missing_ok` (false is returned then).
bool take_set_lock(LibraryLock &lock, const py::object &outputdir, const py::object &name, bool missing_ok);
// Refuses the creation of `name` into `outputdir`, naming the path that
// plays `role` for the set ("lock file", "library", "model folder") and
// `what` is wrong with it ("is a folder, not ..."): it is left as it is.
[[noreturn]] void refuse_foreign(const py::object &name, const py::object &outputdir, const char *role,
                                 const py::object &path, const py::object &what);
// The numbered source folder `keeptemp` of the application's temp folder,
// refused unless it is one (nothing is made).
py::object numbered_source_folder(const py::object &keeptemp);

// The hidden file a creation leaves in the model folder it makes.  It tells
// the folder for a creation's, not everything in it for a creation's: a
// creation takes from it only what a creation writes there, and never names
// that begin with ".".  The text earlier versions wrote is theirs too.
extern const char kModelFolderMark[];
extern const char kModelFolderText[];

// The entries of a model folder, parted into what a creation made there
// (the files a creation of this call's kind writes, each beginning as its
// writer begins it, and the build folders of compilations killed midway
// when the folder was their source folder: marked, their lock free) and
// anything else, which is the caller's.  `count`: the entries a set of the
// folder may number its models up to.
struct ModelFolderEntries {
    py::list made, foreign;
};
ModelFolderEntries part_entries(CreationRun &r, const py::object &folder, const py::list &entries, Py_ssize_t count);
// The visible entries of the model folder `folder`, parted.
ModelFolderEntries model_folder_entries(CreationRun &r, const py::object &folder);
// Refuses the creation, naming (some of) the entries of `folder` that no
// creation made.
[[noreturn]] void refuse_foreign_entries(CreationRun &r, const py::object &folder, py::list foreign);
// A folder the caller names to write the set into (`docreatefolder` false)
// is neither made anew nor emptied: those of the names the set writes there
// (each model's, the data file) must be what a creation wrote, or missing.
void refuse_what_no_creation_made_in_place(CreationRun &r, const py::object &name, const py::object &folder);

// The model folder's own checks, before anything is made: the data file and
// the models of the other formats are named as files in it (`csvfile`,
// `modeltemplate`), and a source folder given (`tempdir`) lies outside it or
// is the folder itself, whose new sources then go into the new folder.
void refuse_names_outside_the_model_folder(CreationRun &r);
void refuse_sources_inside_the_model_folder(CreationRun &r);
// Under the set's lock: finishes the placings of creations of the set that
// were killed midway; true when one put the model folder back in place.
bool finish_interrupted_creations(CreationRun &r);
// The new model folder, made beside the model folder (none when the run
// makes no folder); a source folder given that is the model folder itself
// becomes the new folder.
void stage_model_folder(CreationRun &r);
// Where the set's files go: the new model folder, or the model folder when
// the run makes none.
py::object staged_folder(CreationRun &r);
// The unit file the call asks for: into the new model folder when it is
// named in the model folder.
void write_unit_file(CreationRun &r);
// An error met in the new model folder names the file of the model folder
// it was to become; one met in the staging or the source folder, the folder
// by the path it was made at, not by the one the run holds it by.
void name_held_folders(CreationRun &r, py::error_already_set &e);
// The new folder, marked, takes the model folder's place whole; what the
// earlier folder holds that no creation made moves into it.
void place_model_folder(CreationRun &r);

// Phases, in the order of the call.  Everything a creation can refuse is
// checked by the first four, which change nothing on disk; the model folder
// is replaced only by the last, once the new set is made.
void creation_setup(CreationRun &run);  // the arguments
void read_base(CreationRun &run);
void make_unit(CreationRun &run);          // the atoms and the unit model
void refuse_what_is_not_ours(CreationRun &run);  // the folders and files it would write
void make_folders(CreationRun &run);       // the lock, the source and model folders
void open_container(CreationRun &run);
void build_work_items(CreationRun &run);
void run_work_items(CreationRun &run);  // worker processes, or in this process
void build_other_formats(CreationRun &run);
py::object finish_creation(CreationRun &run);

}  // namespace korvel::qxprograms
