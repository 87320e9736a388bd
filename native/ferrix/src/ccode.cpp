// C source of one model.
//
// The generated file defines, for a function name FN (the model function
// of ferrix/setlibrary.hpp):
//   const int FN_ninput, FN_noutput, FN_nparam;
//   const char *const FN_param_names[];   parameter slot names, then NULL
//   double FN(const double *x, const double *P, const int *map,
//             double *y, double *G, double gscale);
// Slot i of the model reads P[map[i]] (P[i] when map is NULL), so a model
// set can keep one global parameter vector and map each model's slots by
// name.  x holds the inputs (may be NULL without inputs), y receives every
// output when not NULL, and when G is not NULL the reverse pass adds
// gscale * d(output 0)/d(slot i) to G[map[i]].  The result is output 0.
//
// The network is written as constant tables run by a small evaluator that
// every file carries (static, guarded so that files may also be
// concatenated), which keeps the source small and its compilation quick
// whatever the molecule.  Fixed weights and the bias value are table
// constants; nodes that feed no output are left out, and nodes that compute
// the same expression of the same values (a molecule repeats atoms of one
// kind in one surrounding) share one entry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <unordered_map>

#include "ferrix/network.hpp"
#include "ferrix/setlibrary.hpp"

namespace ferrix {

namespace {
std::string lit(double d) {
    if (!std::isfinite(d)) throw NetError("a fixed weight or the bias value is not finite");
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string cstring(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o.push_back('\\');
            o.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);  // octal escape: no trigraphs, no hex run-on
            o += buf;
        } else {
            o.push_back(static_cast<char>(c));
        }
    }
    return o + "\"";
}

std::string commentText(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\n' || c == '\r') c = ' ';
        if (c == '/' && i > 0 && s[i - 1] == '*') o.push_back(' ');
        o.push_back(c);
    }
    return o;
}
}  // namespace

namespace {
const char *RUNTIME = R"(#ifndef FERRIX_MODEL_RUNTIME
#define FERRIX_MODEL_RUNTIME
#include <math.h>
#include <stddef.h>
typedef struct {
    int ninput, noutput, nparam, nnode;
    double bias;
    const unsigned char *act; /* 0 linear, 1 tanh, 2 sigmoid */
    const int *start;         /* links of node k: start[k] .. start[k+1]-1 */
    const double *cst;        /* constant part of each node's sum */
    const int *src;           /* >= 0 node, -1 bias, -2-i input i */
    const int *wt;            /* >= 0 parameter slot, -1-j fixed weight j */
    const double *fw;         /* fixed weights */
    const int *out;           /* node of each output */
} ferrix_model_table;

static double ferrix_model_run(const ferrix_model_table *t, const double *x, const double *P,
                               const int *map, double *y, double *G, double gscale,
                               double *v, double *p, double *g, double *gp)
{
    int k, j, c, q;
    double s, d, a;
    for (k = 0; k < t->nparam; ++k) p[k] = P[map ? map[k] : k];
    for (k = 0; k < t->nnode; ++k) {
        s = t->cst[k];
        for (j = t->start[k]; j < t->start[k + 1]; ++j) {
            c = t->src[j];
            q = t->wt[j];
            a = c >= 0 ? v[c] : (c == -1 ? t->bias : x[-c - 2]);
            s += (q >= 0 ? p[q] : t->fw[-q - 1]) * a;
        }
        if (t->act[k] == 1) s = tanh(s);
        else if (t->act[k] == 2) s = 1.0 / (1.0 + exp(-s));
        v[k] = s;
    }
    if (y)
        for (k = 0; k < t->noutput; ++k) y[k] = v[t->out[k]];
    if (t->noutput == 0) return 0.0;
    if (G) {
        for (k = 0; k < t->nnode; ++k) g[k] = 0.0;
        for (k = 0; k < t->nparam; ++k) gp[k] = 0.0;
        g[t->out[0]] = 1.0;
        for (k = t->nnode - 1; k >= 0; --k) {
            d = g[k];
            if (d == 0.0) continue;
            if (t->act[k] == 1) d *= 1.0 - v[k] * v[k];
            else if (t->act[k] == 2) d *= v[k] * (1.0 - v[k]);
            for (j = t->start[k]; j < t->start[k + 1]; ++j) {
                c = t->src[j];
                q = t->wt[j];
                if (q >= 0) gp[q] += d * (c >= 0 ? v[c] : (c == -1 ? t->bias : x[-c - 2]));
                if (c >= 0) g[c] += d * (q >= 0 ? p[q] : t->fw[-q - 1]);
            }
        }
        for (k = 0; k < t->nparam; ++k) G[map ? map[k] : k] += gscale * gp[k];
    }
    return v[t->out[0]];
}
#endif
)";

template <typename T, typename F>
void table(std::ostringstream &o, const char *type, const std::string &name, const std::vector<T> &v, F fmt) {
    o << "static const " << type << " " << name << "[] = {";
    if (v.empty()) o << "0";
    for (size_t i = 0; i < v.size(); ++i) o << (i ? (i % 16 ? ", " : ",\n    ") : "") << fmt(v[i]);
    o << "};\n";
}
}  // namespace

std::string Network::toC(const std::string &fn, long long number) const {
    check();
    const std::vector<int> order = topoOrder();
    const auto &outs = layers_.back().nodes;
    const auto &ins = layers_[0].nodes;
    const double biasValue = nodes_[bias_].value;
    if (!std::isfinite(biasValue)) throw NetError("the bias value is not finite");

    // Nodes that reach an output: the others need no entry.
    std::vector<char> live(nodes_.size(), 0);
    for (int id : outs) live[id] = 1;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        for (int l : nodes_[*it].children)
            if (live[links_[l].to]) live[*it] = 1;

    std::vector<int> inputPos(nodes_.size(), -1);
    for (size_t i = 0; i < ins.size(); ++i) inputPos[ins[i]] = static_cast<int>(i);
    std::vector<int> slotOf(nodes_.size(), -1);  // table entry of a node (its group's)
    auto srcCode = [&](int id) -> int {
        if (id == bias_) return -1;
        if (inputPos[id] >= 0) return -2 - inputPos[id];
        return slotOf[id];
    };
    std::vector<unsigned char> act;
    std::vector<int> start{0}, src, wt;
    std::vector<double> cst, fw;
    std::unordered_map<std::string, int> seen;  // expression -> table entry
    std::unordered_map<double, int> fixedIndex;
    for (int id : order) {
        const Node &n = nodes_[id];
        if (n.layer <= 0 || !live[id]) continue;
        double constant = 0.0;
        std::vector<std::pair<int, int>> terms;  // (source, weight code)
        for (int l : n.parents) {
            const Link &k = links_[l];
            if (k.fixed() && k.from == bias_) {
                constant += k.value * biasValue;
                continue;
            }
            int w;
            if (k.fixed()) {
                if (!std::isfinite(k.value)) throw NetError("a fixed weight is not finite");
                auto f = fixedIndex.find(k.value);
                if (f == fixedIndex.end()) {
                    f = fixedIndex.emplace(k.value, static_cast<int>(fw.size())).first;
                    fw.push_back(k.value);
                }
                w = -1 - f->second;
            } else {
                w = k.slot;
            }
            terms.emplace_back(srcCode(k.from), w);
        }
        std::vector<std::pair<int, int>> sorted = terms;
        std::sort(sorted.begin(), sorted.end());
        std::string key = std::to_string(static_cast<int>(n.act)) + "|" + lit(constant);
        for (const auto &t : sorted) key += "|" + std::to_string(t.first) + "*" + std::to_string(t.second);
        auto found = seen.find(key);
        if (found != seen.end()) {
            slotOf[id] = found->second;
            continue;
        }
        int slot = static_cast<int>(act.size());
        seen.emplace(key, slot);
        slotOf[id] = slot;
        act.push_back(static_cast<unsigned char>(n.act));
        cst.push_back(constant);
        for (const auto &t : terms) {
            src.push_back(t.first);
            wt.push_back(t.second);
        }
        start.push_back(static_cast<int>(src.size()));
    }
    std::vector<int> out;
    for (int id : outs) out.push_back(slotOf[id]);
    const size_t np = params_.size(), nv = act.size();
    const std::string T = fn + "_t_";

    std::ostringstream o;
    // A model saved without names (noname) tells nothing of its molecule.
    if (meta.noname) {
        o << "/* ferrix model " << number << " */\n";
    } else {
        o << "/* ferrix model " << number << ": " << commentText(meta.name) << " */\n";
        if (!meta.smiles.empty()) o << "/* smiles: " << commentText(meta.smiles) << " */\n";
    }
    o << RUNTIME;
    o << "const int " << fn << "_ninput = " << ins.size() << ";\n";
    o << "const int " << fn << "_noutput = " << outs.size() << ";\n";
    o << "const int " << fn << "_nparam = " << np << ";\n";
    o << "const char *const " << fn << "_param_names[] = {";
    for (size_t i = 0; i < np; ++i) o << (i % 8 ? " " : "\n    ") << cstring(params_[i].name) << ",";
    o << " NULL};\n";
    auto asInt = [](int x) { return std::to_string(x); };
    table(o, "unsigned char", T + "act", act, [](unsigned char a) { return std::to_string(a); });
    table(o, "int", T + "start", start, asInt);
    table(o, "double", T + "cst", cst, lit);
    table(o, "int", T + "src", src, asInt);
    table(o, "int", T + "wt", wt, asInt);
    table(o, "double", T + "fw", fw, lit);
    table(o, "int", T + "out", out, asInt);
    o << "static const ferrix_model_table " << T << " = {" << ins.size() << ", " << outs.size() << ", " << np
      << ", " << nv << ", " << lit(biasValue) << ", " << T << "act, " << T << "start, " << T << "cst, " << T
      << "src, " << T << "wt, " << T << "fw, " << T << "out};\n";
    const std::string npS = std::to_string(np ? np : 1), nvS = std::to_string(nv ? nv : 1);
    o << "double " << fn << "(" << setlib::MODEL_FN_PARAMS << ")\n{\n"
      << "    double v[" << nvS << "], p[" << npS << "], g[" << nvS << "], gp[" << npS << "];\n"
      << "    return ferrix_model_run(&" << T << ", x, P, map, y, G, gscale, v, p, g, gp);\n}\n";
    return o.str();
}

}  // namespace ferrix
