// The entry of model-set creation: its 42 parameters, then the phases in
// order, through the run state they share.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "creation.hpp"
#include "owned_files.hpp"
#include "pyfiles.hpp"

namespace korvel::qxprograms {
namespace {

const char *const create_doc = "\n    Cr\u00e9ation d'une base de mod\u00e8les pour apprentissage\n    ";

// The fresh source folder of a run that keeps no sources goes once the run
// is over, whether it compiled, stopped or failed; the caller's own folder
// and the numbered folders stay.
bool drops_its_sources(const CreationRun &r) {
    return r.savedir && !truth(r.tempdir) && !truth(r.keeptemp) && !truth(r.debug);
}

void drop_sources(CreationRun &r) {
    py::gil_scoped_release unlocked;
    r.sources.remove();
}

// A fresh source folder kept on request (keeptemp 1, debug) loses its mark:
// the user's from now on, never swept.
void settle_sources(CreationRun &r) {
    if (drops_its_sources(r)) {
        drop_sources(r);
    } else {
        py::gil_scoped_release unlocked;
        r.sources.keep();
    }
}

// A new model folder that was not put in place goes.
void drop_staged(CreationRun &r) {
    py::gil_scoped_release unlocked;
    r.staged.drop();
}

// A refused or failed run leaves no folder it made: each goes while it is
// empty (the run builds the set apart, and its staging folder and lock go
// first), deepest first.  A folder that was there before the run stays,
// whatever it holds, and so does one that something came into.
void drop_made_folders(CreationRun &r) {
    // The lock file sits in the output folder, which may be one of them.
    r.lock.release();
    for (py::handle folder : r.made_folders) {
        const std::string where = fs_path(folder);
        if (::rmdir(where.c_str()) != 0 && errno != ENOENT) return;  // the folders above stay too
    }
}

py::object run_creation(CreationRun &r) {
    // Every check first: a refusal changes nothing on disk.
    creation_setup(r);
    read_base(r);
    make_unit(r);
    refuse_what_is_not_ours(r);
    make_folders(r);
    open_container(r);
    if (r.c_format) {
        build_work_items(r);
        run_work_items(r);
    } else {
        build_other_formats(r);
    }
    return finish_creation(r);
}

py::object createmodeltrainingbase(
    py::object iterator,
    py::object originbase,
    py::object outputdir,
    py::object tempdir,
    py::object modulename,
    py::object csvfile,
    py::object config,
    py::object unitfilename,
    py::object atoms,
    py::object centraux,
    py::object outputname,
    py::object hidden,
    py::object connect,
    py::object classif,
    py::object maxgrade,
    py::object iso,
    py::object chiral,
    py::object stickerlist,
    py::object compactness,
    py::object donorm,
    py::object mol1,
    py::object logstream,
    py::object savingformat,
    py::object pythonpack,
    py::object modeltemplate,
    py::object verbose,
    py::object maxmodel,
    py::object fanprogress,
    py::object progress,
    py::object callback,
    py::object writer,
    py::object keeptemp,
    py::object compiler,
    py::object moduletype,
    py::object debug,
    py::object maxworkers,
    py::object isoalgo,
    py::object fullH,
    py::object forcelib,
    py::object configstr,
    py::object docreatefolder,
    py::object doprinttime) {
    // Refused before any folder or file is made.
    config_given(config, "config");
    refuse_unknown_saving_format(savingformat);
    // The caller's source folder is first written at the first molecule's
    // source, after the base was read and the model folder made: a missing
    // one is refused now.
    if (truth(tempdir) && c_saving_format(savingformat)) require_folder(tempdir, "the source folder (tempdir)");
    CreationRun r;
    r.iterator = iterator;
    r.originbase = originbase;
    r.outputdir = outputdir;
    r.tempdir = tempdir;
    r.modulename = modulename;
    r.csvfile = csvfile;
    r.config = config;
    r.unitfilename = unitfilename;
    r.atoms = atoms;
    r.centraux = centraux;
    r.outputname = outputname;
    r.hidden = hidden;
    r.connect = connect;
    r.classif = classif;
    r.maxgrade = maxgrade;
    r.iso = iso;
    r.chiral = chiral;
    r.stickerlist = stickerlist;
    r.compactness = compactness;
    r.donorm = donorm;
    r.mol1 = mol1;
    r.logstream = logstream;
    r.savingformat = savingformat;
    r.pythonpack = pythonpack;
    r.modeltemplate = modeltemplate;
    r.verbose = verbose;
    r.maxmodel = maxmodel;
    r.fanprogress = fanprogress;
    r.progress = progress;
    r.callback = callback;
    r.writer = writer;
    r.keeptemp = keeptemp;
    r.compiler = compiler;
    r.moduletype = moduletype;
    r.debug = debug;
    r.maxworkers = maxworkers;
    r.isoalgo = isoalgo;
    r.fullH = fullH;
    r.forcelib = forcelib;
    r.configstr = configstr;
    r.docreatefolder = docreatefolder;
    r.doprinttime = doprinttime;
    py::object result;
    auto failed = [&r]() {
        // The new model folder goes first: it lies in a folder the run may
        // have made.
        drop_staged(r);
        settle_sources(r);
        try {
            drop_made_folders(r);
        } catch (py::error_already_set &) {
        }
    };
    try {
        result = run_creation(r);
    } catch (py::error_already_set &e) {
        try {
            name_held_folders(r, e);
        } catch (py::error_already_set &) {
            failed();
            throw;  // an interrupt met meanwhile is what the caller sees, as in Python
        }
        failed();
        throw;
    } catch (...) {
        failed();
        throw;
    }
    drop_staged(r);  // a stopped run's
    settle_sources(r);
    return result;
}

const char *const foreign_entry_doc =
    "_foreignentry(path, head=b\"\")\n\n"
    "None when `path` is a regular file (not a symbolic link) whose first bytes are `head`\n"
    "(b\"\": any regular file); else what it is, for a refusal: \"missing\", \"a symbolic link\",\n"
    "\"a folder\", \"not a regular file\" (a pipe, a device, a socket), \"not readable\", or\n"
    "\"a file\" (a regular file that does not begin with `head`).  Nothing is followed\n"
    "through a link, nor waited on.";

// The rule by which the package knows a file it wrote, for its Python
// modules: one rule, the one creation applies.
py::object foreign_entry_of(py::object path, py::object head) {
    const std::string where = fs_path(path);
    if (PyUnicode_Check(head.ptr()) || !PyObject_CheckBuffer(head.ptr()))
        raise_str(PyExc_TypeError,
                  pyformat_str("head must be bytes, not %s", py::make_tuple(py::type::of(head).attr("__name__"))));
    Py_buffer view;
    if (PyObject_GetBuffer(head.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const std::string signature(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    const char *what;
    {
        py::gil_scoped_release unlocked;
        what = owned_files::foreign_entry(where, signature);
    }
    if (!what) return py::none();
    return py::str(what);
}

}  // namespace

void bind_create(py::module_ m) {
    // The list defaults, the connectivity table, the central atoms, the
    // writer and the constants are the objects of this moment, shared by
    // every call that leaves them out.
    const std::vector<std::pair<const char *, py::object>> defaults = {
        {"originbase", py::str("")},
        {"outputdir", py::str("")},
        {"tempdir", py::str("")},
        {"modulename", py::str("")},
        {"csvfile", py::str("data.csv")},
        {"config", py::none()},
        {"unitfilename", py::str("")},
        {"atoms", py::list()},
        {"centraux", m.attr("centraux0")},
        {"outputname", py::str("Property")},
        {"hidden", py::int_(2)},
        {"connect", m.attr("connectdef")},
        {"classif", py::none()},
        {"maxgrade", py::int_(4)},
        {"iso", py::int_(0)},
        {"chiral", py::int_(0)},
        {"stickerlist", py::list()},
        {"compactness", py::int_(3)},
        {"donorm", py::bool_(false)},
        {"mol1", py::bool_(false)},
        {"logstream", py::none()},
        {"savingformat", py::int_(0)},
        {"pythonpack", py::str("models")},
        {"modeltemplate", py::str("m%d")},
        {"verbose", py::int_(0)},
        {"maxmodel", py::int_(50000)},
        {"fanprogress", py::bool_(true)},
        {"progress", py::none()},
        {"callback", py::none()},
        {"writer", m.attr("sys").attr("stdout")},
        {"keeptemp", py::int_(0)},
        {"compiler", py::str("")},
        {"moduletype", py::str("dll")},
        {"debug", py::int_(0)},
        {"maxworkers", py::int_(-2)},
        {"isoalgo", m.attr("QC").attr("ISOALGO_0")},
        {"fullH", m.attr("QC").attr("FULLH")},
        {"forcelib", py::bool_(false)},
        {"configstr", py::str("")},
        {"docreatefolder", py::bool_(true)},
        {"doprinttime", py::bool_(false)},
    };
    std::vector<const char *> names = {"iterator"};
    py::list values;
    for (const auto &d : defaults) {
        names.push_back(d.first);
        values.append(d.second);
    }
    def_function_with_defaults(m, "createmodeltrainingbase", names, py::tuple(values), &createmodeltrainingbase,
                               create_doc);
    m.def("_foreignentry", &foreign_entry_of, py::arg("path"), py::arg("head") = py::bytes(""), foreign_entry_doc);
}

}  // namespace korvel::qxprograms
