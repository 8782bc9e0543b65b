// The exact expectation step of the matrix-normal model with missing entries
// and the statistics the maximisation step builds from it. Knows nothing of R:
// matrices are column-major arrays of doubles owned by the caller.
//
// An observation is row i of an n x (a * b) matrix, its entry (r, c) at column
// r + c * a; an entry is missing when it is not finite. The model has
// precision Lambda = c * kron(Q, P) for vec(X_i).
#ifndef TULVANE_EXACT_MOMENTS_H
#define TULVANE_EXACT_MOMENTS_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

// An entry is missing when it is not finite: NaN fails every comparison.
inline bool is_missing(double value) { return !(std::abs(value) <= DBL_MAX); }

// Called every so much work; it may throw to abandon the computation.
using InterruptCheck = std::function<void()>;

// The caller's n x p observation matrix.
struct Observations {
  const double* values;
  std::size_t n, p;
};

struct MatrixNormalModel {
  std::size_t a, b;
  const double* mean;           // a x b
  const double* row_precision;  // P, a x a
  const double* col_precision;  // Q, b x b
  double precision_multiplier;  // c
};

// The number of missing entries of every observation.
std::vector<std::size_t> count_missing(const Observations& x);

// Where one pass writes its results: the n x p completed data, the m x m
// conditional covariance of each observation with m missing entries (not
// touched when m = 0) and the n log-likelihoods.
struct ExactMomentsOutput {
  double* completed;
  std::vector<double*> conditional_cov;
  double* loglik;
};

class ExactMoments {
 public:
  // Factors P and Q for log|Lambda|; throws if either is not positive
  // definite.
  explicit ExactMoments(const MatrixNormalModel& model);

  // For each observation: its missing entries replaced by their conditional
  // means, the inverse of Lambda restricted to them (their conditional
  // covariance) and the log-density of its observed entries.
  // `missing_counts` is count_missing(x).
  void run(const Observations& x,
           const std::vector<std::size_t>& missing_counts,
           const ExactMomentsOutput& output,
           const InterruptCheck& check_interrupt) const;

 private:
  struct Workspace;

  // h = (Lambda r)_M and r' Lambda r for the residual r of the observation in
  // the workspace (zero at its missing entries).
  void precision_times_residual(Workspace& work) const;
  // The lower triangle of Lambda_MM, the other triangle zero.
  void missing_precision(Workspace& work) const;
  // Lambda_MM = L L' in place, L in the lower triangle; false if a pivot is
  // not positive.
  static bool cholesky(double* matrix, std::size_t m);
  // The conditional mean shift Lambda_MM^-1 h into work.shift and
  // h' Lambda_MM^-1 h, by two triangular solves with L.
  static double solve_shift(Workspace& work);
  // L replaced in place by its inverse W (lower; the upper triangle stays
  // zero).
  static void invert_lower(double* factor, std::size_t m, double* column);
  // Lambda_MM^-1 = W' W, both triangles, into `cov`.
  static void lower_gram(const double* inverse, std::size_t m, double* cov);

  MatrixNormalModel model_;
  double log_det_precision_;
};

// The n x p conditional standard deviations that the conditional covariances
// of the observations of `x` give, 0 at observed entries.
// `missing_counts` is count_missing(x).
void conditional_sd(const Observations& x,
                    const std::vector<std::size_t>& missing_counts,
                    const std::vector<double*>& conditional_cov, double* sd);

// The expected complete-data cross-product of one side, which the flip-flop
// maximisation step needs: with D_i = X_i - center and G the other side's
// precision, for side 0 (rows)
//   sum_i w_i [ D_i G D_i' + sum_{k,j} C_i(k, j) G(c_k, c_j) e_{r_k} e_{r_j}' ]
// (a x a, G = Q), and for side 1 (columns) the same with D_i' for D_i and
// rows and columns swapped (b x b, G = P). X_i is observation i of
// `completed`; the positions of the missing entries of `x` index the rows and
// columns of `conditional_cov[i]`. Written exactly symmetric into `statistic`.
struct SideStatisticRequest {
  std::size_t a, b;
  Observations completed;
  Observations x;
  const double* center;
  const double* precision;
  std::vector<const double*> conditional_cov;
  const double* weights;
  int side;
};

void side_statistic(const SideStatisticRequest& request, double* statistic,
                    const InterruptCheck& check_interrupt);

#endif
