/*
 * Formats the base analysis report and its CSV rows, and buffers output to a ReplacingFile that
 * only takes the place of an earlier file when close() succeeds. Writes gather in a buffer flushed
 * to the file in 64 KiB batches. The first write error is remembered, so close() abandons the file
 * instead of committing a partial one.
 */
#include "basestats.hpp"

#include <cerrno>

namespace korvel::qxprograms {

// Each string ends with its own line end and is written as one piece, in the fixed order of the
// report.
std::vector<std::string> report_lines(const ReportData &data) {
    std::vector<std::string> lines;
    lines.reserve(8 + data.atoms.size() + data.grades.size() + data.cycles.size());
    lines.emplace_back("Analyse de base de donn\xc3\xa9""es de smiles\n");
    lines.emplace_back("champs: \n");
    lines.push_back(std::to_string(data.count) + " mod\xc3\xa8les\n");
    lines.emplace_back("Occurences:\n");
    for (const auto &a : data.atoms)
        lines.push_back("\t" + a.symbol + "\t" + std::to_string(a.occurs) + "\t" + std::to_string(a.molecules) + "\n");
    for (std::size_t i = 0; i < data.grades.size(); ++i)
        lines.push_back("\tgrd(" + std::to_string(i + 1) + ")\t" + std::to_string(data.grades[i]) + "\n");
    for (int i = 0; i < 2; ++i)
        lines.push_back("\tiso(" + std::to_string(i + 1) + ")\t" + std::to_string(data.isomers[i]) + "\n");
    for (int i = 0; i < 2; ++i)
        lines.push_back("\tchi(" + std::to_string(i + 1) + ")\t" + std::to_string(data.chiralities[i]) + "\n");
    for (const auto &c : data.cycles)
        lines.push_back("\tcycles(" + std::to_string(c.first) + ") = " + std::to_string(c.second) + "\n");
    return lines;
}

// Example with ';': the cells {"1", "a;b", "x\"y"} give `1;"a;b";"x""y"` followed by CR LF. A cell
// is quoted for the delimiter, a quote, CR or LF.
std::string csv_row(const std::vector<std::string> &cells, char delimiter) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out.push_back(delimiter);
        const std::string &cell = cells[i];
        if (cell.find_first_of(std::string{delimiter, '"', '\r', '\n'}) == std::string::npos) {
            out += cell;
            continue;
        }
        out.push_back('"');
        for (char ch : cell) {
            if (ch == '"') out.push_back('"');
            out.push_back(ch);
        }
        out.push_back('"');
    }
    out += "\r\n";
    return out;
}

OutputFile::~OutputFile() {
    // An object that was never closed abandons its file, leaving any earlier file as it was.
    if (open_) file_.abandon();
}

FileReplaceError OutputFile::open(const std::string &path) {
    // Reopening first closes (and so commits) any file still open, then clears the remembered
    // error and the buffer.
    close();
    failed_ = {};
    buffer_.clear();
    if (FileReplaceError err = file_.open(path)) return err;
    open_ = true;
    return {};
}

FileReplaceError OutputFile::flush() {
    if (buffer_.empty()) return {};
    FileReplaceError err = file_.write(buffer_);
    // The buffer is cleared even when the write fails, and the error is remembered for close().
    buffer_.clear();
    if (err) failed_ = err;
    return err;
}

FileReplaceError OutputFile::write(const std::string &text) {
    if (!open_) return {EBADF};
    buffer_ += text;
    // Text gathers until the buffer reaches 65536 bytes; only then is it written.
    if (buffer_.size() < (1u << 16)) return {};
    return flush();
}

FileReplaceError OutputFile::close() {
    if (!open_) return {};
    open_ = false;
    // A failure remembered from an earlier flush wins, so a file that lost text is abandoned
    // instead of committed.
    FileReplaceError err = failed_ ? failed_ : flush();
    if (err) {
        file_.abandon();
        return err;
    }
    return file_.commit();
}

}  // namespace korvel::qxprograms
