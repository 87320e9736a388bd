// The binding files of QXWorshop.  Each offers a table of its methods; the
// module assembly puts them on the class in the order of the class body.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyhelpers.hpp"

namespace korvel {
namespace nalvexworkshop {
namespace py = pybind11;

MethodTable template_methods();    // __init__
MethodTable finish_methods();      // finishmodel, removeorphans
MethodTable growth_methods();      // addtokenrow
MethodTable specialise_methods();  // _specialisermodele

// The token as the specialisation reads it.
struct TokenView {
    std::string symbol;
    std::string label;
};
TokenView read_token(py::handle token);
// The input names a token keeps: its symbol, isomer and chirality keys,
// degree and charge keys, then the sticker names (QXModelError on an isomer
// plus chirality value beyond the workshop's limit).
std::vector<std::string> pertinent_inputs(py::handle self, py::handle token, const TokenView &view,
                                          py::handle stickerlist, bool mergeisochi);

// `_specialisermodele` of the module's own class.
py::object specialise_token(py::object self, py::object token, py::object lin, py::object stickerlist,
                            py::object mergeisochi);

}  // namespace nalvexworkshop
}  // namespace korvel
