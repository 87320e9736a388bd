// saveNpToXl and the frame of saveNpsToXl: one sheet per source item with
// its title, header row, row labels and matrix, then the blocks of
// bind_export_blocks.cpp.  The writer Excel and the helpers chain, repeat
// and nonASCIICharsConvert are module globals read at every call.  A matrix
// that fails is printed and leaves no sheet; when every matrix fails, the
// earlier file is left as it was.  A block that fails after its matrix is
// printed, naming itself and its source, and the matrix stays.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "bind_export.hpp"
#include "functions.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {

long long cursor_row(const py::object &xl) { return as_index(xl.attr("currow")); }
long long cursor_column(const py::object &xl) { return as_index(xl.attr("curcol")); }
void set_cursor(const py::object &xl, long long row) { xl.attr("currow") = py::int_(row); }
void set_column(const py::object &xl, long long col) { xl.attr("curcol") = py::int_(col); }

namespace {

// Run `body`; an exception of the Exception family is printed and dropped.
template <typename Body>
void printing_errors(const py::object &g, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        global_or_builtin(g, "print")(e.value());
    }
}

// Run `body`, whose writes begin with a sheet of their own; when it raises,
// the writer takes its sheets out again before the error passes on.  The
// writer checks every cell as it is put and writes the file only when it is
// closed: a refused part is gone before the file is touched, and no cell is
// checked twice.
template <typename Body>
void as_one_part(const py::object &xl, Body &&body) {
    with_context(xl.attr("all_or_nothing")(), [&](py::object) { body(); });
}

void write_matrix_sheet(ExportIteration &it, const py::object &main_title) {
    py::object &xl = it.xl;
    xl.attr("add_worksheet")(it.sheet);
    it.col0 = it.row0 = it.rowend = 0;
    if (truth(main_title)) {
        py::list title;
        title.append(main_title);
        xl.attr("write")(title, 0, 0, "newline"_a = true);
        set_cursor(xl, 1);
        it.row0 = 1;
    }
    // Every iteration has a row to come back to, with or without labels.
    it.cur = cursor_row(xl);
    if (truth(it.head)) it.row0 += 1;
    if (truth(it.left)) {
        py::object convert = global_or_builtin(it.globals, "nonASCIICharsConvert");
        py::list labels;
        for (py::handle label : it.left) labels.append(convert(label));
        it.left = labels;
        it.col0 = 1;
        it.cur = cursor_row(xl);
        set_cursor(xl, it.row0);
        xl.attr("write_col")(it.left);
        it.rowend = cursor_row(xl);
        set_cursor(xl, it.cur);
    }
    if (truth(it.head)) xl.attr("write")(it.head, it.row0 - 1, it.col0, "newline"_a = true);
    xl.attr("write")(it.source, it.row0, it.col0);
    // The writer leaves its cursor on the last row of a table: what follows
    // starts below the matrix, also when it has more rows than labels.
    it.rowend = std::max(it.rowend, cursor_row(xl) + 1);
}

// The blocks that follow an iteration's matrix; the first that fails ends
// them, printed with its name and its source (the `number`th), and what was
// written before it stays.
void write_blocks(ExportIteration &it, Py_ssize_t number) {
    try {
        write_leverage_blocks(it);
        write_parameter_block(it);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        global_or_builtin(it.globals, "print")(pyformat_str(
            "%s of source %d (sheet %r): %s", py::make_tuple(it.block, number, it.sheet, py::str(e.value()))));
    }
}

void save_nps(const py::object &g, const py::object &filename, const py::object &sources,
              const py::object &sourceTitles, const py::object &shortTitles, const py::object &extra,
              py::object extrasheet, const py::object &extrarow, const py::object &header,
              const py::object &headers, const py::object &lefter, const py::object &lefters, py::object sheets,
              const py::object &minmax) {
    const Py_ssize_t count = PyObject_Length(sources.ptr());
    if (count < 0) throw py::error_already_set();
    if (count == 0) return;
    const Py_ssize_t named = PyObject_Length(sheets.ptr());
    if (named < 0) throw py::error_already_set();
    const Py_ssize_t dl = count - named;
    if (dl != 0) sheets = global_or_builtin(g, "chain")(sheets, global_or_builtin(g, "repeat")("", dl));

    py::object writer = global_or_builtin(g, "Excel")(filename);
    Py_ssize_t tried = 0, written = 0;
    with_context(writer, [&](py::object xl) {
        if (truth(extra)) {
            // The caller's block writes as it goes and fails only when run:
            // its sheet keeps what it wrote before the failure.
            printing_errors(g, [&] {
                if (!truth(extrasheet)) extrasheet = py::str("ExtraSheet");
                xl.attr("add_worksheet")(extrasheet);
                extra.attr("save")(xl, "lrow"_a = extrarow);
            });
        }
        py::object main_title = truth(sourceTitles) ? py::object(sourceTitles[py::int_(0)]) : py::str("");
        py::object left_series;
        if (!lefters.is_none() && py::len(lefters) != 0)
            left_series = lefters;
        else
            left_series = global_or_builtin(g, "repeat")(lefter);
        py::object head_series = headers.is_none() ? global_or_builtin(g, "repeat")(header) : headers;
        py::object steps = global_or_builtin(g, "zip")(sources, head_series, left_series, sheets);
        for (py::handle step : steps) {
            auto parts = unpack(step, 4);
            auto items = unpack(parts[0], 3);
            ExportIteration it;
            it.globals = g;
            it.xl = xl;
            it.source = items[0];
            it.dispMat = items[1];
            it.projMat = items[2];
            it.head = parts[1];
            it.left = parts[2];
            it.sheet = parts[3];
            it.sourceTitles = sourceTitles;
            it.shortTitles = shortTitles;
            it.minmax = minmax;
            ++tried;
            bool accepted = false;
            printing_errors(g, [&] {
                as_one_part(xl, [&] { write_matrix_sheet(it, main_title); });
                accepted = true;
            });
            if (!accepted) continue;
            ++written;
            write_blocks(it, tried);
        }
        // Every matrix refused: the earlier file stays, not replaced by an
        // empty workbook or by the extra block alone.
        if (tried > 0 && written == 0) xl.attr("discard")();
    });
}

}  // namespace

namespace detail {

void def_saveNpToXl(py::module_ &m) {
    py::object g = m.attr("__dict__");
    // The list default is made once and shared by every call that omits it.
    def_function_with_defaults(
        m, "saveNpToXl", {"filename", "source", "header", "sheet"}, py::make_tuple(py::list(), "sheet_1"),
        [g](py::object filename, py::object source, py::object header, py::object sheet) {
            py::object writer = global_or_builtin(g, "Excel")(filename, sheet);
            with_context(writer, [&](py::object xl) {
                if (truth(header)) xl.attr("write")(header, "newline"_a = true);
                xl.attr("write")(source);
            });
        });
}

void def_saveNpsToXl(py::module_ &m) {
    py::object g = m.attr("__dict__");
    py::list sheets;
    sheets.append("");
    def_function_with_defaults(
        m, "saveNpsToXl",
        {"filename", "sources", "sourceTitles", "shortTitles", "extra", "extrasheet", "extrarow", "header",
         "headers", "lefter", "lefters", "sheets", "minmax"},
        py::make_tuple(py::none(), py::none(), py::none(), py::none(), py::list(), py::list(), py::none(), py::none(),
                       py::none(), sheets, 0),
        [g](py::object filename, py::object sources, py::object sourceTitles, py::object shortTitles,
            py::object extra, py::object extrasheet, py::object extrarow, py::object header, py::object headers,
            py::object lefter, py::object lefters, py::object sheets_, py::object minmax) {
            save_nps(g, filename, sources, sourceTitles, shortTitles, extra, extrasheet, extrarow, header, headers,
                     lefter, lefters, sheets_, minmax);
        });
}

}  // namespace detail
}  // namespace korvel::qxtoolbox
