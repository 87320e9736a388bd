// The memory a build may still take, and the refusal of a network whose
// sizes (a caller's, or a configuration file's) would take more: such a
// network was otherwise made node by node until the process failed or the
// machine's memory was gone.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace korvel {
namespace memory {

// What the engine's networks take, measured on it (the address space a
// process grows by, which its limit counts): a template network (each link
// a weight of its own, with its name), its pickled form (one kept in the
// workshop; a unit model's writing takes about six more, the pickler's
// buffer growing by doubling and copied into the bytes returned), and the
// blocks a molecule's network is grown from (their links share the
// template's weights), with what each atom's block carries besides.
constexpr double NETWORK_LINK = 256, NETWORK_NODE = 320;
constexpr double SAVED_LINK = 40, SAVED_NODE = 24;
constexpr double UNIT_SAVED_COPIES = 7;
constexpr double BLOCK_LINK = 112, BLOCK_ATOM = 4096;
// A network made from its engine bytes: their copy, which the engine reads,
// and what the network holds (`made` of the engine's shape of the bytes,
// counted before it is begun), with the 128 kB the allocator grows its heap
// by beyond what it is asked for.  Bytes whose network cannot be counted
// are weighed by the most per byte: 7.3 times them, for a template of one
// hidden node.
constexpr double HEAP_PAD = 128 << 10, FROM_ENGINE_BYTE = 9;

inline double from_engine_bytes(double length, double made) { return length + made + HEAP_PAD; }

// A network found in a pickle's bytes: its engine bytes' length, what
// spells them there, whether as text, and what the network holds (made,
// left: those of the engine's shape).
struct PickledNetwork {
    double length = 0, spelled = 0, made = 0, left = 0;
    bool text = false;

    template <class Shape>
    static PickledNetwork of(const Shape &s) {
        return {static_cast<double>(s.length), static_cast<double>(s.spelled), s.made, s.left, s.text};
    }
};

// Reading a pickle through the library's checked reader and making the
// networks it holds.  The walk reads each value whole: a network's bytes
// (protocols 3 to 5) as one copy; their latin-1 text (protocols 0 to 2) as
// the bytes spelling it, decoded into a buffer of as many characters, made
// again wider at the first beyond ASCII (three times the spelling at once),
// then the characters and the bytes encoded from them.  The allocator may
// keep all of it until the walk ends, giving back only the top of its heap
// (a unit's second text took its three times beside the first's), and the
// interpreter's decoding and the walk's plan take some 100 kB beside, from
// Python 3.9 to 3.13.  Then each network is made from its engine bytes,
// which the plan keeps; after a text's walk, the allocator serves blocks
// below the size it gave back from its heap, where a vector grown one item
// at a time may leave its earlier blocks (`left`).
constexpr double READ_BESIDE = 256 << 10;

inline double pickle_walk(const std::vector<PickledNetwork> &networks) {
    double walk = READ_BESIDE;
    for (const PickledNetwork &n : networks) walk += n.text ? 3 * n.spelled + 2 * n.length : n.spelled;
    return walk;
}

// Bytes left unsearched for networks (`unsearched`) are weighed by the
// most per byte; `plain` is what the reader builds of everything else the
// bytes hold (pickle_plan.hpp), which its plan keeps while the networks are
// made.
inline double pickle_read(const std::vector<PickledNetwork> &networks, double unsearched, double plain) {
    double kept = 0, made = 0, copy = 0;
    for (const PickledNetwork &n : networks) {
        kept += n.length;
        made += n.made + (n.text ? n.left : 0);
        copy = std::max(copy, n.length);
    }
    return std::max(pickle_walk(networks), kept + from_engine_bytes(copy, made)) + FROM_ENGINE_BYTE * unsearched +
           plain;
}

// What the checked reader builds of a pickle's plain data (the attributes a
// caller keeps on a network, a workshop's own), walking it first into a plan
// and then making the objects of the plan (pickle_plan.hpp): Python's
// objects on a 64-bit build, as its allocator gives them (blocks of 16
// bytes), the largest of Python 3.9 to 3.13.  The plan has a node for each
// value it reads (the value's object is what is made of it), each container
// (with its list of items) and each object made by a call; its memo a
// pointer for each entry; what is made, for a container reached again, an
// entry in the table of what is made once.
constexpr double PLAIN_VALUE_NODE = 48, PLAIN_BOX_NODE = 64, PLAIN_TUPLE_NODE = 80, PLAIN_INSTANCE = 160;
constexpr double PLAIN_LIST = 64, PLAIN_DICT = 64, PLAIN_SET = 224, PLAIN_FLOAT = 32;
constexpr double PLAIN_MEMO = 9, PLAIN_SHARED = 104;
// Beside the objects' blocks, the allocator's pools and arenas, and their
// growth from one version to the next: up to 5 % more, measured.
constexpr double PLAIN_BESIDE = 1.06;

inline double plain_block(double n) { return 16 * std::ceil(n / 16); }

// An integer of `bits` bits: 30 of them to a digit of 4 bytes.
inline double plain_int(double bits) { return plain_block(24 + 4 * std::max(1.0, std::ceil(bits / 30))); }

// A text of `chars` characters, each `width` bytes wide (0: ASCII).
inline double plain_text(double chars, int width) {
    return width == 0 ? plain_block(49 + chars) : plain_block(80 + width * (chars + 1));
}

inline double plain_bytes(double length) { return plain_block(33 + length); }

// The items of a list (kept apart from the list) grown one at a time or by
// runs: at most an eighth more than it holds, and 6, by fours.
inline double plain_pointers(double n) {
    return n > 0 ? plain_block(8 * 4 * std::floor((n + std::floor(n / 8) + 6) / 4)) : 0;
}

inline double plain_tuple(double n) { return plain_block(40 + 8 * n); }

// The table of a dictionary filled one pair at a time: a power of 2 of at
// least 8 slots, two thirds of them usable, an index of 1 to 8 bytes a slot
// and an entry of 24 bytes for each usable one; `last` is the table it
// grew from (which it was copied out of).
inline double plain_dict_table(double pairs, double *last = nullptr) {
    if (pairs <= 0) return 0;
    double size = 8, before = 0;
    auto bytes = [](double slots) {
        const double index = slots <= 128 ? 1 : slots <= 32768 ? 2 : slots <= 2147483648.0 ? 4 : 8;
        return plain_block(40 + slots * index + std::floor(slots * 2 / 3) * 24);
    };
    while (std::floor(size * 2 / 3) < pairs) {
        before = bytes(size);
        size *= 2;
    }
    if (last) *last = before;
    return bytes(size);
}

// The table of a set filled one member at a time: 8 slots within the set
// itself; filled to three fifths, one of 4 times its members (2 past
// 50,000), 16 bytes a slot; `last` as above.
inline double plain_set_table(double members, double *last = nullptr) {
    double size = 8, before = 0;
    for (;;) {
        const double fill = std::ceil((size - 1) * 3 / 5);
        if (members < fill) break;
        const double least = fill > 50000 ? fill * 2 : fill * 4;
        before = size > 8 ? 16 * size : 0;
        while (size <= least) size *= 2;
    }
    if (last) *last = before;
    return size > 8 ? 16 * size : 0;
}

// A unit model read for a molecule's network: two copies of its bytes, and
// for each network it holds (its main model, and its template decoded
// again to be checked) what its nodes and links take with the copies of
// their bytes, the molecule's first block cut from the template included
// (10 to 14.3 times its bytes), or the walk of its pickle when that takes
// more (its bytes spelled as text, protocols 0 to 2).  Bytes whose networks
// cannot be counted are weighed by the most per byte.
constexpr double UNIT_READ_COPIES = 2, UNIT_READ_NODE = 460, UNIT_READ_LINK = 360, UNIT_READ_BYTE = 15;

// Below this an estimate is taken as it is, nothing read: every setting in
// use stays far below it.
constexpr double CHECKED_FROM = 64.0 * (1 << 20);

// "1.6 TB", "980.0 MB".
inline std::string bytes_text(double bytes) {
    const char *units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    int u = 0;
    while (bytes >= 1000.0 && u < 8) {
        bytes /= 1000.0;
        ++u;
    }
    char buf[64];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    return buf;
}

namespace detail {

inline double physical() {
    static const double total = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
        return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : HUGE_VAL;
    }();
    return total;
}

inline double number_in(const std::string &file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return HUGE_VAL;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && v > 0 ? v : HUGE_VAL;  // "max": none
}

// What the machine has available for new allocations ("MemAvailable" of
// /proc/meminfo: free memory and the caches it can drop, less what it keeps
// back), or nothing known when the kernel does not say it.  The total less
// the process's own use would count every other process's memory as free.
inline double available() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    double kb = 0;
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kb >= 0 ? kb * 1024.0 : HUGE_VAL;
    }
    return HUGE_VAL;
}

// A control group's memory in use, less the file cache it would drop first
// (its "inactive_file" pages): what counts against its limit.  Nothing known
// when the group does not say.
inline double group_in_use(const std::string &dir, bool v2) {
    const double usage = number_in(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!std::isfinite(usage)) return HUGE_VAL;
    std::ifstream stat(dir + "/memory.stat");
    const std::string wanted = v2 ? "inactive_file" : "total_inactive_file";
    std::string key;
    double v = 0;
    while (stat >> key >> v)
        if (key == wanted) return std::max(0.0, usage - v);
    return usage;
}

// The memory limits of the process's control group and of the groups above
// it, each with its folder (v2 "memory.max", v1 "memory.limit_in_bytes").  A
// process past one is killed without a word, so each bounds a build as the
// machine does, by what the whole group already uses.
struct GroupLimit {
    double limit;
    std::string dir;
    bool v2;
};

inline const std::vector<GroupLimit> &control_groups() {
    static const std::vector<GroupLimit> limits = [] {
        std::vector<GroupLimit> found;
        std::ifstream groups("/proc/self/cgroup");
        std::string line;
        while (std::getline(groups, line)) {
            const auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            const std::string controllers = line.substr(a + 1, b - a - 1);
            std::string path = line.substr(b + 1), root, file;
            bool v2 = false;
            if (controllers.empty()) {
                root = "/sys/fs/cgroup";
                file = "/memory.max";
                v2 = true;
            } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
                root = "/sys/fs/cgroup/memory";
                file = "/memory.limit_in_bytes";
            } else {
                continue;
            }
            if (path.find("..") != std::string::npos) continue;
            for (;;) {
                const std::string dir = root + (path == "/" ? "" : path);
                const double limit = number_in(dir + file);
                if (std::isfinite(limit)) found.push_back({limit, dir, v2});
                const auto slash = path.find_last_of('/');
                if (slash == std::string::npos || path == "/") break;
                path = slash == 0 ? "/" : path.substr(0, slash);
            }
        }
        return found;
    }();
    return limits;
}

inline double soft_limit(int resource) {
    struct rlimit r;
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return HUGE_VAL;
    return static_cast<double>(r.rlim_cur);
}

// The process's address space, resident size and data size (/proc/self/statm).
struct Usage {
    double size = 0, resident = 0, data = 0;
};

inline Usage usage() {
    Usage u;
    std::ifstream in("/proc/self/statm");
    double size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (in >> size >> resident >> shared >> text >> lib >> data) {
        const double page = static_cast<double>(::sysconf(_SC_PAGE_SIZE));
        u.size = size * page;
        u.resident = resident * page;
        u.data = data * page;
    }
    return u;
}

}  // namespace detail

// What the process may still take in memory, and what says so.
struct Room {
    double bytes = HUGE_VAL;
    std::string bound;
};

inline Room room() {
    const detail::Usage used = detail::usage();
    Room r;
    auto bound = [&](double limit, double in_use, const char *what) {
        if (!std::isfinite(limit)) return;
        const double left = std::max(0.0, limit - in_use);
        if (left < r.bytes) {
            r.bytes = left;
            r.bound = bytes_text(left) + " left " + what + " (" + bytes_text(limit) + ")";
        }
    };
    // The machine: what it has available; the process's own use is already
    // out of it.  Without the kernel's figure, the total less that use.
    const double available = detail::available();
    if (std::isfinite(available))
        bound(detail::physical(), detail::physical() - available, "of the machine's memory");
    else
        bound(detail::physical(), used.resident, "of the machine's memory");
    for (const detail::GroupLimit &g : detail::control_groups()) {
        const double in_use = detail::group_in_use(g.dir, g.v2);
        bound(g.limit, std::isfinite(in_use) ? in_use : used.resident, "under the memory limit of its control group");
    }
    bound(detail::soft_limit(RLIMIT_AS), used.size, "under its address-space limit");
    bound(detail::soft_limit(RLIMIT_DATA), used.data, "under its data-size limit");
    return r;
}

// The text of the MemoryError that refuses `what` when the process cannot
// take `estimate` bytes more; empty when it can.
inline std::string beyond_room(double estimate, const std::string &what) {
    if (!(estimate >= CHECKED_FROM)) return std::string();
    const Room r = room();
    if (estimate <= r.bytes) return std::string();
    return what + " would take about " + bytes_text(estimate) + ", more than can be built in this process's memory (" +
           r.bound + ")";
}

// The text of the MemoryError of `what`, which ran short of memory all the
// same (others took the room meanwhile), taking about `estimate`.
inline std::string short_of_room(double estimate, const std::string &what) {
    const Room r = room();
    return what + " ran short of memory: it takes about " + bytes_text(estimate) + " (" +
           (r.bound.empty() ? std::string("no limit known") : r.bound) + ")";
}

}  // namespace memory
}  // namespace korvel
