#include "qxprograms_common.hpp"

namespace korvel::qxprograms {

ModuleHome &home() {
    static ModuleHome module_home;
    return module_home;
}

void set_qglobal(const char *name, const py::handle &value) {
    check_status(PyDict_SetItemString(home().module().attr("__dict__").ptr(), name, value.ptr()));
}

py::object reader_file(const py::object &rows) {
    py::object source = py::module_::import("ferrix.datareader.excelsource").attr("DataSource");
    if (py::isinstance(rows, source)) return rows.attr("filename");
    return py::none();
}

py::object row_line(const py::object &rows, long long k) {
    long long at = 0;
    if (try_exact_int(py::getattr(rows, "line", py::none()), at) && at > 0) return py::int_(at);
    return py::int_(k + 1);
}

Py_ssize_t cells_read(const py::object &row) {
    const Py_ssize_t length = PyObject_Length(row.ptr());
    if (length < 0) throw py::error_already_set();
    long long n = 0;
    if (try_exact_int(py::getattr(row, "cellcount", py::none()), n) && n >= 0 && n < length)
        return static_cast<Py_ssize_t>(n);
    return length;
}

py::object cells_unlike_titles(const py::object &row, const py::object &titlerow) {
    const Py_ssize_t cells = cells_read(row), titles = cells_read(titlerow);
    if (cells == titles) return py::none();
    return py::make_tuple(cells, titles);
}

void refuse_row_without_its_target(const py::object &row, const py::object &titlerow, const py::object &line,
                                   const py::object &name, const py::object &delimiter) {
    const Py_ssize_t held = cells_read(row);
    if (held < 3)
        raise_str(qglobal("QXProgramError"),
                  pyformat_str("line %s of the base has %s cells: a name, a SMILES and a target are needed%s",
                               py::make_tuple(line, written_cells(row, held), short_row_detail(row, delimiter))));
    py::object unlike = cells_unlike_titles(row, titlerow);
    if (unlike.is_none()) return;
    // Taken by position from the end, the target of such a row would be
    // another column's value, or a cell no title names.
    const Py_ssize_t titles = unlike[py::int_(1)].cast<Py_ssize_t>();
    py::object last = checked(PySequence_GetItem(row.ptr(), PyObject_Length(row.ptr()) - 1));
    py::object under = titles > 0
                           ? pyformat_str(" under the last title %r",
                                          py::make_tuple(checked(PySequence_GetItem(titlerow.ptr(), titles - 1))))
                           : py::str("");
    raise_str(qglobal("QXProgramError"),
              pyformat_str("line %s of the base%s: the row has %d cells and the title row %d, so its last cell %r "
                           "is not the target%s; give each row a cell per title%s",
                           py::make_tuple(line, name.is_none() ? py::str("") : pyformat_str(", model %s", py::make_tuple(name)),
                                          held, titles, last, under,
                                          held < titles ? short_row_detail(row, delimiter) : py::str(""))));
}

Py_ssize_t written_cells(const py::object &row, Py_ssize_t held) {
    py::object cells = py::getattr(row, "rowcells", py::none());
    return cells.is_none() ? held : py::len(cells);
}

py::str short_row_detail(const py::object &row, const py::object &delimiter) {
    // Kept as Python texts: a cell may hold characters no UTF-8 text can.
    py::list parts;
    try {
        py::object cells = py::getattr(row, "rowcells", py::none());
        py::list line = cells.is_none() ? py::list(row) : py::list(cells);
        const Py_ssize_t n = py::len(line);
        py::object used = py::getattr(row, "delimiter", py::none());
        if (used.is_none()) used = delimiter;
        if (n == 1 && PyUnicode_Check(line[0].ptr())) {
            py::object text = line[0];
            for (const char *other : {",", "\t", ";", "|"}) {
                py::str candidate(other);
                if (!used.is_none() && py_eq(used, candidate)) continue;
                int found = PySequence_Contains(text.ptr(), candidate.ptr());
                if (found < 0) throw py::error_already_set();
                if (!found) continue;
                parts.append(used.is_none()
                                 ? pyformat_str("; the line %r looks separated by %r", py::make_tuple(text, candidate))
                                 : pyformat_str("; the line %r is read with the delimiter %r but looks separated by %r",
                                                py::make_tuple(text, used, candidate)));
                break;
            }
        }
        // A line split at the wrong delimiter lacks every column after the
        // first: the delimiter alone is the fault worth naming.
        if (py::len(parts) == 0) {
            py::list read, missing;
            for (py::handle c : py::getattr(row, "columns", py::tuple())) {
                read.append(py::str(c));
                if (py_gt(py::reinterpret_borrow<py::object>(c), py::int_(n))) missing.append(py::str(c));
            }
            if (py::len(missing) > 0)
                parts.append(pyformat_str("; the columns %s are read, and the line has no column %s",
                                          py::make_tuple(py::str(", ").attr("join")(read),
                                                         py::str(", ").attr("join")(missing))));
        }
    } catch (py::error_already_set &e) {
        // A row that cannot be looked into has nothing to add.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("");
    }
    return py::str("").attr("join")(parts);
}

void import_names(py::module_ m, const char *module, const std::vector<const char *> &names) {
    py::module_ mod = py::module_::import(module);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raise(PyExc_ImportError, std::string("cannot import name '") + n + "' from '" + module + "'");
        }
        m.attr(n) = py::reinterpret_steal<py::object>(v);
    }
}

}  // namespace korvel::qxprograms
