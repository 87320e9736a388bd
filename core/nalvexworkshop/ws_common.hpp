// Shared plumbing of the nalvexworkshop binding files: the module and its
// globals read at call time, the engine network behind a driver, and the
// workshop operations made either on the engine directly or, when a
// subclass (or an instance) brings its own method, through that method with
// the arguments the calls are documented with.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_net.hpp"
#include "ferrix/network.hpp"
#include "pyhelpers.hpp"
#include "workshop.hpp"

namespace korvel {
namespace nalvexworkshop {
namespace py = pybind11;

// The module nalvexworkshop, set once by the module assembly.
ModuleHome &home();
// A module global as it stands now (callers may rebind it).
inline py::object wglobal(const char *name) { return home().global(name); }

// `a + b`, with the interpreter's rules (the library's style constants are
// added, as callers add them).
inline py::object py_add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// The functions the module's own class and the library's classes had when
// the module was loaded: a method found elsewhere is a caller's override.
void capture_originals(py::handle model_workshop, py::handle network_driver);
void set_original_specialise(py::object f);
// The copies of a row can be made and merged on the engine: the class's own
// `_specialisermodele`, the library's `factory` and `modelWorkshop` as
// module globals, and the pickled template as bytes.
bool copies_on_engine(py::handle self);
// `_specialisermodele` is the module's own.
bool own_specialise(py::handle self);

// The constants of the library, as the module global C names them now.
py::object constant(const char *name);

enum class Op {
    AddLayers, AddLayer, DeleteLayer, SetOutputParams, AddLink, ConnectLayer, IsolateInput,
    MoveNode, MergeNode, DeleteNode, CompactModel, Count
};

// One workshop as its operations see it.
class Workshop {
public:
    explicit Workshop(py::object self);

    py::object self, driver, model;
    std::shared_ptr<ferrix::Network> net;  // null: the main model is no engine network

    // true when the operation is the library's own and the engine is reached
    bool direct(Op op);
    // true when the driver reads (`info`, `nodeNames`, `inputCount`) are the library's own
    bool direct_reads();
    bool direct_merge();

    // ---- reads -------------------------------------------------------------
    long long input_count();
    long long layer_count();
    long long layer_length(long long layer);
    long long children(long long input);
    long long parents(long long layer, long long node);
    py::object node_name(long long layer, long long node);
    py::object info(py::object key);

    // ---- edits with the documented call shapes --------------------------------
    // addLink(ol, oi, tl, ti, name)
    void add_named_link(long long ol, long long oi, long long tl, long long ti, const std::string &name);
    // addLink(ol, oi, tl, ti, style=style, value=value)
    void add_styled_link(long long ol, long long oi, long long tl, long long ti, py::handle style, double value);
    void isolate_input(long long index);
    // deleteLayer(index, style)
    void delete_layer(long long index, py::handle style);
    // deleteNode(layer, node, style=...) or, keywords, deleteNode(layerindex=, nodeindex=, style=)
    void delete_node(long long layer, long long node, py::handle style, bool keywords);
    void delete_node_plain(long long layer, long long node);  // deleteNode(layer, node)
    void add_layer(const std::string &name, long long index);  // addLayer(name, index)
    void move_node(long long l, long long i, long long nl, long long ni, py::handle style);
    void merge_node_outputs(long long ol, long long oi, long long tl, long long ti);
    void compact_model(py::handle mode);
    // Finishing's batches on the engine, when every operation and read they
    // stand for is the library's own: the dead inputs deleted together
    // (deleteNode(..., style=PS_KEEP_LINKS) at each), and the inputs before
    // the last `keepend` folded into the bias (mergeNode then deleteNode at
    // the first, until `keepend` are left).  false: not done, to be made
    // one operation at a time.
    bool delete_inputs_at_once(const std::vector<long long> &positions);
    bool fold_into_bias_at_once(long long keepend);
    void connect_layer(py::args args, py::kwargs kw);
    void add_layers(py::handle layerlist);
    void set_output_params(py::handle activfunc);

private:
    std::array<signed char, static_cast<size_t>(Op::Count)> direct_{};
    signed char reads_ = -1, merge_ = -1;
    ferrix::Network &engine();
};

// The block template (see block_template) of the pickled template, decoded
// once per content of the bytes; each token's block is cut from it.
std::shared_ptr<const BlockSource> block_source_of(py::handle ebauche);

[[noreturn]] void raise_model_error(const py::str &text);

}  // namespace nalvexworkshop
}  // namespace korvel
