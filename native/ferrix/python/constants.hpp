// Translation between the library's public constants (the values of
// ferrix.ferrixconst, whatever they are) and the engine's own flags.  The
// Python face hands the constants module over once at import.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

#include "conversions.hpp"
#include "ferrix/network.hpp"

namespace korvel::ferrixnet {
namespace py = pybind11;

enum class SaveKind { NML, XML, C };

struct Constants {
    ferrix::FlagMap linkStyle;   // sums of link style constants
    ferrix::FlagMap placeStyle;  // sums of placement constants
    std::map<long long, ferrix::InfoKey> infoKeys;
    std::map<long long, SaveKind> saveFormats;
    std::map<long long, std::string> extensions;  // saving format -> file extension
    long long cmParameters = 1;
    long long cmNodes = 2;
    long long maInitParams = -1;
    bool haveMaInit = false;
};

Constants &constants();
void configure(py::handle constmodule);

unsigned linkStyle(py::handle style);
unsigned placeStyle(py::handle style);

}  // namespace korvel::ferrixnet
