// Target scaling of the trainings.
//
// Targets such as a molecular mass (mean 195, spread 98) are far from the
// unit range the hidden layers work in: from a small random start the first
// steps then drive the output weights to hundreds and the tanh nodes into
// saturation, where no training leaves them.  A run therefore works in
// target-free units: residuals are divided by the targets' spread, the
// parameters the outputs are affine in (the output layer: weights from the
// last hidden nodes and the output bias) are counted in units of the spread,
// and the output bias is offset so that the target mean costs nothing.  In
// those units the network's output is (output - mean) / spread; mapping the
// parameters back is exact (an affine map of the output layer), and every
// output, cost and parameter is computed from the mapped-back parameters, so
// callers only ever see target units.
//
// The output layer is found by probing the compiled models: a parameter
// belongs to it when moving it changes every model's output exactly as the
// Jacobian predicts (the output is affine in it); the bias among them is the
// one whose Jacobian column is the same nonzero value in every model and at
// two probe points.  The
// probe draws from its own generator, so it never shifts the seeded draws.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <random>

#include "ferrix/trainer.hpp"

namespace ferrix {

namespace {
// Small parameters keep the tanh nodes near their linear range, where a
// unit move of a hidden weight is still far from affine.
constexpr double PROBE_DEV = 0.1;
constexpr double PROBE_STEP = 1.0;
constexpr double AFFINE_TOL = 1e-9;
constexpr std::uint64_t PROBE_SEED = 0x5eed5ca1eULL;

// Weight prior of the trainings, in the trainings' units (targets of unit
// spread), so that it means the same for targets of any size: the weights
// of the atoms' inputs (kinds, degrees), more firmly the weights between
// hidden layers and their biases, which carry an atom's state to its parent
// along the tree, and the output weights.  The output bias is free.  The
// firmer prior on the tree weights keeps them from growing until a node
// saturates over the whole base (a dead node, the commonest poor minimum);
// the one on the output weights bounds what the output can reach: left free,
// a few of them grow until a node that carries the molecule's size nearly
// linearly turns a long chain or a cage into a prediction many log units
// off, and tiny molecules, whose nodes sit where no other molecule's do, get
// an output no target was near.  All of them shrink the weights that few
// molecules determine.
// Each grows with the square of the atom's hidden node count, and is the
// one below at PRIOR_NODES nodes: every second-layer node sums as many
// first-layer nodes, each fed by the input weights, and the weights an atom
// has grow with the square of the count.  A network of few nodes, which has
// no weight to spare, is held lightly (two nodes fitted solubilities about
// a tenth worse under a prior growing only with the count), and one of many
// firmly enough that its extra nodes add no spurious freedom (five nodes
// predicted a long aliphatic diester five log units off).
constexpr double PRIOR_INPUT_PER_NODE = 0.375;
constexpr double PRIOR_HIDDEN_PER_NODE = 1.25;
constexpr double PRIOR_OUTPUT_PER_NODE = 1.125;
constexpr double PRIOR_NODES = 4.0;
// The tree weights are held about this gain rather than 0: a sum carried
// along the tree is damped by a quarter at each bond.  Held about 0, far
// atoms hardly count and a sum over the atoms settles in poor minima from
// most starts; about 1, long chains carry their size undamped and the noisy
// targets are fitted worse.
constexpr double PRIOR_TREE_GAIN = 0.25;
// The prior weighs against the squared residuals in full while their mean
// square (in the trainings' units) is above PRIOR_KNEE, the level of a
// noisy target such as a solubility, and with the fourth power of its ratio
// to PRIOR_KNEE below it: a target the network can represent exactly (a
// mass, a sum over the atoms) is then fitted to its last digits, the prior
// fading as the fit closes, while a noisy one is held by the whole prior.
// Below the knee the weight never falls under PRIOR_FLOOR times the ratio
// itself: a target that is nearly but not exactly a sum over the atoms (a
// polar surface, fitted to a few percent) would otherwise end with no prior
// at all, and nothing would hold what the network predicts off the base (a
// large sugar at three times its value, methanol at minus hundreds).  The
// floor still vanishes as a fit closes, so a mass is fitted to its last
// digits, and an additive target drawn at random still ends within a few
// percent of its spread.
// Taken as the weight of the prior at the current fit (a weight that grows
// with the squared residuals), this is the majorizer of a concave function
// of the squared residuals plus the prior, so every accepted step lowers
// that objective.
constexpr double PRIOR_KNEE = 0.09;
constexpr double PRIOR_FLOOR = 0.015;
// The prior above is the one of a base of this many molecules, and it grows
// with the base as the squared residuals do: it holds the weights against
// the mean squared residual, so a small base (twenty molecules) is not held
// twenty-five times as firmly as one of five hundred.
constexpr double PRIOR_MOLECULES = 500.0;

bool is_hidden_weight(const std::string &name) {
    return name.compare(0, 5, "bias-") == 0 ||
           (name.size() > 2 && name[0] == 'H' && std::isdigit(static_cast<unsigned char>(name[1])));
}
}  // namespace

bool is_tree_weight(const std::string &name) {
    auto digits = [&](size_t at, size_t &end) {
        end = at;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        return end > at;
    };
    size_t a, b;
    if (name.compare(0, 3, "H0_") != 0 || !digits(3, a) || name.compare(a, 4, "-H1_") != 0 || !digits(a + 4, b))
        return false;
    return b == name.size() && name.compare(3, a - 3, name, a + 4, b - a - 4) == 0;
}

Eigen::VectorXd Trainer::prior() const {
    const Eigen::Index np = static_cast<Eigen::Index>(params_.size());
    if (prior_.size() != params_.size()) return Eigen::VectorXd::Zero(np);
    return Eigen::Map<const Eigen::VectorXd>(prior_.data(), np);
}

Eigen::VectorXd Trainer::prior_centre() const {
    const Eigen::Index np = static_cast<Eigen::Index>(params_.size());
    if (prior_centre_.size() != params_.size()) return Eigen::VectorXd::Zero(np);
    return Eigen::Map<const Eigen::VectorXd>(prior_centre_.data(), np);
}

Eigen::VectorXd Trainer::penalty(double weight) const {
    const Eigen::Index np = static_cast<Eigen::Index>(params_.size());
    if (scale_.size() != params_.size()) return weight * prior();
    const Eigen::Map<const Eigen::VectorXd> sc(scale_.data(), np);
    return (low_pass / (spread_ * spread_)) * sc.cwiseAbs2() + weight * prior();
}

double Trainer::prior_weight(const Eigen::VectorXd &scaled_residuals, const Eigen::VectorXd &weights) const {
    const double wsum = weights.sum();
    if (!(wsum > 0)) return 1.0;
    const double mean = scaled_residuals.cwiseAbs2().dot(weights) / wsum;
    const double share = wsum / PRIOR_MOLECULES;
    if (!std::isfinite(mean) || mean >= PRIOR_KNEE) return share;
    const double x = mean / PRIOR_KNEE;
    return share * std::max((x * x) * (x * x), PRIOR_FLOOR * x);
}

void Trainer::prepare_scaling() {
    if (scaling_ready_) return;
    const int n = set_->model_count(), np = set_->param_count();
    scale_.assign(np, 1.0);
    shift_.assign(np, 0.0);
    spread_ = 1.0;
    scaling_ready_ = true;
    prior_.assign(np, 0.0);
    prior_centre_.assign(np, 0.0);
    if (n == 0 || np == 0) return;

    const double mean = targets_.mean();
    const double spread = std::sqrt((targets_.array() - mean).square().mean());
    if (!std::isfinite(mean) || !std::isfinite(spread)) return;

    std::mt19937_64 g(PROBE_SEED);
    std::normal_distribution<double> d(0.0, PROBE_DEV);
    std::vector<double> theta(np);
    for (double &x : theta) x = d(g);
    Eigen::VectorXd out, moved;
    RowMatrix J;
    evaluate(theta, out, &J);
    if (!out.allFinite() || !J.allFinite()) return;

    std::vector<int> affine;
    for (int j = 0; j < np; ++j) {
        const double keep = theta[j];
        theta[j] += PROBE_STEP;
        evaluate(theta, moved, nullptr);
        theta[j] = keep;
        bool ok = moved.allFinite();
        for (int m = 0; ok && m < n; ++m) {
            const double predicted = out[m] + PROBE_STEP * J(m, j);
            const double size = std::abs(moved[m]) + std::abs(out[m]) + std::abs(PROBE_STEP * J(m, j));
            ok = std::abs(moved[m] - predicted) <= AFFINE_TOL * size;
        }
        if (ok) affine.push_back(j);
    }
    const auto &names = set_->param_names();
    const double count = static_cast<double>(std::count_if(names.begin(), names.end(), is_tree_weight));
    const double nodes = count * count / PRIOR_NODES;
    for (int j = 0; j < np; ++j) {
        if (std::find(affine.begin(), affine.end(), j) != affine.end()) continue;
        const bool hidden = is_hidden_weight(names[j]);
        prior_[j] = nodes * (hidden ? PRIOR_HIDDEN_PER_NODE : PRIOR_INPUT_PER_NODE);
        if (is_tree_weight(names[j])) prior_centre_[j] = PRIOR_TREE_GAIN;
    }
    if (affine.empty()) return;  // no output layer to carry the scale (a sigmoid output, say)

    const double unit = spread > 0 ? spread : 1.0;
    spread_ = unit;
    for (int j : affine) scale_[j] = unit;
    // The bias's column is also the same at a second, independent point:
    // with one model (or identical ones) every column is "the same in every
    // model", and a weight whose effect is below the affine tolerance would
    // otherwise pass for the bias.
    std::vector<double> theta2(np);
    for (double &x : theta2) x = d(g);
    Eigen::VectorXd out2;
    RowMatrix J2;
    evaluate(theta2, out2, &J2);
    int bias = -1;
    auto same = [](double a, double c) { return std::abs(a - c) <= 1e-12 * std::abs(c); };
    for (int j : affine) {
        const double c = J(0, j);
        bool constant = c != 0.0 && J2.allFinite();
        for (int m = 0; constant && m < n; ++m) constant = same(J(m, j), c) && same(J2(m, j), c);
        if (constant) {
            shift_[j] = mean / c;
            bias = j;
            break;
        }
    }
    for (int j : affine)
        if (j != bias) prior_[j] = nodes * PRIOR_OUTPUT_PER_NODE;
}

}  // namespace ferrix
