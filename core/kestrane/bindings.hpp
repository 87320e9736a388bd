// The binding files of the molecule-graph methods.  Each offers the methods
// of its concern by name; the module assembly calls them in the order of the
// class body so that the class's attributes come in that order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kestrane {
namespace py = pybind11;

bool bind_construct_method(py::handle cls, const std::string &name);   // __init__
bool bind_graph_method(py::handle cls, const std::string &name);       // setGraph, graph, getBrokenBonds, mass, printAll, write, getdiff
bool bind_rings_method(py::handle cls, const std::string &name);       // cycles, closureCandidates, kekulize
bool bind_completion_method(py::handle cls, const std::string &name);  // remove, normalizeNumeros, postprocess, splitIsoGroup, ReduceIsoGroup
bool bind_walks_method(py::handle cls, const std::string &name);       // getChargeList, atomgen, clearModelBrokens, clearbrokens, bonds, ringClosureMax

// Generator types of `bonds()` and `atomgen()`; made once at import.
void init_walk_types(py::module_ m);

// Error classes.
py::object make_smicycleerror(py::module_ m);
py::object make_smileparsererror(py::module_ m);

// Shared by the binding files: the bond walk of the molecule (every bond
// once, at the first of its atoms in token order), reading the token list and
// the bond lists as it goes.
template <typename F>
void walk_bonds(const py::handle &mol, F &&visit);

// The rings of the molecule as cycles() gives them (declared for write()).
py::list molecule_cycles(const py::handle &self, bool ordered, bool asBond, bool commonBonds);
// The molecule's own `cycles` method called with keywords, its result as a
// list (a subclass's rings are honoured by the kekulisation and the listing).
py::list call_cycles(const py::handle &self, const py::kwargs &kw);

// Renumber the tokens by list position.
void normalize_numeros(const py::handle &self);
// Take a token out of the molecule.
void remove_token(const py::handle &self, const py::handle &target);

}  // namespace kestrane

#include "bondwalk.hpp"
