// Configuration readers (connectivity table, occurrence minimum table, extra
// input labels) and the unit parameters of a model configuration.
#include <vector>

#include "assembly.hpp"
#include "qxmodel_common.hpp"

namespace korvel {
namespace qxmodel {

namespace {

// A table whose missing keys read `missing` (and are then added); its
// default factory pickles, so the table travels to worker processes.
py::object new_table(long long missing) {
    // int() reads 0, so the plain type serves when the missing value is 0. For any other value,
    // partial(int, missing) returns that value on each call: partial(int, 1000)() gives 1000.
    // Unlike a lambda, a partial of a builtin can be pickled.
    py::object factory = missing == 0 ? builtin("int")
                                      : py::module_::import("functools").attr("partial")(builtin("int"), missing);
    return qglobal("defaultdict")(factory);
}

// Copied into a list so that the membership tests and index() calls below work on a list.
py::list options(py::handle config, const char *section) { return py::list(config.attr("options")(section)); }

py::object readconnect(py::object config) {
    refuse_foreign_config(config, "config");
    py::object table = new_table(0);
    py::list conn = options(config, "connectivity");
    py::list occ = options(config, "occurence");
    py::list extras = py::list(qglobal("readextras")(config));
    py::list lowered;
    // Option names are matched against the lowercased extras, so an extra label written in any
    // case finds its connectivity option. The key then keeps the label's own spelling, taken from
    // extras at the same index.
    for (py::handle e : extras) lowered.append(e.attr("lower")());
    for (py::handle opt : conn) {
        py::object value = config.attr("getint")("connectivity", opt);
        py::object key;
        // The key is chosen in order: an occurrence option is capitalised ("cl" gives "Cl"), an
        // extra label keeps its spelling, and anything else goes through key2short. Two options
        // that map to one key leave the later value.
        if (py_contains(occ, opt))
            key = opt.attr("capitalize")();
        else if (py_contains(lowered, opt))
            key = extras[lowered.attr("index")(opt)];
        else
            key = qglobal("key2short")(opt);
        table[key] = value;
    }
    return table;
}

// The smallest of the integers of an option ("3, 5,4").
py::object smallest(py::handle config, const char *section, py::handle opt) {
    py::list values;
    for (py::handle piece : config.attr("get")(section, opt).attr("split")(",")) values.append(py_int(piece));
    return builtin("min")(values);
}

py::object readmoleculesandstruct(py::object config) {
    refuse_foreign_config(config, "config");
    // Absent keys read 1000, so a cap taken from this table is 1000 for a key with no occurrence
    // count, and min() in adjust leaves that key's connectivity value unchanged.
    py::object table = new_table(1000);
    py::list occ = options(config, "occurence");
    py::list exo = options(config, "exoccurence");
    for (py::handle opt : occ) {
        py::object least = smallest(config, "occurence", opt);
        table[opt.attr("capitalize")()] = least;
    }
    for (py::handle opt : exo) {
        py::object least = smallest(config, "exoccurence", opt);
        // Exoccurrence keys go through key2short, the same fallback readconnect uses, so both
        // tables name a key alike.
        table[qglobal("key2short")(opt)] = least;
    }
    return table;
}

py::object readextras(py::object config) {
    refuse_foreign_config(config, "config");
    if (truth(config.attr("has_option")("general", "extras"))) {
        py::object text = config.attr("get")("general", "extras");
        // An empty option gives an empty list rather than the single empty label that split would
        // give.
        if (truth(text)) return text.attr("split")(",");
        return py::list();
    }
    long long n = 0;
    // Every option starting with "extra" is counted, then extra(0) to extra(n-1) are read, so the
    // numbering must start at 0 and have no gaps.
    for (py::handle opt : options(config, "general"))
        if (truth(opt.attr("startswith")("extra"))) ++n;
    py::list out;
    for (long long i = 0; i < n; ++i)
        out.append(config.attr("get")("general", pyformat_str("extra(%d)", py::make_tuple(i))));
    return out;
}

py::object adjust(py::object config, py::object atoms, py::object hidden, py::object maxgrade, py::object isomer,
                  py::object chirality, py::object /*mol1*/, py::object connect, py::object classif,
                  py::object stickerlist, py::object chargelist, py::object forcehidden) {
    // With no config, the arguments come back unchanged, in the same order as the final tuple.
    if (!config_given(config, "config"))
        return py::make_tuple(atoms, hidden, maxgrade, isomer, chirality, connect, classif, stickerlist, chargelist);
    classif = config.attr("getbooleandefault")("model", "classif", false);
    py::list absent;
    // The sentinel is a fresh list compared by identity, so no value the configuration holds can
    // be taken for it.
    py::object text = config.attr("getdefault")("general", "atoms", absent);
    // Without the option the default would reach the split: say instead
    // which option the configuration lacks.
    if (text.is(absent)) raise_args(qglobal("NoOptionError"), py::make_tuple("atoms", "general"));
    atoms = text.attr("split")(",");
    // With forcehidden, the caller's hidden count is kept over the configuration's.
    if (!truth(forcehidden)) hidden = config.attr("getint")("model", "hidden");
    maxgrade = config.attr("get")("general", "grademax");
    isomer = config.attr("get")("general", "isomax");
    chirality = config.attr("get")("general", "chiralmax");
    const bool mol1 = truth(config.attr("getbooleandefault")("model", "mol1", true));
    py::object mollist = qglobal("readmoleculesandstruct")(config);
    py::object limconnect = mollist;
    // With mol1, each cap is the smallest count less one (3 gives 2, 0 stays 0). Without it, the
    // counts themselves are the caps.
    if (mol1) {
        limconnect = new_table(1000);
        for (auto kv : mollist.attr("items")()) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
            limconnect[item[0]] = cap_from_count(as_index(item[1]), true);
        }
    }
    connect = qglobal("readconnect")(config);
    // Reading an absent "iso" or "chi" gives 0 and adds the key, so that key also passes through
    // the capping loop below.
    if (!truth(connect[py::str("iso")])) isomer = py::int_(0);
    if (!truth(connect[py::str("chi")])) chirality = py::int_(0);
    // -1 in the table stands for max(hidden, 1): a hidden count of 0 gives 1.
    py::object all = builtin("max")(hidden, 1);
    // The keys are copied into a list before the loop writes back into connect.
    for (py::handle key : py::list(connect)) {
        py::object value = connect[key];
        if (py_eq(value, py::int_(-1))) value = all;
        // Worked example: with mol1 and a smallest count of 3, a value of 4 is capped at 2.
        connect[key] = builtin("min")(limconnect[key], value);
    }
    stickerlist = qglobal("readextras")(config);
    return py::make_tuple(atoms, hidden, maxgrade, isomer, chirality, connect, classif, stickerlist, chargelist);
}

}  // namespace

void def_readers(py::module_ m) {
    // adjust and readconnect reach these readers by name through qglobal, not by direct C++ calls.
    def_function_with_defaults(m, "readconnect", {"config"}, py::tuple(), &readconnect);
    def_function_with_defaults(m, "readmoleculesandstruct", {"config"}, py::tuple(), &readmoleculesandstruct);
    def_function_with_defaults(m, "readextras", {"config"}, py::tuple(), &readextras);
}

void def_adjustfromconfig(py::module_ m) {
    // The twelve defaults line up one for one with the twelve names. connectdef is read when this
    // runs, so the module must already hold it.
    def_function_with_defaults(m, "AdjustFromConfig",
                               {"config", "atoms", "hidden", "maxgrade", "isomer", "chirality", "mol1", "connect",
                                "classif", "stickerlist", "chargelist", "forcehidden"},
                               py::make_tuple(py::none(), 3, 2, 7, false, false, false, m.attr("connectdef"),
                                              py::none(), py::list(), py::list(), false),
                               &adjust);
}

}  // namespace qxmodel
}  // namespace korvel
