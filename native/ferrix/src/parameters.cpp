// Parameters of a model set by name, and the parameter file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "ferrix/network.hpp"
#include "ferrix/trainer.hpp"

namespace ferrix {

void Trainer::set_named_params(const std::vector<std::pair<std::string, double>> &values) {
    const auto &names = set_->param_names();
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
    std::vector<double> p = params_;
    for (const auto &nv : values) {
        auto it = index.find(nv.first);
        if (it == index.end()) throw NetError("the model set has no parameter \"" + nv.first + "\"");
        p[it->second] = nv.second;
    }
    set_params(p);  // nothing changes unless every value is accepted
}

void Trainer::save_parameter_file(const std::string &path) const {
    std::ostringstream o;
    o << "# parameters of a model set of " << set_->model_count() << " models: name<TAB>value\n";
    char buf[40];
    for (size_t i = 0; i < params_.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%.17g", params_[i]);
        o << set_->param_names()[i] << '\t' << buf << '\n';
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!(f << o.str()) || !f.flush()) throw NetError("cannot write the parameter file " + path);
}

void Trainer::load_parameter_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw NetError("cannot read the parameter file " + path);
    std::vector<std::pair<std::string, double>> values;
    std::string line;
    for (int ln = 1; std::getline(f, line); ++ln) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // the value follows the last tab: names may hold blanks
        const size_t tab = line.rfind('\t');
        const char *start = tab == std::string::npos ? nullptr : line.c_str() + tab + 1;
        char *end = nullptr;
        const double v = start ? std::strtod(start, &end) : 0.0;
        if (!start || end == start || *end != '\0')
            throw NetError(path + ", line " + std::to_string(ln) + ": expected a name, a tab and a value");
        values.emplace_back(line.substr(0, tab), v);
    }
    set_named_params(values);
}

}  // namespace ferrix
