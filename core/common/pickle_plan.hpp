// What the library's checked reader (ferrix.checkedpickle) builds of a
// pickle besides the networks in it, weighed from its opcodes alone, nothing
// made: the attributes a caller keeps on a network, a workshop's own.  A
// value of a few bytes in a pickle (a number, an empty list) takes the
// reader a hundred bytes and more of plan and object (memory_room.hpp), so
// the bytes' length says nothing of it.
//
// The walk follows the unpickler's stack as the reader does, keeping of it
// only what the weight needs: each container with its items (the pickler
// writes a set below protocol 4 as a list given to `set`, and bytes below 3
// as a text given to `_codecs.encode`), and runs of other values.  It takes
// a small part of what it weighs.  It stops where the reader refuses the
// bytes (an opcode the library's pickles never hold, an argument cut short,
// a stack that runs out): the reader builds nothing beyond.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "memory_room.hpp"

namespace korvel::memory {
namespace plan_detail {

enum class Kind : std::uint8_t { Other, List, Dict, Set, Tuple };

struct Box {
    Kind kind = Kind::Other;
    double items = 0;        // values it holds (a dictionary: two a pair)
    bool made = true;        // false: taken by a call, which makes something else of it
    bool exact = false;      // its list of items made at its size (a slice), not grown
    double text = 0;         // a tuple: the characters of its first item, a text (else 0)
    std::int64_t list = -1;  // a tuple of one list: that list
};

// A container on the stack (`box`), or a run of `count` other values, the
// last two of them texts of `last` and `before` characters (else 0).
struct Entry {
    std::int64_t box = -1;
    double count = 1;
    double last = 0, before = 0;
};

// The characters of a text and how wide each is kept (0: ASCII, else 1, 2
// or 4 bytes).
struct TextSize {
    double chars = 0;
    int width = 0;
};

inline TextSize utf8_size(std::string_view s) {
    TextSize t;
    for (unsigned char b : s) {
        if ((b & 0xC0) != 0x80) t.chars += 1;
        const int w = b >= 0xF0 ? 4 : b >= 0xC4 ? 2 : b >= 0x80 ? 1 : 0;
        t.width = std::max(t.width, w);
    }
    return t;
}

inline bool hex_value(std::string_view s, std::size_t at, std::size_t digits, unsigned long &value) {
    if (at + digits > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        const char c = s[i];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return false;
        value = value * 16 + static_cast<unsigned long>(v);
    }
    return true;
}

// Protocol 0's texts: raw-unicode-escaped, \uXXXX and \UXXXXXXXX beside bytes taken as Latin-1.
inline TextSize escaped_size(std::string_view s) {
    TextSize t;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned long code = static_cast<unsigned char>(s[i]);
        std::size_t step = 1;
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
            const std::size_t digits = s[i + 1] == 'u' ? 4 : 8;
            if (hex_value(s, i + 2, digits, code)) step = 2 + digits;
        }
        t.chars += 1;
        t.width = std::max(t.width, code >= 0x10000 ? 4 : code >= 0x100 ? 2 : code >= 0x80 ? 1 : 0);
        i += step;
    }
    return t;
}

class PlainWalk {
public:
    // `spelled`: where the networks' forms begin in `data` (sorted), which
    // the networks' estimate weighs.
    PlainWalk(std::string_view data, const std::vector<std::size_t> &spelled) : data_(data), spelled_(spelled) {}

    double run() {
        while (pos_ < data_.size() && step()) {
        }
        // What is made of the plan once it is whole: each container's
        // object, with the list of items the plan holds for it; one table
        // at a time is copied into a larger one.
        double lists = 0, made = 0, regrown = 0;
        for (const Box &b : boxes_) {
            double last = 0;
            lists += PLAIN_LIST + (b.exact ? plain_block(8 * b.items) : plain_pointers(b.items));
            if (!b.made) continue;
            switch (b.kind) {
            case Kind::List:
                made += PLAIN_LIST + plain_pointers(b.items);
                break;
            case Kind::Tuple:
                made += plain_tuple(b.items);
                break;
            case Kind::Dict:
                made += PLAIN_DICT + plain_dict_table(b.items / 2, &last);
                break;
            case Kind::Set:
                made += PLAIN_SET + plain_set_table(b.items, &last);
                break;
            case Kind::Other:
                break;
            }
            regrown = std::max(regrown, last);
        }
        return PLAIN_BESIDE * std::max(peak_, plan_ + lists + made + regrown);
    }

private:
    std::string_view data_;
    const std::vector<std::size_t> &spelled_;
    std::size_t pos_ = 0;
    double plan_ = 0, peak_ = 0;  // the plan so far; with what a read held beside it
    std::vector<Entry> stack_;
    double depth_ = 0;  // values on the stack since the last mark
    std::vector<std::pair<std::size_t, double>> marks_;
    std::vector<Box> boxes_;
    std::vector<std::int64_t> memo_;
    std::vector<bool> fetched_;

    // ---- arguments ----

    bool take(std::size_t n, std::string_view &out) {
        if (n > data_.size() - pos_) return false;
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }

    bool number(std::size_t n, std::uint64_t &out) {
        std::string_view b;
        if (!take(n, b)) return false;
        out = 0;
        for (std::size_t i = n; i-- > 0;) out = out << 8 | static_cast<unsigned char>(b[i]);
        return true;
    }

    // A counted argument: its length in `n` bytes, then as many bytes.
    bool counted(std::size_t n, std::string_view &out, std::size_t &at) {
        std::uint64_t length = 0;
        if (!number(n, length) || length > data_.size() - pos_) return false;
        at = pos_;
        return take(static_cast<std::size_t>(length), out);
    }

    bool line(std::string_view &out) {
        const std::size_t end = data_.find('\n', pos_);
        if (end == std::string_view::npos) return false;
        out = data_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }

    // Whether the value of `length` bytes at `at` holds a network's form (a
    // network's bytes, or the pickle of one kept as bytes, as a workshop
    // keeps its template): weighed with the networks.
    bool spelled(std::size_t at, std::size_t length) const {
        const auto found = std::lower_bound(spelled_.begin(), spelled_.end(), at);
        return found != spelled_.end() && *found - at < std::max<std::size_t>(length, 1);
    }

    // ---- the stack ----

    bool above_mark() const { return marks_.empty() || stack_.size() > marks_.back().first; }

    void push_value(double text) {
        depth_ += 1;
        if (!stack_.empty() && stack_.back().box < 0 && above_mark()) {
            Entry &e = stack_.back();
            e.count += 1;
            e.before = e.last;
            e.last = text;
        } else {
            stack_.push_back(Entry{-1, 1, text, 0});
        }
    }

    void push_box(std::int64_t box) {
        depth_ += 1;
        stack_.push_back(Entry{box, 1, 0, 0});
    }

    std::int64_t make_box(Kind kind) {
        boxes_.push_back(Box{kind});
        return static_cast<std::int64_t>(boxes_.size()) - 1;
    }

    // One value off the stack: false when none is left above the mark.
    bool pop(Entry &out) {
        if (depth_ < 1 || stack_.empty()) return false;
        depth_ -= 1;
        Entry &e = stack_.back();
        if (e.box < 0 && e.count > 1) {
            out = Entry{-1, 1, e.last, 0};
            e.count -= 1;
            e.last = e.before;
            e.before = 0;
            return true;
        }
        out = e;
        out.count = 1;
        stack_.pop_back();
        return true;
    }

    // The values since the last mark, taken off with it: their count, and
    // the first of them when it is known.
    bool pop_mark(double &n, Entry &first) {
        if (marks_.empty()) return false;
        const auto [at, depth] = marks_.back();
        marks_.pop_back();
        n = depth_;
        first = Entry{-1, 0, 0, 0};
        if (at < stack_.size()) {
            const Entry &e = stack_[at];
            if (e.box >= 0 || e.count == 1) first = Entry{e.box, 1, e.box >= 0 ? 0 : e.last, 0};
            else if (e.count == 2) first = Entry{-1, 1, e.before, 0};
        }
        stack_.resize(at);
        depth_ = depth;
        return true;
    }

    Box *top_box() {
        if (depth_ < 1 || stack_.empty() || stack_.back().box < 0) return nullptr;
        return &boxes_[static_cast<std::size_t>(stack_.back().box)];
    }

    // ---- what is made ----

    void value(double weight, double text = 0) {
        plan_ += PLAIN_VALUE_NODE + weight;
        push_value(text);
    }

    // A container of `items` values so far.
    void container(Kind kind, double items = 0) {
        plan_ += PLAIN_BOX_NODE;
        push_box(make_box(kind));
        boxes_.back().items = items;
    }

    // A tuple of `n` items, the first of them `first`; `exact`: taken off
    // the stack as a slice.
    void tuple(double n, const Entry &first, bool exact) {
        plan_ += PLAIN_TUPLE_NODE;
        const std::int64_t box = make_box(Kind::Tuple);
        Box &b = boxes_[static_cast<std::size_t>(box)];
        b.items = n;
        b.exact = exact;
        if (first.box >= 0 && boxes_[static_cast<std::size_t>(first.box)].kind == Kind::List) b.list = first.box;
        else if (first.box < 0) b.text = first.last;
        push_box(box);
    }

    void text(std::string_view payload, std::size_t at, bool escaped) {
        if (spelled(at, payload.size())) return value(0);
        const TextSize t = escaped ? escaped_size(payload) : utf8_size(payload);
        const double kept = plain_text(t.chars, t.width), read = plain_bytes(static_cast<double>(payload.size()));
        // read as bytes, then decoded (protocol 0: its line, then a copy of it without its end)
        peak_ = std::max(peak_, plan_ + read + (escaped ? std::max(read, kept) : kept));
        value(kept, t.chars);
    }

    void bytes(std::string_view payload, std::size_t at) {
        value(spelled(at, payload.size()) ? 0 : plain_bytes(static_cast<double>(payload.size())));
    }

    // A number of protocol 0, as its digits: a small one is the reader's
    // shared constant; True and False are written 01 and 00.
    void decimal(std::string_view digits) {
        if (digits == "01" || digits == "00") return value(0);
        if (!digits.empty() && digits.size() <= 3) {
            unsigned v = 0;
            bool plain = true;
            for (char c : digits) {
                if (c < '0' || c > '9') plain = false;
                else v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (plain && v < 256) return push_value(0);
        }
        value(plain_int(3.33 * static_cast<double>(digits.size())));
    }

    // Items added to the container on top of the stack.
    void add(double n) {
        if (Box *top = top_box()) top->items += n;
    }

    void small_or_int(std::uint64_t v) {
        if (v < 256) return push_value(0);
        double bits = 0;
        while (v) {
            bits += 1;
            v >>= 1;
        }
        value(plain_int(bits));
    }

    bool step() {
        const unsigned char op = static_cast<unsigned char>(data_[pos_++]);
        std::string_view arg;
        std::uint64_t n = 0;
        std::size_t at = 0;
        Entry a, b, c;
        double count = 0;
        switch (op) {
        case '(':  // MARK
            if (marks_.size() >= 64) return false;
            marks_.emplace_back(stack_.size(), depth_);
            depth_ = 0;
            return true;
        case '.':  // STOP
            return false;
        case 'G':  // BINFLOAT
            if (!take(8, arg)) return false;
            value(PLAIN_FLOAT);
            return true;
        case 'F':  // FLOAT
            if (!line(arg)) return false;
            value(PLAIN_FLOAT);
            return true;
        case 'J':  // BININT
            if (!number(4, n)) return false;
            // negative: its magnitude
            small_or_int(n & 0x80000000u ? 0x100000000ull - n : n);
            return true;
        case 'K':  // BININT1
            if (!number(1, n)) return false;
            push_value(0);
            return true;
        case 'M':  // BININT2
            if (!number(2, n)) return false;
            small_or_int(n);
            return true;
        case 'I':  // INT
            if (!line(arg)) return false;
            decimal(arg);
            return true;
        case 'L':  // LONG
            if (!line(arg)) return false;
            peak_ = std::max(peak_, plan_ + 2 * plain_bytes(static_cast<double>(arg.size())));
            decimal(arg);
            return true;
        case 0x8a:  // LONG1
        case 0x8b:  // LONG4
            if (!counted(op == 0x8a ? 1 : 4, arg, at)) return false;
            value(plain_int(8 * static_cast<double>(arg.size())));
            return true;
        case 'N':
        case 0x88:
        case 0x89:  // NONE, NEWTRUE, NEWFALSE
        case ')':   // EMPTY_TUPLE: the reader's shared constants
            push_value(0);
            return true;
        case 'X':  // BINUNICODE
        case 0x8c:  // SHORT_BINUNICODE
        case 0x8d:  // BINUNICODE8
            if (!counted(op == 'X' ? 4 : op == 0x8c ? 1 : 8, arg, at)) return false;
            text(arg, at, false);
            return true;
        case 'V':  // UNICODE
            at = pos_;
            if (!line(arg)) return false;
            text(arg, at, true);
            return true;
        case 'B':  // BINBYTES
        case 'C':  // SHORT_BINBYTES
        case 0x8e:  // BINBYTES8
            if (!counted(op == 'B' ? 4 : op == 'C' ? 1 : 8, arg, at)) return false;
            bytes(arg, at);
            return true;
        case ']':  // EMPTY_LIST
            container(Kind::List);
            return true;
        case '}':  // EMPTY_DICT
            container(Kind::Dict);
            return true;
        case 0x8f:  // EMPTY_SET
            container(Kind::Set);
            return true;
        case 'l':  // LIST
            if (!pop_mark(count, a)) return false;
            container(Kind::List, count);
            return true;
        case 'd':  // DICT
            if (!pop_mark(count, a)) return false;
            container(Kind::Dict, count);
            return true;
        case 0x91:  // FROZENSET
            if (!pop_mark(count, a)) return false;
            container(Kind::Set, count);
            return true;
        case 't':  // TUPLE
            if (!pop_mark(count, a)) return false;
            tuple(count, a, false);
            return true;
        case 0x85:  // TUPLE1
            if (!pop(a)) return false;
            tuple(1, a, true);
            return true;
        case 0x86:  // TUPLE2
            if (!pop(b) || !pop(a)) return false;
            tuple(2, a, true);
            return true;
        case 0x87:  // TUPLE3
            if (!pop(c) || !pop(b) || !pop(a)) return false;
            tuple(3, a, true);
            return true;
        case 'a':  // APPEND
            if (!pop(a)) return false;
            add(1);
            return true;
        case 's':  // SETITEM
            if (!pop(b) || !pop(a)) return false;
            add(2);
            return true;
        case 'e':  // APPENDS
        case 'u':  // SETITEMS
        case 0x90:  // ADDITEMS
            if (!pop_mark(count, a)) return false;
            add(count);
            return true;
        case 'c':  // GLOBAL: a class or function, named on two lines
            if (!line(arg) || !line(arg)) return false;
            value(0);
            return true;
        case 0x93:  // STACK_GLOBAL
            if (!pop(b) || !pop(a)) return false;
            value(0);
            return true;
        case 'R': {  // REDUCE
            if (!pop(b) || !pop(a)) return false;
            Box *args = b.box >= 0 ? &boxes_[static_cast<std::size_t>(b.box)] : nullptr;
            if (args && args->kind == Kind::Tuple) args->made = false;
            if (args && args->kind == Kind::Tuple && args->list >= 0) {
                // a set of the list's members, the plan's node holding a copy of their list
                Box &list = boxes_[static_cast<std::size_t>(args->list)];
                list.made = false;
                const double members = list.items;
                container(Kind::Set, members);
                boxes_.back().exact = true;
            } else if (args && args->kind == Kind::Tuple && args->text > 0) {
                value(plain_bytes(args->text));  // bytes of a Latin-1 text
            } else {
                plan_ += PLAIN_INSTANCE;
                push_value(0);
            }
            return true;
        }
        case 0x81:  // NEWOBJ
            if (!pop(b) || !pop(a)) return false;
            plan_ += PLAIN_INSTANCE;
            push_value(0);
            return true;
        case 0x92:  // NEWOBJ_EX
            if (!pop(c) || !pop(b) || !pop(a)) return false;
            plan_ += PLAIN_INSTANCE;
            push_value(0);
            return true;
        case 'b':  // BUILD: the state, an attribute dictionary, goes into the object below it
            if (!pop(a)) return false;
            // its names, listed apart to be checked
            if (a.box >= 0) plan_ += PLAIN_LIST + plain_block(4 * boxes_[static_cast<std::size_t>(a.box)].items);
            return true;
        case 'p':   // PUT
        case 'q':   // BINPUT
        case 'r':   // LONG_BINPUT
        case 0x94:  // MEMOIZE
            if (op == 'p' ? !line(arg) : op == 'q' ? !number(1, n) : op == 'r' ? !number(4, n) : false) return false;
            if (depth_ < 1 || stack_.empty()) return false;
            memo_.push_back(stack_.back().box);
            fetched_.push_back(false);
            plan_ += PLAIN_MEMO;
            return true;
        case 'g':   // GET
        case 'h':   // BINGET
        case 'j': {  // LONG_BINGET
            if (op == 'g') {
                if (!line(arg)) return false;
                n = 0;
                for (char ch : arg) {
                    if (ch < '0' || ch > '9' || n > data_.size()) return false;
                    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
                }
            } else if (!number(op == 'h' ? 1 : 4, n)) {
                return false;
            }
            if (n >= memo_.size()) return false;
            const std::int64_t box = memo_[static_cast<std::size_t>(n)];
            if (box < 0) {
                push_value(0);
                return true;
            }
            // a container reached again: made once, and found again by the reader
            if (!fetched_[static_cast<std::size_t>(n)]) plan_ += PLAIN_SHARED;
            fetched_[static_cast<std::size_t>(n)] = true;
            push_box(box);
            return true;
        }
        case 0x80:  // PROTO
            return take(1, arg);
        case 0x95:  // FRAME
            return take(8, arg);
        default:
            // never in the library's pickles: the reader refuses it there
            return false;
        }
    }
};

}  // namespace plan_detail

// What the checked reader builds of the pickle `data` besides its networks,
// whose own bytes begin at the offsets `spelled` (sorted).
inline double pickle_plain(std::string_view data, const std::vector<std::size_t> &spelled) {
    return plan_detail::PlainWalk(data, spelled).run();
}

}  // namespace korvel::memory
