// Parameters of a model set by name, and the parameter file.
//
// A parameter file is one "name<TAB>value" line per parameter of the set
// after a comment line, and ends with the line "# sha256 <digest of every
// byte before it>".  It is written whole (files.hpp) and read whole: a file
// that does not give every parameter of the set exactly once, each with a
// finite value, or whose content does not match its digest, is refused and
// the parameters stay as they were.  A file without the digest line (written
// before files carried one, its numbers possibly in a locale's decimal
// comma) is read with the same checks; one that ends with a comment has a
// damaged digest line and is refused.
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "ferrix/files.hpp"
#include "ferrix/network.hpp"
#include "ferrix/digest.hpp"
#include "ferrix/trainer.hpp"

namespace ferrix {

namespace {
constexpr char SEAL[] = "# sha256 ";
constexpr std::size_t SEAL_LINE = (sizeof SEAL - 1) + 64 + 1;

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

// Names of `all` that `given` lacks, in set order, as a short list.
std::string listed(const std::vector<std::string> &names) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(names.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + quoted(names[i]);
    if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
    return out;
}

// The number that is the whole of `text`, as the writer writes it (blanks
// and a '+' before it are allowed): false when there is none; a value that
// no double holds reads as not finite.  With `decimal_comma`, a comma may
// stand for the decimal point: files written before they carried a digest
// took printf's number form, which follows the locale.
bool parse_value(std::string text, double &value, bool decimal_comma) {
    if (decimal_comma) {
        const std::size_t comma = text.find(',');
        if (comma != std::string::npos && text.find_first_of(".,", comma + 1) == std::string::npos &&
            text.find('.') == std::string::npos)
            text[comma] = '.';
    }
    std::size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) return false;
    if (text[at] == '+') ++at;
    const char *first = text.data() + at, *last = text.data() + text.size();
    auto r = std::from_chars(first, last, value);
    if (r.ptr != last || r.ptr == first) return false;
    if (r.ec == std::errc::result_out_of_range) value = NAN;
    else if (r.ec != std::errc()) return false;
    return true;
}
}  // namespace

std::vector<double> Trainer::named_params(const std::vector<std::pair<std::string, double>> &values,
                                          std::vector<std::string> *unset) const {
    const auto &names = set_->param_names();
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
    std::vector<double> p = params_;
    std::vector<char> given(names.size(), 0);
    for (const auto &nv : values) {
        auto it = index.find(nv.first);
        if (it == index.end()) throw NetError("the model set has no parameter " + quoted(nv.first));
        if (given[it->second]) throw NetError("the parameter " + quoted(nv.first) + " is given twice");
        if (!std::isfinite(nv.second)) throw NetError("the value of " + quoted(nv.first) + " is not finite");
        given[it->second] = 1;
        p[it->second] = nv.second;
    }
    if (unset)
        for (size_t i = 0; i < names.size(); ++i)
            if (!given[i]) unset->push_back(names[i]);
    return p;
}

void Trainer::save_parameter_file(const std::string &path, Sha256 sha256) const {
    std::string o = "# parameters of a model set of " + std::to_string(set_->model_count()) +
                    " models: name<TAB>value\n";
    char buf[64];
    for (size_t i = 0; i < params_.size(); ++i) {
        const std::string &name = set_->param_names()[i];
        // what the reader would take for another line or a comment
        if (name.find_first_of("\r\n") != std::string::npos || (!name.empty() && name[0] == '#'))
            throw NetError("the parameter " + quoted(name) + " cannot be written to a parameter file");
        // as printf's %.17g, whatever the process's locale
        auto r = std::to_chars(buf, buf + sizeof buf, params_[i], std::chars_format::general, 17);
        o += name + '\t' + std::string(buf, r.ptr) + '\n';
    }
    o += SEAL + sha256_of(sha256, o) + "\n";
    replace_whole_file(path, o);
}

void Trainer::load_parameter_file(const std::string &path, Sha256 sha256) {
    std::string bytes = read_whole_file(path);
    // A file carried through a tool that ends lines with CR LF is read as
    // written (LF alone), so that its digest is still checked.
    if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0) {
        std::string lf;
        lf.reserve(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) lf += bytes[i];
        bytes.swap(lf);
    }
    std::size_t body = bytes.size();
    const bool sealed = body >= SEAL_LINE && bytes.back() == '\n' &&
                        bytes.compare(body - SEAL_LINE, sizeof SEAL - 1, SEAL) == 0 &&
                        (body == SEAL_LINE || bytes[body - SEAL_LINE - 1] == '\n');
    if (sealed) {
        body -= SEAL_LINE;
        if (bytes.compare(body + sizeof SEAL - 1, 64, sha256(bytes.data(), body)) != 0)
            throw NetError(path + ": the file is damaged (its content does not match the digest on its last line)");
    }
    std::vector<std::pair<std::string, double>> values;
    std::unordered_map<std::string, int> line_of;
    const auto &names = set_->param_names();
    std::unordered_map<std::string, size_t> known;
    for (size_t i = 0; i < names.size(); ++i) known.emplace(names[i], i);
    int ln = 0;
    int last_comment = 0;  // the line of the last comment when nothing but blank lines follow it
    for (std::size_t at = 0; at < body;) {
        ++ln;
        const std::size_t nl = bytes.find('\n', at);
        const std::string where = path + ", line " + std::to_string(ln) + ": ";
        if (nl == std::string::npos || nl >= body) throw NetError(where + "the line has no end: the file was cut short");
        std::string line = bytes.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '#') {
            last_comment = ln;
            continue;
        }
        last_comment = 0;
        // the value follows the last tab: names may hold blanks
        const size_t tab = line.rfind('\t');
        double v = 0.0;
        if (tab == std::string::npos || !parse_value(line.substr(tab + 1), v, !sealed))
            throw NetError(where + "expected a name, a tab and a value");
        const std::string name = line.substr(0, tab);
        if (!std::isfinite(v)) throw NetError(where + "the value of " + quoted(name) + " is not a finite number");
        if (!known.count(name)) throw NetError(where + "the model set has no parameter " + quoted(name));
        auto first = line_of.emplace(name, ln);
        if (!first.second)
            throw NetError(where + "the parameter " + quoted(name) + " is given twice (first on line " +
                           std::to_string(first.first->second) + ")");
        values.emplace_back(name, v);
    }
    // Files written before they carried a digest end with a parameter: one
    // that ends with a comment lost its digest line to damage, which may
    // have reached the values too.
    if (!sealed && last_comment > 1)
        throw NetError(path + ", line " + std::to_string(last_comment) + ": the digest line is damaged");
    std::vector<std::string> unset;
    std::vector<double> p = named_params(values, &unset);
    if (!unset.empty())
        throw NetError(path + ": " + std::to_string(unset.size()) + " of the " + std::to_string(names.size()) +
                       " parameters of the model set are not in the file: " + listed(unset));
    set_params(p);
}

}  // namespace ferrix
