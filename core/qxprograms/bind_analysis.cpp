// The base analysis: every SMILES of a base parsed, the molecule statistics
// added up in C++ (basestats), the report, the per-molecule CSV file and
// the seventeen-value result.
#include <cerrno>
#include <string>
#include <vector>

#include "basestats.hpp"
#include "bindings.hpp"
#include "assertions.hpp"
#include "pyfiles.hpp"
#include "qxprograms_common.hpp"
#include "same_file.hpp"

namespace korvel::qxprograms {
namespace {

// The lookup text of a table key: texts by their characters, any other key
// by its type and repr, so keys of different types never meet.
std::string key_text(const py::handle &key) {
    if (PyUnicode_Check(key.ptr())) return "s" + utf8_of(key);
    return std::string("o") + Py_TYPE(key.ptr())->tp_name + ":" + utf8_of(py::repr(key));
}

// A count table of C++ counts with the Python key object of every entry.
struct KeyedTable {
    CountTable<std::string> &table;
    std::vector<py::object> &objects;
    std::size_t slot(const py::handle &key) {
        auto s = table.slot(key_text(key));
        if (s.second) objects.push_back(py::reinterpret_borrow<py::object>(key));
        return s.first;
    }
    long long read(const py::handle &key) { return table.count(slot(key)); }
};

// The delimiter kept to its ASCII characters, as a text.
py::object ascii_only(const py::object &delimiter) {
    return delimiter.attr("encode")("ascii", "ignore").attr("decode")("ascii");
}

// Python's str() of a cell as csv writes it: None gives an empty cell.
std::string cell_text(const py::handle &cell) {
    if (cell.is_none()) return std::string();
    return utf8_of(PyUnicode_Check(cell.ptr()) ? py::reinterpret_borrow<py::object>(cell) : py::str(cell));
}

// No rows given and no base file: the interpreter's FileNotFoundError that
// names the file, of a class that is also the AssertionError this source
// check has always raised, so that callers catching that still do.
[[noreturn]] void raise_missing_base(const py::object &filename) {
    static PyObject *cls = nullptr;  // made once, kept for the process
    if (!cls) {
        py::dict body;
        body["__module__"] = py::str("korvel.core.qxprograms");
        body["__doc__"] = py::str("No rows were given and the base file does not exist.");
        py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
            "MissingBaseError", py::make_tuple(py::handle(PyExc_FileNotFoundError), py::handle(PyExc_AssertionError)),
            body);
        cls = made.release().ptr();
    }
    py::object text = truth(filename) ? py::str("no rows were given and the base file does not exist")
                                      : py::str("no rows were given and no base file was named");
    raise_args(cls, py::make_tuple(ENOENT, text, filename));
}

// The file the rows of the base come from: `filename`, or the file of the
// library's own reader handed in as the rows; None for other rows.
py::object base_file(bool from_file, const py::object &iterator, const py::object &filename) {
    return from_file ? filename : reader_file(iterator);
}

// Refused before anything is written: a CSV file that is the base itself
// would take its place, the base replaced by its analysis.
void refuse_the_base_as_target(const py::object &target, const py::object &base) {
    if (base.is_none() || !same_file(fs_path(target), fs_path(base))) return;
    korvel::raise_str(PyExc_ValueError,
                      korvel::pyformat_str("targetfilename %r is the base file %r itself: its analysis would take "
                                           "the place of the base; nothing was written, name another file",
                                           py::make_tuple(target, base)));
}

struct Analysis {
    // Working values, all new at every call.
    py::object res = py::list(), grade = py::int_(0), iso = py::int_(0), chiral = py::int_(0);
    BaseTotals totals;
    std::vector<py::object> occurs_keys, occurmols_keys;
    KeyedTable occurs{totals.occurs, occurs_keys};
    KeyedTable occurmols{totals.occurmols, occurmols_keys};
    py::list chargelist, names, smilist, valueslist, occurloclist, errorlist;
    py::object titles = py::list();
    long long count = -1;
    long long jj = 0;
    bool limited = false;

    OutputFile csv;
    char delimiter = ';';
    // The delimiter the file's lines were split at (None for rows handed in).
    py::object delimiter_read = py::none();
    // The file reader, which tells the line a row begins on (None for rows
    // handed in).
    py::object reader = py::none();
    // The delimiter of a file of delimited text, by which a cell that took
    // rows in is told (text_delimiter); None for rows handed in.
    py::object split_at = py::none();
    py::object cyclemax, isoalgo, fullH;

    // An error text of a row: listed, then written to the standard error
    // stream with its line end.
    void report_error(const py::object &text) {
        errorlist.append(text);
        write_to(current_stderr(), text);
        write_to(current_stderr(), py::str("\n"));
    }

    // The parse error of the analysis for a SyntaxError or IndexError of the
    // parser: the detailed form when the text has the five fields of the
    // parser's errors, the short form otherwise (a lexer error among them).
    py::object parser_error(py::error_already_set &e, const py::object &smiles, const py::object &name) {
        py::object cls = qglobal("SmileParserError");
        py::object text = py::none();
        if (e.matches(PyExc_SyntaxError)) text = py::getattr(e.value(), "msg", py::none());
        if (PyUnicode_Check(text.ptr())) {
            py::list fields = text.attr("split")(";");
            if (py::len(fields) >= 5)
                return cls(fields[4], fields[0], fields[1], py::int_(count), fields[2]);
        }
        return cls("IndexError in SmileParser", smiles, "", py::int_(count), py::arg("modelname") = name);
    }

    // " (line N of the file)" for a row read from a file: the row number
    // counts molecule rows from 0, an editor counts lines from 1.
    py::object file_line() const {
        long long at = 0;
        if (reader.is_none() || !try_exact_int(py::getattr(reader, "line", py::none()), at) || at <= 0)
            return py::str("");
        return korvel::pyformat_str(" (line %d of the file)", py::make_tuple(at));
    }

    void read_row(const py::object &row);
    void analyse_molecule(const py::object &row, const py::object &mol);
    void write_report(const py::object &logstream);
};

void Analysis::read_row(const py::object &row) {
    // A column-format reader pads a short line with empty cells: refused as
    // the short row it is, not parsed as an empty SMILES.
    long long held = 0;
    if (try_exact_int(py::getattr(row, "cellcount", py::none()), held) && held < 2) {
        const Py_ssize_t n = written_cells(row, static_cast<Py_ssize_t>(held));
        report_error(korvel::pyformat_str("Unreadable row %d%s: %d cell%s where a name and a SMILES are needed%s",
                                          py::make_tuple(count, file_line(), n, n == 1 ? "" : "s",
                                                         short_row_detail(row, delimiter_read))));
        return;
    }
    py::object name, smiles;
    try {
        name = cell_as_text(row[py::int_(0)]).attr("strip")();
        smiles = cell_as_text(row[py::int_(1)]).attr("strip")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A row without readable name and SMILES is reported and skipped,
        // so the per-row lists hold only rows that were read.
        py::object type_name = py::type::of(e.value()).attr("__name__");
        report_error(korvel::pyformat_str("Unreadable row %d%s: %s: %s%s",
                                          py::make_tuple(count, file_line(), type_name, py::str(e.value()),
                                                         short_row_detail(row, delimiter_read))));
        return;
    }
    // A SMILES that a blank would cut, or a cell that swallowed rows: not
    // analysed as some other molecule.
    if (CellFaultText fault = name_or_smiles_fault(name, smiles)) {
        report_error(korvel::pyformat_str("Unreadable row %d%s: %s", py::make_tuple(count, file_line(), fault.text)));
        return;
    }
    if (CellFaultText fault = swallowing_cell(row, split_at, 0, false)) {
        report_error(korvel::pyformat_str("Unreadable row %d%s: %s", py::make_tuple(count, file_line(), fault.text)));
        return;
    }
    names.append(name);
    smilist.append(smiles);
    py::object floatex = qglobal("floatex");
    Py_ssize_t n = py::len(row);
    if (n == 3) {
        valueslist.append(floatex(row[py::int_(2)]));
    } else {
        py::list values;
        for (Py_ssize_t i = 2; i < n; ++i) values.append(floatex(row[py::int_(i)]));
        valueslist.append(values);
    }
    py::object mol;
    try {
        mol = qglobal("Kestrane")(smiles, py::arg("isoalgo") = isoalgo, py::arg("fullH") = fullH);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_IndexError)) throw;
        py::object err = parser_error(e, smiles, name);
        report_error(err.attr("message"));
        return;
    }
    analyse_molecule(row, mol);
}

void Analysis::analyse_molecule(const py::object &row, const py::object &mol) {
    auto stats = unpack(mol.attr("analyse")(res, grade, iso, chiral), 8);
    res = stats[0];
    grade = stats[1];
    iso = stats[2];
    chiral = stats[3];
    const py::object &occurloc = stats[4], &occurmolsloc = stats[5], &cycleloc = stats[6];
    occurloclist.append(occurloc);
    for (py::handle key : stats[7])
        if (totals.charges.slot(key_text(key)).second) chargelist.append(key);
    if (csv.is_open() && (cyclemax.is_none() || py_eq(cycleloc, cyclemax))) {
        std::vector<std::string> cells{std::to_string(++jj)};
        for (py::handle cell : row) cells.push_back(cell_text(cell));
        if (FileReplaceError err = csv.write(csv_row(cells, delimiter))) raise_file_error(err, py::none());
    }
    MoleculeCounts counts;
    for (py::handle key : occurloc.attr("keys")())
        counts.occurrences.emplace_back(occurs.slot(key), as_index(occurloc[key]));
    for (py::handle key : occurmolsloc.attr("keys")())
        counts.molecules.emplace_back(occurmols.slot(key), as_index(occurmolsloc[key]));
    counts.cycle_slot = totals.cycles.slot(as_index(cycleloc)).first;
    totals.add(counts);
}

void Analysis::write_report(const py::object &logstream) {
    // Reading a key the base lacks adds it with 0, in report order.
    ReportData data;
    data.count = count;
    for (py::handle atom : res)
        data.atoms.push_back({utf8_of(py::str(atom)), occurs.read(atom), occurmols.read(atom)});
    py::object gradekey = qglobal("gradekey"), isokey = qglobal("isokey"), chikey = qglobal("chikey");
    for (long long i = 1, last = as_index(grade); i <= last; ++i) data.grades.push_back(occurs.read(gradekey(i)));
    for (int i = 0; i < 2; ++i) data.isomers[i] = occurs.read(isokey(i + 1));
    for (int i = 0; i < 2; ++i) data.chiralities[i] = occurs.read(chikey(i + 1));
    for (std::size_t i = 0; i < totals.cycles.size(); ++i)
        data.cycles.emplace_back(totals.cycles.key(i), totals.cycles.count(i));
    for (const std::string &line : report_lines(data)) write_to(logstream, text_of_utf8(line));
}

py::object count_table(const CountTable<std::string> &table, const std::vector<py::object> &keys) {
    py::object out = qglobal("defaultdict")(py::type::of(py::int_(0)));
    for (std::size_t i = 0; i < table.size(); ++i) out[keys[i]] = py::int_(table.count(i));
    return out;
}

py::object cycle_table(const CountTable<long long> &table) {
    py::object out = qglobal("defaultdict")(py::type::of(py::int_(0)));
    for (std::size_t i = 0; i < table.size(); ++i) out[py::int_(table.key(i))] = py::int_(table.count(i));
    return out;
}

py::tuple analysebase(py::object iterator, py::object filename, py::object filetype, py::object datarange,
                      py::object skipline, py::object delimiter, py::object datafmt, py::object logstream,
                      py::object cyclemax, py::object targetfilename, py::object maxlength,
                      py::object titlesfirst, py::object isoalgo, py::object fullH) {
    const bool from_file = !truth(iterator);
    if (from_file && assertions_enabled() && !truth(qglobal("os").attr("path").attr("exists")(filename)))
        raise_missing_base(filename);
    py::object source = iterator;
    if (from_file) {
        delimiter = ascii_only(delimiter);
        if (!truth(filetype)) filetype = qglobal("os").attr("path").attr("splitext")(filename)[py::int_(1)][py::slice(1, {}, {})];
        source = qglobal("dataiterator")(filename, filetype, datarange, skipline, delimiter, datafmt);
    }
    Analysis a;
    if (from_file) {
        a.delimiter_read = delimiter;
        a.reader = source;
    }
    a.split_at = text_delimiter(source);
    a.cyclemax = cyclemax;
    a.isoalgo = isoalgo;
    a.fullH = fullH;
    delimiter = ascii_only(delimiter);

    // The CSV file is opened (a temporary beside it) before any row is
    // read, and put in place only once the whole analysis went through.
    if (truth(targetfilename)) {
        if (py::len(delimiter) != 1) korvel::raise(PyExc_TypeError, "\"delimiter\" must be a 1-character string");
        refuse_the_base_as_target(targetfilename, base_file(from_file, iterator, filename));
        if (FileReplaceError err = a.csv.open(fs_path(targetfilename))) raise_file_error(err, targetfilename);
        a.delimiter = utf8_of(delimiter)[0];
    }

    py::object it = iterate(source);
    long long number = 0;
    for (py::object row = next_or_null(it); row; row = next_or_null(it), ++number) {
        if (number == 0 && truth(titlesfirst)) {
            // A title row that took rows in: they are lost to the analysis.
            if (CellFaultText fault = swallowing_cell(row, a.split_at, 0, true))
                a.report_error(korvel::pyformat_str("Unreadable title row%s: %s", py::make_tuple(a.file_line(), fault.text)));
            a.titles = row;
            continue;
        }
        ++a.count;
        if (compare(py::int_(a.count), maxlength, Py_GE)) {
            // Counted, not read; no further row is taken.
            a.limited = true;
            break;
        }
        try {
            a.read_row(row);
        } catch (py::error_already_set &e) {
            if (!e.matches(qglobal("SmileParserError"))) throw;
            a.report_error(e.value().attr("message"));
        }
    }
    py::object baselimit = a.limited ? py::object(py::int_(a.count)) : py::object(py::none());

    // Refused before the CSV file takes the place of the earlier one.
    auto sorted = unpack(qglobal("sortatomlist")(a.res), 2);
    a.res = sorted[0];
    if (truth(sorted[1]))
        korvel::raise_str(qglobal("QXProgramError"),
                          korvel::pyformat_str("You must integrate the atoms %s in the Atomes list. \n"
                                               "Use the \"addatom\" function",
                                               py::make_tuple(sorted[1])));
    if (a.csv.is_open())
        if (FileReplaceError err = a.csv.close()) raise_file_error(err, targetfilename);
    if (!logstream.is_none()) a.write_report(logstream);

    py::tuple out(17);
    py::object items[17] = {a.res,
                            a.grade,
                            a.iso,
                            a.chiral,
                            count_table(a.totals.occurs, a.occurs_keys),
                            count_table(a.totals.occurmols, a.occurmols_keys),
                            cycle_table(a.totals.cycles),
                            delimiter,
                            py::int_(a.count + 1),
                            a.names,
                            a.smilist,
                            a.valueslist,
                            a.occurloclist,
                            a.titles,
                            baselimit,
                            a.chargelist,
                            a.errorlist};
    for (int i = 0; i < 17; ++i) out[i] = items[i];
    return out;
}

}  // namespace

void bind_analysis(py::module_ m) {
    py::list datafmt;
    for (int i = 0; i < 3; ++i) datafmt.append(i);
    py::object QC = m.attr("QC");
    def_function_with_defaults(m, "analysebase",
                               {"iterator", "filename", "filetype", "datarange", "skipline", "delimiter", "datafmt",
                                "logstream", "cyclemax", "targetfilename", "maxlength", "titlesfirst", "isoalgo",
                                "fullH"},
                               py::make_tuple(py::none(), "", "csv", "", 0, ";", datafmt, py::none(), py::none(), "",
                                              50000, false, QC.attr("ISOALGO_0"), QC.attr("FULLH")),
                               &analysebase,
                               "Parse the SMILES of every molecule row of a base (rows given, or the file `filename`)\n"
                               "and add up what the molecules hold.  Returns a 17-value tuple: 0 the atom kinds met,\n"
                               "1 the largest degree, 2 the largest isomer value, 3 the largest chirality, 4-6 count\n"
                               "tables of keys and ring closures, 7 the delimiter, 8 the rows read, 9-11 names,\n"
                               "SMILES and values per row, 12 per-molecule counts, 13 the title row, 14 the row\n"
                               "limit met, 15 the charge keys, 16 the error texts of the rows that were not read.");
}

}  // namespace korvel::qxprograms
