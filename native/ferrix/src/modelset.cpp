// Loading a compiled model set and evaluating all its models at once.
#include "ferrix/modelset.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <unordered_set>

#include "ferrix/network.hpp"
#include "ferrix/utf8.hpp"

namespace ferrix {

namespace {
// dlerror() is called first to clear any earlier error. A symbol that is absent, or whose address
// is null, counts as missing.
template <typename T>
T symbol(void *h, const std::string &path, const char *name) {
    dlerror();
    void *p = dlsym(h, name);
    if (!p) throw NetError(path + " is not a model-set library (no " + name + ")");
    return reinterpret_cast<T>(p);
}

// Where the loaded library's segments lie: every table is read only once
// it is known to lie inside one of them.
class Mapped {
public:
    // l_addr is the load offset of the library, added to each segment's link-time address. When
    // dlinfo fails the range list stays empty, so every later holds() or text() check fails and
    // loading is refused.
    Mapped(void *handle, const std::vector<LibraryImage::Segment> &segments) {
        link_map *lm = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return;
        for (const auto &s : segments) {
            // Unreadable or empty segments cannot hold tables, so they are left out.
            if (!s.read || s.size == 0) continue;
            const std::uintptr_t start = static_cast<std::uintptr_t>(lm->l_addr) + s.vaddr;
            ranges_.push_back({start, start + s.size, s.exec});
        }
    }
    // The end of the segment holding [p, p + bytes), or 0 when none holds it.
    std::uintptr_t holder(const void *p, std::size_t bytes) const {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        for (const auto &r : ranges_)
            if (a >= r.start && a < r.end && bytes <= r.end - a) return r.end;
        return 0;
    }
    template <typename T>
    bool holds(const T *p, std::size_t count) const {
        // Refuses a count whose byte size would overflow size_t. A count of 0 still tests one
        // byte, so the pointer itself must lie inside a readable segment.
        return p && count <= SIZE_MAX / sizeof(T) && holder(p, count ? count * sizeof(T) : 1) != 0;
    }
    // A text of the set: terminated inside a segment, and UTF-8 (it becomes a str).
    bool text(const char *s) const {
        // holder is tested before memchr, so the terminator search never leaves the segment that
        // holds the first byte.
        const std::uintptr_t end = holder(s, 1);
        if (!s || !end) return false;
        const void *nul = std::memchr(s, 0, end - reinterpret_cast<std::uintptr_t>(s));
        // Only the bytes before the NUL are checked as UTF-8.
        return nul && isUtf8(s, static_cast<std::size_t>(static_cast<const char *>(nul) - s));
    }
    // The size that the library's symbol table gives the object at `p`
    // (0 when no exported symbol starts there).
    static std::size_t object_size(const void *p) {
        Dl_info info{};
        void *entry = nullptr;
        // RTLD_DL_SYMENT makes dladdr1 return the symbol table entry. The match must start exactly
        // at p, because an address inside an object would give that object's size measured from
        // its start.
        if (!dladdr1(p, &info, &entry, RTLD_DL_SYMENT) || !entry || info.dli_saddr != p) return 0;
        const auto *sym = static_cast<const ElfW(Sym) *>(entry);
        return static_cast<std::size_t>(sym->st_size);
    }
    // Only the function's first byte is tested, and only against executable segments.
    bool code(const void *p) const {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        for (const auto &r : ranges_)
            if (r.exec && a >= r.start && a < r.end) return true;
        return false;
    }

private:
    struct Range {
        std::uintptr_t start, end;
        bool exec;
    };
    std::vector<Range> ranges_;
};

// Loops over partial writes; a write that returns 0 is treated as failure so the loop cannot spin.
bool write_all(int fd, const std::string &bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void *dlopen_as(const std::string &name, const std::string &path, std::string &error) {
    // RTLD_NOW resolves every symbol during dlopen, so an unresolvable one fails here and not at a
    // later call. RTLD_LOCAL keeps the set's symbols out of the global scope, so several loaded
    // sets with the same symbol names do not clash.
    void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // speak of the caller's file, not of the copy
        const char *e = dlerror();
        // it may quote a damaged symbol name, which is no text
        error = e ? utf8Escaped(e) : "unknown error";
        // Replaces every occurrence of the loaded name with the caller's path, so the message
        // names the file the user gave.
        for (std::size_t at; (at = error.find(name)) != std::string::npos;) error.replace(at, name.size(), path);
    }
    return h;
}

// Loads the checked bytes themselves, never the file again (it may have
// changed since).  The copy lives in memory under a name no loaded library
// has, so a set rebuilt under its old name is read afresh; where the system
// has no such memory file, a private temporary copy serves.
void *open_image(const std::string &image, const std::string &path, int &fd, std::string &error) {
    // An anonymous memory file, reached by dlopen through its /proc/self/fd path; MFD_CLOEXEC
    // keeps it out of spawned programs.
    fd = ::memfd_create("ferrix-set", MFD_CLOEXEC);
    if (fd >= 0) {
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        // The access test covers a system where /proc is not mounted, so the path cannot be
        // opened; the temporary copy is then tried.
        if (write_all(fd, image) && ::access(name.c_str(), R_OK) == 0) {
            void *h = dlopen_as(name, path, error);
            if (h) return h;
            // dlopen_as always fills error when it fails, so a memory image that dlopen refuses is
            // reported at once and no temporary copy is tried.
            if (!error.empty()) {
                ::close(fd);
                fd = -1;
                return nullptr;
            }
        }
        ::close(fd);
        fd = -1;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // mkdtemp creates a directory readable only by the owner, with a unique name; its failure, or
    // a missing temporary directory, ends loading.
    std::string tmpl = (fs::temp_directory_path(ec) / "ferrix-set-XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) {
        error = std::string("no private copy can be made: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string copy = (fs::path(tmpl) / "set.so").string();
    void *h = nullptr;
    // O_EXCL together with mode 0600 makes the copy a new file private to this user.
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out >= 0 && write_all(out, image) && ::close(out) == 0) {
        h = dlopen_as(copy, path, error);
    } else {
        error = std::string("no private copy can be made: ") + std::strerror(errno);
        if (out >= 0) ::close(out);
    }
    // The directory and the copy are removed right after dlopen; the loaded mapping stays usable
    // once the file is unlinked.
    fs::remove_all(tmpl, ec);
    return h;
}
}  // namespace

// read_library supplies the image bytes and its segment list. Those same bytes are loaded, and
// every table is checked against the segments before use.
ModelSet::ModelSet(const std::string &path, Sha256 sha256) : path_(path) {
    const LibraryImage image = read_library(path, sha256);
    std::string error;
    handle_ = open_image(image.bytes, path, fd_, error);
    if (!handle_) throw NetError("cannot load the model-set library " + path + ": " + error);
    try {
        void *h = handle_;
        // Built only after loading, because the segment addresses depend on where dlopen placed
        // the library.
        const Mapped mapped(h, image.segments);
        // A table of the set, checked to lie inside the library and to hold
        // at least `count` items by its own declared size.
        auto table = [&](const char *name, auto *type, std::size_t count) {
            using T = std::remove_pointer_t<decltype(type)>;
            const T *p = symbol<const T *>(h, path, name);
            if (!mapped.holds(p, count) || Mapped::object_size(p) / sizeof(T) < count)
                throw NetError(path + ": damaged model-set table " + name + " (fewer items than the set counts)");
            return p;
        };
        auto damaged = [&](const std::string &what) { return NetError(path + ": damaged " + what); };
        // The layout number is checked before anything else, so tables of another layout are never
        // read.
        const int abi = *table("ferrix_set_abi", static_cast<int *>(nullptr), 1);
        if (abi != setlib::LAYOUT)
            throw NetError(path + ": model-set layout " + std::to_string(abi) + " is not supported");
        const int n = *table("ferrix_set_nmodel", static_cast<int *>(nullptr), 1);
        const int np = *table("ferrix_set_nparam", static_cast<int *>(nullptr), 1);
        // Negative counts are refused before they are converted to size_t.
        if (n < 0 || np < 0) throw NetError(path + ": damaged model-set tables");
        const std::size_t N = static_cast<std::size_t>(n), NP = static_cast<std::size_t>(np);
        using CStr = const char *;
        // NP + 1 items: the names followed by a NULL terminator.
        auto pnames = table("ferrix_set_param_names", static_cast<CStr *>(nullptr), NP + 1);
        std::unordered_set<std::string> seen;
        for (std::size_t i = 0; i < NP; ++i) {
            if (!mapped.text(pnames[i])) throw damaged("parameter names");
            param_names_.emplace_back(pnames[i]);
            // Each global parameter name must be unique, because slots are matched to globals by
            // name below.
            if (!seen.insert(param_names_.back()).second)
                throw NetError(path + ": parameter " + param_names_.back() + " is named twice");
        }
        if (pnames[NP]) throw damaged("parameter names (the list is not terminated)");
        auto fns = table("ferrix_set_fn", static_cast<ModelFn *>(nullptr), N);
        auto maps = table("ferrix_set_map", static_cast<const int **>(nullptr), N);
        auto nslot = table("ferrix_set_nslot", static_cast<int *>(nullptr), N);
        auto mnparam = table("ferrix_set_model_nparam", static_cast<const int **>(nullptr), N);
        auto mninput = table("ferrix_set_model_ninput", static_cast<const int **>(nullptr), N);
        auto slot_names = table("ferrix_set_slot_names", static_cast<const CStr **>(nullptr), N);
        auto targets = table("ferrix_set_target", static_cast<double *>(nullptr), N);
        auto names = table("ferrix_set_name", static_cast<CStr *>(nullptr), N);
        auto smiles = table("ferrix_set_smiles", static_cast<CStr *>(nullptr), N);
        auto doubt = table("ferrix_set_doubt", static_cast<unsigned char *>(nullptr), N);
        auto numbers = table("ferrix_set_number", static_cast<int *>(nullptr), N);
        const char *output = symbol<const char *>(h, path, "ferrix_set_output");
        // The output name's own symbol size bounds the NUL search, in addition to the segment
        // check in text().
        const std::size_t outsize = Mapped::object_size(output);
        if (!mapped.holds(output, outsize) || !std::memchr(output, 0, outsize) || !mapped.text(output))
            throw damaged("output name");
        output_ = output;
        // name and value pairs, ended by a pair of NULLs inside the table
        auto meta = symbol<const CStr *>(h, path, "ferrix_set_meta");
        // The metadata table is sized by its symbol; the loop reads it as name and value pairs.
        const std::size_t nmeta = Mapped::object_size(meta) / sizeof(CStr);
        if (!mapped.holds(meta, nmeta)) throw damaged("metadata");
        for (std::size_t k = 0;; k += 2) {
            // Both members of a pair must lie inside the table before either is read; reaching the
            // end without a pair of NULLs means the table is damaged.
            if (k + 2 > nmeta) throw damaged("metadata (the table is not terminated)");
            if (!meta[k] && !meta[k + 1]) break;
            if (!mapped.text(meta[k]) || !mapped.text(meta[k + 1])) throw damaged("metadata");
            meta_.emplace_back(meta[k], meta[k + 1]);
        }
        for (std::size_t m = 0; m < N; ++m) {
            const std::string which = path + ": model " + std::to_string(numbers[m]);
            // The model function must start in an executable segment of this library.
            if (!mapped.code(reinterpret_cast<const void *>(fns[m]))) throw NetError(which + " has no model function");
            if (nslot[m] < 0 || !mapped.holds(maps[m], static_cast<std::size_t>(nslot[m])))
                throw NetError(which + " has no parameter map");
            const std::size_t slots = static_cast<std::size_t>(nslot[m]);
            if (!mapped.holds(mnparam[m], 1) || !mapped.holds(mninput[m], 1))
                throw NetError(which + " has no parameter or input count");
            // The sources and the container's map must describe the same slots.
            if (*mnparam[m] != nslot[m]) throw NetError(which + " has another parameter count than its map");
            // evaluate passes no input vector, so a model with inputs is refused.
            if (*mninput[m] != 0)
                throw NetError(which + " still has inputs (a model of a set takes none)");
            if (!mapped.holds(slot_names[m], slots + 1)) throw NetError(which + " has no slot names");
            if (slot_names[m][slots]) throw NetError(which + ": its slot names are not terminated");
            for (std::size_t s = 0; s < slots; ++s) {
                int g = maps[m][s];
                // Each map entry must index a global parameter, and the slot's name must equal
                // that parameter's name, so a slot can never be fed another weight.
                if (g < 0 || g >= np) throw NetError(which + ": parameter index out of range");
                if (!mapped.text(slot_names[m][s])) throw NetError(which + ": damaged slot names");
                if (std::strcmp(slot_names[m][s], pnames[g]) != 0)
                    throw NetError(which + ": parameter " + slot_names[m][s] + " is mapped to " + pnames[g]);
            }
            if (!std::isfinite(targets[m])) throw NetError(which + " has no finite target");
            if (!mapped.text(names[m]) || !mapped.text(smiles[m])) throw NetError(which + ": damaged name or SMILES");
            fn_.push_back(fns[m]);
            maps_.push_back(maps[m]);
            nslot_.push_back(nslot[m]);
            targets_.push_back(targets[m]);
            names_.emplace_back(names[m]);
            smiles_.emplace_back(smiles[m]);
            // Any nonzero byte counts as doubtful.
            doubt_.push_back(doubt[m] != 0);
            numbers_.push_back(numbers[m]);
        }
    } catch (...) {
        dlclose(handle_);
        handle_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw;
    }
}

ModelSet::~ModelSet() {
    if (handle_) dlclose(handle_);
    if (fd_ >= 0) ::close(fd_);
}

// theta holds the np global values. out receives one value per model. jac, when given, is a
// row-major table of models × np whose row m gets d(model m)/d(theta); the row is zeroed first
// because the model function adds into G. The gscale of 1.0 makes this the plain gradient, x is
// null because models take no inputs, and y is null because only the returned output 0 is needed.
void ModelSet::evaluate(const double *theta, double *out, double *jac) const {
    const size_t np = param_names_.size();
    for (size_t m = 0; m < fn_.size(); ++m) {
        double *row = nullptr;
        if (jac) {
            row = jac + m * np;
            std::fill(row, row + np, 0.0);
        }
        out[m] = fn_[m](nullptr, theta, maps_[m], nullptr, row, 1.0);
    }
}

}  // namespace ferrix
