// A block of observations that a fit keeps in memory from its first E-step to
// its last, grouped by missing pattern, with what the maximisation step needs
// from the latest E-step: the completed rows, the mixing weights and the
// weighted sum of the conditional covariances, not the covariance of every
// observation. It stores the observations of each pattern next to each
// other, so that a pass over a pattern reads consecutive memory; what it
// hands back per observation is in the caller's order.
#ifndef TULVANE_EXACT_BLOCK_H
#define TULVANE_EXACT_BLOCK_H

#include <cstddef>
#include <memory>
#include <vector>

#include "exact_pass.h"
#include "fresh_memory.h"
#include "result_layout.h"

// What an E-step returns besides the per-observation values it keeps:
// the weighted log-likelihood, cross = sum_i w_i u_i z_i (xhat_i - m_i)'
// (K x p) and gram = sum_i w_i u_i z_i z_i' (K x K); where the pointers are
// not null, each observation's distance and log|Sigma_OO| (n each), and the
// second moment of the completed residuals (p x p, see ExactBlock::e_step).
struct EStepSums {
  double loglik;
  double* cross;
  double* gram;
  double* mahalanobis;
  double* log_det;
  double* moment;
};

class ExactBlock {
 public:
  // `rows` is the block's n x p data (p = a b), which it keeps standardised,
  // (x - location[k]) / spread[k]; `weights` its n weights and `covariates`
  // its n x K covariates. All are copied.
  ExactBlock(const double* rows, const double* location, const double* spread,
             const double* weights,
             const double* covariates, std::size_t n, std::size_t covariate_count,
             std::size_t a, std::size_t b, const PatternGrouping& grouping,
             int threads, const InterruptCheck& check_interrupt);

  // The exact E-step under `model` with means m_i = B' z_i, B the K x p
  // `coefficients`: fills `sums`. Under the normal model the observations
  // without missing entries, and those of a pattern but its first,
  // contribute functions of fixed weighted moments of their observed
  // entries (where the block keeps them, see moments_pay()), so that the
  // E-step visits only the others; asking for the distances, or the t,
  // visits every observation. The second moment, where asked for, is
  //   sum_i w_i [u_i r_i r_i' + C_i embedded] (r_i = vec(xhat_i - M_i)),
  // from which every side statistic under any precision follows:
  //   rows(G)[r, r'] = sum_{c, c'} G[c, c'] T[(r, c), (r', c')];
  // it is written exactly symmetric.
  void e_step(const MatrixNormalModel& model, const double* coefficients,
              EStepSums& sums, const InterruptCheck& check_interrupt);

  // The statistic of one side (0 rows, 1 columns) from the latest E-step,
  // about its means, under the other side's `precision` G:
  //   rows: sum_i w_i [u_i R_i G R_i' + sum_{k,j} C_i(k,j) G(c_k,c_j)
  //         e_{r_k} e_{r_j}'] (a x a), columns the same with rows and columns
  //   swapped (b x b); R_i = xhat_i - M_i. Written exactly symmetric.
  void side(const double* precision, int side, double* statistic,
            const InterruptCheck& check_interrupt) const;

  // The latest E-step's completed observations in the data's units: the
  // finite entries of `data` (the caller's n x p rows) bit for bit, the
  // others location[k] + spread[k] times their standardised conditional
  // mean; and the conditional standard deviations (0 at observed entries,
  // in units whose standard deviation of entry k is spread[k]).
  void completed(const double* data, const double* location,
                 const double* spread, ResultLayout layout, double* out) const;
  void conditional_sd(const double* spread, ResultLayout layout,
                      double* sd) const;

  Observations observations() const {
    return Observations{rows_.data(), n_, a_ * b_};
  }
  std::size_t rows_per_observation() const { return a_; }
  std::size_t covariate_count() const { return covariate_count_; }

 private:
  // The observations that the latest E-step visited, ascending.
  const std::vector<std::size_t>& visited() const {
    return visited_every_ ? every_ : visited_by_moments_;
  }
  // The means of the latest E-step: observation i's at row i (or the one
  // row) of the returned matrix.
  ObservationMeans means() const;
  // Weighted moments, fixed for a fit, of some observations' covariates and
  // of their entries at `positions` (o of them), about their weighted means
  // xbar (o) and zbar (K): with y_i = x_i - xbar and v_i = (1, z_i - zbar),
  // the sums of w_i v_i v_i' ((K + 1) x (K + 1)), w_i v_i y_i' ((K + 1) x o)
  // and w_i y_i y_i' (o x o), and the gram sum_i w_i z_i z_i' (K x K).
  struct FixedMoments {
    std::vector<std::size_t> positions;
    std::vector<double> mean, covariate_mean, vv, vy, yy, gram;
  };
  // The moments of the complete observations and of each pattern's but its
  // first, where they pay; which observations the E-step then visits.
  void keep_fixed_moments(const InterruptCheck& check_interrupt);
  FixedMoments fixed_moments(const std::vector<std::size_t>& members,
                             std::vector<std::size_t> positions,
                             const InterruptCheck& check_interrupt) const;
  // Under the latest coefficients, R = sum_i w_i v_i r_i' ((K + 1) x o) and
  // T = sum_i w_i r_i r_i' (o x o) of the residuals r_i at the positions.
  void residual_moments(const FixedMoments& moments, std::vector<double>& R,
                        std::vector<double>& T) const;
  // Adds sum_i w_i z_i r_i' = J R (J = [zbar, I_K]) to the columns of
  // `cross` at the positions, and returns it (K x o).
  std::vector<double> add_fixed_cross(const FixedMoments& moments,
                                      const std::vector<double>& R,
                                      double* cross) const;
  // The parts of the E-step's sums of the patterns of `batch` that are met
  // through their moments, their second moment into fixed_moment_.
  void add_pattern_sums(const std::vector<PatternCovariance>& batch,
                        const MatrixNormalModel& model, EStepSums& sums);
  // The complete observations' parts, and then the log-likelihood's and
  // the second moment's parts of all that fixed_moment_ holds.
  void add_fixed_sums(const MatrixNormalModel& model, double log_det,
                      EStepSums& sums);
  // The visited observations' parts of cross, gram and, where not null, the
  // second moment.
  void add_visited_sums(EStepSums& sums,
                        const InterruptCheck& check_interrupt) const;
  // Each pattern's total weight, and where its missing entries fall in the
  // dense sum.
  void index_covariance_sums();
  // Adds w_g C_g of a batch's patterns to the covariance sums, on `threads`
  // threads; of the dense sum, the lower triangle.
  void add_covariance(const std::vector<PatternCovariance>& batch,
                      int threads);
  // Where `sets` runs of adjacent columns of the dense sum begin that take
  // about equal shares of the batch's additions (and, last, its order d).
  std::vector<std::size_t> column_sets(
      const std::vector<PatternCovariance>& batch, int sets) const;
  // The batch's additions to the columns [begin, end) of the dense sum.
  void add_dense_columns(const std::vector<PatternCovariance>& batch,
                         std::size_t begin, std::size_t end);
  // The summed conditional covariances, embedded in a p x p second moment.
  void add_covariance_moment(double* moment) const;
  // The side statistic's part from the completed rows, and from the
  // covariances, added to `sum` (s x s).
  void add_residual_side(const double* precision, int side, double* sum,
                         const InterruptCheck& check_interrupt) const;
  void add_covariance_side(const double* precision, int side,
                           double* sum) const;

  std::size_t n_, covariate_count_, a_, b_;
  int threads_;
  // the patterns with missing entries, then those (one, or one per
  // observation) without; members are positions in the block
  std::vector<MissingPattern> patterns_, complete_patterns_;
  // the caller's index of the observation at each position
  std::vector<std::size_t> order_;
  LargeVector<double> rows_;
  std::vector<double> weights_, covariates_;
  // the observations that an E-step through the fixed moments visits, and
  // all observations, ascending
  std::vector<std::size_t> visited_by_moments_, every_;
  // z_i = 1 for every i: the means are the one row of the coefficients
  bool intercept_only_;
  std::vector<double> coefficients_;
  LargeVector<double> mean_rows_;
  double t_df_ = 0;
  bool visited_every_ = true;
  bool has_e_step_ = false;
  // the latest E-step's completed rows, at the observations it visited
  std::unique_ptr<double[]> completed_;
  std::vector<double> loglik_, mixing_, distance_, log_det_;
  // The complete observations' fixed moments, where kept.
  bool complete_by_moments_ = false;
  FixedMoments complete_;
  // A pattern whose observations but the first are met through their fixed
  // moments: its gain H = Lambda_MM^-1 Lambda_MO (m x o) in the latest
  // E-step, which completes them (xhat_M = m_M - H (x_O - m_O)), and the
  // members that the pattern shows the pass while it runs (its first), in
  // exchange for the others.
  struct PatternMoments {
    std::size_t pattern;
    FixedMoments fixed;
    std::vector<double> gain;
    std::vector<std::size_t> shown;
  };
  std::vector<PatternMoments> pattern_moments_;
  // The second moment about the latest E-step's means of all the
  // observations met through fixed moments, and the sum of their grams.
  std::vector<double> fixed_moment_, fixed_gram_;
  // each pattern's conditional variances, at variance_at_[g]
  std::vector<double> variances_;
  std::vector<std::size_t> variance_at_;
  // sum over general patterns of w_g C_g on the positions that any of them
  // misses (a square matrix on dense_positions_)
  std::vector<std::size_t> dense_positions_, dense_index_;
  LargeVector<double> dense_sum_;
  // sum of w_i over pattern g's observations
  std::vector<double> pattern_weight_;
  // of a general pattern's missing entries, their indices on
  // dense_positions_ (ascending), at variance_at_[g]
  std::vector<std::size_t> missing_dense_index_;
  ExactPass::Storage pass_storage_;
  // per rectangle pattern: w_g / c and its two inverses
  struct RectangleTerm {
    const MissingPattern* pattern;
    double weight;
    std::vector<double> row_inverse, col_inverse;
  };
  std::vector<RectangleTerm> rectangle_terms_;
  // pattern g's term, where it is a rectangle
  std::vector<std::size_t> rectangle_term_of_;
};

#endif
