// The writer's snapshot of a token list: the module's own tokens and bonds
// read once into plain data (writer.hpp), with the way back to the objects.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "writer.hpp"

namespace korvel::kestrane {
namespace py = pybind11;

struct Snapshot {
    writer::Molecule mol;
    std::vector<py::object> tokens, bonds;
    bool stereo = false;    // some chirality or cis/trans mark
    int marked_start = -1;  // the first token whose class is 9
};

// The token module, as the module's own token class names it.
py::object token_module();

// The snapshot of a list of the token module's own tokens and bonds;
// nothing when it holds anything the plain data cannot stand for (another
// token or bond class, values of other types, a bond to a token outside the
// list).
std::optional<Snapshot> read_molecule(const py::handle &token_seq);
// The same with the token module as the caller has just read it.
std::optional<Snapshot> read_molecule(const py::handle &token_seq, const py::object &smitokens);

// Position of `start` in the snapshot, -1 when it is not there.
int start_of(const Snapshot &s, const py::handle &start);

}  // namespace korvel::kestrane
