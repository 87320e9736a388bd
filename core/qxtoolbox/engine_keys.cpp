/*
 * Name rules of the configuration engine as plain functions. They cover the fixed list of
 * completion keys, how a connectivity option is named, the count of numbered extras, and the
 * compiled module file name.
 */
#include "engine_keys.hpp"

namespace korvel::qxtoolbox {

const std::vector<CompletionKey> &completion_keys() {
    // Built once on first use by the lambda: 2×2 isomer/chirality keys, 12 cycles and 8 charges.
    // The order is iso1, chi1, iso2, chi2, then the cycles, then +1, -1, ...
    static const std::vector<CompletionKey> keys = [] {
        std::vector<CompletionKey> k;
        for (int n = 1; n <= 2; ++n) {
            k.push_back({KeyFamily::Isomer, n});
            k.push_back({KeyFamily::Chirality, n});
        }
        for (int n = 1; n <= 12; ++n) k.push_back({KeyFamily::Cycle, n});
        for (int q = 1; q <= 4; ++q) {
            k.push_back({KeyFamily::Charge, q});
            k.push_back({KeyFamily::Charge, -q});
        }
        return k;
    }();
    return keys;
}

ConnectKey classify_connect_option(const std::string &name, const std::unordered_set<std::string> &occurence,
                                   const std::vector<std::string> &lower_labels) {
    // The atom test comes first, so a name that is both in occurence and a label is an atom.
    if (occurence.count(name)) return {ConnectKeyForm::Atom};
    for (std::size_t i = 0; i < lower_labels.size(); ++i) {
        if (lower_labels[i] == name) return {ConnectKeyForm::Label, i};
    }
    return {ConnectKeyForm::Short};
}

std::size_t count_numbered_extras(const std::vector<std::string> &option_names) {
    std::size_t count = 0;
    for (const std::string &name : option_names) {
        // "extra" itself counts, names shorter than five characters never match, and
        // {"extra1","extra2","extras"} gives 2.
        if (name.compare(0, 5, "extra") == 0 && name != "extras") ++count;
    }
    return count;
}

std::string compiled_module_name(const std::string &key) {
    static const std::string lib = "lib";
    std::string stem = key;
    // Only a final "lib" is removed: "ferlib" gives "fer.pyd", "libx" gives "libx.pyd".
    if (stem.size() >= lib.size() && stem.compare(stem.size() - lib.size(), lib.size(), lib) == 0)
        stem.resize(stem.size() - lib.size());
    return stem + ".pyd";
}

}  // namespace korvel::qxtoolbox
