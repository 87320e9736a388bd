// Name rules of the configuration engine, on plain UTF-8 texts: the keys the
// connectivity completion adds, how an option of a model's "connectivity"
// section is named in a connectivity table, numbered extra-input options,
// the sections of a model configuration, and compiled model module names.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvel::qxtoolbox {

enum class KeyFamily { Isomer, Chirality, Cycle, Charge };

struct CompletionKey {
    KeyFamily family;
    int n;  // the number handed to the family's naming function
};

// The 24 keys every default "connectivity" section must hold, in the order
// they are added: isomer and chirality 1 and 2, cycles 1 to 12, charges
// +1, -1, ..., +4, -4.
const std::vector<CompletionKey> &completion_keys();

// How a "connectivity" option becomes a connectivity-table key.
enum class ConnectKeyForm {
    Atom,   // the capitalised atom symbol (the option is listed in "occurence")
    Label,  // the extra-input label at `label`, as written
    Short,  // the short structure key
};

struct ConnectKey {
    ConnectKeyForm form;
    std::size_t label = 0;
};

// An atom wins over a label, and a label (first match) over the short key.
ConnectKey classify_connect_option(const std::string &name, const std::unordered_set<std::string> &occurence,
                                   const std::vector<std::string> &lower_labels);

// Number of option names that begin with "extra" and are not "extras": how
// many numbered "extra(%d)" options a section declares.
std::size_t count_numbered_extras(const std::vector<std::string> &option_names);

// The compiled module of a model key: the key less a final "lib", then ".pyd".
std::string compiled_module_name(const std::string &key);

}  // namespace korvel::qxtoolbox
