// Levenberg-Marquardt training of a model set and its statistics.
#include "ferrix/trainer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <atomic>
#include <numeric>
#include <unordered_map>

#include "ferrix/network.hpp"
#include "ferrix/packed_pair.hpp"

namespace ferrix {

namespace {
// Each thread draws from a generator of its own, which setRandSeed seeds in
// that thread: a seeded training draws the same numbers whether or not other
// threads train at the same time, and one thread draws exactly what it drew
// when the generator was shared.  A thread never seeded draws from a stream
// of its own, derived from the process seed and the thread's rank.
std::uint64_t process_seed() {
    static const std::uint64_t s = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    return s;
}
std::atomic<std::uint64_t> threads_seen{0};
std::mt19937_64 &thread_generator() {
    thread_local std::mt19937_64 g = [] {
        const std::uint64_t s = process_seed(), k = threads_seen.fetch_add(1);
        std::seed_seq seq{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s >> 32),
                          static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k >> 32)};
        return std::mt19937_64(seq);
    }();
    return g;
}

// Runs `draw` on the thread's generator: the draws of one training, all
// taken at its start.
template <typename F>
void take_draws(F &&draw) {
    draw(thread_generator());
}

// Convergence tolerances: relative cost decrease, relative step, gradient.
constexpr double FTOL = 1e-10;
constexpr double XTOL = 1e-10;
constexpr int MAX_REJECTIONS = 40;
// Initial damping relative to the largest curvature: a cautious first step
// keeps a small random start out of the saturated tanh region.
constexpr double MU0 = 1.0;
// Geodesic acceleration: finite-difference step along the velocity, and the
// largest ratio of the acceleration to the velocity that is still taken.
constexpr double GEO_H = 0.1;
constexpr double GEO_ALPHA = 0.75;
// Leverages within this of 1 are 1 up to the rounding of the decomposition
// (Jacobians of these networks are ill-conditioned): such models carry no
// leave-one-out information.
constexpr double LEVERAGE_ONE = 1e-6;
// Starting gain of the tree weights (see random_start).
constexpr double TREE_GAIN = 0.5;
const double NaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

void set_random_seed(std::uint64_t seed) { thread_generator().seed(seed); }

Trainer::Trainer(std::shared_ptr<const ModelSet> set) : set_(std::move(set)) {
    const auto &t = set_->targets();
    targets_ = Eigen::Map<const Eigen::VectorXd>(t.data(), static_cast<Eigen::Index>(t.size()));
    params_.assign(set_->param_count(), 0.0);
}

void Trainer::set_params(const std::vector<double> &p) {
    if (p.size() != params_.size())
        throw NetError("expected " + std::to_string(params_.size()) + " parameter values, got " +
                       std::to_string(p.size()));
    for (double x : p)
        if (!std::isfinite(x)) throw NetError("a parameter value is not finite");
    params_ = p;
    started_ = true;
    invalidate();
}

bool Trainer::emit(Report kind, long long p1, long long p2, double value) {
    if (!callback_) return false;
    if (callback_(Event{kind, p1, p2, value})) stop_ = true;
    return stop_;
}

void Trainer::evaluate(const std::vector<double> &theta, Eigen::VectorXd &out, RowMatrix *jac) const {
    const int n = set_->model_count(), np = set_->param_count();
    out.resize(n);
    if (jac) jac->resize(n, np);
    set_->evaluate(theta.data(), out.data(), jac ? jac->data() : nullptr);
}

// A start is drawn in the units the trainings work in (scaling.cpp): the
// deviation is the same for targets of any size or offset, the output layer's
// weights are counted in the targets' spread and its bias sits at their mean.
// Bias weights that the caller wants at 0 stay exactly 0.  The tree weights
// start at a gain of TREE_GAIN: with small random values alone an atom's
// contribution shrinks by their product at every bond on its way to the
// central atom, the far atoms hardly move the output, and most trainings
// settle in a poor fit before they learn to carry them.
std::vector<double> Trainer::random_start(std::mt19937_64 &g) const {
    std::normal_distribution<double> d(0.0, ini_dev);
    std::vector<double> p(params_.size());
    const auto &names = set_->param_names();
    for (size_t i = 0; i < p.size(); ++i) {
        if (no_bias0 && names[i].compare(0, 4, "bias") == 0) continue;
        double x = ini_dev > 0 ? d(g) : 0.0;
        if (ini_dev > 0 && is_tree_weight(names[i])) x += TREE_GAIN;
        p[i] = scale_[i] * x + shift_[i];
    }
    return p;
}

std::vector<std::vector<double>> Trainer::random_starts(int count) {
    prepare_scaling();
    std::vector<std::vector<double>> starts;
    take_draws([&](std::mt19937_64 &g) {
        for (int k = 0; k < count; ++k) starts.push_back(random_start(g));
    });
    return starts;
}

void Trainer::init_params() { start_from(random_starts(1).front()); }

void Trainer::start_from(std::vector<double> start) {
    params_ = std::move(start);
    started_ = true;
    invalidate();
    emit(Report::InitParam, 0, 0, 0.0);
}

// One Levenberg-Marquardt run on `theta`: minimises sum w_i r_i^2 + low_pass |theta|^2 (plus the
// weight prior on the scaled parameters, weighed by the fit: see prior_weight).  An epoch is
// one accepted step.  The reported cost is the weighted mean squared residual.  The steps are taken in
// the scaled units of prepare_scaling (the same objective divided by the squared spread); `theta` goes
// in and comes out in the caller's units.
Trainer::Run Trainer::levenberg(std::vector<double> &theta, const Eigen::VectorXd *weights, int max_epochs,
                                bool report) {
    prepare_scaling();
    const int n = set_->model_count(), np = set_->param_count();
    Eigen::VectorXd w = weights ? *weights : Eigen::VectorXd::Ones(n);
    const double wsum = std::max(w.sum(), 1e-300);
    const Eigen::Map<const Eigen::VectorXd> sc(scale_.data(), np), sh(shift_.data(), np);
    const double s2 = spread_ * spread_;
    const double lp = low_pass / s2;
    Eigen::VectorXd out, r, out_trial;
    RowMatrix J;
    Eigen::Map<Eigen::VectorXd> th(theta.data(), np);
    Eigen::VectorXd phi = (th - sh).cwiseQuotient(sc);

    // residuals and Jacobian in scaled units at the current `theta`
    auto measure = [&](bool jacobian) {
        evaluate(theta, out, jacobian ? &J : nullptr);
        r = (out - targets_) / spread_;
        if (jacobian) J = J * (sc / spread_).asDiagonal();
    };
    // the weight prior, on the scaled parameters about its centre, and the
    // weight decay's diagonal in the steps
    const Eigen::VectorXd pr = prior(), centre = prior_centre();
    const Eigen::VectorXd decay = lp * sc.cwiseAbs2();
    // The prior's weight against the squared residuals (see prior_weight),
    // held for one step and taken anew at every accepted point.
    double c = 1.0;
    auto objective = [&](const Eigen::VectorXd &res, const Eigen::VectorXd &t, const Eigen::VectorXd &ph) {
        return res.cwiseAbs2().dot(w) + lp * t.squaredNorm() + c * (ph - centre).cwiseAbs2().dot(pr);
    };
    measure(true);
    c = prior_weight(r, w);
    double F = objective(r, th, phi);
    Run run;
    run.cost = r.cwiseAbs2().dot(w) / wsum * s2;
    if (!std::isfinite(F)) {
        run.end = EndCode::Failed;
        if (report) emit(Report::Progress, 0, 0, run.cost);
        return run;
    }
    if (report && emit(Report::Progress, 0, 0, run.cost)) {
        run.end = EndCode::Stopped;
        return run;
    }
    if (np == 0 || n == 0) {
        run.end = max_epochs > 0 ? EndCode::Converged : EndCode::Epochs;
        return run;
    }
    Eigen::VectorXd D = Eigen::VectorXd::Zero(np);
    double mu = -1.0, nu = 2.0;
    Eigen::MatrixXd A(np, np), M(np, np);
    Eigen::VectorXd g(np), delta(np), trial(np), trial_th(np), accel(np), rvv(n);
    std::vector<double> trial_v(np);
    run.end = EndCode::Epochs;
    while (run.epochs < max_epochs) {
        const RowMatrix WJ = w.asDiagonal() * J;
        A.noalias() = J.transpose() * WJ;
        A.diagonal() += decay + c * pr;
        g.noalias() = WJ.transpose() * r;
        g += lp * sc.cwiseProduct(th) + c * pr.cwiseProduct(phi - centre);
        if (g.lpNorm<Eigen::Infinity>() == 0.0) {
            run.end = EndCode::Converged;
            break;
        }
        // Levenberg damping scaled by the largest curvature met so far: on
        // these networks it leaves saturated starts far better than
        // Marquardt's per-parameter scaling.
        D.setConstant(std::max({D[0], A.diagonal().maxCoeff(), 1e-300}));
        if (mu < 0) mu = MU0;  // D carries the scale
        bool accepted = false;
        double f_new = F, pred = 0.0;
        for (int rej = 0; rej < MAX_REJECTIONS; ++rej) {
            M = A;
            M.diagonal() += mu * D;
            Eigen::LLT<Eigen::MatrixXd> llt(M);
            if (llt.info() != Eigen::Success) {
                mu *= nu;
                nu *= 2;
                continue;
            }
            delta = llt.solve(-g);
            if (delta.norm() <= XTOL * (phi.norm() + XTOL)) break;
            trial = phi + delta;
            // Geodesic acceleration: the second-order correction along the
            // step, from the residuals' second derivative in its direction
            // (one evaluation without Jacobian).  It lets the steps follow the
            // curved valleys of these networks instead of creeping along them.
            trial_th = sc.cwiseProduct(phi + GEO_H * delta) + sh;
            std::copy(trial_th.data(), trial_th.data() + np, trial_v.begin());
            evaluate(trial_v, out_trial, nullptr);
            rvv = (2.0 / GEO_H) * (((out_trial - targets_) / spread_ - r) / GEO_H - J * delta);
            if (rvv.allFinite()) {
                accel = llt.solve(-(WJ.transpose() * rvv));
                if (accel.allFinite() && accel.norm() <= GEO_ALPHA * delta.norm()) trial += 0.5 * accel;
            }
            trial_th = sc.cwiseProduct(trial) + sh;
            std::copy(trial_th.data(), trial_th.data() + np, trial_v.begin());
            evaluate(trial_v, out_trial, nullptr);
            Eigen::VectorXd rt = (out_trial - targets_) / spread_;
            f_new = objective(rt, trial_th, trial);
            pred = -delta.dot(g) + mu * delta.dot(D.cwiseProduct(delta));
            const double rho = (F - f_new) / pred;
            if (std::isfinite(f_new) && pred > 0 && rho > 0) {
                mu *= std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3));
                nu = 2.0;
                accepted = true;
                break;
            }
            mu *= nu;
            nu *= 2;
        }
        if (!accepted) {
            run.end = EndCode::Converged;
            break;
        }
        const double f_old = F;
        phi = trial;
        th = trial_th;
        measure(true);
        F = objective(r, th, phi);
        // the decrease is judged at the step's own prior weight, then the
        // weight follows the new residuals
        const double f_step = F;
        c = prior_weight(r, w);
        F = objective(r, th, phi);
        ++run.epochs;
        run.cost = r.cwiseAbs2().dot(w) / wsum * s2;
        if (!std::isfinite(F)) {
            run.end = EndCode::Failed;
            break;
        }
        if (report && emit(Report::Progress, run.epochs, 0, run.cost)) {
            run.end = EndCode::Stopped;
            break;
        }
        // converged when both the actual and the predicted decrease are negligible
        if ((f_old - f_step <= FTOL * f_old && pred <= FTOL * f_old) || F <= 1e-28 * wsum) {
            run.end = EndCode::Converged;
            break;
        }
    }
    return run;
}

void Trainer::cycle(int number, const std::vector<double> *start) {
    emit(Report::StartCycle, number, 0, 0.0);
    if (stop_) return;
    std::vector<double> theta = params_;
    if (start) {
        theta = *start;
        params_ = theta;
        started_ = true;
        invalidate();
        if (emit(Report::InitParam, number, 0, 0.0)) return;
    }
    Run run = levenberg(theta, nullptr, epochs, true);
    params_ = theta;
    started_ = true;
    invalidate();
    last_epochs_ = run.epochs;
    last_end_ = run.end;
    if (run.end == EndCode::Failed) emit(Report::Error, number, 0, run.cost);
    emit(Report::End, run.epochs, static_cast<long long>(run.end), run.cost);
    const SetStats &s = stats();
    trained_.push_back(params_);
    criteria_.push_back(criterion == Criterion::Press ? s.press_rmse : s.stddev);
    fits_.push_back(s.stddev);
    left_out_.push_back(criterion == Criterion::Press ? static_cast<int>(s.loo_left_out.size()) : 0);
    if (stop_) return;
    if (emit(Report::EndCycle, number, static_cast<long long>(CycleItem::Number), number)) return;
    if (emit(Report::EndCycle, number, static_cast<long long>(CycleItem::Hidden),
             set_->param_count() - s.rank))
        return;
    emit(Report::EndCycle, number, static_cast<long long>(CycleItem::CorrelMaxAddr),
         pack_pair(static_cast<std::int32_t>(s.correl_i), static_cast<std::int32_t>(s.correl_j)));
}

void Trainer::train_fresh() {
    const auto starts = random_starts(1);
    stop_ = false;
    trained_.clear();
    criteria_.clear();
    fits_.clear();
    left_out_.clear();
    cycle(0, &starts.front());
    best_ = 0;
}

void Trainer::train_current() {
    stop_ = false;
    trained_.clear();
    criteria_.clear();
    fits_.clear();
    left_out_.clear();
    cycle(0, nullptr);
    best_ = 0;
}

void Trainer::train_multi(int count) {
    if (count < 0) throw NetError("the training count cannot be negative");
    // the first training goes on from the current parameters, the others from drawn starts
    const auto starts = random_starts(std::max(count, 1) - 1);
    stop_ = false;
    trained_.clear();
    criteria_.clear();
    fits_.clear();
    left_out_.clear();
    const std::vector<double> start = params_;
    for (int k = 0; k < std::max(count, 1) && !stop_; ++k) {
        if (k > 0) params_ = start;
        cycle(k, k > 0 ? &starts[k - 1] : nullptr);
    }
    // When no training has a finite criterion (every molecule of leverage 1
    // leaves PRESS nothing to count), the trainings are judged on their fit
    // rather than the last one kept whatever it is.
    const bool judged = std::any_of(criteria_.begin(), criteria_.end(), [](double c) { return std::isfinite(c); });
    const std::vector<double> &by = judged ? criteria_ : fits_;
    best_ = 0;
    for (size_t k = 1; k < by.size(); ++k)
        if (by[k] < by[best_] || !std::isfinite(by[best_])) best_ = static_cast<int>(k);
}

void Trainer::load_best() {
    if (trained_.empty()) return;
    params_ = trained_.at(best_);
    invalidate();
}

double Trainer::criterion_value(Criterion c) {
    const SetStats &s = stats();
    return c == Criterion::Press ? s.press_rmse : s.stddev;
}

const SetStats &Trainer::stats() {
    if (stats_valid_) return stats_;
    SetStats &s = stats_;
    const int n = set_->model_count(), np = set_->param_count();
    evaluate(params_, s.outputs, &s.jacobian);
    s.residuals = s.outputs - targets_;
    s.cost = n ? s.residuals.squaredNorm() / n : 0.0;
    s.stddev = std::sqrt(s.cost);
    s.leverages = Eigen::VectorXd::Zero(n);
    s.rank = 0;
    s.correl_i = s.correl_j = -1;
    s.correl_max = 0.0;
    if (n > 0 && np > 0) {
        Eigen::MatrixXd Jc = s.jacobian;
        Eigen::BDCSVD<Eigen::MatrixXd> svd(Jc, Eigen::ComputeThinU | Eigen::ComputeThinV);
        s.singular = svd.singularValues();
        s.u = svd.matrixU();
        s.v = svd.matrixV();
        const double tol = std::max(n, np) * std::numeric_limits<double>::epsilon() *
                           (s.singular.size() ? s.singular[0] : 0.0);
        s.keep.resize(s.singular.size());
        for (Eigen::Index k = 0; k < s.singular.size(); ++k) {
            const double sk = s.singular[k];
            if (sk > tol) ++s.rank;
            // With weight decay the hat matrix shrinks every direction.
            s.keep[k] = low_pass > 0 ? sk * sk / (sk * sk + low_pass) : (sk > tol ? 1.0 : 0.0);
        }
        s.leverages = s.u.cwiseAbs2() * s.keep;
        s.hat = s.u * s.keep.cwiseSqrt().asDiagonal();
        // J V S^-1 = U: the same columns reached from the Jacobian, so that
        // any Jacobian row has its leverage against this set.
        Eigen::VectorXd toward(s.singular.size());
        for (Eigen::Index k = 0; k < s.singular.size(); ++k)
            toward[k] = s.singular[k] > 0 ? std::sqrt(s.keep[k]) / s.singular[k] : 0.0;
        s.root = s.v * toward.asDiagonal();
        Eigen::MatrixXd C = s.correlation();
        for (int i = 0; i < np; ++i)
            for (int j = i + 1; j < np; ++j)
                if (std::abs(C(i, j)) > s.correl_max || s.correl_i < 0) {
                    s.correl_max = std::abs(C(i, j));
                    s.correl_i = i;
                    s.correl_j = j;
                }
    } else {
        s.singular.resize(0);
        s.u.resize(n, 0);
        s.v.resize(np, 0);
        s.keep.resize(0);
        s.hat.resize(n, 0);
        s.root.resize(np, 0);
    }
    // Models alone on some direction of the parameters, found on the
    // Jacobian itself, whatever prior the training had.
    const Eigen::VectorXd plain = s.leverages;
    const Eigen::VectorXd pr = prior();
    if (n > 0 && np > 0 && pr.any()) {
        // Hat matrix of the training style's objective, in the trainings'
        // units: Js (Js^T Js + P)^+ Js^T with P the prior and weight decay.
        prepare_scaling();
        const Eigen::Map<const Eigen::VectorXd> sc(scale_.data(), np);
        const Eigen::MatrixXd Js = s.jacobian * (sc / spread_).asDiagonal();
        Eigen::MatrixXd M = Js.transpose() * Js;
        M.diagonal() += penalty(prior_weight(s.residuals / spread_, Eigen::VectorXd::Ones(n)));
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(M);
        const Eigen::VectorXd &ev = eig.eigenvalues();
        const double tol = np * std::numeric_limits<double>::epsilon() * std::max(ev.maxCoeff(), 0.0);
        Eigen::VectorXd root(np);
        for (int k = 0; k < np; ++k) root[k] = ev[k] > tol ? 1.0 / std::sqrt(ev[k]) : 0.0;
        s.root = (sc / spread_).asDiagonal() * eig.eigenvectors() * root.asDiagonal();
        s.hat = s.jacobian * s.root;
        s.leverages = s.hat.rowwise().squaredNorm();
    }
    // A model whose leverage is 1 (it alone sets some direction of the
    // parameters, such as the only molecule using a weight) is fitted
    // whatever its target: leaving it out tells nothing, and its residual
    // over 1 - h is rounding noise over rounding noise (under the leverage
    // style's prior, its leverage falls short of 1 only by what the prior
    // adds).  It is left out of PRESS and counted, and its leverage is
    // reported as exactly 1 so that a caller sees which models the figure
    // leaves out: its leave-one-out value, target + residual / (1 - h),
    // is then infinite (or not a number) rather than a finite figure
    // hundreds of spreads off.
    s.press = 0.0;
    s.loo_left_out.clear();
    for (int i = 0; i < n; ++i) {
        if (1.0 - plain[i] <= LEVERAGE_ONE) {
            s.loo_left_out.push_back(i);
            s.leverages[i] = 1.0;
            continue;
        }
        const double e = s.residuals[i] / (1.0 - s.leverages[i]);
        s.press += e * e;
    }
    const int counted = n - static_cast<int>(s.loo_left_out.size());
    s.press_rmse = counted ? std::sqrt(s.press / counted) : (n ? NaN : 0.0);
    stats_valid_ = true;
    return s;
}

Eigen::VectorXd Trainer::leverages_of(const Trainer &other) {
    const SetStats &s = stats();
    const auto &names = set_->param_names(), &theirs = other.set().param_names();
    const int m = other.set().model_count(), np = set_->param_count();
    Eigen::VectorXd out;
    RowMatrix zo;
    other.evaluate(other.params(), out, &zo);
    std::unordered_map<std::string, int> column;
    column.reserve(names.size());
    for (int k = 0; k < np; ++k) column.emplace(names[k], k);
    // Rows that move with what no model here sets: their direction is
    // unknown, and so is how far out they lie.
    std::vector<bool> unknown(static_cast<size_t>(m), false);
    RowMatrix z = RowMatrix::Zero(m, np);
    for (size_t j = 0; j < theirs.size(); ++j) {
        const auto it = column.find(theirs[j]);
        const bool unset = it == column.end() || !s.jacobian.col(it->second).any();
        for (int i = 0; i < m; ++i) {
            const double d = zo(i, static_cast<Eigen::Index>(j));
            if (d == 0.0) continue;
            if (unset) unknown[static_cast<size_t>(i)] = true;
            else z(i, it->second) += d;
        }
    }
    Eigen::VectorXd h = s.root.cols() ? Eigen::VectorXd((z * s.root).rowwise().squaredNorm())
                                      : Eigen::VectorXd::Zero(m);
    for (int i = 0; i < m; ++i) {
        if (unknown[static_cast<size_t>(i)]) h[i] = std::numeric_limits<double>::infinity();
        // A model of the set itself gets its own leverage, to the rounding.
        else if (std::abs(h[i] - 1.0) <= LEVERAGE_ONE) h[i] = 1.0;
    }
    return h;
}

Eigen::MatrixXd SetStats::correlation() const {
    const Eigen::Index np = v.rows();
    Eigen::VectorXd inv(singular.size());
    for (Eigen::Index k = 0; k < singular.size(); ++k) {
        const double sk = singular[k];
        // covariance over the directions the hat matrix keeps
        inv[k] = keep[k] > 0 && sk > 0 ? keep[k] / (sk * sk) : 0.0;
    }
    Eigen::MatrixXd cov = v * inv.asDiagonal() * v.transpose();
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(np, np);
    for (Eigen::Index i = 0; i < np; ++i)
        for (Eigen::Index j = 0; j < np; ++j) {
            const double d = cov(i, i) * cov(j, j);
            c(i, j) = d > 0 ? cov(i, j) / std::sqrt(d) : (i == j ? 1.0 : 0.0);
        }
    return c;
}

Eigen::MatrixXd SetStats::projection() const {
    Eigen::MatrixXd h = hat * hat.transpose();
    // The diagonal is the leverages as reported, to the last digit.  A model
    // left out of PRESS is reported with leverage 1, so its row and column
    // are those of a projection giving it leverage 1: a symmetric projection
    // with h_ii = 1 has h_ij = 0 elsewhere in that row and column.  (Under
    // the prior its row is short of that only by what the prior adds:
    // sum_j h_ij^2 <= h_ii, so each h_ij is under sqrt(h_ii (1 - h_ii)).)
    for (int i : loo_left_out) {
        h.row(i).setZero();
        h.col(i).setZero();
    }
    if (h.rows() == leverages.size()) h.diagonal() = leverages;
    return h;
}

ResamplingResult Trainer::resample() {
    const int n = set_->model_count();
    ResamplingResult res;
    res.type = resampling_type;
    res.count = resampling_count;
    if (resampling_type == Resampling::None) throw NetError("no resampling type is set");
    if (resampling_count < 1) throw NetError("the resampling count must be at least 1");
    if (resampling_type == Resampling::KFold && (resampling_count < 2 || resampling_count > n))
        throw NetError("k-fold resampling needs from 2 to " + std::to_string(n) + " folds");
    // Every draw of the resampling is taken now, in the order it is used.
    prepare_scaling();
    std::vector<double> first;
    std::vector<int> fold(n), picks;
    take_draws([&](std::mt19937_64 &g) {
        if (!started_) first = random_start(g);
        if (resampling_type == Resampling::KFold) {
            std::vector<int> perm(n);
            std::iota(perm.begin(), perm.end(), 0);
            std::shuffle(perm.begin(), perm.end(), g);
            for (int i = 0; i < n; ++i) fold[perm[i]] = i % resampling_count;
        } else {
            std::uniform_int_distribution<int> pick(0, std::max(n - 1, 0));
            picks.resize(static_cast<size_t>(resampling_count) * n);
            for (int &p : picks) p = pick(g);
        }
    });
    stop_ = false;
    if (!started_) {
        start_from(std::move(first));
        if (stop_) {
            res.stopped = true;
            res.prediction.assign(n, NaN);
            res.rmse = NaN;
            return res;
        }
    }
    const std::vector<double> start = params_;
    std::vector<double> sum(n, 0.0);
    std::vector<int> hits(n, 0);
    for (int b = 0; b < resampling_count; ++b) {
        Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
        if (resampling_type == Resampling::Bootstrap) {
            for (int i = 0; i < n; ++i) w[picks[static_cast<size_t>(b) * n + i]] += 1.0;
        } else {
            for (int i = 0; i < n; ++i) w[i] = fold[i] == b ? 0.0 : 1.0;
        }
        std::vector<double> theta = start;
        Run run = levenberg(theta, &w, resampling_epochs, false);
        // A run that failed numerically (a cost beyond the doubles) is
        // reported as a training's is, before its figures.
        if (run.end == EndCode::Failed) emit(Report::Error, b, 0, run.cost);
        Eigen::VectorXd out;
        evaluate(theta, out, nullptr);
        double se = 0.0;
        int ntest = 0;
        for (int i = 0; i < n; ++i)
            if (w[i] == 0.0) {
                const double e = out[i] - targets_[i];
                se += e * e;
                ++ntest;
                sum[i] += out[i];
                ++hits[i];
            }
        res.train_rmse.push_back(std::sqrt(run.cost));
        res.test_rmse.push_back(ntest ? std::sqrt(se / ntest) : NaN);
        if (emit(Report::Resampling, b, ntest, res.test_rmse.back())) {
            res.stopped = true;
            break;
        }
    }
    res.prediction.assign(n, NaN);
    double se = 0.0;
    int counted = 0;
    for (int i = 0; i < n; ++i)
        if (hits[i]) {
            res.prediction[i] = sum[i] / hits[i];
            const double e = res.prediction[i] - targets_[i];
            se += e * e;
            ++counted;
        }
    res.rmse = counted ? std::sqrt(se / counted) : NaN;
    params_ = start;  // resampling studies the set; it leaves the parameters as they were
    invalidate();
    return res;
}

}  // namespace ferrix
