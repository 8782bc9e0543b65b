// The algebra of the maximisation step on one side's small matrices. A fit
// of a few milliseconds takes it dozens of times, where R's own functions
// spend most of their time checking and dispatching. A side's parameters
// and the mean step's correction repeat R's arithmetic operation for
// operation, so that they are the same bits as chol(), chol2inv() and %*%;
// the side statistics from a second moment are the blocks' own contraction.
#include "side_algebra.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sweep_kernels.h"

namespace {

std::size_t square_order(SEXP matrix, const char* what) {
  SEXP dim = Rf_getAttrib(matrix, R_DimSymbol);
  if (TYPEOF(matrix) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1]) {
    throw std::invalid_argument(std::string(what) +
                                " must be a square double matrix.");
  }
  return INTEGER(dim)[0];
}

// C = A B for column-major A (m x k) and B (k x n), through the BLAS as
// R's %*% does.
void multiply(const double* A, const double* B, double* C, int m, int k,
              int n) {
  const double one = 1, zero = 0;
  F77_CALL(dgemm)("N", "N", &m, &n, &k, &one, A, &m, B, &k, &zero, C, &m
                  FCONE FCONE);
}

}  // namespace

void add_contraction(const double* moment, std::size_t a, std::size_t b,
                     const double* G, int side, double* sum) {
  const std::size_t p = a * b;
  for (std::size_t c2 = 0; c2 < b; ++c2) {
    for (std::size_t r2 = 0; r2 < a; ++r2) {
      for (std::size_t c1 = 0; c1 < b; ++c1) {
        const double* column = moment + (r2 + c2 * a) * p + c1 * a;
        if (side == 0) {
          add_scaled(sum + r2 * a, column, G[c1 + c2 * b], a);
        } else {
          sum[c1 + c2 * b] += dot(G + r2 * a, column, a);
        }
      }
    }
  }
}

// list(cov, size, precision, log_det) of a covariance `cov` (d x d):
// its size sum(diag(cov)) / d, the symmetric part normalised by the size,
// (cov + t(cov)) / (2 |size|), that matrix's inverse and log-determinant
// from its Cholesky factor; NULL where the normalised matrix has a
// non-finite entry or a diagonal entry that is not positive, or is not
// positive definite. Sums run in long double, as R's sum() does.
extern "C" SEXP _TulvaneFit_side_parameters(SEXP covSEXP) {
  BEGIN_RCPP
  const std::size_t d = square_order(covSEXP, "cov");
  const double* cov = REAL_RO(covSEXP);
  long double diagonal_sum = 0;
  for (std::size_t i = 0; i < d; ++i) diagonal_sum += cov[i + i * d];
  const double size = static_cast<double>(diagonal_sum) / static_cast<double>(d);
  const double divisor = 2 * std::fabs(size);
  Rcpp::NumericMatrix normalised(d, d);
  bool usable = true;
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i < d; ++i) {
      const double value = (cov[i + j * d] + cov[j + i * d]) / divisor;
      normalised[i + j * d] = value;
      usable = usable && std::isfinite(value);
    }
    usable = usable && normalised[j + j * d] > 0;
  }
  if (!usable) return R_NilValue;
  // the factor of the upper triangle, the lower one zero
  std::vector<double> factor(d * d, 0.0);
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i <= j; ++i) factor[i + j * d] = normalised[i + j * d];
  }
  int order = static_cast<int>(d), info = 0;
  F77_CALL(dpotrf)("U", &order, factor.data(), &order, &info FCONE);
  if (info != 0) return R_NilValue;
  long double log_sum = 0;
  for (std::size_t i = 0; i < d; ++i) log_sum += std::log(factor[i + i * d]);
  Rcpp::NumericMatrix precision(d, d);
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i <= j; ++i) precision[i + j * d] = factor[i + j * d];
  }
  F77_CALL(dpotri)("U", &order, precision.begin(), &order, &info FCONE);
  if (info != 0) return R_NilValue;
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = j + 1; i < d; ++i) {
      precision[i + j * d] = precision[j + i * d];
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("cov") = normalised, Rcpp::Named("size") = size,
      Rcpp::Named("precision") = precision,
      Rcpp::Named("log_det") = 2 * static_cast<double>(log_sum));
  END_RCPP
}

// One side's statistic from the p x p second moment T of the completed
// residuals (p = a b, entry (r, c) of an observation at r + c a, from 0)
// under the other side's `precision` G: for the rows (side 0, G b x b)
// sum_{c, c'} G[c, c'] T[(r, c), (r', c')], for the columns (side 1, G
// a x a) sum_{r, r'} G[r, r'] T[(r, c), (r', c')]; made exactly symmetric.
extern "C" SEXP _TulvaneFit_moment_side(SEXP momentSEXP, SEXP precisionSEXP,
                                        SEXP sideSEXP) {
  BEGIN_RCPP
  const std::size_t p = square_order(momentSEXP, "moment");
  const std::size_t g = square_order(precisionSEXP, "precision");
  const int side = Rcpp::as<int>(sideSEXP);
  if (g == 0 || p % g != 0 || (side != 0 && side != 1)) {
    throw std::invalid_argument("precision must be of the other side's order.");
  }
  const std::size_t a = side == 0 ? p / g : g;
  const std::size_t b = p / a;
  const std::size_t order = side == 0 ? a : b;
  std::vector<double> statistic(order * order, 0.0);
  add_contraction(REAL_RO(momentSEXP), a, b, REAL_RO(precisionSEXP), side,
                  statistic.data());
  Rcpp::NumericMatrix result(order, order);
  for (std::size_t j = 0; j < order; ++j) {
    for (std::size_t i = 0; i < order; ++i) {
      result[i + j * order] =
          (statistic[i + j * order] + statistic[j + i * order]) / 2;
    }
  }
  return result;
  END_RCPP
}

// What moving every observation's mean by the K x p `step` S (rows S_k as
// a x b matrices) takes off a side statistic, with `gram` = U'U (U its
// Cholesky factor) the K x K sum of the covariates' cross-products:
// sum_j E_j G E_j' for the rows (side 0, G b x b) or sum_j E_j' G E_j for
// the columns (side 1, G a x a), E_j the rows of U S.
extern "C" SEXP _TulvaneFit_mean_step_side(SEXP stepSEXP, SEXP gramSEXP,
                                           SEXP precisionSEXP, SEXP aSEXP,
                                           SEXP bSEXP, SEXP sideSEXP) {
  BEGIN_RCPP
  const int K = static_cast<int>(square_order(gramSEXP, "gram"));
  const int g = static_cast<int>(square_order(precisionSEXP, "precision"));
  const int a = Rcpp::as<int>(aSEXP), b = Rcpp::as<int>(bSEXP);
  const int side = Rcpp::as<int>(sideSEXP);
  if (TYPEOF(stepSEXP) != REALSXP || Rf_xlength(stepSEXP) != K * a * b ||
      (side != 0 && side != 1) || g != (side == 0 ? b : a)) {
    throw std::invalid_argument("step, gram and precision must agree.");
  }
  const int p = a * b;
  std::vector<double> factor(K * K, 0.0);
  for (int j = 0; j < K; ++j) {
    for (int i = 0; i <= j; ++i) factor[i + j * K] = REAL_RO(gramSEXP)[i + j * K];
  }
  int info = 0;
  F77_CALL(dpotrf)("U", &K, factor.data(), &K, &info FCONE);
  if (info != 0) {
    throw std::invalid_argument("gram must be positive definite.");
  }
  std::vector<double> combined(K * p);
  multiply(factor.data(), REAL_RO(stepSEXP), combined.data(), K, K, p);
  const double* precision = REAL_RO(precisionSEXP);
  // E as a x b, its transpose, and the products on the way
  const int order = side == 0 ? a : b;
  std::vector<double> e(p), et(p), left(p), term(order * order);
  Rcpp::NumericMatrix total(order, order);
  for (int j = 0; j < K; ++j) {
    for (int r = 0; r < a; ++r) {
      for (int c = 0; c < b; ++c) {
        e[r + c * a] = et[c + r * b] = combined[j + (r + c * a) * K];
      }
    }
    if (side == 0) {
      multiply(e.data(), precision, left.data(), a, b, b);
      multiply(left.data(), et.data(), term.data(), a, b, a);
    } else {
      multiply(et.data(), precision, left.data(), b, a, a);
      multiply(left.data(), e.data(), term.data(), b, a, b);
    }
    for (int t = 0; t < order * order; ++t) total[t] += term[t];
  }
  return total;
  END_RCPP
}

// The profiled M-step objective of a Toeplitz correlation R with partial
// autocorrelations p = tanh(theta) (k - 1 of them) against the k x k
// statistic S: k log tr(R^-1 S) + log|R|, its gradient in theta, and
// tr(R^-1 S). Through the innovations form R^-1 = L' E^-1 L, where row t of
// the unit lower triangular L is (-phi_t reversed, 1), phi_t the
// coefficients that predict entry t from the t entries before it, and E
// holds their prediction errors e_t = prod_{m <= t} (1 - p_m^2) (orders
// counted from 1):
//   tr(R^-1 S) = sum_t q_t / e_t,  q_t = l_t' S l_t,  log|R| = sum_t log e_t,
// none of which needs R itself, however near singular. Durbin-Levinson
// raises the order, phi_t = (phi_{t-1} - p_t rev(phi_{t-1}), p_t), and
// differentiating it gives d phi / d p; d log e_t / d theta_m = -2 p_m for
// m <= t, and d p / d theta = 1 - p^2.
extern "C" SEXP _TulvaneFit_toeplitz_profile(SEXP thetaSEXP,
                                             SEXP statisticSEXP) {
  BEGIN_RCPP
  const std::size_t k = square_order(statisticSEXP, "statistic");
  if (k < 2 || TYPEOF(thetaSEXP) != REALSXP ||
      static_cast<std::size_t>(Rf_xlength(thetaSEXP)) != k - 1) {
    throw std::invalid_argument(
        "theta must hold one double per lag of the statistic.");
  }
  const std::size_t m = k - 1;
  const double* theta = REAL_RO(thetaSEXP);
  const double* S = REAL_RO(statisticSEXP);
  std::vector<double> partial(m), log_complement(m), complement(m);
  for (std::size_t j = 0; j < m; ++j) {
    partial[j] = std::tanh(theta[j]);
    // log(1 - p^2) = -2 log cosh(theta), without cancellation near |p| = 1
    const double size = std::fabs(theta[j]);
    log_complement[j] =
        -2 * (size + std::log1p(std::exp(-2 * size)) - std::log(2.0));
    complement[j] = std::exp(log_complement[j]);
  }
  // phi[i] and, column by column, d phi[i] / d p_j at phi_gradient[i + j m]
  std::vector<double> phi(m), next(m), phi_gradient(m * m, 0.0),
      next_gradient(m * m, 0.0);
  std::vector<double> row(k), weighted(k);
  std::vector<long double> trace_gradient(m, 0.0L);
  long double trace = 0;
  double log_error = 0;
  for (std::size_t t = 0; t < k; ++t) {
    if (t > 0) {
      const double p = partial[t - 1];
      const std::size_t order = t - 1;
      for (std::size_t i = 0; i < order; ++i) {
        next[i] = phi[i] - p * phi[order - 1 - i];
      }
      next[order] = p;
      for (std::size_t j = 0; j < m; ++j) {
        const double* from = phi_gradient.data() + j * m;
        double* to = next_gradient.data() + j * m;
        for (std::size_t i = 0; i < order; ++i) {
          to[i] = from[i] - p * from[order - 1 - i];
        }
        to[order] = 0;
      }
      double* own = next_gradient.data() + (t - 1) * m;
      for (std::size_t i = 0; i < order; ++i) own[i] -= phi[order - 1 - i];
      own[order] += 1;
      phi.swap(next);
      phi_gradient.swap(next_gradient);
      log_error += log_complement[t - 1];
    }
    for (std::size_t j = 0; j < t; ++j) row[j] = -phi[t - 1 - j];
    row[t] = 1;
    double q = 0;
    for (std::size_t i = 0; i <= t; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j <= t; ++j) sum += S[i + j * k] * row[j];
      weighted[i] = sum;
      q += row[i] * sum;
    }
    const double inverse_error = std::exp(-log_error);
    trace += q * inverse_error;
    for (std::size_t j = 0; j < m; ++j) {
      // d q / d p_j = 2 sum_i weighted[i] d row[i] / d p_j
      double q_gradient = 0;
      for (std::size_t i = 0; i < t; ++i) {
        q_gradient -= weighted[i] * phi_gradient[t - 1 - i + j * m];
      }
      q_gradient *= 2;
      double term = q_gradient * complement[j];
      if (j < t) term += 2 * q * partial[j];
      trace_gradient[j] += inverse_error * term;
    }
  }
  double log_det = 0;
  Rcpp::NumericVector gradient(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double weight = static_cast<double>(k - 1 - j);
    log_det += weight * log_complement[j];
    gradient[j] = k * static_cast<double>(trace_gradient[j] / trace) -
                  2 * weight * partial[j];
  }
  const double total = static_cast<double>(trace);
  // past the range of doubles (partial autocorrelations within about
  // 1e-300 of +-1) the search is told that the point is no better
  double value = k * std::log(total) + log_det;
  if (!std::isfinite(value)) value = R_PosInf;
  return Rcpp::List::create(
      Rcpp::Named("value") = value,
      Rcpp::Named("gradient") = gradient, Rcpp::Named("trace") = total);
  END_RCPP
}
