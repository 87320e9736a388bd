/*
 * Keeps one process-wide Constants table that maps the library's public integer constants to
 * engine flags, info keys, save kinds and file extensions. The table starts from built-in
 * defaults. configure rebuilds it from a constants module, replacing a group only when the module
 * supplies at least one of that group's names, and installs the result in one assignment.
 * linkStyle and placeStyle then translate a Python style argument through whichever table is
 * current.
 */
#include "constants.hpp"

#include <vector>

namespace korvel::ferrixnet {

namespace {
Constants makeDefaults() {
    Constants c;
    c.linkStyle = ferrix::FlagMap({{1, ferrix::LINK_FIXED}, {2, ferrix::LINK_ASIS}});
    c.placeStyle = ferrix::FlagMap({{1, ferrix::PLACE_KEEP_LINKS}, {2, ferrix::PLACE_FROM_END}});
    c.infoKeys = {{0, ferrix::InfoKey::InputCount},
                  {1, ferrix::InfoKey::LayerCount},
                  {2, ferrix::InfoKey::LayerLength},
                  {3, ferrix::InfoKey::Children},
                  {4, ferrix::InfoKey::Parents}};
    // Codes 0 and 1 both save as C, and both take the .c extension.
    c.saveFormats = {{0, SaveKind::C}, {1, SaveKind::C}, {2, SaveKind::XML}, {3, SaveKind::NML}};
    c.extensions = {{0, ".c"}, {1, ".c"}, {2, ".xml"}, {3, ".nml"}};
    return c;
}

// An absent attribute or one that is not an int leaves out untouched and returns false; a bool
// passes, being an int subclass.
bool intAttr(py::handle mod, const char *name, long long &out) {
    if (!py::hasattr(mod, name)) return false;
    py::object v = mod.attr(name);
    if (!PyLong_Check(v.ptr())) return false;
    out = v.cast<long long>();
    return true;
}
}  // namespace

Constants &constants() {
    // Built on first use; configure later assigns over this same object.
    static Constants c = makeDefaults();
    return c;
}

void configure(py::handle mod) {
    // Starting from the defaults keeps every group the module names nothing of.
    Constants c = makeDefaults();
    long long v;
    std::vector<std::pair<long long, unsigned>> link, place;
    if (intAttr(mod, "LS_FIXE", v)) link.emplace_back(v, ferrix::LINK_FIXED);
    if (intAttr(mod, "LS_TELQUEL", v)) link.emplace_back(v, ferrix::LINK_ASIS);
    // named links always share their weight: the flag asks for nothing more
    if (intAttr(mod, "LS_SHARED", v)) link.emplace_back(v, 0u);
    // Only if the module named at least one link style is the default table replaced.
    if (!link.empty()) c.linkStyle = ferrix::FlagMap(link);
    if (intAttr(mod, "PS_KEEP_LINKS", v)) place.emplace_back(v, ferrix::PLACE_KEEP_LINKS);
    if (intAttr(mod, "PS_END", v)) place.emplace_back(v, ferrix::PLACE_FROM_END);
    if (intAttr(mod, "PS_BEGIN", v)) place.emplace_back(v, 0u);  // the default counting
    if (!place.empty()) c.placeStyle = ferrix::FlagMap(place);
    std::map<long long, ferrix::InfoKey> info;
    const std::pair<const char *, ferrix::InfoKey> infoNames[] = {
        {"INPUT_COUNT", ferrix::InfoKey::InputCount},
        {"LAYER_COUNT", ferrix::InfoKey::LayerCount},
        {"II_P_LAYER_LENGTH", ferrix::InfoKey::LayerLength},
        {"II_P_SYN_CHILDREN", ferrix::InfoKey::Children},
        {"II_P_SYN_PARENTS", ferrix::InfoKey::Parents},
        {"OUTPUT_COUNT", ferrix::InfoKey::OutputCount},
        {"PARAM_COUNT", ferrix::InfoKey::ParamCount},
        {"NODE_COUNT", ferrix::InfoKey::NodeCount},
        {"LINK_COUNT", ferrix::InfoKey::LinkCount}};
    for (const auto &p : infoNames)
        if (intAttr(mod, p.first, v)) info[v] = p.second;
    if (!info.empty()) c.infoKeys = info;
    std::map<long long, SaveKind> fmts;
    const std::pair<const char *, SaveKind> fmtNames[] = {{"SF_CCODEMULTI", SaveKind::C},
                                                          {"SF_CPYTHON", SaveKind::C},
                                                          {"SF_XML", SaveKind::XML},
                                                          {"SF_NML", SaveKind::NML}};
    for (const auto &p : fmtNames)
        if (intAttr(mod, p.first, v)) fmts.emplace(v, p.second);
    if (!fmts.empty()) c.saveFormats = fmts;
    if (py::hasattr(mod, "extfmt")) {
        // Once extfmt exists, the default extensions are dropped even if it is not a dict; entries
        // without an int key or a str value are skipped.
        c.extensions.clear();
        py::object ext = mod.attr("extfmt");
        if (py::isinstance<py::dict>(ext))
            for (auto kv : py::reinterpret_borrow<py::dict>(ext))
                if (PyLong_Check(kv.first.ptr()) && py::isinstance<py::str>(kv.second))
                    c.extensions[kv.first.cast<long long>()] = kv.second.cast<std::string>();
    }
    if (intAttr(mod, "CM_PARAMETERS", v)) c.cmParameters = v;
    if (intAttr(mod, "CM_NODES", v)) c.cmNodes = v;
    if (intAttr(mod, "MA_INIT_PARAMS", v)) {
        c.maInitParams = v;
        // haveMaInit records that the module supplied the value, since the default of -1 is only a
        // placeholder.
        c.haveMaInit = true;
    }
    // Replacing the whole table at the end means an error raised earlier leaves the previous table
    // in force.
    constants() = c;
}

namespace {
unsigned lookup(const ferrix::FlagMap &table, py::handle style, const char *what) {
    // None asks for no flags; a value try_index cannot read as an integer raises TypeError naming
    // its type, and an integer the table lacks raises ValueError.
    if (style.is_none()) return 0;
    long long s;
    if (!try_index(style, s))
        throw py::type_error(std::string(what) + " must be an integer, not " +
                             std::string(py::str(py::type::of(style).attr("__name__"))));
    unsigned flags = 0;
    if (!table.lookup(s, flags)) throw py::value_error(std::string("unknown ") + what + " " + std::to_string(s));
    return flags;
}
}  // namespace

// Results depend on whether configure has run, since the current table is consulted on each call.
unsigned linkStyle(py::handle style) { return lookup(constants().linkStyle, style, "link style"); }
unsigned placeStyle(py::handle style) { return lookup(constants().placeStyle, style, "placement style"); }

}  // namespace korvel::ferrixnet
