// The moment request driver and the moments engine.
#include "moments_engine.h"
#include "moments_request.h"
#include "r_values.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// NaN and both infinities fail: every comparison with NaN is false.
bool is_finite(double value) { return std::abs(value) <= DBL_MAX; }

// A product of precision diagonals used as a divisor: kept, sign included,
// unless it is not finite or smaller than 1e-10 in magnitude.
double guarded_divisor(double d) {
  return is_finite(d) && std::abs(d) >= 1e-10 ? d : 1e-10;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

// The read-only values of the request, and what set-up derives from them.
struct MpemMoments::Request {
  arma::uword a, b;
  const arma::mat& mean;
  const arma::mat& row_precision;
  const arma::mat& col_precision;
  double precision_multiplier;
  int sweeps;
  arma::vec row_diag;
  arma::vec col_diag;
  double blend_weight;
};

// The missing entries of the observation at hand and the scratch storage of
// its sweeps, sized once for the largest observation and reused by all.
struct MpemMoments::Workspace {
  arma::uword m = 0;
  const arma::uvec* missing_index = nullptr;
  arma::uvec missing_row, missing_col;
  arma::vec start;
  // conditional-mean sweeps
  arma::vec row;
  arma::mat left_product, weighted_residual, update;
  // conditional-covariance sweeps: the first m * m values of `cov` hold the
  // m x m matrix being computed
  arma::mat cov;
  arma::vec q, v;
};

namespace {

double blend_weight_of(double blend) {
  if (blend < 1) return blend > 0 ? blend : 0;
  return 1;  // blend >= 1, or NaN
}

arma::uword largest_count(const std::vector<arma::uvec>& missing) {
  arma::uword largest = 0;
  for (const arma::uvec& set : missing) largest = std::max(largest, set.n_elem);
  return largest;
}

}  // namespace

MpemMoments::MpemMoments(
    const arma::mat& x, arma::uword nrow, arma::uword ncol,
    const arma::mat& mean, const arma::mat& row_precision,
    const arma::mat& col_precision, double precision_multiplier,
    const arma::mat& completed, std::vector<arma::mat> conditional_cov,
    const std::vector<arma::uvec>& missing, const arma::vec& weights,
    int sweeps, double blend, bool update_moments, double* completed_storage)
    : completed(completed_storage, completed.n_rows, completed.n_cols, false,
                true),
      conditional_cov(std::move(conditional_cov)),
      row_correction(nrow, nrow, arma::fill::zeros),
      col_correction(ncol, ncol, arma::fill::zeros),
      scale_correction(0) {
  const Request request{nrow,          ncol,
                        mean,          row_precision,
                        col_precision, precision_multiplier,
                        sweeps,        row_precision.diag(),
                        col_precision.diag(), blend_weight_of(blend)};
  std::copy(completed.begin(), completed.end(), this->completed.begin());
  const arma::uword n = x.n_rows;

  const arma::uword largest = largest_count(missing);
  Workspace workspace;
  workspace.missing_row.set_size(largest);
  workspace.missing_col.set_size(largest);
  workspace.start.set_size(largest);
  if (update_moments && largest > 0) {
    workspace.row.set_size(nrow * ncol);
    workspace.left_product.set_size(nrow, ncol);
    workspace.weighted_residual.set_size(nrow, ncol);
    workspace.update.set_size(nrow, 1);
    workspace.cov.set_size(largest, largest);
    workspace.q.set_size(largest);
    workspace.v.set_size(largest);
  }

  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = missing[i].n_elem;
    if (m == 0) continue;
    workspace.m = m;
    workspace.missing_index = &missing[i];
    for (arma::uword l = 0; l < m; ++l) {
      workspace.missing_row[l] = missing[i][l] % nrow;
      workspace.missing_col[l] = missing[i][l] / nrow;
    }
    diagonal_start(request, workspace);
    if (update_moments) {
      conditional_mean_sweeps(request, workspace, i);
      conditional_cov_sweeps(request, workspace, i);
    }
    arma::mat& cov = this->conditional_cov[i];
    if (!is_valid_covariance(cov, m)) {
      cov = arma::diagmat(workspace.start.head(m));
    }
    accumulate_corrections(request, workspace, cov, weights[i]);
  }
}

bool MpemMoments::is_valid_covariance(const arma::mat& cov, arma::uword m) {
  if (cov.n_rows != m || cov.n_cols != m) return false;
  for (const double value : cov) {
    if (!is_finite(value)) return false;
  }
  for (arma::uword t = 0; t < m; ++t) {
    if (!(cov(t, t) > 1e-10)) return false;
  }
  return true;
}

void MpemMoments::diagonal_start(const Request& request,
                                 Workspace& workspace) {
  for (arma::uword l = 0; l < workspace.m; ++l) {
    const double v = (request.row_diag[workspace.missing_row[l]] *
                      request.precision_multiplier) *
                     request.col_diag[workspace.missing_col[l]];
    workspace.start[l] = is_finite(v) && std::abs(v) >= 1e-10 ? 1 / v : 1e10;
  }
}

// Gauss-Seidel steps on G(r, c) = 0 over the missing positions, where
// G = row_precision * (X - mean) * col_precision is the weighted residual:
// with symmetric positive definite precisions they converge to the
// conditional mean of the missing entries given the observed ones.
void MpemMoments::conditional_mean_sweeps(const Request& request,
                                          Workspace& workspace,
                                          arma::uword i) {
  const arma::uword a = request.a;
  const arma::uword b = request.b;
  const arma::uword n = completed.n_rows;
  const double* rp = request.row_precision.memptr();
  const double* cp = request.col_precision.memptr();
  const double* mean = request.mean.memptr();
  double* row = workspace.row.memptr();
  double* left = workspace.left_product.memptr();
  double* g = workspace.weighted_residual.memptr();
  double* u = workspace.update.memptr();
  const double* observation = completed.memptr() + i;
  for (arma::uword k = 0; k < a * b; ++k) row[k] = observation[k * n];

  // left = row_precision * (X - mean), then G = left * col_precision
  std::fill(left, left + a * b, 0.0);
  for (arma::uword c = 0; c < b; ++c) {
    for (arma::uword r = 0; r < a; ++r) {
      const double residual = row[r + c * a] - mean[r + c * a];
      const double* rp_col = rp + r * a;
      double* left_col = left + c * a;
      for (arma::uword p = 0; p < a; ++p) left_col[p] += rp_col[p] * residual;
    }
  }
  std::fill(g, g + a * b, 0.0);
  for (arma::uword q = 0; q < b; ++q) {
    double* g_col = g + q * a;
    for (arma::uword c = 0; c < b; ++c) {
      const double weight = cp[c + q * b];
      const double* left_col = left + c * a;
      for (arma::uword p = 0; p < a; ++p) g_col[p] += left_col[p] * weight;
    }
  }

  const arma::uword m = workspace.m;
  for (int sweep = 0; sweep < request.sweeps; ++sweep) {
    for (arma::uword l = 0; l < m; ++l) {
      const arma::uword r = workspace.missing_row[l];
      const arma::uword c = workspace.missing_col[l];
      const double d = guarded_divisor(request.row_diag[r] * request.col_diag[c]);
      const double delta = -g[r + c * a] / d;
      row[r + c * a] += delta;
      // G += delta * (column r of row_precision) * (row c of col_precision)
      const double* rp_col = rp + r * a;
      for (arma::uword p = 0; p < a; ++p) u[p] = delta * rp_col[p];
      for (arma::uword q = 0; q < b; ++q) {
        const double weight = cp[c + q * b];
        double* g_col = g + q * a;
        for (arma::uword p = 0; p < a; ++p) g_col[p] += u[p] * weight;
      }
    }
  }

  double* target = completed.memptr() + i;
  for (arma::uword l = 0; l < m; ++l) {
    const arma::uword k = (*workspace.missing_index)[l];
    target[k * n] = row[k];
  }
}

// Passes of the partitioned-inverse identities, one missing entry at a time:
// entry l's row and column are solved from row l of Q * C = I, the others
// held, so the passes drive C towards the inverse of Q, the precision of the
// missing entries.
void MpemMoments::conditional_cov_sweeps(const Request& request,
                                         Workspace& workspace,
                                         arma::uword i) {
  const arma::uword m = workspace.m;
  const arma::uword a = request.a;
  const arma::uword b = request.b;
  const double* rp = request.row_precision.memptr();
  const double* cp = request.col_precision.memptr();
  const arma::uvec& rows = workspace.missing_row;
  const arma::uvec& cols = workspace.missing_col;
  const double* start = workspace.start.memptr();
  double* cov = workspace.cov.memptr();
  double* q = workspace.q.memptr();
  double* v = workspace.v.memptr();
  arma::mat& stored = conditional_cov[i];

  if (is_valid_covariance(stored, m)) {
    const double s1 = request.blend_weight * 0.5;
    const double s2 = 1 - request.blend_weight;
    for (arma::uword c = 0; c < m; ++c) {
      for (arma::uword r = 0; r < m; ++r) {
        const double diagonal = r == c ? start[r] : 0.0;
        cov[r + c * m] = (stored(r, c) + stored(c, r)) * s1 + diagonal * s2;
      }
    }
  } else {
    std::fill(cov, cov + m * m, 0.0);
    for (arma::uword t = 0; t < m; ++t) cov[t + t * m] = start[t];
  }

  for (int sweep = 0; sweep < request.sweeps; ++sweep) {
    for (arma::uword l = 0; l < m; ++l) {
      const arma::uword rl = rows[l];
      const arma::uword cl = cols[l];
      const double d = guarded_divisor(request.row_diag[rl] * request.col_diag[cl]);
      const double variance = 1 / (d * request.precision_multiplier);
      if (m == 1) {
        cov[0] = variance;
        break;
      }
      for (arma::uword j = 0; j < m; ++j) {
        q[j] = (rp[rl + rows[j] * a] * cp[cl + cols[j] * b]) / d;
      }
      q[l] = 0;
      // v = -C q, C being exactly symmetric; summed column by column
      std::fill(v, v + m, 0.0);
      for (arma::uword k = 0; k < m; ++k) {
        const double weight = -q[k];
        const double* cov_col = cov + k * m;
        for (arma::uword j = 0; j < m; ++j) v[j] += cov_col[j] * weight;
      }
      double t = 0;
      for (arma::uword j = 0; j < m; ++j) t += q[j] * v[j];
      for (arma::uword j = 0; j < m; ++j) {
        if (j == l) continue;
        cov[l + j * m] = v[j];
        cov[j + l * m] = v[j];
      }
      const double conditional = variance - t;
      cov[l + l * m] =
          is_finite(conditional) && conditional > 1e-10 ? conditional : variance;
    }
  }

  stored.set_size(m, m);
  for (arma::uword c = 0; c < m; ++c) {
    for (arma::uword r = 0; r < m; ++r) {
      stored(r, c) = (cov[r + c * m] + cov[c + r * m]) * 0.5;
    }
  }
}

// The order of the sums is fixed: C column by column, each pair adding to the
// column correction (weighted by the row precision), the row correction
// (weighted by the column precision) and the scale correction.
void MpemMoments::accumulate_corrections(const Request& request,
                                         const Workspace& workspace,
                                         const arma::mat& cov, double weight) {
  const arma::uvec& rows = workspace.missing_row;
  const arma::uvec& cols = workspace.missing_col;
  for (arma::uword j = 0; j < workspace.m; ++j) {
    for (arma::uword k = 0; k < workspace.m; ++k) {
      const double v = weight * cov(k, j);
      const double rp = request.row_precision(rows[k], rows[j]);
      const double cp = request.col_precision(cols[k], cols[j]);
      col_correction(cols[k], cols[j]) = rp * v + col_correction(cols[k], cols[j]);
      row_correction(rows[k], rows[j]) = cp * v + row_correction(rows[k], rows[j]);
      scale_correction = (v * rp) * cp + scale_correction;
    }
  }
}

// ---------------------------------------------------------------------------
// Request driver

namespace {

// One dense matrix per element of `conditional_cov`; R NULL gives 0 x 0.
std::vector<arma::mat> parse_warm_starts(const Rcpp::List& conditional_cov) {
  const R_xlen_t n = conditional_cov.size();
  std::vector<arma::mat> warm_starts(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = conditional_cov[i];
    if (Rf_isNull(element)) continue;
    const std::pair<int, int> dims = matrix_dims(element);
    arma::mat& warm_start = warm_starts[i];
    warm_start.zeros(dims.first, dims.second);
    Rcpp::Shield<SEXP> values(coerce_vector(element, REALSXP));
    std::copy(REAL(values), REAL(values) + warm_start.n_elem,
              warm_start.begin());
  }
  return warm_starts;
}

// Ascending positions of the entries of each row of `x` that are not finite.
std::vector<arma::uvec> find_missing_entries(const arma::mat& x) {
  std::vector<arma::uvec> missing(x.n_rows);
  std::vector<arma::uword> positions;
  positions.reserve(x.n_cols);
  for (arma::uword i = 0; i < x.n_rows; ++i) {
    positions.clear();
    for (arma::uword k = 0; k < x.n_cols; ++k) {
      if (!is_finite(x(i, k))) positions.push_back(k);
    }
    if (!positions.empty()) missing[i] = arma::uvec(positions);
  }
  return missing;
}

SEXP new_r_matrix(arma::uword rows, arma::uword cols) {
  return Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols));
}

SEXP r_matrix(const arma::mat& values) {
  SEXP matrix = new_r_matrix(values.n_rows, values.n_cols);
  std::copy(values.begin(), values.end(), REAL(matrix));
  return matrix;
}

// R reports exhaustion of its memory by a jump, which the unwind protection
// turns into a C++ exception, so the engine is still destroyed.
SEXP result_list(const MpemMoments& moments, SEXP completed) {
  return Rcpp::unwindProtect([&moments, completed] {
    const R_xlen_t n = moments.conditional_cov.size();
    SEXP conditional_cov = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
      SET_VECTOR_ELT(conditional_cov, i, r_matrix(moments.conditional_cov[i]));
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    SET_VECTOR_ELT(result, 0, completed);
    SET_STRING_ELT(names, 0, Rf_mkChar("completed"));
    SET_VECTOR_ELT(result, 1, conditional_cov);
    SET_STRING_ELT(names, 1, Rf_mkChar("conditional_cov"));
    SET_VECTOR_ELT(result, 2, r_matrix(moments.row_correction));
    SET_STRING_ELT(names, 2, Rf_mkChar("row_correction"));
    SET_VECTOR_ELT(result, 3, r_matrix(moments.col_correction));
    SET_STRING_ELT(names, 3, Rf_mkChar("col_correction"));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(moments.scale_correction));
    SET_STRING_ELT(names, 4, Rf_mkChar("scale_correction"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(3);
    return result;
  });
}

}  // namespace

SEXP mpem_moments_cpp(const arma::mat& x, int nrow, int ncol,
                      const arma::mat& mean, const arma::mat& row_precision,
                      const arma::mat& col_precision,
                      double precision_multiplier, const arma::mat& completed,
                      const Rcpp::List& conditional_cov,
                      const arma::vec& weights, int sweeps, double blend,
                      bool update_moments) {
  // Counts compare as unsigned 32-bit patterns, so a negative nrow or ncol
  // never matches a dimension.
  const arma::uword a = static_cast<arma::uword>(nrow);
  const arma::uword b = static_cast<arma::uword>(ncol);
  const arma::uword n = x.n_rows;
  if (x.n_cols != a * b || completed.n_rows != n || completed.n_cols != a * b) {
    Rcpp::stop("x and completed must have compatible dimensions.");
  }
  if (mean.n_rows != a || mean.n_cols != b) {
    Rcpp::stop("mean has incompatible dimensions.");
  }
  if (row_precision.n_rows != a || row_precision.n_cols != a ||
      col_precision.n_rows != b || col_precision.n_cols != b) {
    Rcpp::stop("precision matrices have incompatible dimensions.");
  }
  if (weights.n_elem != n) {
    Rcpp::stop("weights must have one value per observation.");
  }
  if (static_cast<R_xlen_t>(n) != conditional_cov.size()) {
    Rcpp::stop("conditional_cov must have one element per observation.");
  }
  if (sweeps < 1 && update_moments) {
    Rcpp::stop("sweeps must be positive when moments are updated.");
  }
  if (!is_finite(precision_multiplier) || !(precision_multiplier > 0)) {
    Rcpp::stop("precision_multiplier must be positive.");
  }

  std::vector<arma::mat> warm_starts = parse_warm_starts(conditional_cov);
  const std::vector<arma::uvec> missing = find_missing_entries(x);
  Rcpp::Shield<SEXP> completed_result(Rcpp::unwindProtect(
      [n, a, b] { return new_r_matrix(n, a * b); }));
  const MpemMoments moments(x, a, b, mean, row_precision, col_precision,
                            precision_multiplier, completed,
                            std::move(warm_starts), missing, weights, sweeps,
                            blend, update_moments, REAL(completed_result));
  return result_list(moments, completed_result);
}
