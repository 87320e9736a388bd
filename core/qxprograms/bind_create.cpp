// The entry of model-set creation: its 42 parameters, then the phases in
// order, through the run state they share.
#include "bindings.hpp"
#include "creation.hpp"

namespace korvel::qxprograms {
namespace {

const char *const create_doc = "\n    Cr\u00e9ation d'une base de mod\u00e8les pour apprentissage\n    ";

// The fresh source folder of a run that keeps no sources goes once the run
// is over, whether it compiled, stopped or failed; the caller's own folder
// and the numbered folders stay.
bool drops_its_sources(const CreationRun &r) {
    return r.savedir && !truth(r.tempdir) && !truth(r.keeptemp) && !truth(r.debug);
}

void drop_sources(const CreationRun &r) {
    py::module_::import("shutil").attr("rmtree")(r.savedir, py::arg("ignore_errors") = true);
}

py::object run_creation(CreationRun &r) {
    creation_setup(r);
    read_base(r);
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
    try {
        result = run_creation(r);
    } catch (...) {
        if (drops_its_sources(r)) {
            try {
                drop_sources(r);
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    if (drops_its_sources(r)) drop_sources(r);
    return result;
}

}  // namespace

void bind_create(py::module_ m) {
    // The list defaults, the connectivity table, the central atoms, the
    // writer and the constants are the objects of this moment, shared by
    // every call that leaves them out.
    m.def("createmodeltrainingbase", &createmodeltrainingbase,
          py::arg("iterator"),
          py::arg("originbase") = "",
          py::arg("outputdir") = "",
          py::arg("tempdir") = "",
          py::arg("modulename") = "",
          py::arg("csvfile") = "data.csv",
          py::arg("config") = py::none(),
          py::arg("unitfilename") = "",
          py::arg("atoms") = py::list(),
          py::arg("centraux") = m.attr("centraux0"),
          py::arg("outputname") = "Property",
          py::arg("hidden") = 2,
          py::arg("connect") = m.attr("connectdef"),
          py::arg("classif") = py::none(),
          py::arg("maxgrade") = 4,
          py::arg("iso") = 0,
          py::arg("chiral") = 0,
          py::arg("stickerlist") = py::list(),
          py::arg("compactness") = 3,
          py::arg("donorm") = false,
          py::arg("mol1") = false,
          py::arg("logstream") = py::none(),
          py::arg("savingformat") = 0,
          py::arg("pythonpack") = "models",
          py::arg("modeltemplate") = "m%d",
          py::arg("verbose") = 0,
          py::arg("maxmodel") = 50000,
          py::arg("fanprogress") = true,
          py::arg("progress") = py::none(),
          py::arg("callback") = py::none(),
          py::arg("writer") = m.attr("sys").attr("stdout"),
          py::arg("keeptemp") = 0,
          py::arg("compiler") = "",
          py::arg("moduletype") = "dll",
          py::arg("debug") = 0,
          py::arg("maxworkers") = -2,
          py::arg("isoalgo") = m.attr("QC").attr("ISOALGO_0"),
          py::arg("fullH") = m.attr("QC").attr("FULLH"),
          py::arg("forcelib") = false,
          py::arg("configstr") = "",
          py::arg("docreatefolder") = true,
          py::arg("doprinttime") = false,
          py::doc(create_doc));
}

}  // namespace korvel::qxprograms
