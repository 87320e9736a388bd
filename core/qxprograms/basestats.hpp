// Statistics of a base of molecules, added up molecule by molecule, and the
// texts the base analysis writes: its report and its per-molecule CSV rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_replace.hpp"

namespace korvel::qxprograms {

// Counts by key, in the order the keys were first met.  Reading an absent
// key adds it with the count 0, as the count tables handed back do.
template <typename Key>
class CountTable {
public:
    // Position of `key`, added with 0 when absent; `second` tells whether
    // it was added.
    std::pair<std::size_t, bool> slot(const Key &key) {
        auto found = index_.find(key);
        if (found != index_.end()) return {found->second, false};
        index_.emplace(key, keys_.size());
        keys_.push_back(key);
        counts_.push_back(0);
        return {keys_.size() - 1, true};
    }
    long long read(const Key &key) { return counts_[slot(key).first]; }
    void add(std::size_t position, long long n) { counts_[position] += n; }
    std::size_t size() const { return keys_.size(); }
    const Key &key(std::size_t i) const { return keys_[i]; }
    long long count(std::size_t i) const { return counts_[i]; }

private:
    std::vector<Key> keys_;
    std::vector<long long> counts_;
    std::unordered_map<Key, std::size_t> index_;
};

// What one analysed molecule adds to the totals: positions in the totals'
// tables (already resolved) with the molecule's own counts.
struct MoleculeCounts {
    std::vector<std::pair<std::size_t, long long>> occurrences;  // into occurs
    std::vector<std::pair<std::size_t, long long>> molecules;    // into occurmols
    std::size_t cycle_slot = 0;                                  // into cycles
};

struct BaseTotals {
    CountTable<std::string> occurs;     // occurrences of each key
    CountTable<std::string> occurmols;  // molecules holding each key
    CountTable<long long> cycles;       // molecules per ring-closure count
    CountTable<std::string> charges;    // charge keys, in the order first met

    void add(const MoleculeCounts &m) {
        for (const auto &o : m.occurrences) occurs.add(o.first, o.second);
        for (const auto &o : m.molecules) occurmols.add(o.first, o.second);
        cycles.add(m.cycle_slot, 1);
    }
};

// Values of the French report, read from the totals in report order.
struct ReportData {
    struct AtomLine {
        std::string symbol;
        long long occurs = 0;
        long long molecules = 0;
    };
    long long count = -1;                 // molecule rows read, minus one
    std::vector<AtomLine> atoms;          // in the sorted atom list's order
    std::vector<long long> grades;        // occurrences of degree 1, 2, ...
    long long isomers[2] = {0, 0};        // occurrences of isomer marks 1, 2
    long long chiralities[2] = {0, 0};    // occurrences of chirality marks 1, 2
    std::vector<std::pair<long long, long long>> cycles;  // ring closures -> molecules
};

// The report, one text per write.
std::vector<std::string> report_lines(const ReportData &data);

// One CSV row: cells separated by `delimiter`, a cell quoted only when it
// holds the delimiter, the quote or a line break (inner quotes doubled),
// ended by CR LF.
std::string csv_row(const std::vector<std::string> &cells, char delimiter);

// A file written from start that takes the place of any earlier file of
// its name only once it is closed, whole: a process killed midway leaves
// the earlier file as it was.  Put in place by close() only: an object that
// goes unclosed (the caller refused or was interrupted) leaves the earlier
// file as it was.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();
    // Each says why it failed as the replacement does, its reason too (a
    // folder that refuses new files).  The file cannot be created:
    FileReplaceError open(const std::string &path);
    bool is_open() const { return open_; }
    // The text could not be written:
    FileReplaceError write(const std::string &text);
    // The file could not be completed or put in place:
    FileReplaceError close();

private:
    FileReplaceError flush();
    ReplacingFile file_;
    std::string buffer_;
    bool open_ = false;
    FileReplaceError failed_;
};

}  // namespace korvel::qxprograms
