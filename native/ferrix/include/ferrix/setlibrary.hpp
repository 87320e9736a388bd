// What the generated model sources, the model-set module that the container
// generates, the loader and the programs must agree on.  Each item is
// defined here once; the trainer's binding hands them to the Python side
// (ferrix._ferrixtrain), which writes the set module from them.  Header
// only, with no dependency but the standard library, so that any module
// may read it.
#pragma once

#include <cstddef>
#include <string>

namespace ferrix::setlib {

// The model function of one model source: output 0 of the model for the
// global parameters P (slot i reads P[map[i]]), its reverse pass adding
// gscale * d(output)/d(slot i) to G[map[i]] when G is not NULL.  The
// parameter list is written once, as a macro: the C++ type below and the C
// text that every source and the set module write both come from it.
#define FERRIX_MODEL_FN_PARAMS \
    const double *x, const double *P, const int *map, double *y, double *G, double gscale
#define FERRIX_MODEL_FN_TEXT_(...) #__VA_ARGS__
#define FERRIX_MODEL_FN_TEXT(params) FERRIX_MODEL_FN_TEXT_(params)
using ModelFn = double (*)(FERRIX_MODEL_FN_PARAMS);
inline constexpr char MODEL_FN_PARAMS[] = FERRIX_MODEL_FN_TEXT(FERRIX_MODEL_FN_PARAMS);

// Model number n of a set is the function MODEL_FN_PREFIX<n>, with its
// tables MODEL_FN_PREFIX<n>_nparam, _ninput, _noutput and _param_names.
inline constexpr char MODEL_FN_PREFIX[] = "ferrix_model";
inline std::string model_function(long long number) { return MODEL_FN_PREFIX + std::to_string(number); }

// Layout of the set module's tables (ferrix_set_abi); the loader refuses
// any other.
inline constexpr int LAYOUT = 1;

// File names that name a loadable model-set library, and the one that the
// container gives the library on this platform.
inline constexpr const char *LIBRARY_SUFFIXES[] = {".dll", ".so", ".dylib"};
inline constexpr std::size_t LIBRARY_SUFFIX_COUNT = sizeof LIBRARY_SUFFIXES / sizeof *LIBRARY_SUFFIXES;
#if defined(_WIN32)
inline constexpr char LIBRARY_SUFFIX[] = ".dll";
#elif defined(__APPLE__)
inline constexpr char LIBRARY_SUFFIX[] = ".dylib";
#else
inline constexpr char LIBRARY_SUFFIX[] = ".so";
#endif

}  // namespace ferrix::setlib
