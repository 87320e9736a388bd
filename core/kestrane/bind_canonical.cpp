// Canonical SMILES: writing a molecule's text, and the module functions
// that write or check the texts of SMILES and of lists of them.
#include <pybind11/numpy.h>

#include "analysis.hpp"
#include "arrays.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

using namespace pybind11::literals;

py::object recreate_broken_bonds(py::object self) {
    self.attr("clearbrokens")();
    self.attr("_ringsmiles") = py::int_(0);
    py::list toks = tokens_of(self);
    for (py::handle tok : toks) tok.attr("written") = false;
    // An empty molecule has no ring closure to number.
    if (toks.size() > 0) toks[0].attr("populatebrokenbonds")(self);
    return py::none();
}

// The molecule's class and its first token's class are the module's own,
// and no method that the writing calls is put on the molecule or a token:
// nothing between the ring-closure preparation and the writing reads the
// numbers that the preparation gives.
bool own_writing(const py::handle &self) {
    if (!is_own_molecule(self) || !own_writer_methods()) return false;
    py::list toks = tokens_of(self);
    if (!no_instance_writer_methods(self, toks)) return false;
    if (toks.size() == 0) return true;
    static const AttrName token_name("SmiToken");
    return Py_TYPE(toks[0].ptr()) == reinterpret_cast<PyTypeObject *>(module_global(token_name).ptr());
}

py::object write_smiles(py::object self, py::object isomeric, py::object with_ind_list,
                     py::object withname, py::object full_h, py::object itermax) {
    bool own = own_writing(self);
    py::list toks = tokens_of(self);
    // No text reads back as a molecule without atoms.
    if (toks.size() == 0) raise(PyExc_ValueError, no_atom_to_write);
    py::object data = py::str("");
    py::object ind_list = py::list();
    // The module's own molecule and tokens: distances, start atom and text
    // in one pass, which numbers every bond's ring closure itself.
    bool start_writes = false;
    py::object done = own ? write_own_molecule(self, toks, truth(isomeric), truth(full_h), start_writes) : py::none();
    // a writer of a token's own reads the numbers the preparation gives:
    // the start token's, or (when the compiled writing declined before it
    // knew the start) any token's
    if (start_writes || (own && done.is_none() && !every_token_writes_own(toks))) own = false;
    if (done.is_none()) {
        self.attr("computedistances")("includebroken"_a = true);
        if (own) {
            // The numbers that the preparation walk would give are read by
            // nobody before the writer numbers the closures of its own text.
            self.attr("clearbrokens")();
            self.attr("_ringsmiles") = py::int_(0);
        } else {
            self.attr("recreatebrokenbonds")();
        }
        toks = tokens_of(self);  // as the preparation leaves it
    }
    if (toks.size() > 0) {
        if (!done.is_none()) {
            data = done[py::int_(0)];
            ind_list = done[py::int_(1)];
        } else {
            for (py::handle tok : toks) tok.attr("written") = false;
            py::object start = self.attr("getSmilesStart")();
            py::object tok = list_item(toks, as_index(start));
            auto written = unpack(tok.attr("getSmiles")(self, "isomeric"_a = isomeric, "fullH"_a = full_h), 3);
            data = written[0];
            ind_list = written[2];
        }
        if (truth(itermax)) {
            py::object kestrane_class = module_global("Kestrane");
            auto rewrite = [&](const py::object &text) {
                py::object moltest = kestrane_class(text, "fullH"_a = full_h);
                return unpack(moltest.attr("getSmiles")(isomeric, "withIndList"_a = true,
                                                         "fullH"_a = full_h),
                              2);
            };
            auto test = rewrite(data);
            long long rounds = 0;
            while (compare(test[0], data, Py_NE) && compare(py::int_(rounds), itermax, Py_LT)) {
                ++rounds;
                data = test[0];
                // a copy: the list itself is rewritten below
                py::object mem = checked(PySequence_List(ind_list.ptr()));
                py::ssize_t i = 0;
                for (py::handle place : py::iter(test[1])) {
                    py::object entry = checked(PyObject_GetItem(mem.ptr(), place.ptr()));
                    check_status(PyObject_SetItem(ind_list.ptr(), py::int_(i).ptr(), entry.ptr()));
                    ++i;
                }
                test = rewrite(data);
            }
        }
    }
    const bool with_list = truth(with_ind_list), with_name = truth(withname);
    if (!with_list && !with_name) return data;
    py::list out;
    if (with_name) out.append(self.attr("name"));
    out.append(data);
    if (with_list) out.append(ind_list);
    return py::tuple(out);
}

// ---------------------------------------------------------------------------
// Module functions

py::object smiles_to_canonic(py::object source, py::object isomeric, py::object kekulize,
                           py::object indexlist, py::object withname, py::object full_h,
                           py::object itermax) {
    py::object kestrane_class = module_global("Kestrane");
    if (py::isinstance<py::str>(source)) {
        py::object mol = kestrane_class(source, "fullH"_a = full_h);
        if (truth(kekulize)) {
            py::int_ one(1), two(2);
            py::object less = checked(PyNumber_Subtract(kekulize.ptr(), one.ptr()));
            mol.attr("kekulize")(checked(PyNumber_Remainder(less.ptr(), two.ptr())));
        }
        if (compare(module_global("verbose"), py::int_(1), Py_GT)) {
            mol.attr("printAll")();
        }
        return mol.attr("getSmiles")(isomeric, indexlist, "itermax"_a = itermax,
                                     "fullH"_a = full_h);
    }
    if (!PyList_Check(source.ptr())) return py::none();
    py::list src = py::reinterpret_borrow<py::list>(source);
    py::list out;
    if (src.size() == 0) return std::move(out);
    if (PyTuple_Check(py::object(src[0]).ptr())) {
        for (py::handle item : src) {
            // A text among the pairs would be split into characters (a
            // two-letter text into a one-letter name and SMILES): refuse it.
            if (PyUnicode_Check(item.ptr())) {
                raise(PyExc_ValueError,
                              "expected a (name, SMILES) pair, got the text " +
                                  py::repr(item).cast<std::string>());
            }
            auto pair = unpack(item, 2);
            py::object mol = kestrane_class(pair[1], pair[0], "fullH"_a = full_h);
            out.append(mol.attr("getSmiles")(isomeric, indexlist, withname, "itermax"_a = itermax));
        }
    } else {
        for (py::handle item : src) {
            py::object mol = kestrane_class(item, "fullH"_a = full_h);
            out.append(mol.attr("getSmiles")(isomeric, indexlist, "itermax"_a = itermax));
        }
    }
    return std::move(out);
}

py::object stabilize_smiles(py::object source, py::object isomeric, py::object indexlist,
                           py::object /*withname*/, py::object full_h, py::object itermax) {
    py::object mol = module_global("Kestrane")(source, "fullH"_a = full_h);
    return mol.attr("getSmiles")("isomeric"_a = isomeric, "withIndList"_a = indexlist,
                                 "fullH"_a = full_h, "itermax"_a = itermax);
}

py::object add_class_to_smiles(py::object source, py::object markatom, py::object data,
                            py::object prefix, py::object reduced, py::object full_h,
                            py::object withindex) {
    if (py::isinstance<py::str>(markatom)) {
        py::list wrapped;
        wrapped.append(markatom);
        markatom = wrapped;
    }
    if (py_contains(markatom, py::str("H"))) full_h = py::bool_(true);
    py::object text = module_global("stabilizeSmiles")(source, false);
    py::object mol = module_global("Kestrane")(text, "fullH"_a = full_h);
    py::object candidates = truth(reduced) ? mol.attr("getReducedList")() : tokens_of(mol);
    const bool with_prefix = truth(prefix), with_index = truth(withindex);
    py::list out;
    for (py::handle tok : py::iter(candidates)) {
        if (!py_contains(markatom, tok.attr("symbol"))) continue;
        py::object mark = tok.attr("applidata");
        tok.attr("applidata") = data;
        py::object mass;
        if (with_prefix) {
            mass = tok.attr("_atomicMass");
            tok.attr("_atomicMass") = prefix;
        }
        py::object smiles = mol.attr("getSmiles")(true, "fullH"_a = full_h);
        if (with_index)
            out.append(py::make_tuple(tok.attr("numero"), smiles));
        else
            out.append(smiles);
        tok.attr("applidata") = mark;
        if (with_prefix) tok.attr("_atomicMass") = mass;
    }
    return std::move(out);
}

py::object is_smiles(py::object value) {
    try {
        module_global("Kestrane")(value);
    } catch (py::error_already_set &e) {
        if (e.matches(module_global("SmileParserError"))) return py::bool_(false);
        throw;
    }
    return py::bool_(true);
}

py::object is_int(py::object val) {
    PyObject *r = PyNumber_Long(val.ptr());
    if (!r) {
        PyErr_Clear();
        return py::bool_(false);
    }
    Py_DECREF(r);
    return py::bool_(true);
}

}  // namespace

MethodTable canonical_methods() {
    return {
        method("recreatebrokenbonds", &recreate_broken_bonds),
        method("getSmiles", &write_smiles, py::arg("isomeric") = false, py::arg("withIndList") = false,
               py::arg("withname") = false, py::arg("fullH") = false, py::arg("itermax") = 0),
        // The second name of the writer is the same function object.
        {"toSmiles", [](py::handle cls, const char *name) { py::setattr(cls, name, cls.attr("__dict__")["getSmiles"]); }},
    };
}

void bind_canonical_functions(py::module_ m) {
    m.def("SmilesToCanonic", &smiles_to_canonic, py::arg("source"), py::arg("isomeric") = false,
          py::arg("kekulize") = 0, py::arg("indexlist") = false, py::arg("withname") = false,
          py::arg("fullH") = false, py::arg("itermax") = 0);
    m.def("stabilizeSmiles", &stabilize_smiles, py::arg("source"), py::arg("isomeric") = false,
          py::arg("indexlist") = false, py::arg("withname") = false, py::arg("fullH") = false,
          py::arg("itermax") = 10);
    // One default list, made here and shared by every call that omits it.
    py::list markatom;
    markatom.append("C");
    m.def("addClassToSmiles", &add_class_to_smiles, py::arg("source"), py::arg("markatom") = markatom,
          py::arg("data") = 1, py::arg("prefix") = 0, py::arg("reduced") = false, py::arg("fullH") = false,
          py::arg("withindex") = false);
}

void bind_check_functions(py::module_ m) {
    m.def("isSmiles", &is_smiles, py::arg("value"));
    m.def("isInt", &is_int, py::arg("val"));
}

}  // namespace korvel::kestrane
