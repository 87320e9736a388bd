// Finishing (dead inputs, constant inputs folded, parameters compacted) and
// orphan removal, on the workshop's network.
#include "bindings.hpp"
#include "workshop.hpp"
#include "ws_common.hpp"

namespace korvel {
namespace nalvexworkshop {

namespace {

// Gives finish_model its operations on one Workshop. The Workshop is held by reference and must
// outlive this object.
class WorkshopFinish : public FinishOps {
public:
    explicit WorkshopFinish(Workshop &w) : ws(w) {}
    long long input_count() override { return ws.input_count(); }
    bool input_has_children(long long i) override { return ws.children(i) != 0; }
    void delete_dead_input(long long i) override { ws.delete_node(0, i, constant("PS_KEEP_LINKS"), true); }
    void comment(const std::string &text) override { ws.self.attr("driver").attr("addComment")(text); }
    void insert_layer1() override { ws.add_layer("", 1); }
    void move_input_to_layer1(long long n) override { ws.move_node(0, n, 1, 0, constant("PS_KEEP_LINKS")); }
    void link_bias_to_layer1() override {
        ws.add_styled_link(-1, 0, 1, 0, py_add(constant("LS_FIXE"), constant("LS_TELQUEL")), 1.0);
    }
    void merge_first_input_into_bias() override { ws.merge_node_outputs(-1, 0, 0, 0); }
    void delete_first_input() override { ws.delete_node_plain(0, 0); }
    void compact_parameters() override { ws.compact_model(constant("CM_PARAMETERS")); }
    void delete_dead_inputs(const std::vector<long long> &dead) override {
        // When the workshop's all-at-once deletion returns false, the FinishOps version is used
        // instead.
        if (!ws.delete_inputs_at_once(dead)) FinishOps::delete_dead_inputs(dead);
    }
    void fold_into_bias(long long keepend) override {
        // Likewise, FinishOps::fold_into_bias is used when the workshop cannot fold at once.
        if (!ws.fold_into_bias_at_once(keepend)) FinishOps::fold_into_bias(keepend);
    }
    void set_bias_one() override {
        py::object model = ws.self.attr("driver").attr("mainModel");
        std::shared_ptr<ferrix::Network> net = engine_of(model);
        // The value is written on the engine network when engine_of gives one, otherwise on the
        // Python model's bias node.
        if (net)
            net->node(net->biasId()).value = 1;
        else
            model.attr("bias").attr("value") = 1;
    }

private:
    Workshop &ws;
};

// The fourth argument, params, is accepted and ignored.
void finishmodel(py::object self, py::object keepend, py::object compactness, py::object) {
    Workshop ws(self);
    const long long ni = ws.input_count();
    // A keepend that cannot be compared with the input count fails here,
    // before anything changes.
    int below = PyObject_RichCompareBool(keepend.ptr(), py::int_(ni).ptr(), Py_LT);
    // A comparison error is raised before any change is made to the network.
    if (below < 0) throw py::error_already_set();
    // A keepend below the input count is used as an index, otherwise the input count is used. With
    // 4 inputs, keepend 6 gives 4 and the default 0 gives 0.
    const long long keep = below ? as_index(keepend) : ni;
    Fold fold = Fold::None;
    const bool compact = truth(compactness);
    // Compactness 2 or 3 folds into the bias, 1 folds into layer 1, other true values compact
    // without folding, and false values do neither. The default 3 gives Fold::Bias.
    if (compact) {
        if (py_eq(compactness, py::int_(2)) || py_eq(compactness, py::int_(3)))
            fold = Fold::Bias;
        else if (py_eq(compactness, py::int_(1)))
            fold = Fold::Layer1;
    }
    WorkshopFinish ops(ws);
    finish_model(ops, keep, compact, fold);
}

class WorkshopOrphans : public OrphanOps {
public:
    explicit WorkshopOrphans(Workshop &w) : ws(w) {}
    long long layer_count() override { return ws.layer_count(); }
    long long layer_length(long long l) override { return ws.layer_length(l); }
    bool has_parents(long long l, long long n) override { return ws.parents(l, n) != 0; }
    // A node counts as carbon when its symbol is "c" or "C".
    bool is_carbon(long long l, long long n) override {
        py::object sym = wglobal("symbolFromNodeName")(ws.node_name(l, n));
        return py_eq(sym, py::str("c")) || py_eq(sym, py::str("C"));
    }
    void delete_node(long long l, long long n) override { ws.delete_node(l, n, constant("PS_KEEP_LINKS"), false); }

private:
    Workshop &ws;
};

void removeorphans(py::object self) {
    Workshop ws(self);
    WorkshopOrphans ops(ws);
    // The workshop's singlelayer flag is passed so that orphan removal matches the network's
    // layout.
    remove_orphans(ops, truth(self.attr("singlelayer")));
}

}  // namespace

MethodTable finish_methods() {
    // The defaults are keepend 0, compactness 3 and params None. removeorphans takes no arguments.
    return {method_with_defaults("finishmodel", {"keepend", "compactness", "params"},
                                 [] { return py::make_tuple(0, 3, py::none()); }, &finishmodel),
            method_with_defaults("removeorphans", {}, nullptr, &removeorphans,
                                 "\nTraitement des noeuds orphelins.\n")};
}

}  // namespace nalvexworkshop
}  // namespace korvel
