// The request driver: checks a request, runs the engine on it and assembles
// the result list in R's memory.
#include "moments_request.h"
#include "interrupt.h"
#include "moments_engine.h"
#include "r_values.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

// A dense matrix counts its entries in 32 bits; a request that needs a
// larger one fails as the dense-matrix dependency itself fails for it.
void check_dense_size(arma::uword rows, arma::uword cols) {
  if (static_cast<double>(rows) * cols > static_cast<double>(ARMA_MAX_UWORD)) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
}

// The caller's covariances, read where they lie; R NULL gives 0 x 0. An
// element not stored as double is converted into `converted`, which must
// outlive the views. The warm start of an observation with m > 0 missing
// entries is never valid unless it is m x m, so the values of one of another
// shape are not reached (a compact sequence of any length is not expanded)
// and its view has none; that of an observation without missing entries is
// returned as it is, so its values are always reached.
std::vector<MatrixView> parse_warm_starts(
    const Rcpp::List& conditional_cov, const MissingEntries& missing,
    std::vector<std::vector<double>>& converted) {
  const R_xlen_t n = conditional_cov.size();
  std::vector<MatrixView> warm_starts(n, MatrixView{nullptr, 0, 0});
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = conditional_cov[i];
    if (Rf_isNull(element)) continue;
    const std::pair<int, int> dims = matrix_dims(element);
    const arma::uword rows = dims.first;
    const arma::uword cols = dims.second;
    check_dense_size(rows, cols);
    Rcpp::Shield<SEXP> values(coerce_vector(element, REALSXP));
    const arma::uword m = missing.count(i);
    if (m > 0 && (rows != m || cols != m)) {
      warm_starts[i] = MatrixView{nullptr, rows, cols};
      continue;
    }
    const double* first = static_cast<const double*>(reach_values(values));
    if (values != element) {
      converted.emplace_back(first, first + rows * cols);
      first = converted.back().data();
    }
    warm_starts[i] = MatrixView{first, rows, cols};
  }
  return warm_starts;
}

// Ascending positions of the entries of each row of `x` that are not finite.
// x is read in storage order, column by column, which meets the positions of
// every row in ascending order: once to count them, once to place them.
MissingEntries find_missing_entries(const arma::mat& x) {
  const arma::uword n = x.n_rows;
  MissingEntries missing;
  missing.offsets.assign(n + 1, 0);
  for (arma::uword k = 0; k < x.n_cols; ++k) {
    const double* column = x.colptr(k);
    for (arma::uword i = 0; i < n; ++i) {
      missing.offsets[i + 1] += !is_finite(column[i]);
    }
  }
  std::partial_sum(missing.offsets.begin(), missing.offsets.end(),
                   missing.offsets.begin());
  missing.positions.resize(missing.offsets[n]);
  if (missing.positions.empty()) return missing;
  std::vector<arma::uword> next(missing.offsets.begin(),
                                missing.offsets.end() - 1);
  for (arma::uword k = 0; k < x.n_cols; ++k) {
    const double* column = x.colptr(k);
    for (arma::uword i = 0; i < n; ++i) {
      if (!is_finite(column[i])) missing.positions[next[i]++] = k;
    }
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

// The result list with its completed data and covariances allocated before
// the engine runs, so that the engine writes them once, where they are
// returned: an observation with m missing entries gets an m x m matrix for
// the engine to fill, recorded in `covariance_storage`; any other gets a copy
// of its warm start. The corrections are added once the engine is done.
SEXP new_result_list(arma::uword n, arma::uword p,
                     const MissingEntries& missing,
                     const std::vector<MatrixView>& warm_starts,
                     std::vector<double*>& covariance_storage) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* labels[] = {"completed", "conditional_cov", "row_correction",
                          "col_correction", "scale_correction"};
  for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_VECTOR_ELT(result, 0, new_r_matrix(n, p));
  SEXP conditional_cov = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(result, 1, conditional_cov);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = missing.count(i);
    const MatrixView& warm_start = warm_starts[i];
    SEXP cov = new_r_matrix(m > 0 ? m : warm_start.rows,
                            m > 0 ? m : warm_start.cols);
    SET_VECTOR_ELT(conditional_cov, i, cov);
    if (m > 0) {
      covariance_storage[i] = REAL(cov);
    } else {
      std::copy(warm_start.values,
                warm_start.values + warm_start.rows * warm_start.cols,
                REAL(cov));
    }
  }
  UNPROTECT(2);
  return result;
}

// R reports exhaustion of its memory by a jump, which the unwind protection
// turns into a C++ exception, so the engine is still destroyed.
void add_corrections(SEXP result, const MpemMoments& moments) {
  Rcpp::unwindProtect([result, &moments] {
    SET_VECTOR_ELT(result, 2, r_matrix(moments.row_correction));
    SET_VECTOR_ELT(result, 3, r_matrix(moments.col_correction));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(moments.scale_correction));
    return R_NilValue;
  });
}

}  // namespace

SEXP mpem_moments_cpp(MatrixArgument& x, int nrow, int ncol,
                      MatrixArgument& mean, MatrixArgument& row_precision,
                      MatrixArgument& col_precision,
                      double precision_multiplier, MatrixArgument& completed,
                      const Rcpp::List& conditional_cov,
                      const arma::vec& weights, int sweeps, double blend,
                      bool update_moments) {
  // Counts compare as unsigned 32-bit patterns, so a negative nrow or ncol
  // never matches a dimension.
  const arma::uword a = static_cast<arma::uword>(nrow);
  const arma::uword b = static_cast<arma::uword>(ncol);
  const arma::uword n = x.n_rows();
  if (x.n_cols() != a * b || completed.n_rows() != n ||
      completed.n_cols() != a * b) {
    Rcpp::stop("x and completed must have compatible dimensions.");
  }
  if (mean.n_rows() != a || mean.n_cols() != b) {
    Rcpp::stop("mean has incompatible dimensions.");
  }
  if (row_precision.n_rows() != a || row_precision.n_cols() != a ||
      col_precision.n_rows() != b || col_precision.n_cols() != b) {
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

  const arma::mat& mean_values = mean.values();
  const arma::mat& row_precision_values = row_precision.values();
  const arma::mat& col_precision_values = col_precision.values();

  const MissingEntries missing = find_missing_entries(x.values());
  std::vector<std::vector<double>> converted;
  const std::vector<MatrixView> warm_starts =
      parse_warm_starts(conditional_cov, missing, converted);
  const arma::uword largest = missing.largest();
  check_dense_size(largest, largest);
  std::vector<double*> covariance_storage(n, nullptr);
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    return new_result_list(n, a * b, missing, warm_starts, covariance_storage);
  }));
  const MpemMoments moments(a, b, mean_values, row_precision_values,
                            col_precision_values, precision_multiplier,
                            completed.values(), warm_starts,
                            missing, weights, sweeps, blend, update_moments,
                            REAL(VECTOR_ELT(result, 0)), covariance_storage,
                            check_user_interrupt);
  add_corrections(result, moments);
  return result;
}
