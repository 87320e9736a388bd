// The saving formats other than C: each molecule's model built in this
// process and kept by the container, which saves the set; one data-file row
// and one target per model, always in step with the container.
#include "bindings.hpp"
#include "creation.hpp"

namespace korvel::qxprograms {
namespace {

// Reads element i through the sequence protocol, so tuple and list entries both serve, and a short
// entry fails like any other error of that molecule.
py::object item_of(const py::handle &seq, Py_ssize_t i) { return checked(PySequence_GetItem(seq.ptr(), i)); }

// The molecule's topological distances, one row per atom.
py::object distance_matrix(const py::object &tokens) {
    py::list rows;
    // Each atom's distances become one list row, so np.array builds a two-dimensional matrix when
    // every atom lists the same number of distances.
    for (py::handle atom : tokens) rows.append(py::list(atom.attr("distances")));
    return qglobal("np").attr("array")(rows);
}

}  // namespace

void build_other_formats(CreationRun &r) {
    py::list titles;
    titles.append("Model");
    // Only the columns from the third on are kept, behind a single "Model" title: titles [a, b, c,
    // d] become ["Model", c, d].
    r.titlerow = checked(PyNumber_Add(titles.ptr(), checked(PySequence_GetSlice(r.titlerow.ptr(), 2, PY_SSIZE_T_MAX)).ptr()));
    r.datacsvlist = py::list();
    r.datacsvlist.append(r.titlerow);
    r.douteux = py::list();

    // ii and r.count are raised before the stop check and before anything can fail, so ii is the
    // entry's index from 0 in the error line.
    long long ii = -1;
    for (py::handle entry : r.datalist) {
        ++ii;
        ++r.count;
        if (r.dostop) break;
        // Set before the try so that the error line can still name them when the entry itself
        // cannot be read.
        py::object smiles = py::str(""), modelname = py::str("");
        // recorded marks a target and a row appended, taken marks the model held by the container;
        // the handler undoes only what is not taken.
        bool recorded = false, taken = false;
        try {
            smiles = item_of(entry, 0);
            modelname = item_of(entry, 1);
            py::object value = item_of(entry, 2);
            py::object tokens = qglobal("Kestrane")(smiles, py::arg("isoalgo") = r.isoalgo, py::arg("fullH") = r.fullH);
            py::object reseau = qglobal("smiles2model")(
                py::arg("source") = tokens, py::arg("modelname") = modelname, py::arg("outputname") = r.outputname,
                py::arg("config") = r.config, py::arg("unitfilename") = "",
                py::arg("centraux") = r.centraux, py::arg("atoms") = r.atoms, py::arg("hidden") = r.hidden,
                py::arg("maxgrade") = r.maxgrade, py::arg("isomer") = r.isomer, py::arg("chirality") = r.chirality,
                py::arg("connect") = r.connect, py::arg("classif") = r.classif,
                py::arg("stickerlist") = r.stickerlist, py::arg("compactness") = r.compactness);
            py::object main = reseau.attr("mainModel");
            reseau.attr("name") = main.attr("name");
            reseau.attr("smiles") = qglobal("dupescape")(smiles);
            main.attr("smiles") = reseau.attr("smiles");
            main.attr("doubt") = reseau.attr("doubt");
            // The format's extension is added through a second "%s": a template "mol%d" with
            // r.count 4 gives "mol5" followed by the extension.
            py::object modname = checked(PyNumber_Add(r.modeltemplate.ptr(), py::str("%s").ptr()))
                                     .attr("__mod__")(py::make_tuple(r.count + 1, py::object(cconst("extfmt")[r.savingformat])));
            // A truthy input count refuses the model before anything of it is recorded, so the
            // handler only lowers the count.
            if (truth(reseau.attr("info")[cconst("INPUT_COUNT")]))
                raise_str(qglobal("QXProgramError"),
                          pyformat_str("error in inputs of model %s", py::make_tuple(modname)));
            r.targets.append(value);
            r.datacsvlist.append(py::make_tuple(modname, value));
            recorded = true;
            r.container.attr("appendModel")(main);
            taken = true;
            if (truth(reseau.attr("doubt")))
                r.douteux.append(py::make_tuple(r.count, main.attr("name"), main.attr("smiles")));
            if (truth(r.progress)) r.dostop = stop_requested(r.progress(r.count));
            // The listing comes after the container took the model, so a failure while writing it
            // keeps the model's number, target and row.
            if (truth(r.logstream)) {
                py::object mat = distance_matrix(tokens);
                py::object ls = r.logstream;
                write_to(ls, py::str("\n") + modelname + py::str("\n"));
                write_to(ls, smiles + py::str("\n"));
                write_to(ls, pyformat_str("distance max: %d\n", py::make_tuple(mat.attr("max")())));
                write_to(ls, py::str(mat));
                write_to(ls, py::str("\n"));
            }
        } catch (py::error_already_set &e) {
            // Only Exception subclasses are written and skipped; an interrupt leaves the loop at
            // once.
            if (!e.matches(PyExc_Exception)) throw;
            write_to(r.writer, pyformat_str("Error in analysing molecule #%d -> %s smiles: %s\n",
                                            py::make_tuple(ii, modelname, smiles)));
            // A model the container took keeps its number, target and row;
            // otherwise none of the three keeps anything of it.
            if (!taken) {
                if (recorded) {
                    r.targets.attr("pop")();
                    r.datacsvlist.attr("pop")();
                }
                // Lowered so that the next model built takes this number.
                --r.count;
            }
            // With stopCreateOnException set, the error ends the creation once its line is
            // written.
            if (truth(qglobal("stopCreateOnException"))) throw;
        }
    }
}

}  // namespace korvel::qxprograms
