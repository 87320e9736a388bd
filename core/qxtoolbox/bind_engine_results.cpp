// The result table of a trained network, and the data-source services: row
// iterator, base length and the target file of the current property.
#include <pybind11/numpy.h>

#include "arrays.hpp"
#include "bind_engine_common.hpp"
#include "engine_results.hpp"

namespace korvel::qxtoolbox {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The fields hold the input count, the output count, the transfer results array and the jacobian
// array of one network.
struct NetworkArrays {
    py::object ni, no, transfer, jacobian;
};

// Counts and arrays by member names, or, when one of them is missing, from
// the network's table of values and array reader.
NetworkArrays network_arrays(const py::object &reseau) {
    // The four member reads are tried together. An AttributeError on any one of them switches to
    // the info table and array reader. Any other error propagates.
    try {
        NetworkArrays a;
        a.ni = reseau.attr("inputCount");
        a.no = reseau.attr("outputCount");
        auto [transfer, jacobian] = unpack_two(reseau.attr("getTransferResults")());
        a.transfer = transfer;
        a.jacobian = jacobian;
        return a;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    py::object C = qglobal("C");
    py::object info = reseau.attr("info");
    NetworkArrays a;
    a.ni = info[C.attr("INPUT_COUNT")];
    a.no = info[C.attr("OUTPUT_COUNT")];
    // The arguments to getArray are passed exactly as the network's reader expects.
    a.transfer = reseau.attr("getArray")(-1, C.attr("VE_TRAINING_DATA_LONG"));
    a.jacobian = reseau.attr("getArray")(0, C.attr("VE_JACOBIAN"));
    return a;
}

std::size_t dim(const py::object &array, int axis) {
    // The element of `shape` at `axis` is cast to an unsigned size; a negative axis counts from
    // the end, as Python indexing does.
    return py::object(array.attr("shape")[py::int_(axis)]).cast<std::size_t>();
}

[[noreturn]] void raise_out_of_bounds(long index, std::size_t size) {
    // The message uses the same wording as NumPy's own out-of-bounds indexing error.
    raise(PyExc_IndexError,
          "index " + std::to_string(index) + " is out of bounds for axis 0 with size " + std::to_string(size));
}

// Python addition is used, so for text this concatenates.
py::object add(const py::handle &a, const py::handle &b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// Python %-formatting is applied with `name` as the single argument.
py::object format(const char *fmt, const py::handle &name) { return py::str(fmt).attr("__mod__")(name); }

py::list titles_of(const py::object &reseau, long outputs, bool with_inputs, const py::object &quotechar,
                   const py::object &pptyname) {
    const bool has_ppty = truth(pptyname);
    py::list inputs = with_inputs ? py::list(reseau.attr("inputNames")) : py::list();
    py::list output_names;
    py::object property;
    if (outputs == 1) {
        // A single output is titled by pptyname when one is given, otherwise by the network's
        // first output name. Several outputs use the full output name list.
        property = has_ppty ? pptyname : py::object(reseau.attr("outputNames")[py::int_(0)]);
    } else {
        output_names = py::list(reseau.attr("outputNames"));
    }
    py::list parameters(reseau.attr("parameterNames"));
    py::list titles;
    // title_plan decides the order and kind of the titles. This loop only turns each planned part
    // into text.
    for (const TitlePart &part :
         title_plan(outputs, with_inputs, inputs.size(), output_names.size(), parameters.size())) {
        py::object name;
        switch (part.kind) {
        case TitleKind::Input: name = inputs[part.index]; break;
        case TitleKind::Output: name = output_names[part.index]; break;
        case TitleKind::Computed: name = format("Computed %s", output_names[part.index]); break;
        case TitleKind::LeverageOf: name = format("Leverage(%s)", output_names[part.index]); break;
        case TitleKind::ResidualOf: name = format("Residual(%s)", output_names[part.index]); break;
        case TitleKind::CostOf: name = format("cost(%s)", output_names[part.index]); break;
        case TitleKind::Loo: name = format("LOO %s", output_names[part.index]); break;
        case TitleKind::Property: name = property; break;
        case TitleKind::ComputedProperty: name = format("Computed %s", property); break;
        case TitleKind::Leverage: name = py::str("Leverage"); break;
        case TitleKind::Residual: name = py::str("Residual"); break;
        case TitleKind::Cost: name = py::str("cost"); break;
        case TitleKind::LooProperty: name = format("LOO %s", property); break;
        case TitleKind::Parameter: name = parameters[part.index]; break;
        }
        // Each title is wrapped in quotechar; for example, quotechar '"' and "logP" give
        // "\"logP\"".
        titles.append(add(add(quotechar, name), quotechar));
    }
    if (has_ppty) {
        // The property's own two titles stand bare.
        titles[0] = pptyname;
        titles[1] = format("Computed %s", pptyname);
    }
    return titles;
}

py::object get_results(const py::object &, const py::object &reseau, const py::object &quotechar,
                       const py::object &withtitles, const py::object &pptyname) {
    NetworkArrays a = network_arrays(reseau);
    const long outputs = py::int_(a.no).cast<long>();
    // A negative output count is refused, because it would wrap around when cast to an unsigned
    // size.
    if (outputs < 0) raise(PyExc_ValueError, "negative output count: " + std::to_string(outputs));
    ResultShape shape{dim(a.transfer, 0), dim(a.transfer, 1), static_cast<std::size_t>(outputs), dim(a.jacobian, 1)};
    // The table is created before any check, so a network with no transfer rows returns an
    // all-zero table with zero rows.
    py::object table = qglobal("np").attr("zeros")(py::make_tuple(shape.rows, shape.width()));
    if (shape.rows > 0) {
        // NumPy's C interface is made ready before the typed arrays below are built.
        numpy_ready();
        // forcecast converts each input to a C-ordered double array, copying it when its type or
        // layout differs.
        Doubles transfer(a.transfer), jacobian(a.jacobian);
        if (transfer.ndim() != 2 || jacobian.ndim() != 2)
            raise(PyExc_ValueError, "transfer results and jacobian must be two-dimensional arrays");
        // The errors that row-by-row filling would meet first: a column of a
        // transfer row, then a jacobian row, beyond the array.
        long missing = first_missing_column(shape);
        if (missing >= 0) raise_out_of_bounds(missing, shape.nf);
        if (static_cast<std::size_t>(jacobian.shape(0)) < shape.rows)
            raise_out_of_bounds(static_cast<long>(jacobian.shape(0)), static_cast<std::size_t>(jacobian.shape(0)));
        py::array_t<double> out(table);
        fill_result_table(transfer.data(), jacobian.data(), shape, out.mutable_data());
        // When `out` had to be a converted copy of the table, its values are written back so the
        // returned table holds them.
        if (out.ptr() != table.ptr()) table.attr("__setitem__")(py::ellipsis(), out);
    }
    py::object correl = reseau.attr("correlMatrix");
    // Without titles the fourth element is None, and titles_of is never called.
    if (!truth(withtitles)) return py::make_tuple(table, correl, reseau.attr("projectionMatrix"), py::none());
    // Input names are included in the titles only when the input count is true, that is, nonzero.
    py::list titles = titles_of(reseau, outputs, truth(a.ni), quotechar, pptyname);
    return py::make_tuple(table, correl, reseau.attr("projectionMatrix"), titles);
}

py::object data_iterator(const py::object &self) {
    // A missing or false datasource gives None instead of an iterator.
    if (!truth(self.attr("datasource"))) return py::none();
    return self.attr("datasource").attr("iterData")(true);
}

py::object base_length(const py::object &self) { return self.attr("_baselen"); }

void set_base_length(const py::object &self, const py::object &value) { self.attr("_baselen") = value; }

py::object targets_from_file(const py::object &self) {
    py::object folder = via_instance(self, "getProjectConf", get_project_conf, py::str("general"),
                                     py::str("workingdir"), py::str(""), py::bool_(false));
    // The path is workingdir/properties/<current property>. An empty working folder gives the
    // relative path properties/<current property>.
    py::object path = qglobal("os").attr("path").attr("join")(folder, "properties", self.attr("curproperty"));
    return qglobal("np").attr("loadtxt")(path);
}

}  // namespace

MethodTable engine_results_methods() {
    return {
        engine_method("getResults", {{"reseau"}, {"quotechar", "''"}, {"withtitles", "True"}, {"pptyname", "''"}},
                      &get_results,
                      "(table, correlation matrix, projection matrix, titles) of a trained network: "
                      "per example its transfer results, leave-one-out values and jacobian row."),
        engine_property("dataiterator", &data_iterator),
        engine_property("baselen", &base_length),
        engine_setter("sbaselen", "baselen", &set_base_length),
        engine_method("getTargetsFromFile", {}, &targets_from_file,
                      "Target values of the current property, read from its file in the working "
                      "folder."),
    };
}

}  // namespace korvel::qxtoolbox
