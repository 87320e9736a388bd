// A compiled model set: the loadable library that the model-set container
// builds (one C module gathering every model's source).  The library is
// opened as a shared object and read through its exported tables only.
//
// A library file is the linker's image followed by a record of the image's
// size and SHA-256 (setfile.cpp).  It is loaded only when the whole file is
// as recorded, and from the very bytes that were checked, so a cut or
// damaged file is refused before the system loader sees it.  Every table is
// then checked to lie inside the library's own segments, terminated where
// it is a list, before it is read.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ferrix/digest.hpp"
#include "ferrix/setlibrary.hpp"

namespace ferrix {

// Model function of one generated model source (see ccode.cpp).
using ModelFn = setlib::ModelFn;

// A library file whose record matches its content: the image without the
// record, and the segments that the image asks the loader to map.
struct LibraryImage {
    struct Segment {
        std::size_t vaddr = 0, size = 0;
        bool read = false, exec = false;
    };
    std::string bytes;
    std::vector<Segment> segments;
};
// The checked image of the library file at `path`; NetError naming the file
// and the fault when it is not a library of this machine, carries no record,
// or is not as recorded.
LibraryImage read_library(const std::string &path, Sha256 sha256);
// The linked library image followed by the record of its size and digest
// (NetError when it is not a shared library of this machine).
std::string seal_library(const std::string &image, const std::string &path, Sha256 sha256);
// Seal the library file `linked` and make it, whole, the file `target`.
void publish_library(const std::string &linked, const std::string &target, Sha256 sha256);
// Whether the file at `path` (itself, not through a link) is a library the
// container published: one whose record matches its content, or one built
// before libraries carried that record (an ELF shared object defining the
// set module's tables).  A file of the user's at a library's name is never
// one: replacing it would lose it.
bool made_by_a_container(const std::string &path, Sha256 sha256);

class ModelSet {
public:
    // Opens the library, its file checked against its record with `sha256`
    // (digest.hpp), and checks every table (NetError when it is not a
    // model-set library or its tables disagree).
    ModelSet(const std::string &path, Sha256 sha256);
    ~ModelSet();
    ModelSet(const ModelSet &) = delete;
    ModelSet &operator=(const ModelSet &) = delete;

    int model_count() const { return static_cast<int>(fn_.size()); }
    int param_count() const { return static_cast<int>(param_names_.size()); }
    const std::string &path() const { return path_; }
    const std::vector<std::string> &param_names() const { return param_names_; }
    const std::vector<std::string> &names() const { return names_; }
    const std::vector<std::string> &smiles() const { return smiles_; }
    const std::vector<bool> &doubt() const { return doubt_; }
    const std::vector<double> &targets() const { return targets_; }
    const std::vector<int> &numbers() const { return numbers_; }
    const std::string &output_name() const { return output_; }
    const std::vector<std::pair<std::string, std::string>> &meta() const { return meta_; }

    // Output of every model for the global parameters `theta`; when `jac` is
    // not null it receives the row-major model_count x param_count Jacobian.
    void evaluate(const double *theta, double *out, double *jac) const;

private:
    std::string path_;
    void *handle_ = nullptr;
    int fd_ = -1;  // the loaded copy, kept open so that its name stays its own
    std::vector<ModelFn> fn_;
    std::vector<const int *> maps_;
    std::vector<int> nslot_;
    std::vector<std::string> param_names_, names_, smiles_;
    std::vector<bool> doubt_;
    std::vector<double> targets_;
    std::vector<int> numbers_;
    std::string output_;
    std::vector<std::pair<std::string, std::string>> meta_;
};

}  // namespace ferrix
