// The model-set library file: the linker's image, checked against this
// machine and against the record of its size and SHA-256 that the
// container appends when it publishes the library.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ferrix/files.hpp"
#include "ferrix/modelset.hpp"
#include "ferrix/network.hpp"
#include "ferrix/digest.hpp"

namespace ferrix {

namespace {
// The record: one line after the image, of fixed length.
constexpr char SEAL_HEAD[] = "\n#ferrix model-set size=";
constexpr char SEAL_DIGEST[] = " sha256=";
constexpr std::size_t SIZE_DIGITS = 20, HEX_DIGITS = 64;
constexpr std::size_t SEAL_SIZE = (sizeof SEAL_HEAD - 1) + SIZE_DIGITS + (sizeof SEAL_DIGEST - 1) + HEX_DIGITS + 1;

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);

// The ELF header of the engine itself, mapped with it: libraries must have
// been built for the same machine, word size and byte order.
const Ehdr &own_header() {
    static const Ehdr *h = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void *>(&own_header), &info) || !info.dli_fbase)
            throw NetError("cannot find the engine's own ELF header");
        return static_cast<const Ehdr *>(info.dli_fbase);
    }();
    return *h;
}

// a + b <= limit, without overflow
bool fits(std::size_t a, std::size_t b, std::size_t limit) { return a <= limit && b <= limit - a; }

// Why the file that begins with `head` is no shared library of this
// machine, or "" (a head shorter than the ELF header is judged by its magic).
std::string kind_fault(const std::string &head) {
    if (head.size() < SELFMAG || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
        return "it is not an ELF shared library";
    if (head.size() < sizeof(Ehdr)) return "";
    Ehdr e;
    std::memcpy(&e, head.data(), sizeof e);
    const Ehdr &own = own_header();
    if (e.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || e.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
        e.e_machine != own.e_machine)
        return "it was built for another machine";
    if (e.e_ident[EI_VERSION] != EV_CURRENT || e.e_version != EV_CURRENT || e.e_type != ET_DYN)
        return "it is not an ELF shared library";
    return "";
}

// Why `image` cannot be this machine's shared library, or "": its header,
// and every table and segment it describes inside its bytes.
std::string elf_fault(const std::string &image, std::vector<LibraryImage::Segment> *segments) {
    const std::size_t size = image.size();
    std::string fault = kind_fault(image);
    if (!fault.empty()) return fault;
    if (size < sizeof(Ehdr)) return "it is cut short inside its ELF header";
    Ehdr e;
    std::memcpy(&e, image.data(), sizeof e);
    if (e.e_ehsize != sizeof(Ehdr) || e.e_phentsize != sizeof(Phdr) || e.e_phnum == 0 ||
        (e.e_shnum != 0 && e.e_shentsize != sizeof(Shdr)))
        return "its ELF header is damaged";
    const std::size_t ph = static_cast<std::size_t>(e.e_phnum) * sizeof(Phdr);
    const std::size_t sh = static_cast<std::size_t>(e.e_shnum) * sizeof(Shdr);
    if (!fits(e.e_phoff, ph, size) || !fits(e.e_shoff, sh, size))
        return "its ELF header describes more than its " + std::to_string(size) + " bytes";
    bool loads = false, dynamic = false;
    for (std::size_t i = 0; i < e.e_phnum; ++i) {
        Phdr p;
        std::memcpy(&p, image.data() + e.e_phoff + i * sizeof(Phdr), sizeof p);
        if (p.p_type == PT_DYNAMIC) dynamic = true;
        if (p.p_type != PT_LOAD) continue;
        loads = true;
        if (!fits(p.p_offset, p.p_filesz, size) || p.p_filesz > p.p_memsz)
            return "a segment lies beyond its " + std::to_string(size) + " bytes";
        if (segments) {
            LibraryImage::Segment s;
            s.vaddr = p.p_vaddr;
            s.size = p.p_memsz;
            s.read = (p.p_flags & PF_R) != 0;
            s.exec = (p.p_flags & PF_X) != 0;
            segments->push_back(s);
        }
    }
    if (!loads || !dynamic) return "it is not an ELF shared library";
    return "";
}

// Whether the ELF image of this machine's kind defines the dynamic symbol
// `name`; its section tables are read only where they lie inside the image.
bool defines_symbol(const std::string &image, const char *name) {
    using Sym = ElfW(Sym);
    const std::size_t size = image.size();
    if (size < sizeof(Ehdr)) return false;
    Ehdr e;
    std::memcpy(&e, image.data(), sizeof e);
    if (e.e_shnum == 0 || e.e_shentsize != sizeof(Shdr) ||
        !fits(e.e_shoff, static_cast<std::size_t>(e.e_shnum) * sizeof(Shdr), size))
        return false;
    auto section = [&](std::size_t i) {
        Shdr sh;
        std::memcpy(&sh, image.data() + e.e_shoff + i * sizeof(Shdr), sizeof sh);
        return sh;
    };
    const std::size_t length = std::strlen(name);
    for (std::size_t i = 0; i < e.e_shnum; ++i) {
        const Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        if (symbols.sh_entsize != sizeof(Sym) || symbols.sh_link >= e.e_shnum ||
            !fits(symbols.sh_offset, symbols.sh_size, size))
            return false;
        const Shdr names = section(symbols.sh_link);
        if (names.sh_type != SHT_STRTAB || !fits(names.sh_offset, names.sh_size, size)) return false;
        for (std::size_t k = 0; k < symbols.sh_size / sizeof(Sym); ++k) {
            Sym sym;
            std::memcpy(&sym, image.data() + symbols.sh_offset + k * sizeof(Sym), sizeof sym);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name >= names.sh_size) continue;
            const char *text = image.data() + names.sh_offset + sym.st_name;
            const std::size_t room = names.sh_size - sym.st_name;
            if (room > length && std::memcmp(text, name, length) == 0 && text[length] == '\0') return true;
        }
    }
    return false;
}

std::string seal_line(const std::string &image, Sha256 sha256) {
    char size[SIZE_DIGITS + 1];
    std::snprintf(size, sizeof size, "%020llu", static_cast<unsigned long long>(image.size()));
    return std::string(SEAL_HEAD) + size + SEAL_DIGEST + sha256_of(sha256, image) + "\n";
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    throw NetError("cannot load the model-set library " + path + ": " + why);
}
}  // namespace

std::string seal_library(const std::string &image, const std::string &path, Sha256 sha256) {
    const std::string fault = elf_fault(image, nullptr);
    if (!fault.empty()) throw NetError("cannot publish the library " + path + ": " + fault);
    return image + seal_line(image, sha256);
}

void publish_library(const std::string &linked, const std::string &target, Sha256 sha256) {
    replace_whole_file(target, seal_library(read_whole_file(linked), linked, sha256));
}

namespace {
// Why the record at the end of the library file `bytes` does not describe
// it, or "" when it does; `digest` then points at its 64 hexadecimal
// digits and the image is the first `bytes.size() - SEAL_SIZE` bytes.
// `sealed` tells whether the file ends with a record at all.
std::string record_fault(const std::string &bytes, bool &sealed, const char *&digest) {
    const std::size_t n = bytes.size();
    sealed = n >= SEAL_SIZE && bytes.compare(n - SEAL_SIZE, sizeof SEAL_HEAD - 1, SEAL_HEAD) == 0;
    if (!sealed)
        return "it carries no record of its size and digest, so it is not a model-set library as the container "
               "builds them, or it was cut short (a set built before libraries carried that record must be built "
               "again)";
    const char *rec = bytes.data() + n - SEAL_SIZE + (sizeof SEAL_HEAD - 1);
    unsigned long long recorded = 0;
    for (std::size_t i = 0; i < SIZE_DIGITS; ++i) {
        if (rec[i] < '0' || rec[i] > '9') return "its record of size and digest is damaged";
        recorded = recorded * 10 + static_cast<unsigned>(rec[i] - '0');
    }
    digest = rec + SIZE_DIGITS + (sizeof SEAL_DIGEST - 1);
    if (std::memcmp(rec + SIZE_DIGITS, SEAL_DIGEST, sizeof SEAL_DIGEST - 1) != 0 || digest[HEX_DIGITS] != '\n')
        return "its record of size and digest is damaged";
    if (recorded != n - SEAL_SIZE)
        return "it holds " + std::to_string(n - SEAL_SIZE) + " bytes where its record says " +
               std::to_string(recorded) + ": it was cut short or changed";
    return "";
}
}  // namespace

LibraryImage read_library(const std::string &path, Sha256 sha256) {
    std::string bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const FileError &e) {
        refuse(path, std::strerror(e.error));
    }
    // The header first, so that a file of another kind is called so.
    const std::string kind = kind_fault(bytes.substr(0, sizeof(Ehdr)));
    if (!kind.empty()) refuse(path, kind);
    bool sealed = false;
    const char *digest = nullptr;
    const std::string record = record_fault(bytes, sealed, digest);
    if (!record.empty()) refuse(path, record);
    const std::string recorded(digest, HEX_DIGITS);
    bytes.resize(bytes.size() - SEAL_SIZE);
    LibraryImage out;
    const std::string fault = elf_fault(bytes, &out.segments);
    if (!fault.empty()) refuse(path, fault);
    if (sha256_of(sha256, bytes) != recorded)
        refuse(path, "its content does not match its recorded SHA-256: the file is damaged");
    out.bytes = std::move(bytes);
    return out;
}

bool made_by_a_container(const std::string &path, Sha256 sha256) {
    // Never through a link, and never a device or a pipe: what is replaced
    // is the file of that name itself.
    struct stat st;
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A file of another kind is told by its first bytes, before it is read whole.
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return false;
        char head[SELFMAG];
        const ssize_t n = ::pread(fd, head, sizeof head, 0);
        ::close(fd);
        if (n != static_cast<ssize_t>(SELFMAG) || std::memcmp(head, ELFMAG, SELFMAG) != 0) return false;
    }
    std::string bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const FileError &) {
        return false;
    }
    bool sealed = false;
    const char *digest = nullptr;
    if (record_fault(bytes, sealed, digest).empty() &&
        sha256(bytes.data(), bytes.size() - SEAL_SIZE) == std::string(digest, HEX_DIGITS))
        return true;
    // Built before libraries carried their record, or damaged since: a
    // shared library of this machine that defines the set module's table of
    // layout, a name no other library defines.
    if (sealed) bytes.resize(bytes.size() - SEAL_SIZE);
    return kind_fault(bytes.substr(0, sizeof(Ehdr))).empty() && defines_symbol(bytes, "ferrix_set_abi");
}

}  // namespace ferrix
