/*
 * Records, when the module loads, the functions the library's workshop and driver classes define,
 * so that each later call can tell whether a workshop still uses them. A Workshop then sends each
 * read or edit either straight to the engine network or through the Python method with its
 * documented call shape. Its decisions are made lazily and cached per object, with -1 for not yet
 * decided. capture_originals must run before any Workshop::direct call, since direct indexes the
 * captured ops by Op. block_source_of keeps a short most-recent-first list of decoded templates,
 * found by the identity or the content of the bytes.
 */
#include "ws_common.hpp"

#include <pybind11/stl.h>

#include <cstring>
#include <vector>

#include "constants.hpp"
#include "recent_cache.hpp"
#include "workshop.hpp"

namespace korvel {
namespace nalvexworkshop {

namespace {
// Listed in the order of Op, because direct indexes this array and Originals::ops by the same Op
// value; the static_assert checks only the count, not the order.
const char *const op_names[] = {"addLayers",   "addLayer",     "deleteLayer", "setOutputParams",
                                "addLink",     "connectLayer", "isolateInput", "moveNode",
                                "mergeNode",   "deleteNode",   "compactModel"};
static_assert(sizeof(op_names) / sizeof(op_names[0]) == static_cast<size_t>(Op::Count), "one name per operation");

// An empty py::object in any field means the class had no such entry of its own, and resolves_to
// then never counts it as the original.
struct Originals {
    std::vector<py::object> ops;  // modelWorkshop's own methods, by Op
    py::object info, nodeNames, inputCount, mergeModel;  // NetworkDriver's own
    py::object specialise;  // QXWorshop's own _specialisermodele
    py::object factory, modelWorkshop;  // the library's, as first imported
};
Originals &originals() {
    // Allocated once and never deleted, so its Python references are never released during process
    // exit.
    static Originals *o = new Originals();  // lives as long as the interpreter
    return *o;
}

// True when the instance's own __dict__ holds `name`, which would hide the class's method. An
// object without __dict__ cannot hide it, so the lookup error is cleared and false returned.
bool shadowed(py::handle obj, const char *name) {
    PyObject *dict = PyObject_GetAttrString(obj.ptr(), "__dict__");
    if (!dict) {
        PyErr_Clear();  // no instance dictionary: nothing can hide the method
        return false;
    }
    // Takes over the new reference so the dictionary is released on every return path;
    // PyDict_GetItemString only borrows from it.
    py::object owned = py::reinterpret_steal<py::object>(dict);
    return PyDict_Check(dict) && PyDict_GetItemString(dict, name);
}

// `name` of obj's class is `original` and no instance attribute hides it.
bool resolves_to(py::handle obj, const char *name, const py::object &original) {
    if (!original) return false;
    // Looked up on the type, so a method inherited unchanged from the library class is the same
    // object as the captured one, while a subclass override is a different object and fails the
    // identity test.
    py::object found = py::getattr(py::type::of(obj), name, py::none());
    return found.is(original) && !shadowed(obj, name);
}
}  // namespace

ModuleHome &home() {
    static ModuleHome h;
    return h;
}

// Reads the global C at each call, so a caller who rebinds C changes every constant read
// afterwards.
py::object constant(const char *name) { return wglobal("C").attr(name); }

void capture_originals(py::handle model_workshop, py::handle network_driver) {
    Originals &o = originals();
    // The lambda copies the whole snapshot taken before this capture, so undo_if_import_fails can
    // put it back.
    undo_if_import_fails([previous = o] { originals() = previous; });
    // Only the class's own __dict__ is read: a method the class merely inherits is stored as
    // empty.
    py::dict mw = model_workshop.attr("__dict__");
    o.ops.clear();
    // One entry per op_names entry, in that order, so ops[Op] lines up with op_names[Op].
    for (const char *n : op_names) o.ops.push_back(mw.contains(n) ? py::object(mw[n]) : py::object());
    py::dict nd = network_driver.attr("__dict__");
    auto get = [&](const char *n) { return nd.contains(n) ? py::object(nd[n]) : py::object(); };
    o.info = get("info");
    o.nodeNames = get("nodeNames");
    o.inputCount = get("inputCount");
    o.mergeModel = get("mergeModel");
    o.factory = wglobal("factory");
    o.modelWorkshop = py::reinterpret_borrow<py::object>(model_workshop);
}

void set_original_specialise(py::object f) {
    undo_if_import_fails([previous = originals().specialise] { originals().specialise = previous; });
    originals().specialise = std::move(f);
}

bool own_specialise(py::handle self) { return resolves_to(self, "_specialisermodele", originals().specialise); }

bool copies_on_engine(py::handle self) {
    const Originals &o = originals();
    // Short-circuits, so `_ebauche` is read only when the other three checks pass. PyBytes_Check
    // also accepts bytes subclasses.
    return own_specialise(self) && wglobal("factory").is(o.factory) && wglobal("modelWorkshop").is(o.modelWorkshop) &&
           PyBytes_Check(py::object(self.attr("_ebauche")).ptr());
}

// ---- Workshop ------------------------------------------------------------------------

Workshop::Workshop(py::object s) : self(std::move(s)) {
    // -1 marks each operation as not yet decided; direct fills it in at first use.
    direct_.fill(-1);
    driver = self.attr("driver");
    model = driver.attr("mainModel");
    // Null when the main model has no engine network. Every direct check tests net first, so
    // engine() is reached only with a network behind it.
    net = engine_of(model);
}

bool Workshop::direct(Op op) {
    signed char &d = direct_[static_cast<size_t>(op)];
    // Decided once per Workshop. A method rebound on the instance or class after the first call is
    // not seen by this object. Example: a subclass that overrides deleteNode gives a different
    // function, so the entry becomes 0 and the Python method is called.
    if (d < 0) {
        const Originals &o = originals();
        d = net && resolves_to(self, op_names[static_cast<size_t>(op)], o.ops[static_cast<size_t>(op)]) ? 1 : 0;
    }
    return d == 1;
}

bool Workshop::direct_reads() {
    if (reads_ < 0) {
        const Originals &o = originals();
        py::handle t = py::type::of(driver);
        // Unlike direct, this looks only at the driver's type, and needs all three reads to be the
        // captured functions.
        reads_ = net && py::getattr(t, "info", py::none()).is(o.info) &&
                         py::getattr(t, "nodeNames", py::none()).is(o.nodeNames) &&
                         py::getattr(t, "inputCount", py::none()).is(o.inputCount)
                     ? 1 : 0;
    }
    return reads_ == 1;
}

bool Workshop::direct_merge() {
    if (merge_ < 0) merge_ = net && resolves_to(driver, "mergeModel", originals().mergeModel) ? 1 : 0;
    return merge_ == 1;
}

ferrix::Network &Workshop::engine() { return *net; }

py::object Workshop::info(py::object key) { return driver.attr("info")[key]; }

long long Workshop::input_count() {
    if (direct_reads()) return engine().info(ferrix::InfoKey::InputCount);
    // The fallback asks the driver's info mapping with the key named by C.INPUT_COUNT and converts
    // the reply with as_index.
    return as_index(info(constant("INPUT_COUNT")));
}

long long Workshop::layer_count() {
    if (direct_reads()) return engine().info(ferrix::InfoKey::LayerCount);
    return as_index(info(constant("LAYER_COUNT")));
}

long long Workshop::layer_length(long long layer) {
    if (direct_reads()) return engine().info(ferrix::InfoKey::LayerLength, static_cast<int>(layer));
    return as_index(info(py::make_tuple(layer, constant("II_P_LAYER_LENGTH"))));
}

long long Workshop::children(long long input) {
    if (direct_reads()) return engine().info(ferrix::InfoKey::Children, 0, static_cast<int>(input));
    // The Python path reduces the info value to 0 or 1 by its truth.
    return truth(info(py::make_tuple(input, constant("II_P_SYN_CHILDREN")))) ? 1 : 0;
}

long long Workshop::parents(long long layer, long long node) {
    if (direct_reads())
        return engine().info(ferrix::InfoKey::Parents, static_cast<int>(layer), static_cast<int>(node));
    return truth(info(py::make_tuple(layer, node, constant("II_P_SYN_PARENTS")))) ? 1 : 0;
}

py::object Workshop::node_name(long long layer, long long node) {
    if (direct_reads()) {
        const ferrix::Network &n = engine();
        // nodeAt maps the (layer, position) pair to the engine's node, whose name becomes a Python
        // str.
        return py::str(n.node(n.nodeAt(static_cast<int>(layer), static_cast<int>(node))).name);
    }
    return driver.attr("nodeNames")[py::make_tuple(layer, node)];
}

void Workshop::add_named_link(long long ol, long long oi, long long tl, long long ti, const std::string &name) {
    if (direct(Op::AddLink)) {
        // On the engine, a named link gets style 0 and value 1.0.
        engine().addLink(static_cast<int>(ol), static_cast<int>(oi), static_cast<int>(tl), static_cast<int>(ti),
                         &name, 0u, 1.0);
        return;
    }
    self.attr("addLink")(ol, oi, tl, ti, name);
}

void Workshop::add_styled_link(long long ol, long long oi, long long tl, long long ti, py::handle style,
                               double value) {
    if (direct(Op::AddLink)) {
        // A styled link carries no name; the Python style value is converted by
        // ferrixnet::linkStyle.
        engine().addLink(static_cast<int>(ol), static_cast<int>(oi), static_cast<int>(tl), static_cast<int>(ti),
                         nullptr, ferrixnet::linkStyle(style), value);
        return;
    }
    self.attr("addLink")(ol, oi, tl, ti, py::arg("style") = style, py::arg("value") = value);
}

void Workshop::isolate_input(long long index) {
    if (direct(Op::IsolateInput)) return engine().isolateInput(static_cast<int>(index));
    self.attr("isolateInput")(index);
}

void Workshop::delete_layer(long long index, py::handle style) {
    if (direct(Op::DeleteLayer)) return engine().deleteLayer(static_cast<int>(index), ferrixnet::placeStyle(style));
    self.attr("deleteLayer")(index, style);
}

void Workshop::delete_node(long long layer, long long node, py::handle style, bool keywords) {
    // The engine path ignores `keywords`, which only chooses how the Python override is called.
    if (direct(Op::DeleteNode))
        return engine().deleteNode(static_cast<int>(layer), static_cast<int>(node), ferrixnet::placeStyle(style));
    if (keywords)
        self.attr("deleteNode")(py::arg("layerindex") = layer, py::arg("nodeindex") = node, py::arg("style") = style);
    else
        self.attr("deleteNode")(layer, node, py::arg("style") = style);
}

void Workshop::delete_node_plain(long long layer, long long node) {
    // Style 0 on the engine matches calling deleteNode with no style.
    if (direct(Op::DeleteNode)) return engine().deleteNode(static_cast<int>(layer), static_cast<int>(node), 0u);
    self.attr("deleteNode")(layer, node);
}

void Workshop::add_layer(const std::string &name, long long index) {
    if (direct(Op::AddLayer)) return engine().addLayer(name, static_cast<int>(index));
    self.attr("addLayer")(name, index);
}

void Workshop::move_node(long long l, long long i, long long nl, long long ni, py::handle style) {
    if (direct(Op::MoveNode))
        return engine().moveNode(static_cast<int>(l), static_cast<int>(i), static_cast<int>(nl), static_cast<int>(ni),
                                 ferrixnet::placeStyle(style));
    self.attr("moveNode")(l, i, nl, ni, py::arg("style") = style);
}

void Workshop::merge_node_outputs(long long ol, long long oi, long long tl, long long ti) {
    // The last argument true matches outputbool=1 on the Python path.
    if (direct(Op::MergeNode))
        return engine().mergeNode(static_cast<int>(ol), static_cast<int>(oi), static_cast<int>(tl),
                                  static_cast<int>(ti), true);
    self.attr("mergeNode")(py::arg("originlayer") = ol, py::arg("originindex") = oi, py::arg("targetlayer") = tl,
                           py::arg("targetindex") = ti, py::arg("outputbool") = 1);
}

void Workshop::compact_model(py::handle mode) {
    if (direct(Op::CompactModel)) {
        const ferrixnet::Constants &c = ferrixnet::constants();
        int overflow = 0;
        // Only a Python int within long long is accepted on the engine path. Non-ints and
        // overflowing values become -1 and are refused below.
        long long m = PyLong_Check(mode.ptr()) ? PyLong_AsLongLongAndOverflow(mode.ptr(), &overflow) : -1;
        if (overflow) m = -1;
        // Any bit outside cmParameters|cmNodes is refused. Example: cmParameters|cmNodes compacts
        // the parameters first, then organizes the nodes; a mode of 0 does nothing.
        if (m < 0 || (m & ~(c.cmParameters | c.cmNodes)) != 0)
            korvel::raise(PyExc_ValueError, "unsupported compaction mode " + py::repr(mode).cast<std::string>());
        if (m & c.cmParameters) engine().compactParameters();
        if (m & c.cmNodes) engine().organize();
        return;
    }
    self.attr("compactModel")(mode);
}

bool Workshop::delete_inputs_at_once(const std::vector<long long> &positions) {
    if (!direct(Op::DeleteNode) ||
        ferrixnet::placeStyle(constant("PS_KEEP_LINKS")) != static_cast<unsigned>(ferrix::PLACE_KEEP_LINKS))
        return false;
    std::vector<int> at;
    at.reserve(positions.size());
    for (long long p : positions) at.push_back(static_cast<int>(p));
    engine().deleteInputs(at);
    return true;
}

bool Workshop::fold_into_bias_at_once(long long keepend) {
    if (!direct(Op::MergeNode) || !direct(Op::DeleteNode) || !direct_reads()) return false;
    ferrix::Network &n = engine();
    const long long folded = n.info(ferrix::InfoKey::InputCount) - keepend;
    // No input lies before the kept ones: nothing to fold, yet it counts as done.
    if (folded <= 0) return true;
    // The links of each input move to the bias in the order the inputs
    // stand, as folding the first input again and again moves them; the
    // parameter slots are compacted once, as each deletion did.
    std::vector<int> at;
    at.reserve(static_cast<size_t>(folded));
    // All merges run before any deletion, so each index i still names the same input. Example: 5
    // inputs with keepend 2 merge inputs 0, 1 and 2 into the bias node (BIAS_LAYER, 0), then
    // delete those three together.
    for (long long i = 0; i < folded; ++i) {
        n.mergeNode(ferrix::BIAS_LAYER, 0, 0, static_cast<int>(i), true);
        at.push_back(static_cast<int>(i));
    }
    n.deleteInputs(at);
    n.compactParameters();
    return true;
}

// These three operations always go through the Python methods, even when they are the library's
// own.
void Workshop::connect_layer(py::args args, py::kwargs kw) { self.attr("connectLayer")(*args, **kw); }

void Workshop::add_layers(py::handle layerlist) { self.attr("addLayers")(layerlist); }

void Workshop::set_output_params(py::handle activfunc) { self.attr("setOutputParams")(activfunc); }

// ---- template cache -------------------------------------------------------------------

std::shared_ptr<const BlockSource> block_source_of(py::handle ebauche) {
    // Each entry holds the bytes it was decoded from: a workshop hands the
    // same object at every row, found by identity without reading it again.
    struct Entry {
        py::bytes bytes;
        std::shared_ptr<const BlockSource> net;
    };
    // Never deleted, so the Python bytes it holds are not released during process exit.
    static std::vector<Entry> *cache = new std::vector<Entry>();  // lives as long as the interpreter
    char *data = nullptr;
    Py_ssize_t len = 0;
    // A non-bytes argument leaves the Python error set and is raised here.
    if (PyBytes_AsStringAndSize(ebauche.ptr(), &data, &len) < 0) throw py::error_already_set();
    const bool exact = PyBytes_CheckExact(ebauche.ptr());
    for (size_t k = 0; k < cache->size(); ++k) {
        Entry &e = (*cache)[k];
        // Matched first by identity, then by equal length and content.
        if (!e.bytes.is(ebauche)) {
            if (PyBytes_GET_SIZE(e.bytes.ptr()) != len || std::memcmp(PyBytes_AS_STRING(e.bytes.ptr()), data, len) != 0)
                continue;
            // On a content match with an exact bytes object, the entry keeps the caller's object,
            // so the next call from the same workshop matches by identity.
            if (exact) e.bytes = py::reinterpret_borrow<py::bytes>(ebauche);
        }
        // The entry found moves to the front, keeping the list most recent first.
        if (k) std::swap((*cache)[k], (*cache)[0]);
        return (*cache)[0].net;
    }
    // Decoded by the library's own factory, with its checks of the data.
    py::object drv = wglobal("factory")(ebauche);
    auto net = engine_of(drv.attr("mainModel"));
    if (!net) korvel::raise(PyExc_TypeError, "the pickled template holds no engine network");
    py::object C = wglobal("C");
    // The cut style is PS_KEEP_LINKS + PS_END, added with Python's rules as callers add them.
    const unsigned cut = ferrixnet::placeStyle(py_add(C.attr("PS_KEEP_LINKS"), C.attr("PS_END")));
    auto copy = std::make_shared<const BlockSource>(block_template(*net, cut));
    // A bytes subclass is not kept; its content is copied into a plain bytes object.
    py::bytes kept = exact ? py::reinterpret_borrow<py::bytes>(ebauche) : py::bytes(data, static_cast<size_t>(len));
    cache->insert(cache->begin(), Entry{kept, copy});
    // trim_recent is given a limit of 8 and each entry's byte size.
    trim_recent(*cache, 8, [](const Entry &e) { return static_cast<std::size_t>(PyBytes_GET_SIZE(e.bytes.ptr())); });
    return copy;
}

// Raises the class bound to the module global QXModelError at the time of the call.
[[noreturn]] void raise_model_error(const py::str &text) { korvel::raise_str(wglobal("QXModelError"), text); }

}  // namespace nalvexworkshop
}  // namespace korvel
