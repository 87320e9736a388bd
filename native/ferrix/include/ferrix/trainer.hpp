// Training of a compiled model set: every model is one example whose output
// should match its target, and all models share the equally named weights.
// Levenberg-Marquardt over the shared weights with the exact Jacobian of the
// generated reverse pass, its steps taken in units of the targets' spread so
// that raw targets need no scaling by the caller (scaling.cpp), an optional
// weight-decay term, random starts, multi-start trainings, resampling, and
// the statistics of a trained set (leverages from a thin SVD, virtual
// leave-one-out, PRESS, rank deficit, parameter correlations).  Plain C++
// with Eigen: no interpreter types.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ferrix/modelset.hpp"

namespace ferrix {

// Seeds the calling thread's generator, which the random starts and
// resamplings of trainings run in that thread draw from (all at their start).
void set_random_seed(std::uint64_t seed);

enum class Report { Error, Progress, End, InitParam, StartCycle, EndCycle, Resampling };
enum class EndCode { Epochs, Converged, Stopped, Failed };
// What an end-of-cycle report carries: the training number, the rank
// deficit of the Jacobian, or the packed position of the largest correlation.
enum class CycleItem { Number, Hidden, CorrelMaxAddr };
enum class Criterion { StdDev, Press };
enum class Resampling { None, Bootstrap, KFold };

struct Event {
    Report kind;
    long long param1 = 0;
    long long param2 = 0;  // sub-code: the end code or the cycle item as an int
    double value = 0.0;
};
// Returns true to stop the training.
using Callback = std::function<bool(const Event &)>;

// "H0_k-H1_k": the weight that carries hidden node k of an atom's first layer
// to the same node of its second layer, through which every atom's
// contribution travels from atom to parent along the molecule tree (one per
// hidden node).
bool is_tree_weight(const std::string &name);

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Statistics of the set at given parameters (all examples, unweighted).
struct SetStats {
    Eigen::VectorXd outputs, residuals, leverages;  // residual = output - target
    RowMatrix jacobian;                             // models x parameters
    Eigen::MatrixXd hat;                            // models x k: hat matrix = hat * hat^T
    Eigen::MatrixXd root;                           // parameters x k: hat = jacobian * root
    Eigen::VectorXd singular;                       // singular values of the Jacobian
    Eigen::MatrixXd u, v;                           // thin SVD factors
    Eigen::VectorXd keep;                           // weight of each singular direction in the hat matrix
    int rank = 0;
    double cost = 0.0;       // mean squared residual
    double stddev = 0.0;     // root mean squared residual
    double press = 0.0;      // sum of squared virtual leave-one-out residuals
    double press_rmse = 0.0;  // sqrt(press / models counted)
    std::vector<int> loo_left_out;  // models of leverage 1, left out of PRESS (leverage set to 1.0)
    int correl_i = -1, correl_j = -1;  // largest off-diagonal |correlation|
    double correl_max = 0.0;
    Eigen::MatrixXd correlation() const;  // parameters x parameters
    Eigen::MatrixXd projection() const;   // models x models hat matrix, diagonal = leverages
};

struct ResamplingResult {
    int count = 0;
    Resampling type = Resampling::None;
    std::vector<double> train_rmse, test_rmse;  // per resampling training
    std::vector<double> prediction;           // mean out-of-sample output per model (NaN: never held out)
    double rmse = 0.0;                        // pooled out-of-sample RMSE
    bool stopped = false;
};

class Trainer {
public:
    explicit Trainer(std::shared_ptr<const ModelSet> set);

    // ---- settings ----------------------------------------------------------
    int epochs = 100;
    int resampling_epochs = 100;
    int resampling_count = 0;
    Resampling resampling_type = Resampling::None;
    Criterion criterion = Criterion::StdDev;
    double ini_dev = 0.1;
    bool no_bias0 = false;  // random starts leave the bias weights at 0
    double low_pass = 0.0;  // weight-decay factor
    // Trainings minimise the squared residuals plus a weight prior in the
    // trainings' own units, weighed in full for a noisy target and fading as
    // the fit of one the network represents exactly closes (see
    // prepare_scaling and prior_weight), so that sums over the atoms are
    // still fitted to their last digits.  The leverage style (meant to be
    // chosen by its virtual leave-one-out error) trains the same objective;
    // in both the leverages and PRESS are those of the objective trained.
    bool leverage_style = false;
    void set_callback(Callback cb) { callback_ = std::move(cb); }

    // ---- parameters ----------------------------------------------------------
    const ModelSet &set() const { return *set_; }
    const std::vector<double> &params() const { return params_; }
    void set_params(const std::vector<double> &p);
    void init_params();  // a random start (reports InitParam)
    // The parameters with `values` put in by name, for set_params (NetError
    // names an unknown, repeated or non-finite one); `unset`, when given,
    // receives the names left with their values, in set order.
    std::vector<double> named_params(const std::vector<std::pair<std::string, double>> &values,
                                     std::vector<std::string> *unset) const;
    // Parameter files (parameters.cpp): written whole; read only when they
    // give every parameter once (NetError naming the file and the fault,
    // FileError when it cannot be read or written); `sha256` gives the
    // digest that ends the file (digest.hpp).
    void save_parameter_file(const std::string &path, Sha256 sha256) const;
    void load_parameter_file(const std::string &path, Sha256 sha256);

    // ---- trainings -----------------------------------------------------------
    void train_fresh();           // random start, then `epochs` epochs
    void train_current();         // `epochs` epochs from the current parameters
    void train_multi(int count);  // `count` trainings (0: one from the current parameters)
    ResamplingResult resample();
    void load_best();
    int best_index() const { return best_; }
    const std::vector<double> &criteria() const { return criteria_; }
    // Per training, the models its criterion left out (leverage 1; 0 for the standard deviation).
    const std::vector<int> &criteria_left_out() const { return left_out_; }
    int last_epochs() const { return last_epochs_; }
    EndCode last_end() const { return last_end_; }

    // Statistics at the current parameters (computed once per parameter change).
    const SetStats &stats();
    // The leverage of each model of `other` against this set's models, at
    // both sets' current parameters: z (J^T J)^+ z^T as the set's own
    // leverages are taken (with the same prior), z the model's Jacobian row
    // put on this set's parameters by name, J this set's Jacobian.  Above 1,
    // the model lies further out than any of this set's; within rounding of
    // 1, it is 1; infinite when its output moves with a parameter this set
    // lacks or none of its models uses (nothing here sets that direction).
    Eigen::VectorXd leverages_of(const Trainer &other);
    double criterion_value(Criterion c);

    // Outputs (and row-major Jacobian when not null) at `theta`.
    void evaluate(const std::vector<double> &theta, Eigen::VectorXd &out, RowMatrix *jac) const;

private:
    struct Run {
        int epochs = 0;
        EndCode end = EndCode::Epochs;
        double cost = 0.0;
    };
    bool emit(Report kind, long long p1, long long p2, double value);
    void prepare_scaling();
    Run levenberg(std::vector<double> &theta, const Eigen::VectorXd *weights, int max_epochs, bool report);
    // one training: from `start` when given (reports InitParam), else from the current parameters
    void cycle(int number, const std::vector<double> *start);
    std::vector<double> random_start(std::mt19937_64 &g) const;
    std::vector<std::vector<double>> random_starts(int count);
    void start_from(std::vector<double> start);  // takes a drawn start (reports InitParam)
    void invalidate() { stats_valid_ = false; }

    std::shared_ptr<const ModelSet> set_;
    Eigen::VectorXd targets_;
    std::vector<double> params_;
    std::vector<std::vector<double>> trained_;
    std::vector<double> criteria_;
    std::vector<double> fits_;  // each training's residual standard deviation
    std::vector<int> left_out_;
    int best_ = 0;
    int last_epochs_ = 0;
    EndCode last_end_ = EndCode::Epochs;
    bool stop_ = false;
    // False until parameters are drawn, loaded or trained: the all-zero
    // values a set opens with are a saddle no training leaves, so a
    // resampling asked of an untouched set draws a start first.
    bool started_ = false;
    // Target scaling of the trainings (scaling.cpp): a run works on
    // phi = (theta - shift) / scale and on residuals divided by spread.
    bool scaling_ready_ = false;
    std::vector<double> scale_, shift_;
    double spread_ = 1.0;
    // The weight prior, per parameter in the trainings' units, and the values
    // it holds the parameters about.
    std::vector<double> prior_, prior_centre_;
    // The two as vectors (zero before prepare_scaling).
    Eigen::VectorXd prior() const;
    Eigen::VectorXd prior_centre() const;
    // The quadratic penalty of the current objective, per parameter in the
    // trainings' units: weight decay and the prior at `weight` (the diagonal
    // they add to the Gauss-Newton matrix).
    Eigen::VectorXd penalty(double weight) const;
    // Weight of the prior against the squared residuals, from the residuals'
    // weighted mean square in the trainings' units (scaling.cpp).
    double prior_weight(const Eigen::VectorXd &scaled_residuals, const Eigen::VectorXd &weights) const;
    Callback callback_;
    SetStats stats_;
    bool stats_valid_ = false;
};

}  // namespace ferrix
