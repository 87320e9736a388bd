// Python face of the network engine: the main model class, node handles and
// the views (info table, node names, output names) the callers index.
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>

#include "bindings.hpp"
#include "errors.hpp"
#include "memory_room.hpp"
#include "pickle_plan.hpp"
#include "module_init.hpp"
#include "pyfiles.hpp"
#include "constants.hpp"
#include "ferrix/setlibrary.hpp"
#include "save_folders.hpp"

namespace korvel::ferrixnet {

using ferrix::Network;
using NetPtr = std::shared_ptr<Network>;

namespace {

// ---- small helpers ------------------------------------------------------------

double toFloat(py::handle h) { return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>(); }

// A layer or node position: any integer (numpy's included), never a float
// or a text, with a message that says which argument was wrong.
int positionOf(py::handle h, const char *what) {
    // Texts are refused outright, along with anything try_index cannot read as an integer. The
    // error names the type that was given.
    long long v;
    if (py::isinstance<py::str>(h) || !try_index(h, v))
        throw py::type_error(std::string(what) + " must hold integers, not " +
                             std::string(py::str(py::type::of(h).attr("__name__"))));
    // A value that does not fit an int is refused rather than truncated: 2**31 raises IndexError
    // instead of wrapping to a negative position.
    if (v < INT_MIN || v > INT_MAX) throw py::index_error(std::string(what) + ": position out of range");
    return static_cast<int>(v);
}

// The text check comes first because a two-character text such as "ab" is a sequence of length 2
// and would otherwise pass.
std::pair<int, int> pairOf(py::handle h, const char *what) {
    if (py::isinstance<py::str>(h) || !py::isinstance<py::sequence>(h) || py::len(h) != 2)
        throw py::type_error(std::string(what) + " must be a (layer, node) pair");
    py::sequence s = py::reinterpret_borrow<py::sequence>(h);
    // Both halves go through positionOf under the same label, so a float in either place raises
    // TypeError.
    return {positionOf(s[0], what), positionOf(s[1], what)};
}

// Accepts either a Network itself or any object whose mainModel attribute is a Network; anything
// else raises TypeError.
NetPtr netOf(py::handle h) {
    if (py::isinstance<Network>(h)) return h.cast<NetPtr>();
    if (py::hasattr(h, "mainModel")) {
        py::object m = h.attr("mainModel");
        if (py::isinstance<Network>(m)) return m.cast<NetPtr>();
    }
    throw py::type_error("expected a network driver or a main model");
}

// The name of `written` as the caller spelled `path`: bytes for bytes, else
// text decoded as the system decodes file names (a byte that is not UTF-8
// kept as an escape).
py::object samePathKind(py::handle path, const std::string &written) {
    // os.fspath turns a path-like object into the str or bytes it stands for, so the kind of name
    // returned matches what the caller gave.
    py::object p = py::module_::import("os").attr("fspath")(path);
    if (py::isinstance<py::bytes>(p)) return py::bytes(written);
    // Decoding with the filesystem encoding and error handler gives back the name the system would
    // show for the bytes that were actually written.
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(written.data(), static_cast<Py_ssize_t>(written.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// A saved model takes the place of an earlier file only once it is whole,
// unless a save into a scratch folder is under way (save_folders.hpp).
void writeFile(const std::string &path, const std::string &text) {
    // save_file runs with the interpreter let go. The error is kept and raised only after the
    // block ends, because raising needs the interpreter held.
    FileReplaceError err;
    {
        py::gil_scoped_release unlocked;
        err = save_file(path, text);
    }
    // The path is decoded to a str only to name it in the raised file error.
    if (err) raise_file_error(err, checked(PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                                                           static_cast<Py_ssize_t>(path.size()))));
}

// One random_device draw fills the high 32 bits and a second is folded into the low bits. The
// steady clock count is then mixed in, so the seed still varies where random_device is weak.
std::uint64_t freshSeed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Each field is read as an attribute first and as a dict key second. A dict lacking the key raises
// its own lookup error; any other record lacking the attribute raises TypeError naming the field.
ferrix::LayerSpec specOf(py::handle rec) {
    ferrix::LayerSpec s;
    auto field = [&](const char *name) -> py::object {
        if (py::hasattr(rec, name)) return rec.attr(name);
        if (py::isinstance<py::dict>(rec)) return py::reinterpret_borrow<py::dict>(rec)[name];
        throw py::type_error(std::string("layer record without ") + name);
    };
    py::object name = field("name"), af = field("activfunc");
    // A name of None becomes an empty text; any other value is passed through str(), so a non-text
    // name is stored as its text.
    s.name = name.is_none() ? std::string() : py::str(name).cast<std::string>();
    // The index and length are range-checked to fit an int before they are narrowed.
    s.index = static_cast<int>(korvel::int_in(field("index"), "the layer index", INT_MIN, INT_MAX));
    s.length = static_cast<int>(korvel::int_in(field("length"), "the layer length", INT_MIN, INT_MAX));
    s.activation = af.is_none() ? std::string() : py::str(af).cast<std::string>();
    return s;
}

// None gives an empty list. Every other item is converted with float(), so ints and numpy scalars
// are accepted alongside floats.
std::vector<double> floats(py::handle h) {
    if (h.is_none()) return {};
    std::vector<double> out;
    for (auto x : py::iter(h)) out.push_back(toFloat(x));
    return out;
}

// info keys: K, (a, K), (a, b, K)
py::object infoGet(Network &n, py::handle key) {
    const Constants &c = constants();
    // A key counts as known only when try_index reads it as an integer and that integer is in the
    // constants' table of computed keys.
    auto keyOf = [&](py::handle k) -> std::pair<bool, ferrix::InfoKey> {
        long long v;
        if (!try_index(k, v)) return {false, ferrix::InfoKey::InputCount};
        auto it = c.infoKeys.find(v);
        if (it == c.infoKeys.end()) return {false, ferrix::InfoKey::InputCount};
        return {true, it->second};
    };
    // Tuples select computed keys that need positions; the key sits last. (2, LayerLength) gives
    // the length of layer 2. (3, Children) gives the children of input 3. (1, 4, Parents) gives
    // the parents of node 4 in layer 1.
    if (py::isinstance<py::tuple>(key)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(key);
        if (t.size() == 2 || t.size() == 3) {
            auto k = keyOf(t[t.size() - 1]);
            if (k.first) {
                // The node position `b` is read only for a three-part key; a two-part key leaves
                // it at 0, unused.
                int a = positionOf(t[0], "info key"), b = t.size() == 3 ? positionOf(t[1], "info key") : 0;
                if (k.second == ferrix::InfoKey::LayerLength) {
                    if (t.size() != 2) throw py::key_error("the layer length takes (layer, key)");
                    return py::int_(n.info(k.second, a));
                }
                if (k.second == ferrix::InfoKey::Children || k.second == ferrix::InfoKey::Parents) {
                    // (input, key) names an input; (layer, node, key) any node
                    if (t.size() == 2) return py::int_(n.info(k.second, 0, a));
                    return py::int_(n.info(k.second, a, b));
                }
            }
        }
        // Any other tuple is a KeyError: a wrong size, an unknown last part, or a computed key
        // that takes no positions.
        throw py::key_error(py::repr(key).cast<std::string>());
    }
    // A plain key is answered directly only when the computed key needs no positions. LayerLength,
    // Children and Parents given bare fall through to the settings lookup and end in KeyError,
    // since infoSet never stores them.
    auto k = keyOf(key);
    if (k.first && k.second != ferrix::InfoKey::LayerLength && k.second != ferrix::InfoKey::Children &&
        k.second != ferrix::InfoKey::Parents)
        return py::int_(n.info(k.second));
    long long plain;
    if (try_index(key, plain)) {
        auto it = n.settings.find(plain);
        if (it != n.settings.end()) {
            double v = it->second;
            // Settings are stored as doubles; a whole value is handed back as an int, so 3.0 reads
            // as 3 while 2.5 stays 2.5.
            if (v == static_cast<double>(static_cast<long long>(v))) return py::int_(static_cast<long long>(v));
            return py::float_(v);
        }
    }
    throw py::key_error(py::repr(key).cast<std::string>());
}

// Only integer keys are stored. Computed keys are refused so a set value can never be shadowed by,
// or disagree with, the computed one.
void infoSet(Network &n, py::handle key, py::handle value) {
    long long k;
    if (!try_index(key, k)) throw py::key_error("info entries are set under an integer key");
    if (constants().infoKeys.count(k))
        throw py::key_error("info entry " + std::to_string(k) + " is computed, not set");
    // Any value float() accepts is stored, converted to a double.
    n.settings[k] = toFloat(value);
}

// The shared_ptr keeps the network alive for as long as any node handle exists. `id` is the node's
// fixed id, not its position, so the handle follows the node when it moves.
struct NodeRef {
    NetPtr net;
    int id;
    // For a change; reads go through `read`, which leaves the network's
    // inputs stamp as it is.
    ferrix::Node &node() const { return net->node(id); }
    const ferrix::Node &read() const { return static_cast<const Network &>(*net).node(id); }
};

// The view types hold only the shared network; every call reads it fresh, so a view never shows a
// stale copy.
struct InfoView {
    NetPtr net;
};
struct NodeNamesView {
    NetPtr net;
};
struct OutputNamesView {
    NetPtr net;
    // Negative indexes count from the end as in Python, over the last layer: with 3 outputs, -1
    // gives 2, while -4 becomes -1 and raises IndexError.
    int pos(long long i) const {
        long long n = net->layerLength(net->layerCount() - 1);
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error("output index out of range");
        return static_cast<int>(i);
    }
};

// With no format the text is NML and `ext` is left as the caller passed it. The format must be a
// Python int; a bool, being an int subclass, also passes this check.
std::string saveText(Network &n, py::handle fmt, long long number, std::string &ext) {
    if (fmt.is_none()) return n.toNML();
    const Constants &c = constants();
    if (!PyLong_Check(fmt.ptr())) throw py::type_error("the saving format must be an integer constant");
    int overflow = 0;
    // An int too large for long long is treated as unknown, so it gives the same ValueError as an
    // unlisted format.
    long long f = PyLong_AsLongLongAndOverflow(fmt.ptr(), &overflow);
    auto it = overflow ? c.saveFormats.end() : c.saveFormats.find(f);
    if (it == c.saveFormats.end()) throw py::value_error("unsupported saving format " + py::repr(fmt).cast<std::string>());
    // `ext` is filled only for formats that have an entry in the extensions table.
    auto e = c.extensions.find(f);
    if (e != c.extensions.end()) ext = e->second;
    switch (it->second) {
        case SaveKind::XML: return n.toXML();
        // The C form takes the model function chosen by `number` and the number itself.
        case SaveKind::C: return n.toC(ferrix::setlib::model_function(number), number);
        default: return n.toNML();
    }
}

void initWeights(Network &n, py::handle seed, double scale) {
    // None draws a fresh seed on each call; any other seed must pass index_u64 as an unsigned
    // 64-bit integer.
    std::uint64_t s = seed.is_none() ? freshSeed() : korvel::index_u64(seed, "seed");
    n.initWeights(s, scale);
}

// A network made from the engine's bytes, refused (MemoryError, naming the
// estimate) before it is begun when the process's memory cannot hold it:
// every network read from bytes or a pickle is made here.  A pickle's
// networks were weighed with its whole reading before its walk (`weighed`),
// and are not weighed again: what the walk let go may still count as in
// use, kept by the allocator in its heap for the network to take.  Should
// it run short all the same (others took the room meanwhile), the
// MemoryError names what it takes.
NetPtr fromEngineBytes(const py::bytes &data, bool weighed = false) {
    // When the shape can be read from the bytes, the estimate follows it; otherwise it falls back
    // to a fixed factor per byte of input.
    const double length = static_cast<double>(PyBytes_GET_SIZE(data.ptr()));
    Network::Shape shape;
    const double estimate =
        Network::shapeOfBytes(std::string_view(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr())), shape)
            ? korvel::memory::from_engine_bytes(length, shape.made)
            : korvel::memory::FROM_ENGINE_BYTE * length;
    const std::string what = "a network of " + korvel::memory::bytes_text(length) + " of engine bytes";
    // A weighed network skips the room check entirely, so only the bad_alloc branch below can
    // still refuse it.
    const std::string refusal = weighed ? std::string() : korvel::memory::beyond_room(estimate, what);
    if (!refusal.empty()) korvel::raise(PyExc_MemoryError, refusal);
    // Only bad_alloc is turned into MemoryError, with the estimate in its message; any other error
    // from reading the bytes passes through unchanged.
    try {
        return std::make_shared<Network>(Network::fromBytes(data.cast<std::string>()));
    } catch (const std::bad_alloc &) {
        korvel::raise(PyExc_MemoryError, korvel::memory::short_of_room(estimate, what));
    }
}

// "reading a pickled network of 51.0 MB"
std::string readingOf(const std::string &what, double length) {
    return "reading " + what + " of " + korvel::memory::bytes_text(length);
}

// What reading the pickle `data` through the library's checked reader
// takes, every network it holds made (or `known`, found for the same bytes
// before): refused (MemoryError, naming the estimate) when the process's
// memory cannot hold it, returned otherwise.
double pickleRoom(const py::bytes &data, const std::string &what, std::optional<double> known) {
    // When `known` is given, the scan of the pickle is skipped and that estimate is checked again
    // against the room available now.
    const std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    double estimate = known ? *known : 0;
    if (!known) {
        const Network::PickledShapes found = Network::shapesInPickle(bytes);
        std::vector<korvel::memory::PickledNetwork> networks;
        std::vector<std::size_t> spelled;
        // `spelled` records where each network found in the pickle sits, so the estimate of plain
        // pickle content can leave those spans out.
        for (const Network::Shape &shape : found.networks) {
            networks.push_back(korvel::memory::PickledNetwork::of(shape));
            spelled.push_back(shape.at);
        }
        estimate = korvel::memory::pickle_read(networks, static_cast<double>(found.unsearched),
                                               korvel::memory::pickle_plain(bytes, spelled));
    }
    // The returned estimate lets the caller pass it back later as `known` for the same bytes.
    const std::string refusal =
        korvel::memory::beyond_room(estimate, readingOf(what, static_cast<double>(bytes.size())));
    if (!refusal.empty()) korvel::raise(PyExc_MemoryError, refusal);
    return estimate;
}

// ---- construction ----------------------------------------------------------------
// Python never meets a Network without its engine object: the type's own
// __new__ builds it whole (from the constructor arguments or the engine's
// bytes) and __init__ has nothing left to do.  pybind11's allocator, which
// leaves the object empty until an __init__ fills it, is then out of reach:
// object.__new__(Network) and the base's __new__ refuse ("not safe"), and a
// pickle that names the class without arguments gets an empty network.
PyObject *g_make = nullptr;  // overloaded maker: (data) or (inputs, outputs, nosynapse)

// Every Network(...) call and every unpickling goes through the overloaded maker with the caller's
// arguments. When the maker fails, its exception is already set and the null result passes
// through.
extern "C" PyObject *networkNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *net = PyObject_Call(g_make, args, kwds);
    // The made network is checked against the type being constructed; a call on any other type
    // drops the network and raises TypeError.
    if (net != nullptr && Py_TYPE(net) != type) {
        Py_DECREF(net);
        PyErr_SetString(PyExc_TypeError, "Network.__new__ makes networks only");
        return nullptr;
    }
    return net;
}

// Does nothing, so __init__ never rebuilds or empties the network that __new__ already made whole.
extern "C" int networkInit(PyObject *, PyObject *, PyObject *) { return 0; }

// Installed through custom_type_setup when the class is made, replacing pybind11's tp_new and
// tp_init before any instance exists.
void completeOnly(PyHeapTypeObject *heap) {
    heap->ht_type.tp_new = networkNew;
    heap->ht_type.tp_init = networkInit;
}

// The members of Network, put on it when the class is made.
void define_network(py::class_<Network, NetPtr> &cls);

}  // namespace

void bind_network(py::module_ &m) {
    // For the checked reader (ferrix.checkedpickle): the room a pickle's
    // reading takes, checked before it is walked, the networks it makes
    // then, and the words of a shortage met all the same.
    m.def("_pickleroom", &pickleRoom, py::arg("data"), py::arg("what"), py::arg("known") = py::none());
    // Marked as weighed, so the room check is skipped for the networks of a pickle that has
    // already been weighed whole.
    m.def("_weighednetwork", [](const py::bytes &data) { return fromEngineBytes(data, true); }, py::arg("data"));
    m.def(
        "_shortofroom",
        [](double estimate, const std::string &what, double length) {
            return korvel::memory::short_of_room(estimate, readingOf(what, length));
        },
        py::arg("estimate"), py::arg("what"), py::arg("length"));
    // Every getter reads through read() and every setter writes through node(), so only a change
    // goes through the non-const access.
    korvel::native_class<py::class_<NodeRef>>(m, "Node", [](py::class_<NodeRef> &cls) {
        cls.def_property(
                "name", [](const NodeRef &r) { return r.read().name; },
                [](const NodeRef &r, const std::string &v) { r.node().name = v; })
            .def_property(
                "atom", [](const NodeRef &r) { return r.read().atom; },
                [](const NodeRef &r, const std::string &v) { r.node().atom = v; })
            .def_property(
                "value", [](const NodeRef &r) { return r.read().value; },
                [](const NodeRef &r, double v) { r.node().value = v; })
            .def_property(
                "activation", [](const NodeRef &r) { return std::string(ferrix::activationName(r.read().act)); },
                [](const NodeRef &r, const std::string &v) { r.node().act = ferrix::parseActivation(v); })
            .def_property_readonly("layer", [](const NodeRef &r) { return r.read().layer; })
            .def_property_readonly("index", [](const NodeRef &r) { return r.net->positionOf(r.id); })
            .def_property_readonly("id", [](const NodeRef &r) { return r.id; })
            .def_property_readonly("parentCount", [](const NodeRef &r) { return r.read().parents.size(); })
            .def_property_readonly("childCount", [](const NodeRef &r) { return r.read().children.size(); })
            .def("__eq__",
                 [](const NodeRef &a, py::object b) {
                     // Comparing with anything that is not a Node gives False rather than
                     // NotImplemented.
                     if (!py::isinstance<NodeRef>(b)) return false;
                     const NodeRef &o = b.cast<const NodeRef &>();
                     // Two handles are equal only when they share the same network object and the
                     // same node id; equal names or positions do not count.
                     return a.net == o.net && a.id == o.id;
                 })
            .def("__hash__", [](const NodeRef &r) { return std::hash<const void *>()(r.net.get()) ^ r.id; })
            .def("__repr__", [](const NodeRef &r) {
                // The name and layer are read through the const access, like the other getters.
                const auto &n = r.read();
                return "<Node " + n.name + " layer " + std::to_string(n.layer) + ">";
            });
    });

    // get catches only KeyError. A TypeError from a bad position inside a tuple key still
    // propagates, even when a default is given.
    korvel::native_class<py::class_<InfoView>>(m, "InfoTable", [](py::class_<InfoView> &cls) {
        cls.def("__getitem__", [](const InfoView &v, py::handle k) { return infoGet(*v.net, k); })
            .def("__setitem__", [](const InfoView &v, py::handle k, py::handle x) { infoSet(*v.net, k, x); })
            .def("get", [](const InfoView &v, py::handle k, py::object dflt) {
                try {
                    return infoGet(*v.net, k);
                } catch (py::key_error &) {
                    return dflt;
                }
            }, py::arg("key"), py::arg("default") = py::none());
    });

    korvel::native_class<py::class_<NodeNamesView>>(m, "NodeNames", [](py::class_<NodeNamesView> &cls) {
        cls.def("__getitem__", [](const NodeNamesView &v, py::handle k) {
            // The key must be a (layer, node) pair of integers; pairOf raises TypeError otherwise.
            auto p = pairOf(k, "node key");
            const Network &n = *v.net;
            return n.node(n.nodeAt(p.first, p.second)).name;
        });
    });

    korvel::native_class<py::class_<OutputNamesView>>(m, "OutputNames", [](py::class_<OutputNamesView> &cls) {
        // The length is that of the last layer, the same one pos() indexes.
        cls.def("__len__", [](const OutputNamesView &v) { return v.net->layerLength(v.net->layerCount() - 1); })
            .def("__getitem__",
                 [](const OutputNamesView &v, long long i) {
                     const Network &n = *v.net;
                     return n.node(n.nodeAt(n.layerCount() - 1, v.pos(i))).name;
                 })
            .def("__setitem__",
                 [](const OutputNamesView &v, long long i, const std::string &name) {
                     // Goes through the non-const access because it changes the node.
                     v.net->node(v.net->nodeAt(v.net->layerCount() - 1, v.pos(i))).name = name;
                 })
            .def("__iter__", [](const OutputNamesView &v) { return py::iter(py::cast(v.net->outputNames())); })
            .def("__eq__", [](const OutputNamesView &v, py::object o) {
                // The other side is turned into a list first, so any iterable of texts can compare
                // equal. A non-iterable raises TypeError from list().
                return py::cast(v.net->outputNames()).equal(py::list(o));
            })
            .def("__repr__", [](const OutputNamesView &v) { return py::repr(py::cast(v.net->outputNames())); });
    });

    // dynamic_attr gives instances a __dict__, which __reduce__ carries as state. is_final stops
    // subclasses, and completeOnly replaces construction.
    korvel::native_class<py::class_<Network, NetPtr>>(
        m, "Network", define_network,
        "One network.  Network(inputs=[], outputs=[], nosynapse=True): one input node per\n"
        "name, one output node per name (a text names one output) and, unless\n"
        "nosynapse, named links from every input and the bias to every output.\n"
        "Network(data): the network of the engine's bytes (toBytes()).",
        py::dynamic_attr(), py::is_final(), py::custom_type_setup(&completeOnly));
}

namespace {

void define_network(py::class_<Network, NetPtr> &cls) {
    {
        // Overloads are tried in the order they are registered. A bytes argument matches the
        // first; Network() or Network(inputs, outputs) fails it and falls to the second, whose
        // defaults fill the missing arguments.
        py::cpp_function make(
            [](const py::bytes &data) { return fromEngineBytes(data); }, py::name("Network"), py::arg("data"));
        make = py::cpp_function(
            [](const std::vector<std::string> &inputs, py::object outputs, bool nosynapse) {
                std::vector<std::string> outs;
                // A text names one output; it is checked first because a text would otherwise be
                // split into its characters as a list.
                if (py::isinstance<py::str>(outputs)) outs.push_back(outputs.cast<std::string>());
                else {
                    try {
                        // A cast failure is rethrown as TypeError naming the given type, in place
                        // of pybind11's generic cast message.
                        outs = outputs.cast<std::vector<std::string>>();
                    } catch (const py::cast_error &) {
                        throw py::type_error("outputs must be a text or a list of texts, not " +
                                             std::string(py::str(py::type::of(outputs).attr("__name__"))));
                    }
                }
                return std::make_shared<Network>(inputs, outs, nosynapse);
            },
            py::name("Network"), py::sibling(make), py::arg("inputs") = std::vector<std::string>(),
            py::arg("outputs") = py::list(), py::arg("nosynapse") = true);
        // The reference is released on purpose so the maker is never freed; networkNew relies on
        // g_make for the whole life of the class.
        g_make = make.release().ptr();  // lives as long as the class
    }
    cls
        // descriptive fields of the main model
        .def_property("name", [](Network &n) { return n.meta.name; },
                      [](Network &n, const std::string &v) { n.meta.name = v; })
        .def_property("smiles", [](Network &n) { return n.meta.smiles; },
                      [](Network &n, const std::string &v) { n.meta.smiles = v; })
        .def_property("doubt", [](Network &n) { return n.meta.doubt; },
                      [](Network &n, bool v) { n.meta.doubt = v; })
        .def_property("hidden", [](Network &n) { return n.meta.hidden; },
                      [](Network &n, py::handle v) { n.meta.hidden = korvel::int_in(v, "hidden", LLONG_MIN, LLONG_MAX); })
        // fields the driver presents
        .def_property("driverName", [](Network &n) { return n.meta.drvName; },
                      [](Network &n, const std::string &v) { n.meta.drvName = v; })
        .def_property("modelName", [](Network &n) { return n.meta.modelName; },
                      [](Network &n, const std::string &v) { n.meta.modelName = v; })
        .def_property("driverSmiles", [](Network &n) { return n.meta.drvSmiles; },
                      [](Network &n, const std::string &v) { n.meta.drvSmiles = v; })
        .def_property("driverDoubt", [](Network &n) { return n.meta.drvDoubt; },
                      [](Network &n, bool v) { n.meta.drvDoubt = v; })
        .def_property("isLinear", [](Network &n) { return n.meta.isLinear; },
                      [](Network &n, bool v) { n.meta.isLinear = v; })
        .def_property("noname", [](Network &n) { return n.meta.noname; },
                      [](Network &n, bool v) { n.meta.noname = v; })
        .def_property(
            "action", [](Network &n) { return n.meta.action; },
            [](Network &n, long long v) {
                // The value is stored before the check, so setting the init-parameters action both
                // records it and reinitialises the weights with a fresh seed at scale 1.0.
                n.meta.action = v;
                const Constants &c = constants();
                if (c.haveMaInit && v == c.maInitParams) initWeights(n, py::none(), 1.0);
            })
        // structure
        .def_property_readonly("layerCount", &Network::layerCount)
        .def_property_readonly("inputCount", &Network::inputCount)
        .def_property_readonly("inputNames", &Network::inputNames)
        .def_property_readonly("outputNames", [](NetPtr n) { return OutputNamesView{n}; })
        .def_property_readonly("nodes",
                               [](NetPtr n) {
                                   // Handles are made in nodeOrder order, one per node id, each
                                   // sharing the network.
                                   py::list out;
                                   for (int id : n->nodeOrder()) out.append(py::cast(NodeRef{n, id}));
                                   return out;
                               })
        .def_property_readonly("bias", [](NetPtr n) { return NodeRef{n, n->biasId()}; })
        .def_property_readonly("info", [](NetPtr n) { return InfoView{n}; })
        .def_property_readonly("nodeNames", [](NetPtr n) { return NodeNamesView{n}; })
        .def("layerName", &Network::layerName, py::arg("layer"))
        .def("layerLength", &Network::layerLength, py::arg("layer"))
        .def("node", [](NetPtr n, int layer, int index) { return NodeRef{n, n->nodeAt(layer, index)}; },
             py::arg("layer"), py::arg("index"))
        .def_property_readonly("linkCount", &Network::liveLinkCount)
        .def("links",
             [](Network &n) {
                 // (origin (layer, node), target (layer, node), name or None, fixed value or None)
                 py::list out;
                 // Walks each layer in order and each node's parent links, so every link is listed
                 // under its target. A fixed link carries None as its name and its fixed value;
                 // any other carries its name and None.
                 for (int l = 0; l < n.layerCount(); ++l)
                     for (int i = 0; i < n.layerLength(l); ++i) {
                         const auto &nd = n.node(n.nodeAt(l, i));
                         for (int k : nd.parents) {
                             const auto &lk = n.link(k);
                             const auto &from = n.node(lk.from);
                             // The origin's position comes from its id, since a parent link
                             // records the origin only by id.
                             py::tuple o = py::make_tuple(from.layer, n.positionOf(lk.from));
                             out.append(py::make_tuple(
                                 o, py::make_tuple(l, i),
                                 lk.fixed() ? py::object(py::none()) : py::object(py::str(n.linkName(k))),
                                 lk.fixed() ? py::object(py::float_(lk.value)) : py::object(py::none())));
                         }
                     }
                 return out;
             })
        // parameters
        .def_property_readonly("iterParamNames", &Network::paramNames)
        .def_property_readonly("paramCount", &Network::paramCount)
        .def("paramList", &Network::paramValues)
        .def_property(
            "paramValues", &Network::paramValues,
            [](Network &n, py::handle v) { n.setParamValues(floats(v)); })
        .def("setParam", &Network::setParam, py::arg("name"), py::arg("value"))
        .def("getParam",
             [](Network &n, const std::string &name) {
                 // A negative slot means the name is unknown, and it is raised as KeyError with
                 // the name.
                 int s = n.paramSlot(name);
                 if (s < 0) throw py::key_error(name);
                 return n.params()[s].value;
             },
             py::arg("name"))
        .def("initWeights", &initWeights, py::arg("seed") = py::none(), py::arg("scale") = 1.0)
        // editing
        .def("addLayers",
             [](Network &n, py::iterable recs) {
                 // All records are converted before addLayers is called, so a bad record raises
                 // before the network changes.
                 std::vector<ferrix::LayerSpec> specs;
                 for (auto r : recs) specs.push_back(specOf(r));
                 n.addLayers(specs);
             },
             py::arg("layerlist"))
        .def("addLayer", &Network::addLayer, py::arg("name") = "", py::arg("index") = 1,
             py::arg("length") = 0, py::arg("activfunc") = "")
        .def("deleteLayer", [](Network &n, int index, py::handle style) { n.deleteLayer(index, placeStyle(style)); },
             py::arg("index"), py::arg("style") = 0)
        .def("setOutputParams", &Network::setOutputParams, py::arg("activfunc") = "")
        .def("setActivation", &Network::setActivation, py::arg("layer"), py::arg("activfunc"))
        .def("addLink",
             [](Network &n, int ol, int oi, int tl, int ti, py::object name, py::handle style, double value) {
                 // A name of None passes a null pointer, meaning no name; any other name is passed
                 // through str().
                 std::string nm;
                 bool has = !name.is_none();
                 if (has) nm = py::str(name).cast<std::string>();
                 n.addLink(ol, oi, tl, ti, has ? &nm : nullptr, linkStyle(style), value);
             },
             py::arg("originlayer"), py::arg("originindex"), py::arg("targetlayer"), py::arg("targetindex"),
             py::arg("name") = py::none(), py::arg("style") = 0, py::arg("value") = 1.0)
        .def("createLink",
             [](Network &n, py::handle target, py::handle origin, py::handle style, double value, py::object name) {
                 // The Python signature puts the target first, while addLink takes the origin
                 // first; the pairs are swapped here to match.
                 auto t = pairOf(target, "target"), o = pairOf(origin, "origin");
                 std::string nm;
                 bool has = !name.is_none();
                 if (has) nm = py::str(name).cast<std::string>();
                 n.addLink(o.first, o.second, t.first, t.second, has ? &nm : nullptr, linkStyle(style), value);
             },
             py::arg("target"), py::arg("origin"), py::arg("style") = 0, py::arg("value") = 1.0,
             py::arg("name") = py::none())
        .def("deleteLink",
             [](Network &n, py::handle target, py::handle origin) {
                 auto t = pairOf(target, "target"), o = pairOf(origin, "origin");
                 // Unlike createLink, deleteLink takes the target pair before the origin pair.
                 return n.deleteLink(t.first, t.second, o.first, o.second);
             },
             py::arg("target"), py::arg("origin"))
        .def("connectLayer",
             [](Network &n, int layer, py::object origin, bool withBias, bool named, bool fixed1) {
                 // An origin of None is passed on as -2; any other origin must pass positionOf.
                 n.connectLayer(layer, origin.is_none() ? -2 : positionOf(origin, "origin"), withBias, named, fixed1);
             },
             py::arg("layer"), py::arg("origin") = py::none(), py::arg("withBias") = false,
             py::arg("named") = false, py::arg("fixed1") = false)
        .def("isolateInput", &Network::isolateInput, py::arg("index"))
        .def("moveNode",
             [](Network &n, int l, int i, int nl, int ni, py::handle style) { n.moveNode(l, i, nl, ni, placeStyle(style)); },
             py::arg("layerindex"), py::arg("nodeindex"), py::arg("newlayer"), py::arg("newindex"),
             py::arg("style") = 0)
        .def("mergeNode", &Network::mergeNode, py::arg("originlayer"), py::arg("originindex"),
             py::arg("targetlayer"), py::arg("targetindex"), py::arg("outputbool") = true)
        .def("deleteNode",
             [](Network &n, int l, int i, py::handle style) { n.deleteNode(l, i, placeStyle(style)); },
             py::arg("layerindex"), py::arg("nodeindex"), py::arg("style") = 0)
        .def("mergeModel",
             [](NetPtr n, py::handle other, bool inputMerge, bool byName, bool shared, int shift) -> py::object {
                 // The other model may be a driver or a Network. An empty error text comes back as
                 // 0, and any other as the text itself.
                 NetPtr o = netOf(other);
                 std::string err = n->mergeModel(*o, inputMerge, byName, shared, shift);
                 if (err.empty()) return py::int_(0);
                 return py::str(err);
             },
             py::arg("model"), py::arg("ninputmerge") = 1, py::arg("byname") = 1, py::arg("sharedsynapses") = 1,
             py::arg("nlayershift") = 0)
        .def("compactModel",
             [](Network &n, py::handle mode) {
                 const Constants &c = constants();
                 int overflow = 0;
                 // A mode that is not an int, or that overflows, becomes -1 so that it is refused
                 // below.
                 long long how = PyLong_Check(mode.ptr()) ? PyLong_AsLongLongAndOverflow(mode.ptr(), &overflow) : -1;
                 if (overflow) how = -1;
                 // Any bit outside the two known flags is refused. With both flags set, parameters
                 // are compacted before organize runs; a mode of 0 does nothing.
                 if (how < 0 || (how & ~(c.cmParameters | c.cmNodes)) != 0)
                     throw py::value_error("unsupported compaction mode " + py::repr(mode).cast<std::string>());
                 if (how & c.cmParameters) n.compactParameters();
                 if (how & c.cmNodes) n.organize();
             },
             py::arg("mode"))
        .def("synapseAlign", &Network::synapseAlign)
        .def("organize", &Network::organize)
        .def("reinitModel", &Network::reinit)
        // comments and info
        .def("addComment", [](Network &n, const std::string &c) { n.comments.push_back(c); }, py::arg("text"))
        .def_property_readonly("comments", [](Network &n) { return n.comments; })
        // evaluation
        .def("evaluate",
             [](Network &n, py::handle inputs, py::handle params) {
                 // Without params, the network's current parameter values are used; inputs of None
                 // give an empty input list.
                 auto p = params.is_none() ? n.paramValues() : floats(params);
                 return n.evaluate(floats(inputs), p, false).outputs;
             },
             py::arg("inputs") = py::none(), py::arg("params") = py::none())
        .def("gradient",
             [](Network &n, py::handle inputs, py::handle params) {
                 auto p = params.is_none() ? n.paramValues() : floats(params);
                 auto r = n.evaluate(floats(inputs), p, true);
                 // Only the first output is handed back with the gradient; a network with no
                 // outputs gives 0.0.
                 return py::make_tuple(r.outputs.empty() ? 0.0 : r.outputs[0], r.gradient);
             },
             py::arg("inputs") = py::none(), py::arg("params") = py::none())
        // saved forms
        .def_property_readonly("NMLstring", &Network::toNML)
        .def("toFullXML", &Network::toXML)
        .def("ccode",
             [](Network &n, long long number) { return n.toC(ferrix::setlib::model_function(number), number); },
             py::arg("number") = 0)
        .def("saveModel",
             [](Network &n, py::handle path, py::handle fmt, long long number) -> py::object {
                 std::string ext;
                 // saveText checks the format before anything is written, so an unsupported format
                 // raises without touching the file system.
                 std::string text = saveText(n, fmt, number, ext);
                 // Named by the bytes the system uses, so a folder whose name
                 // is not UTF-8 is written to like any other.
                 std::string p = korvel::fs_path(path);
                 // fmt.cast and at() cannot fail here because saveText has already accepted the
                 // format. With extension X, a path "m" becomes "mX", while "mX" is left as it is.
                 if (!fmt.is_none() && !ext.empty() && constants().saveFormats.at(fmt.cast<long long>()) == SaveKind::C) {
                     // Model sources are named without extension by their callers.
                     if (p.size() < ext.size() || p.compare(p.size() - ext.size(), ext.size(), ext) != 0) p += ext;
                 }
                 // The returned name includes any added extension, in the kind (str or bytes) the
                 // caller used.
                 writeFile(p, text);
                 return samePathKind(path, p);
             },
             py::arg("path"), py::arg("savingformat") = py::none(), py::arg("number") = 0)
        .def("toBytes", [](Network &n) { return py::bytes(n.toBytes()); })
        .def_static("fromBytes", [](py::bytes b) { return fromEngineBytes(b); }, py::arg("data"))
        .def("clone", [](Network &n) { return fromEngineBytes(py::bytes(n.toBytes())); })
        .def("destroyModel", [](Network &n) { n.release(); })
        .def_property_readonly("released", &Network::released)
        // Pickling, under every protocol, calls the constructor with the
        // engine's bytes; attributes set from Python travel as the state,
        // except the owner, which points back at the driver.
        .def("__reduce__",
             [](py::object self) -> py::tuple {
                 // Unpickling calls the class with the bytes, which reaches networkNew and then
                 // fromEngineBytes. The owner is left out of the state; the rest of __dict__ is
                 // put back on the new object by pickle.
                 Network &n = self.cast<Network &>();
                 py::tuple args = py::make_tuple(py::bytes(n.toBytes()));
                 py::dict extra;
                 if (py::hasattr(self, "__dict__"))
                     for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("__dict__")))
                         if (!py::str(kv.first).equal(py::str("owner"))) extra[kv.first] = kv.second;
                 // Without extra attributes a two-part tuple is returned, so no state is carried
                 // or set.
                 if (extra.empty()) return py::make_tuple(py::type::of(self), args);
                 return py::make_tuple(py::type::of(self), args, extra);
             })
        .def("__repr__", [](Network &n) {
            // A released network is reported as such, without reading its name or layers.
            if (n.released()) return std::string("<ferrix Network (released)>");
            return "<ferrix Network \"" + n.meta.name + "\": " + std::to_string(n.layerCount()) + " layers, " +
                   std::to_string(n.inputCount()) + " inputs, " + std::to_string(n.paramCount()) + " parameters>";
        });
}

}  // namespace

}  // namespace korvel::ferrixnet
