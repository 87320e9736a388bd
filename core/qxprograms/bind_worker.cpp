// The code worker: one molecule's network built from the shared unit model,
// its C source saved under the model's number, the network released, and a
// light proxy handed back.  It runs in worker processes, so everything it
// takes and gives pickles; those processes end with the creation's process.
#include "bindings.hpp"
#include "assertions.hpp"
#include "leftovers.hpp"
#include "qxprograms_common.hpp"
#include "worker_folders.hpp"

namespace korvel::qxprograms {
namespace {

py::object slice_of(const py::handle &seq, const py::handle &start, const py::handle &stop) {
    py::object s = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return checked(PyObject_GetItem(seq.ptr(), s.ptr()));
}

// Frees the native network now; a failing release never hides the error
// that brought us here.
void release_quietly(py::object &driver) {
    if (!driver) return;
    py::object d = std::move(driver);
    driver = py::object();
    PyObject *r = PyObject_CallMethod(d.ptr(), "__del__", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

py::tuple smiles2CCode(py::object mytuple) {
    auto head = unpack(slice_of(mytuple, py::int_(0), py::int_(5)), 5);
    py::object index = head[0], ll = head[1], smiles = head[2], modelname = head[3], value = head[4];
    py::object end = checked(PyNumber_Add(py::int_(2).ptr(), ll.ptr()));
    py::tuple extras(slice_of(mytuple, py::int_(5), end));
    auto shared = unpack(slice_of(mytuple, end, py::none()), 7);
    py::object unitst = shared[0], outputname = shared[1], config = shared[2], centraux = shared[3],
               atoms = shared[4], modeltemplate = shared[5], savedir = shared[6];

    py::object reseau;
    try {
        py::object fmt = cconst("SF_CCODEMULTI");
        reseau = qglobal("smiles2model_")(py::arg("source") = smiles, py::arg("unitst") = unitst,
                                           py::arg("modelname") = modelname, py::arg("outputname") = outputname,
                                           py::arg("config") = config, py::arg("centraux") = centraux,
                                           py::arg("atoms") = atoms, py::arg("stickerlist") = extras);
        py::object main = reseau.attr("mainModel");
        reseau.attr("name") = main.attr("name");
        reseau.attr("smiles") = qglobal("dupescape")(smiles);
        main.attr("smiles") = reseau.attr("smiles");
        main.attr("doubt") = reseau.attr("doubt");
        py::object number = checked(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
        py::object modname = checked(PyNumber_Add(modeltemplate.ptr(), py::str("%s").ptr()))
                                 .attr("__mod__")(py::make_tuple(number, py::object(cconst("extfmt")[fmt])));
        // A finished molecule network keeps no input of its own.
        if (assertions_enabled() && !py_eq(reseau.attr("inputCount"), py::int_(0)))
            raise_str(PyExc_AssertionError, pyformat_str("error in inputs of model %s", py::make_tuple(modname)));
        reseau.attr("noname") = true;
        py::object name = modeltemplate.attr("__mod__")(number);
        // The source folder is the creation's own: its sources are compiled
        // at once, so they are written plainly, not replaced whole.
        py::object scratch = py::module_::import("ferrix._ferrixnet").attr("SavingFolder")(savedir, true);
        with_context(scratch, [&](py::object) {
            reseau.attr("saveModel")(qglobal("os").attr("path").attr("join")(savedir, name), fmt, number);
        });
        main.attr("name") = name;
        py::object proxy = qglobal("fm").attr("Leurre")(py::none(), main);
        reseau.attr("__del__")();
        reseau = py::object();
        return py::make_tuple(index, proxy, value, modelname, smiles);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        release_quietly(reseau);
        // Told by the source folder's path: the held one means nothing
        // once the run is over.
        name_worker_folders(e.value());
        py::object out = qglobal("sys").attr("stdout");
        py::print(e.value(), py::arg("file") = out);
        py::print(pyformat_str("None model index %d smiles %s", py::make_tuple(index, smiles)), py::arg("file") = out);
        throw;
    }
}

}  // namespace

// Worker processes find them by their module and qualified name.
void bind_worker(py::module_ m) {
    def_function_with_defaults(m, "smiles2CCode", {"mytuple"}, py::tuple(), &smiles2CCode,
                               "Worker of model-set creation: builds one molecule's network and saves its C source.\n"
                               "Returns (index, model proxy, target, name, SMILES).");
    // The initializer of the creation's worker processes.  A Ctrl-C at the
    // terminal reaches the whole process group: the creator answers it (its
    // pool then ends), and its workers leave it to the creator, started with
    // it held back (leftovers.hpp).
    def_function_with_defaults(m, "_workerinit", {"creator"}, py::tuple(), [](long creator) {
        end_with_creator(creator);
        py::module_ signal = py::module_::import("signal");
        signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
        let_interrupts_through();
    });
}

}  // namespace korvel::qxprograms
