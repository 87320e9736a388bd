// Row absorption: one skeleton layer of atom tokens merged into the growing
// network, each block joined to its placed bonded neighbours by fixed links.
#include <unordered_map>

#include "bindings.hpp"
#include "workshop.hpp"
#include "ws_common.hpp"

namespace korvel {
namespace nalvexworkshop {

namespace {

void write_block(py::handle tok, const Block &b) {
    tok.attr("firstlayer") = b.firstlayer;
    tok.attr("lastlayer") = b.lastlayer;
    tok.attr("firstnode") = b.firstnode;
}

void addtokenrow(py::object self, py::object lst, py::object stickerlist, py::object mergeisochi) {
    py::object singlelayer = self.attr("singlelayer");
    const long long step = truth(singlelayer) ? 1 : 2;
    py::list toktable = self.attr("toktable");
    // The blocks already placed move one block depth away from the inputs.
    std::unordered_map<PyObject *, Block> placed;
    for (py::handle t : toktable) {
        Block b;
        b.firstlayer = as_index(t.attr("firstlayer")) + step;
        t.attr("firstlayer") = b.firstlayer;
        b.lastlayer = as_index(t.attr("lastlayer")) + step;
        t.attr("lastlayer") = b.lastlayer;
        b.firstnode = as_index(t.attr("firstnode"));
        placed[t.ptr()] = b;
    }
    const bool started = py::len(toktable) != 0;
    const long long hidden = as_index(self.attr("hidden"));
    Workshop ws(self);
    const bool engine = ws.net && ws.direct_merge() && copies_on_engine(self);
    std::shared_ptr<const BlockSource> source;
    const bool keep_isochi = truth(mergeisochi);
    py::object fixe = constant("LS_FIXE");
    py::object alpha_kw = py::dict(py::arg("modelbrkexcluded") = true);
    long long i = 0;
    for (py::handle tok : py::iter(lst)) {
        // Only the first token of a later row opens new layers: the tokens of
        // a first row of several (a molecule of several fragments) stand side
        // by side with the first one, whose block is the workshop's network.
        const long long shift = (started && i == 0) ? -step : 0;
        const Block b{1, step, i * hidden};
        if (py::len(toktable) == 0) {
            if (own_specialise(self))
                specialise_token(self, py::reinterpret_borrow<py::object>(tok), singlelayer, stickerlist, mergeisochi);
            else
                self.attr("_specialisermodele")(tok, singlelayer, stickerlist, mergeisochi);
            write_block(tok, b);
        } else if (engine) {
            if (!source) source = block_source_of(self.attr("_ebauche"));
            TokenView view = read_token(tok);
            std::vector<std::string> pertinent = pertinent_inputs(self, tok, view, stickerlist, keep_isochi);
            std::vector<int> targets;
            ferrix::Network block = source->token_block(view.label, view.symbol, pertinent, targets);
            write_block(tok, b);
            std::string err;
            if (source->leads(*ws.net)) {
                err = ws.net->mergeModelAt(block, targets, true, static_cast<int>(shift));
            } else {
                // Inputs of the template missing or moved: merged by name,
                // whole, as the library's merge does it.
                ferrix::Network copy(source->block());
                specialise_block(copy, view.label, view.symbol, pertinent);
                err = ws.net->mergeModel(copy, true, true, true, static_cast<int>(shift));
            }
            if (!err.empty()) raise_model_error(pyformat_str("Error in model merging = %s", py::make_tuple(err)));
        } else {
            py::object cur = self.attr("_specialisermodele")(tok, singlelayer, stickerlist, mergeisochi);
            write_block(tok, b);
            py::object res = self.attr("driver").attr("mergeModel")(
                cur.attr("driver"), py::arg("ninputmerge") = 1, py::arg("byname") = 1,
                py::arg("sharedsynapses") = 1, py::arg("nlayershift") = shift);
            cur.attr("driver").attr("__del__")();
            if (truth(res)) raise_model_error(pyformat_str("Error in model merging = %s", py::make_tuple(res)));
        }
        py::object neighbours = tok.attr("alphagen")(true, **alpha_kw);
        for (py::handle target : py::iter(neighbours)) {
            auto it = placed.find(target.ptr());
            if (it == placed.end()) continue;
            const Block &inner = it->second;
            for (long long h = 0; h < hidden; ++h)
                ws.add_styled_link(b.lastlayer, h + b.firstnode, inner.firstlayer, h + inner.firstnode, fixe, 1.0);
        }
        toktable.append(tok);
        placed[tok.ptr()] = b;
        ++i;
    }
}

}  // namespace

MethodTable growth_methods() {
    return {method_with_defaults("addtokenrow", {"lst", "stickerlist", "mergeisochi"},
                                 [] { return py::make_tuple(true); }, &addtokenrow)};
}

}  // namespace nalvexworkshop
}  // namespace korvel
