// Loading a compiled model set and evaluating all its models at once.
#include "ferrix/modelset.hpp"

#include <dlfcn.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ferrix/network.hpp"

namespace ferrix {

namespace {

template <typename T>
T symbol(void *h, const std::string &path, const char *name) {
    dlerror();
    void *p = dlsym(h, name);
    if (!p) throw NetError(path + " is not a model-set library (no " + name + ")");
    return reinterpret_cast<T>(p);
}

// The loader hands back an already loaded library whose name matches, even
// when the file at that path was replaced since (a set rebuilt under the same
// name while an older driver is still open).  Opening through a fresh link
// gives a name it has never seen; it then shares a library only when the
// file itself is the same one.
void *open_library(const std::string &path, std::string &error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "ferrix-set-XXXXXX").string();
    void *h = nullptr;
    if (!ec && mkdtemp(tmpl.data())) {
        const fs::path link = fs::path(tmpl) / "set.so";
        fs::create_symlink(fs::absolute(path, ec), link, ec);
        if (!ec) {
            h = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h) {
                // speak of the caller's file, not of the link
                const char *e = dlerror();
                error = e ? e : "unknown error";
                for (size_t at; (at = error.find(link.string())) != std::string::npos;)
                    error.replace(at, link.string().size(), path);
            }
        }
        fs::remove_all(tmpl, ec);
        if (h || !error.empty()) return h;
    }
    h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        error = e ? e : "unknown error";
    }
    return h;
}
}  // namespace

ModelSet::ModelSet(const std::string &path) : path_(path) {
    std::string error;
    handle_ = open_library(path, error);
    if (!handle_) throw NetError("cannot load the model-set library " + path + ": " + error);
    try {
        void *h = handle_;
        int abi = *symbol<const int *>(h, path, "ferrix_set_abi");
        if (abi != setlib::LAYOUT) throw NetError(path + ": model-set layout " + std::to_string(abi) + " is not supported");
        const int n = *symbol<const int *>(h, path, "ferrix_set_nmodel");
        const int np = *symbol<const int *>(h, path, "ferrix_set_nparam");
        if (n < 0 || np < 0) throw NetError(path + ": damaged model-set tables");
        auto pnames = symbol<const char *const *>(h, path, "ferrix_set_param_names");
        for (int i = 0; i < np; ++i) {
            if (!pnames[i]) throw NetError(path + ": damaged parameter names");
            param_names_.emplace_back(pnames[i]);
        }
        auto fns = symbol<const ModelFn *>(h, path, "ferrix_set_fn");
        auto maps = symbol<const int *const *>(h, path, "ferrix_set_map");
        auto nslot = symbol<const int *>(h, path, "ferrix_set_nslot");
        auto mnparam = symbol<const int *const *>(h, path, "ferrix_set_model_nparam");
        auto mninput = symbol<const int *const *>(h, path, "ferrix_set_model_ninput");
        auto slot_names = symbol<const char *const *const *>(h, path, "ferrix_set_slot_names");
        auto targets = symbol<const double *>(h, path, "ferrix_set_target");
        auto names = symbol<const char *const *>(h, path, "ferrix_set_name");
        auto smiles = symbol<const char *const *>(h, path, "ferrix_set_smiles");
        auto doubt = symbol<const unsigned char *>(h, path, "ferrix_set_doubt");
        auto numbers = symbol<const int *>(h, path, "ferrix_set_number");
        output_ = symbol<const char *>(h, path, "ferrix_set_output");
        auto meta = symbol<const char *const *>(h, path, "ferrix_set_meta");
        for (int k = 0; meta[k] && meta[k + 1]; k += 2) meta_.emplace_back(meta[k], meta[k + 1]);
        for (int m = 0; m < n; ++m) {
            const std::string which = path + ": model " + std::to_string(numbers[m]);
            // The sources and the container's map must describe the same slots.
            if (*mnparam[m] != nslot[m]) throw NetError(which + " has another parameter count than its map");
            if (*mninput[m] != 0)
                throw NetError(which + " still has inputs (a model of a set takes none)");
            for (int s = 0; s < nslot[m]; ++s) {
                int g = maps[m][s];
                if (g < 0 || g >= np) throw NetError(which + ": parameter index out of range");
                if (std::strcmp(slot_names[m][s], pnames[g]) != 0)
                    throw NetError(which + ": parameter " + slot_names[m][s] + " is mapped to " + pnames[g]);
            }
            fn_.push_back(fns[m]);
            maps_.push_back(maps[m]);
            nslot_.push_back(nslot[m]);
            targets_.push_back(targets[m]);
            names_.emplace_back(names[m]);
            smiles_.emplace_back(smiles[m]);
            doubt_.push_back(doubt[m] != 0);
            numbers_.push_back(numbers[m]);
        }
    } catch (...) {
        dlclose(handle_);
        handle_ = nullptr;
        throw;
    }
}

ModelSet::~ModelSet() {
    if (handle_) dlclose(handle_);
}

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
