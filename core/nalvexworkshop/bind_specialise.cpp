// Token specialisation: the template made the block of one atom token, as
// the workshop's own network (first token) or as a fresh copy without output.
#include "bindings.hpp"
#include "constants.hpp"
#include "workshop.hpp"
#include "ws_common.hpp"

namespace korvel {
namespace nalvexworkshop {

namespace {

void push_text(std::vector<std::string> &out, py::handle key) {
    // Input names are texts: a key of another type names no input.  Taken
    // as their UTF-8 bytes, lone surrogates kept, as names read from a
    // network's bytes are: a strict conversion refused them with a bare
    // "Unable to cast".
    if (PyUnicode_Check(key.ptr())) out.push_back(utf8_of(key));
}

// The single hidden node of the first token feeds the output through a
// fixed weight of 1.0.
void fix_output_link(Workshop &ws) {
    py::object style = py_add(constant("LS_FIXE"), constant("LS_TELQUEL"));
    if (ws.net) {
        ferrix::Network &n = *ws.net;
        const int lc = n.layerCount();
        n.deleteLink(lc - 1, 0, lc - 2, 0);
        n.addLink(lc - 2, 0, lc - 1, 0, nullptr, ferrixnet::linkStyle(style), 1.0);
        return;
    }
    long long lc = as_index(ws.model.attr("layerCount"));
    ws.model.attr("deleteLink")(py::make_tuple(lc - 1, 0), py::make_tuple(lc - 2, 0));
    ws.model.attr("createLink")(py::make_tuple(lc - 1, 0), py::make_tuple(lc - 2, 0), py::arg("style") = style,
                                py::arg("value") = 1.0);
}

}  // namespace

py::object specialise_token(py::object self, py::object token, py::object lin, py::object stickerlist,
                            py::object mergeisochi) {
    py::object target = self;
    const bool cut = py::len(self.attr("toktable")) != 0;
    if (cut) {
        target = wglobal("modelWorkshop")(wglobal("factory")(self.attr("_ebauche")));
    } else if (truth(lin) && py_eq(self.attr("hidden"), py::int_(1))) {
        Workshop own(self);
        fix_output_link(own);
    }
    TokenView view = read_token(token);
    Workshop ws(target);
    std::vector<std::string> names;
    if (ws.net) {
        name_hidden_nodes(*ws.net, view.label, view.symbol);
        names = ws.net->inputNames();
    } else {
        long long n = as_index(ws.driver.attr("inputCount"));
        py::list nodes = ws.model.attr("nodes");
        for (long long k = n; k + 1 < static_cast<long long>(py::len(nodes)); ++k) {
            py::object node = nodes[py::int_(k)];
            node.attr("atom") = view.symbol;
            node.attr("name") = "[" + view.label + "]" + py::str(node.attr("name")).cast<std::string>();
        }
        for (py::handle name : py::iter(ws.model.attr("inputNames"))) names.push_back(py::str(name));
    }
    std::vector<std::string> pertinent = pertinent_inputs(self, token, view, stickerlist, truth(mergeisochi));
    for (int i : stray_inputs(names, pertinent)) ws.isolate_input(i);
    if (cut) ws.delete_layer(0, py_add(constant("PS_KEEP_LINKS"), constant("PS_END")));
    return target;
}

TokenView read_token(py::handle token) {
    TokenView v;
    std::string rich = py::str(token.attr("richsymbol"));
    long long cuts = as_index(token.attr("modelbrokencount"));
    std::string numero = py::str(token.attr("numero"));
    v.label = token_label(rich, cuts, numero);
    v.symbol = py::str(token.attr("symbol"));
    return v;
}

std::vector<std::string> pertinent_inputs(py::handle self, py::handle token, const TokenView &view,
                                          py::handle stickerlist, bool mergeisochi) {
    std::vector<std::string> out{view.symbol};
    if (mergeisochi) {
        py::object value = py_add(token.attr("iso"), token.attr("chiral"));
        int over = PyObject_RichCompareBool(value.ptr(), self.attr("isomax").ptr(), Py_GT);
        if (over < 0) throw py::error_already_set();
        if (over) raise_model_error(pyformat_str("exceeding iso and chiral value\"%s\"", py::make_tuple(value)));
        push_text(out, wglobal("isokey")(value));
    } else {
        push_text(out, wglobal("isokey")(token.attr("iso")));
        push_text(out, wglobal("chikey")(token.attr("chiral")));
    }
    py::object grade = token.attr("grade");
    if (truth(grade)) push_text(out, wglobal("gradekey")(grade));
    py::object charge = token.attr("charge");
    if (truth(charge)) push_text(out, wglobal("chargekey")(charge));
    for (py::handle s : py::iter(stickerlist)) push_text(out, s);
    return out;
}

MethodTable specialise_methods() {
    // The empty list is made once, with the class, and shared by every call
    // that omits it.
    return {method_with_defaults("_specialisermodele", {"token", "lin", "stickerlist", "mergeisochi"},
                                 [] { return py::make_tuple(false, py::list(), true); }, &specialise_token)};
}

}  // namespace nalvexworkshop
}  // namespace korvel
