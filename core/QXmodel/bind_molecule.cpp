// One molecule to its network model: a fresh workshop from the unit model,
// the configuration's overrides, forced ring openings, distances and doubt,
// central atom, skeleton absorbed row by row, orphans, finishing; and the
// same in one call from the unit parameters.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "assembly.hpp"
#include "engine_net.hpp"
#include "memory_room.hpp"
#include "qxmodel_common.hpp"
#include "recent_cache.hpp"

namespace korvel {
namespace qxmodel {

namespace {

// The unit model given, or, when none is (None or empty), one made from the
// unit parameters; `forcehidden` is passed only when the caller has one.
py::object unit_model(py::object unitst, py::object config, py::object unitfilename, py::object atoms,
                      py::object hidden, py::object maxgrade, py::object isomer, py::object chirality,
                      py::object mol1, py::object connect, py::object classif, py::object chargelist,
                      py::object stickerlist, py::object forcehidden) {
    using namespace pybind11::literals;
    if (!unitst.is_none()) {
        // An empty one (of any kind) asks for a new unit model; anything
        // else is read as one, and must be bytes to be.
        const Py_ssize_t length = PyObject_Size(unitst.ptr());
        if (length < 0) PyErr_Clear();  // no length: no unit model either
        if (length != 0) {
            if (!PyObject_CheckBuffer(unitst.ptr()))
                raise_str(PyExc_TypeError,
                          py::str("unitst must be a unit model (bytes, as Config2UnitModel makes it) or None, not {}")
                              .format(py::type::of(unitst).attr("__name__")));
            return unitst;
        }
    }
    py::dict kw("config"_a = config, "atoms"_a = atoms, "hidden"_a = hidden, "maxgrade"_a = maxgrade,
                "isomer"_a = isomer, "chirality"_a = chirality, "mol1"_a = mol1, "connect"_a = connect,
                "classif"_a = classif, "chargelist"_a = chargelist, "stickerlist"_a = stickerlist,
                "unitfilename"_a = unitfilename);
    if (forcehidden) kw["forcehidden"] = forcehidden;
    return qglobal("Config2UnitModel")(**kw);
}

const char *const smiles2model_doc =
    "Construit le modèle réseau d'une molécule.\n\n"
    "source: texte SMILES ou molécule Kestrane déjà construite\n"
    "unitst: modèle unitaire (octets); None ou vide: construit à partir des paramètres\n"
    "modelname, outputname: noms du modèle et de la sortie\n"
    "config: configuration du modèle (remplace centraux, atoms, stickerlist et fullH)\n"
    "unitfilename, hidden, maxgrade, isomer, chirality, mol1, connect, classif, chargelist:\n"
    "    servent seulement à construire le modèle unitaire\n"
    "centraux: atomes centraux proposés (liste, ou entier: début de la table des atomes)\n"
    "atoms: liste des atomes (ou entier)\n"
    "orphans: suppression des noeuds orphelins\n"
    "stickerlist: entrées supplémentaires\n"
    "compactness: mode d'intégration des entrées constantes\n"
    "savingformat: non utilisé\n"
    "isoalgo, fullH: algorithme d'isomérie et hydrogènes explicites de la molécule\n"
    "outputindex: sorties de mise au point\n"
    "    0, 1, 2: la molécule; 3, 4: (squelette, molécule);\n"
    "    5: (squelette, molécule, reliquat); 6: (squelette, molécule, atomlist);\n"
    "    7: texte NML du réseau; 8: (squelette, molécule, atomlist, réseau);\n"
    "    9: (molécule, réseau); autre valeur: le réseau (driver)";

Exit exit_of(py::handle outputindex) {
    for (int k = 0; k <= 9; ++k)
        if (py_eq(outputindex, py::int_(k))) return static_cast<Exit>(k);
    return Exit::Driver;
}

py::list split(py::object text) { return py::list(text.attr("split")(",")); }

// The bonds between atoms marked 2 or 3, taken in pairs, are cut for the
// network (each pair spends one ring-cut number).
void open_forced_rings(py::handle mol) {
    std::vector<py::object> tokens;
    std::vector<int> marked;
    for (py::handle tok : mol) {
        py::object mark = tok.attr("applidata");
        if (py_eq(mark, py::int_(2)) || py_eq(mark, py::int_(3))) marked.push_back(static_cast<int>(tokens.size()));
        tokens.push_back(py::reinterpret_borrow<py::object>(tok));
    }
    RingOpenings r = pair_ring_openings(marked);
    for (const auto &p : r.pairs) {
        py::object count = iadd_attr(mol, "_ringmodel", py::int_(1));
        py::object bond = tokens[p.second].attr("getBondTo")(tokens[p.first]);
        if (truth(bond)) bond.attr("modelbroken") = count;
    }
    if (r.unpaired >= 0)
        raise_str(qglobal("QXModelError"),
                          pyformat_str("Unpaired forced ring openng after %s", py::make_tuple(tokens[r.unpaired])));
}

// The first layer as the workshop absorbs it: the central atom first, so
// that its block keeps the network's output.  In a molecule of several
// fragments the layer holds the atoms of the other fragments too, in token
// order; taken as it stands, a salt written counter-ion first ("Cl.CC(=O)NC")
// would be predicted from the counter-ion alone.
py::object central_first(py::handle layer, const py::object &central) {
    py::list row(py::reinterpret_borrow<py::object>(layer));
    if (row.size() < 2 || py::object(row[0]).is(central)) return std::move(row);
    py::list out;
    out.append(central);
    for (py::handle tok : row)
        if (!tok.is(central)) out.append(tok);
    return std::move(out);
}

// An object's own attribute dictionary (no attribute lookup a state could
// have bent).
py::dict own_dict(const py::object &o) {
    py::object d = checked(PyObject_GenericGetDict(o.ptr(), nullptr));
    if (!PyDict_Check(d.ptr())) raise_str(PyExc_TypeError, py::str("an attribute dictionary that is no dict"));
    return py::reinterpret_borrow<py::dict>(d);
}

// ---- a unit model's plan ----------------------------------------------------------
//
// The checked reader (ferrix.checkedpickle) describes what the bytes would
// make before making anything: nodes of a `kind`, a value's `value`, an
// instance's class `key` and attribute dictionary `state` (a "dict" node
// whose `items` run key, value, key, value...).

// Opcodes a unit model may hold: the package writes a few dozen under every
// protocol (97 under protocol 0), its weight being in the engine's bytes.
// Bytes holding more are refused as they are read, before the rest is.
const int unit_opcodes = 256;

std::string kind_of(const py::handle &node) { return node.attr("kind").cast<std::string>(); }

bool is_instance_of(const py::handle &node, const py::object &key) {
    return kind_of(node) == "instance" && py_eq(node.attr("key"), key);
}

// An instance's or a network's attributes: (name node, value node) pairs.
std::vector<std::pair<py::object, py::object>> attributes(const py::handle &node) {
    std::vector<std::pair<py::object, py::object>> out;
    py::object state = node.attr("state");
    if (state.is_none()) return out;
    py::list items = state.attr("items");
    for (std::size_t k = 0; k + 1 < items.size(); k += 2) out.emplace_back(items[k], items[k + 1]);
    return out;
}

UnitNumber unit_number(const py::object &node) {
    UnitNumber n;
    if (kind_of(node) != "value") return n;
    py::object v = node.attr("value");
    n.integer = PyLong_Check(v.ptr());
    if (n.integer) {
        int overflow = 0;
        n.value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n.value == -1 && PyErr_Occurred()) throw py::error_already_set();
        n.fits = overflow == 0;
    }
    return n;
}

// The names and kinds of a unit model's attributes, from its plan.
void read_unit_plan(const py::handle &root, const py::object &driver_key, UnitState &s) {
    for (const auto &kv : attributes(root)) {
        // Names as their UTF-8 bytes, lone surrogates kept: the refusal
        // quotes them escaped.  The last of a name given twice holds, as in
        // the dictionary made.
        const std::string name = utf8_of(kv.first.attr("value"));
        s.names.push_back(name);
        const py::object &v = kv.second;
        const std::string kind = kind_of(v);
        if (name == "driver") {
            s.driver_plain = false;
            if (is_instance_of(v, driver_key)) {
                const auto own = attributes(v);
                s.driver_plain = own.size() == 1 && py_eq(own[0].first.attr("value"), py::str("mainModel")) &&
                                 kind_of(own[0].second) == "network" && attributes(own[0].second).empty();
            }
        } else if (name == "toktable") {
            s.toktable_list = kind == "list";
            s.tokens = s.toktable_list ? static_cast<long long>(py::len(v.attr("items"))) : 0;
        } else if (name == "_ebauche") {
            s.template_bytes = kind == "value" && PyBytes_CheckExact(py::object(v.attr("value")).ptr());
        } else if (name == "singlelayer") {
            py::object single = kind == "value" ? py::object(v.attr("value")) : py::object(py::none());
            s.singlelayer_bool = PyBool_Check(single.ptr());
            s.singlelayer = single.ptr() == Py_True;
        } else if (name == "hidden") {
            s.hidden = unit_number(v);
        } else if (name == "grademax") {
            s.grademax = unit_number(v);
        } else if (name == "isomax") {
            s.isomax = unit_number(v);
        } else if (name == "chiralmax") {
            s.chiralmax = unit_number(v);
        } else if (name == "natom") {
            s.natom = unit_number(v);
        }
    }
}

NetworkSizes sizes_of(const py::handle &model) {
    std::shared_ptr<ferrix::Network> net = engine_of(model);
    if (!net) raise_str(PyExc_TypeError, py::str("a unit model's network that is no engine network"));
    return network_sizes(*net);
}

// The sizes of a unit model's template network, read by the library's own
// checked reader as a network holding nothing more, as its workshop wrote
// it.  A base's molecules share one unit model: the last templates read are
// kept, within the bound of trim_recent.
NetworkSizes template_sizes(const py::object &ebauche) {
    static auto *recent = new std::vector<std::pair<std::string, NetworkSizes>>();
    std::string bytes = py::bytes(ebauche);
    for (const auto &entry : *recent)
        if (entry.first == bytes) return entry.second;
    auto bare = [](py::object plan) {
        if (kind_of(plan) != "network" || !attributes(plan).empty())
            raise_str(py::module_::import("pickle").attr("UnpicklingError"),
                      py::str("unit model data refused: its _ebauche is not the pickled template (a network "
                              "holding nothing more)"));
    };
    py::object model = py::module_::import("ferrix.driver")
                           .attr("_restricted_loads")(ebauche, py::dict(), "template", py::arg("most") = unit_opcodes,
                                                      py::arg("check") = py::cpp_function(bare));
    NetworkSizes sizes = sizes_of(model);
    recent->insert(recent->begin(), {std::move(bytes), sizes});
    trim_recent(*recent, 4, [](const std::pair<std::string, NetworkSizes> &e) { return e.first.size(); });
    return sizes;
}

// A caller's text as a refusal quotes it, by the checked reader's rule:
// unprintable characters escaped, at most its number of characters, then
// anything beyond ASCII escaped.
std::string quoted(const py::object &text) {
    py::object shown = py::module_::import("ferrix.checkedpickle").attr("shown")(py::str(text));
    return py::str(shown.attr("encode")("ascii", "backslashreplace").attr("decode")("ascii")).cast<std::string>();
}

std::size_t quoted_limit() {
    return py::module_::import("ferrix.checkedpickle").attr("QUOTED").cast<std::size_t>();
}

// Refuses, before a byte of it is copied or read, a unit model whose
// reading the process's memory cannot hold.
void refuse_unreadable(const py::object &unit) {
    double length = 0, estimate = 0;
    Py_buffer view;
    if (PyObject_GetBuffer(unit.ptr(), &view, PyBUF_SIMPLE) == 0) {
        const std::string_view bytes(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
        length = static_cast<double>(bytes.size());
        estimate = unit_read_estimate(bytes);
        PyBuffer_Release(&view);
    } else {
        // bytes-like but not in one piece (a strided view): weighed by its
        // length; anything else the reader refuses by its type
        PyErr_Clear();
        const Py_ssize_t size = PyObject_Size(unit.ptr());
        if (size < 0) {
            PyErr_Clear();
            return;
        }
        length = static_cast<double>(size);
        estimate = memory::UNIT_READ_BYTE * length;
    }
    const std::string refusal =
        memory::beyond_room(estimate, "reading a unit model of " + memory::bytes_text(length));
    if (!refusal.empty()) raise(PyExc_MemoryError, refusal);
}

// The worker held by a unit model, read by the modelling library's checked
// reader: the bytes are walked whole first and hold nothing but the
// package's workshop and driver (made empty and given their attribute
// dictionaries), the engine's networks and plain data, nested and sized as
// the pickler writes them, so bytes a caller hands in never run code nor
// reach a later read.  The names and kinds of its attributes are checked
// on that walk's plan, before anything is made; the sizes of its networks
// against its settings once they are read, before any molecule's network
// is built.  The last unit models accepted are kept, with what was read of
// them, within the bound of trim_recent.
py::object restore_unit(const py::object &unit, UnitState &s) {
    static auto *accepted = new std::vector<std::pair<std::string, UnitState>>();
    refuse_unreadable(unit);
    py::object workshop = qglobal("QXWorshop");
    py::object drivers = py::module_::import("ferrix.driver");
    py::object driver = drivers.attr("NetworkDriver");
    py::dict classes;
    py::object keys[2];
    int k = 0;
    for (const py::object &cls : {workshop, driver}) {
        keys[k] = py::make_tuple(cls.attr("__module__"), cls.attr("__qualname__"));
        classes[keys[k++]] = cls;
    }
    const std::string bytes = py::bytes(py::module_::import("builtins").attr("bytes")(unit));
    for (const auto &entry : *accepted)
        if (entry.first == bytes) {
            s = entry.second;
            return drivers.attr("_restricted_loads")(unit, classes, "unit model", py::arg("most") = unit_opcodes);
        }
    py::object refusal = py::module_::import("pickle").attr("UnpicklingError");
    UnitState state;
    auto check = [&](py::object plan) {
        if (!is_instance_of(plan, keys[0]))
            raise_str(PyExc_TypeError,
                      pyformat_str("the bytes hold a %s, not a unit model", py::make_tuple(plan.attr("typename"))));
        read_unit_plan(plan, keys[1], state);
        const std::string fault = unit_kinds_fault(state, quoted_limit());
        if (!fault.empty()) raise_str(refusal, py::str("unit model data refused: " + fault));
    };
    py::object worker = drivers.attr("_restricted_loads")(unit, classes, "unit model", py::arg("most") = unit_opcodes,
                                                          py::arg("check") = py::cpp_function(check));
    if (!py::isinstance(worker, workshop))
        raise_str(PyExc_TypeError,
                  pyformat_str("the bytes hold a %s, not a unit model", py::make_tuple(py::type::of(worker).attr("__name__"))));
    py::dict own = own_dict(worker);
    state.network = sizes_of(own_dict(own["driver"])["mainModel"]);
    state.template_network = template_sizes(own["_ebauche"]);
    const std::string fault = unit_sizes_fault(state, quoted_limit());
    if (!fault.empty()) raise_str(refusal, py::str("unit model data refused: " + fault));
    // the names were needed for the check alone
    state.network.inputs = state.template_network.inputs = {};
    accepted->insert(accepted->begin(), {bytes, state});
    trim_recent(*accepted, 4, [](const std::pair<std::string, UnitState> &e) { return e.first.size(); });
    s = state;
    return worker;
}

// Refuses, before its first atom is absorbed, a molecule's network that the
// process's memory cannot hold: a block of the template at every atom.
void refuse_unbuildable(const py::object &modelname, const py::object &skeleton, const py::object &stickerlist,
                        const UnitState &state) {
    long long atoms = 0;
    for (py::handle layer : skeleton) atoms += static_cast<long long>(py::len(layer));
    const Py_ssize_t stickers = PyObject_Size(stickerlist.ptr());
    if (stickers < 0) PyErr_Clear();
    // The template as read, which the blocks are cut from, and the blocks,
    // each linked as the checked layout allows at most.
    const MoleculeSize size = molecule_network_size(state.template_network.shape, state.template_network.links,
                                                    atoms, std::max<Py_ssize_t>(stickers, 0),
                                                    state.template_network.output_text);
    if (size.bytes < memory::CHECKED_FROM) return;
    const std::string name = quoted(modelname);
    char counts[160];
    std::snprintf(counts, sizeof counts, "%lld atoms, each a block of %.0f hidden nodes and about %.0f links", atoms,
                  size.block_nodes, size.block_links);
    const std::string refusal =
        memory::beyond_room(size.bytes, "the network of the molecule '" + name + "' (" + counts + ")");
    if (!refusal.empty()) raise(PyExc_MemoryError, refusal);
}

py::object smiles2model_(py::object source, py::object unitst, py::object modelname, py::object outputname,
                         py::object config, py::object unitfilename, py::object centraux, py::object atoms,
                         py::object hidden, py::object maxgrade, py::object isomer, py::object chirality,
                         py::object mol1, py::object connect, py::object classif, py::object orphans,
                         py::object chargelist, py::object stickerlist, py::object compactness,
                         py::object /*savingformat*/, py::object outputindex, py::object isoalgo, py::object fullH) {
    config_given(config, "config");
    py::object unit = unit_model(unitst, config, unitfilename, atoms, hidden, maxgrade, isomer, chirality, mol1,
                                 connect, classif, chargelist, stickerlist, py::object());
    UnitState state;
    py::object worker = restore_unit(unit, state);
    py::object driver = worker.attr("driver");
    py::object model = driver.attr("mainModel");
    model.attr("owner") = driver;
    py::object cname = qglobal("nonASCIICharsConvert")(modelname);
    model.attr("name") = cname;
    driver.attr("name") = cname;
    driver.attr("modelName") = cname;
    model.attr("outputNames")[py::int_(0)] = outputname;
    driver.attr("doubt") = false;
    py::object params = model.attr("paramList")();

    if (truth(config)) {
        fullH = py::bool_(false);
        centraux = split(config.attr("get")("model", "central"));
        atoms = split(config.attr("get")("general", "atoms"));
        stickerlist = qglobal("readextras")(config);
        if (truth(config.attr("has_option")("general", "fullhydrogen"))) {
            py::object text = config.attr("get")("general", "fullhydrogen").attr("lower")();
            fullH = py::bool_(!py_eq(text, py::str("no")) && !py_eq(text, py::str("false")) &&
                              !py_eq(text, py::str("0")));
        }
        if (!truth(fullH) && truth(config.attr("has_option")("connectivity", "h")))
            fullH = py::bool_(!py_eq(py_int(config.attr("get")("connectivity", "h")), py::int_(0)));
    }
    if (is_int(centraux)) centraux = truth(centraux) ? atom_slice(atoms) : atom_slice(py::none());
    if (is_int(atoms)) atoms = atom_slice(atoms);

    py::object mol, smiles;
    // Bytes are read as the molecule reads them (UTF-8), so a SMILES makes
    // the same model whether it comes as text or as bytes.
    if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()))
        source = py::module_::import("ferrix.util.toolbox").attr("raw")(source);
    if (PyUnicode_Check(source.ptr())) {
        smiles = source.attr("strip")();
        mol = qglobal("Kestrane")(smiles, py::arg("isoalgo") = isoalgo, py::arg("fullH") = fullH);
    } else {
        if (!PyObject_HasAttrString(source.ptr(), "smiles"))
            raise_str(PyExc_TypeError,
                      py::str("source must be a SMILES text (str or bytes) or a molecule (Kestrane), not {} {!r}")
                          .format(py::type::of(source).attr("__name__"), source));
        mol = source;
        smiles = mol.attr("smiles");
    }
    const Exit exit = exit_of(outputindex);
    if (exit == Exit::Molecule) return mol;

    // Hydrogens alone, folded, leave no atom: no network can hold such a
    // molecule, and the distance stage would find nothing to count.
    if (py::len(mol) == 0)
        raise_str(qglobal("QXModelError"),
                  pyformat_str("No atom to model for %s: the molecule %s has no atom once its hydrogens are folded",
                               py::make_tuple(modelname, smiles)));
    mol.attr("clearModelBrokens")();
    open_forced_rings(mol);
    const long long itermax = 2 * static_cast<long long>(py::len(mol));
    mol.attr("computedistances")(py::arg("maxiter") = itermax);
    int doubtful = PyObject_RichCompareBool(py::object(mol.attr("computedistancesindex")).ptr(),
                                            py::int_(itermax).ptr(), Py_GE);
    if (doubtful < 0) throw py::error_already_set();
    if (doubtful) driver.attr("doubt") = true;
    if (exit == Exit::MoleculeCut) return mol;

    mol.attr("tallyDistanceIndexes")();
    if (exit == Exit::MoleculeClasses) return mol;

    py::object central = mol.attr("getCentralAtom")(py::arg("centraux") = centraux);
    if (central.is_none())
        raise_str(qglobal("QXModelError"),
                          pyformat_str("Central atom is None for %s. Maybe enlarge the proposed list %s",
                                       py::make_tuple(modelname, centraux)));
    py::object skeleton = mol.attr("getskeleton")(central);
    if (exit == Exit::Skeleton) return py::make_tuple(skeleton, mol);
    py::object atomlist = py::list(mol.attr("atomgen")());
    if (exit == Exit::SkeletonListed) return py::make_tuple(skeleton, mol);
    std::vector<py::object> sorted = unpack(qglobal("sortatomlist")(atomlist, atoms), 2);
    atomlist = sorted[0];
    py::object reliquat = sorted[1];
    if (exit == Exit::Reliquat) return py::make_tuple(skeleton, mol, reliquat);
    if (exit == Exit::AtomList) return py::make_tuple(skeleton, mol, atomlist);

    refuse_unbuildable(cname, skeleton, stickerlist, state);

    py::object dupescape = qglobal("dupescape");
    model.attr("smiles") = dupescape(smiles);
    driver.attr("addComment")(pyformat_str("nom=\"%s\"", py::make_tuple(cname)));
    driver.attr("addComment")(pyformat_str("smiles=\"%s\"", py::make_tuple(dupescape(mol.attr("smiles")))));
    long long i = 0;
    for (py::handle layer : skeleton) {
        worker.attr("addtokenrow")(i == 0 ? central_first(layer, central) : py::reinterpret_borrow<py::object>(layer),
                                   stickerlist, false);
        worker.attr("reinitModel")();
        if (i == 1) driver.attr("info")[qglobal("C").attr("DEBUGDLL")] = 1;
        ++i;
    }
    if (truth(orphans)) worker.attr("removeorphans")();
    worker.attr("finishmodel")(py::len(stickerlist), py::arg("compactness") = compactness,
                               py::arg("params") = params);
    worker.attr("driver").attr("mainModel").attr("organize")();
    switch (exit) {
        case Exit::Text: return driver.attr("NMLstring");
        case Exit::Everything: return py::make_tuple(skeleton, mol, atomlist, driver);
        case Exit::MoleculeAndDriver: return py::make_tuple(mol, driver);
        default: return worker.attr("driver");
    }
}

py::object smiles2model(py::object source, py::object unitst, py::object modelname, py::object outputname,
                        py::object config, py::object unitfilename, py::object centraux, py::object atoms,
                        py::object hidden, py::object maxgrade, py::object isomer, py::object chirality,
                        py::object mol1, py::object connect, py::object classif, py::object orphans,
                        py::object chargelist, py::object stickerlist, py::object compactness,
                        py::object /*savingformat*/, py::object outputindex, py::object forcehidden,
                        py::object fullH) {
    // A unit model given by the caller is used as it is (no unit file is
    // then written); otherwise one is made from the unit parameters.
    config_given(config, "config");
    py::object unit = unit_model(unitst, config, unitfilename, atoms, hidden, maxgrade, isomer, chirality, mol1,
                                 connect, classif, chargelist, stickerlist, forcehidden);
    return qglobal("smiles2model_")(source, unit, py::arg("modelname") = modelname,
                                    py::arg("outputname") = outputname, py::arg("config") = config,
                                    py::arg("atoms") = atoms, py::arg("centraux") = centraux,
                                    py::arg("orphans") = orphans, py::arg("chargelist") = chargelist,
                                    py::arg("stickerlist") = stickerlist, py::arg("compactness") = compactness,
                                    py::arg("outputindex") = outputindex, py::arg("fullH") = fullH);
}

}  // namespace

void def_smiles2model(py::module_ m) {
    py::object qc = m.attr("QC");
    def_function_with_defaults(
        m, "smiles2model",
        {"source", "unitst", "modelname", "outputname", "config", "unitfilename", "centraux", "atoms", "hidden",
         "maxgrade", "isomer", "chirality", "mol1", "connect", "classif", "orphans", "chargelist", "stickerlist",
         "compactness", "savingformat", "outputindex", "forcehidden", "fullH"},
        py::make_tuple("", "Unknown molecule", "Property", py::none(), "", 1, 3, 2, 7, false, false, false,
                       m.attr("connectdef"), py::none(), 0, py::list(), py::list(), 3, 0, 100, false,
                       qc.attr("FULLH")),
        &smiles2model);
    def_function_with_defaults(
        m, "smiles2model_",
        {"source", "unitst", "modelname", "outputname", "config", "unitfilename", "centraux", "atoms", "hidden",
         "maxgrade", "isomer", "chirality", "mol1", "connect", "classif", "orphans", "chargelist", "stickerlist",
         "compactness", "savingformat", "outputindex", "isoalgo", "fullH"},
        py::make_tuple("Unknown molecule", "Property", py::none(), "", 1, 3, 2, 7, false, false, false,
                       m.attr("connectdef"), py::none(), 0, py::list(), py::list(), 3, 0, 100,
                       qc.attr("ISOALGO_0"), qc.attr("FULLH")),
        &smiles2model_, smiles2model_doc);
}

}  // namespace qxmodel
}  // namespace korvel
