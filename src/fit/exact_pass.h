// The exact expectation step of the matrix-normal model with missing entries.
// Knows nothing of R: matrices are column-major arrays of doubles owned by the
// caller.
//
// The model: vec(X_i) has mean m_i and precision Lambda = c kron(Q, P); for
// the multivariate t with nu degrees of freedom (a gamma scale mixture of
// such normals) Lambda is the precision of its scale matrix. Given its
// observed entries O, the missing entries M of an observation have the
// conditional mean m_M - Lambda_MM^-1 (Lambda r)_M, with r the residual
// x - m set to zero at M, and (under the normal, or given the mixing
// variable) the conditional covariance C = Lambda_MM^-1, which depends on
// the pattern M only. The observed entries have the Mahalanobis distance
// delta = r' Lambda r - (Lambda r)_M' C (Lambda r)_M and the covariance
// Sigma_OO with log|Sigma_OO| = log|Lambda_MM| - log|Lambda|.
#ifndef TULVANE_EXACT_PASS_H
#define TULVANE_EXACT_PASS_H

#include <cstddef>
#include <functional>
#include <vector>

#include "dense_kernels.h"
#include "missing_patterns.h"

// Called every so much work; it may throw to abandon the computation.
using InterruptCheck = std::function<void()>;

struct MatrixNormalModel {
  std::size_t a, b;
  const double* row_precision;  // P, a x a
  const double* col_precision;  // Q, b x b
  double precision_multiplier;  // c
  double t_df;                  // nu; infinite for the normal model
};

// Observation i's mean: row i of an n x p matrix, or the one row of a 1 x p
// matrix shared by all.
struct ObservationMeans {
  const double* values;
  std::size_t rows;
  double at(std::size_t i, std::size_t k) const {
    return values[(rows == 1 ? 0 : i) + k * rows];
  }
};

// Where the pass writes what it finds for each observation: the n x p
// completed data (missing entries replaced by their conditional means), and
// n values each of delta, log|Sigma_OO| and the log-density of the observed
// entries (0 for an observation with none).
struct ObservationResults {
  double* completed;
  double* mahalanobis;
  double* log_det;
  double* loglik;
};

// The conditional covariance C of a pattern's missing entries (in the order
// of pattern.missing): its diagonal `variances`, and either the whole
// matrix `dense` (m x m, when asked for) or, for a rectangle of rows R and
// columns C, C = multiplier * kron(col_inverse, row_inverse) with
// row_inverse = P_RR^-1 and col_inverse = Q_CC^-1.
struct PatternCovariance {
  const MissingPattern& pattern;
  const double* variances;
  const double* dense;
  const double* row_inverse;
  const double* col_inverse;
  double multiplier;
  // C(t, s), from whichever form there is
  double at(std::size_t t, std::size_t s) const;
};

// Receives the conditional covariances of a batch of patterns with missing
// entries, in the order of the patterns, on the calling thread; it may take
// `threads` threads to use them (1 where the pass is too small to pay for
// more).
using CovarianceConsumer = std::function<void(
    const std::vector<PatternCovariance>& batch, int threads)>;

// log Gamma((nu + p) / 2) - log Gamma(nu / 2) - (p / 2) log(nu pi) and the
// like: the log-density of p observed entries with distance delta and
// log|Sigma_OO| = log_det, under the normal (nu infinite) or the t.
double observed_log_density(std::size_t observed, double mahalanobis,
                            double log_det, double t_df);

// E[u | x_O] = (nu + p) / (nu + delta) for the t, 1 for the normal.
double mixing_weight(std::size_t observed, double mahalanobis, double t_df);

// What the normal conditional covariance C is multiplied by to give that of
// the missing entries under the t: (nu + delta) / (nu + p - 2), infinite
// where nu + p <= 2; 1 for the normal.
double conditional_variance_factor(std::size_t observed, double mahalanobis,
                                   double t_df);

class ExactPass {
 public:
  // Factors P and Q for log|Lambda|; throws std::domain_error if either is
  // not positive definite.
  explicit ExactPass(const MatrixNormalModel& model);

  // log|Lambda|
  double log_det_precision() const { return log_det_precision_; }

  struct Storage;

  // Every pattern's observations, in batches of patterns on `threads`
  // threads; after each batch `covariance` is given the conditional
  // covariances of its patterns with missing entries, `dense` filled for
  // general patterns when `dense_covariance` is true. Throws
  // std::domain_error when a missing block's precision is not numerically
  // positive definite.
  void run(const Observations& x, const ObservationMeans& means,
           const std::vector<MissingPattern>& patterns,
           const ObservationResults& results, bool dense_covariance,
           const CovarianceConsumer& covariance,
           const InterruptCheck& check_interrupt, int threads,
           Storage& storage) const;

 private:
  struct Workspace;
  struct CovarianceSlot;

  // A pattern's floating-point operations, roughly: what the choice of
  // threads and the interrupt checks go by.
  double work_of(const MissingPattern& pattern) const;
  static std::size_t slot_size(const MissingPattern& pattern,
                               bool dense_covariance);
  // Where each batch ends, into storage.batch_ends; returns the most doubles
  // that a batch's covariances take.
  static std::size_t plan_batches(const std::vector<MissingPattern>& patterns,
                                  bool dense_covariance, int threads,
                                  Storage& storage);
  void run_batch(const Observations& x, const ObservationMeans& means,
                 const std::vector<MissingPattern>& patterns,
                 std::size_t begin, std::size_t end,
                 const ObservationResults& results, Storage& storage,
                 const InterruptCheck& check_interrupt, int threads) const;
  void run_pattern(const Observations& x, const ObservationMeans& means,
                   const MissingPattern& pattern,
                   const ObservationResults& results, CovarianceSlot& slot,
                   Workspace& work) const;

  // The factor of the pattern's precision block into the workspace; returns
  // log|Lambda_MM|.
  double factor_general(const MissingPattern& pattern, Workspace& work) const;
  double factor_rectangle(const MissingPattern& pattern,
                          Workspace& work) const;
  // For the observation whose residual is in the workspace: its shift
  // Lambda_MM^-1 h into work.shift; returns h' Lambda_MM^-1 h.
  double solve_general(std::size_t m, Workspace& work) const;
  double solve_rectangle(const MissingPattern& pattern,
                         Workspace& work) const;
  // h = (Lambda r)_M and r' Lambda r for the residual r in the workspace.
  void precision_times_residual(const MissingPattern& pattern,
                                Workspace& work) const;
  void covariance_of(const MissingPattern& pattern, CovarianceSlot& slot,
                     Workspace& work) const;

  MatrixNormalModel model_;
  // entry k = r + c a lies in row r and column c: looked up, since an
  // integer division costs more than the products of a small block
  std::vector<std::size_t> row_of_, col_of_;
  double log_det_precision_;
};

// The observation at hand and the scratch storage of its computation, grown
// to the largest pattern and reused by all.
struct ExactPass::Workspace {
  explicit Workspace(std::size_t p)
      : residual(p), left_product(p), weighted_residual(p), h(p), shift(p),
        column(p), missing_row(p), missing_col(p) {}

  // r = x - m, zero at the missing entries, as an a x b matrix
  std::vector<double> residual;
  // P R, then P R Q
  std::vector<double> left_product, weighted_residual;
  double quadratic = 0;  // r' Lambda r
  std::vector<double> h, shift, column;
  // of a general pattern's missing entries, their rows and columns
  std::vector<std::size_t> missing_row, missing_col;
  // general pattern: L (m x m); rectangle: the factors of P_RR and Q_CC
  std::vector<double> factor, row_factor, col_factor;
  DenseScratch dense;
};

// Where a pattern's conditional covariance is kept between its computation,
// on whichever thread, and its hand-over with the rest of its batch.
struct ExactPass::CovarianceSlot {
  double* variances;
  double* dense;
  double* row_inverse;
  double* col_inverse;
  double multiplier;
};

// What a pass reuses from one run to the next, grown to the largest run and
// never shrunk: each thread's workspace and a batch's covariances awaiting
// their hand-over. Whoever runs passes over the same observations again and
// again (a block, at every E-step) keeps one, so that this memory is
// allocated and first touched once: fresh memory costs zeroing and page
// faults on the calling thread while the others wait.
struct ExactPass::Storage {
  std::vector<Workspace> workspaces;
  std::vector<double> covariances;
  std::vector<CovarianceSlot> slots;
  std::vector<PatternCovariance> batch;
  std::vector<std::size_t> batch_ends;
};

#endif
