// Whole imports of outside modules (whole_imports.hpp) for the package's
// Python code, which meets numpy and networkx only where it uses them.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.hpp"
#include "whole_imports.hpp"

namespace korvel::ferrixnet {

void bind_imports(py::module_ &m) {
    m.def(
        "import_whole", [](const std::string &name) { return import_whole(name); }, py::arg("name"),
        "import_whole(name) -> module\n\n"
        "The module `name` (a submodule too), imported with a Ctrl-C held back until it is made whole, then\n"
        "handed to the handler it was meant for: numpy and networkx cannot be made again in the process once\n"
        "an interrupt has cut their making.");
}

}  // namespace korvel::ferrixnet
