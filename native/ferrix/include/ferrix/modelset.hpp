// A compiled model set: the loadable library that the model-set container
// builds (one C module gathering every model's source).  The library is
// opened as a shared object and read through its exported tables only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ferrix/setlibrary.hpp"

namespace ferrix {

// Model function of one generated model source (see ccode.cpp).
using ModelFn = setlib::ModelFn;

class ModelSet {
public:
    // Opens the library and checks every table (NetError when it is not a
    // model-set library or its tables disagree).
    explicit ModelSet(const std::string &path);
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
