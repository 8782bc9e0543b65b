// The .Call entries of the exact expectation step and of the blocks of
// observations that a fit keeps in memory between its E-steps.
// Their callers guarantee the types; the entries check that the shapes agree
// and read the values where they lie.
#include "exact_entry.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "exact_block.h"
#include "exact_moments.h"
#include "interrupt.h"

namespace {

bool is_double_matrix(SEXP value, std::size_t rows, std::size_t cols) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  return TYPEOF(value) == REALSXP && TYPEOF(dim) == INTSXP &&
         Rf_xlength(dim) == 2 && INTEGER(dim)[0] >= 0 && INTEGER(dim)[1] >= 0 &&
         static_cast<std::size_t>(INTEGER(dim)[0]) == rows &&
         static_cast<std::size_t>(INTEGER(dim)[1]) == cols &&
         static_cast<std::size_t>(Rf_xlength(value)) == rows * cols;
}

// The values of a double matrix of exactly rows x cols.
const double* matrix_values(SEXP value, const std::string& name,
                            std::size_t rows, std::size_t cols) {
  if (!is_double_matrix(value, rows, cols)) {
    throw std::invalid_argument(name + " must be a double " +
                                std::to_string(rows) + " x " +
                                std::to_string(cols) + " matrix.");
  }
  return REAL_RO(value);
}

// The number of rows of a double matrix with `cols` columns.
std::size_t rows_of(SEXP value, const char* name, std::size_t cols) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(value) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2 || INTEGER(dim)[0] < 0) {
    throw std::invalid_argument(std::string(name) +
                                " must be a double matrix.");
  }
  const std::size_t rows = INTEGER(dim)[0];
  matrix_values(value, name, rows, cols);
  return rows;
}

// A whole number given as one integer or double.
int whole_number(SEXP value, const char* name, int minimum, int maximum) {
  double number = NAN;
  if (Rf_xlength(value) == 1 && TYPEOF(value) == INTSXP &&
      INTEGER(value)[0] != NA_INTEGER) {
    number = INTEGER(value)[0];
  } else if (Rf_xlength(value) == 1 && TYPEOF(value) == REALSXP) {
    number = REAL_RO(value)[0];
  }
  if (!(number >= minimum && number <= maximum &&
        number == std::floor(number))) {
    throw std::invalid_argument(
        std::string(name) + " must be a whole number from " +
        std::to_string(minimum) + " to " + std::to_string(maximum) + ".");
  }
  return static_cast<int>(number);
}

double positive_number(SEXP value, const char* name) {
  if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1 ||
      !(std::isfinite(REAL_RO(value)[0]) && REAL_RO(value)[0] > 0)) {
    throw std::invalid_argument(std::string(name) +
                                " must be one finite positive double.");
  }
  return REAL_RO(value)[0];
}

// An R matrix, whose dimensions R counts in ints.
SEXP new_r_matrix(std::size_t rows, std::size_t cols) {
  return Rf_allocMatrix(REALSXP, static_cast<int>(rows),
                        static_cast<int>(cols));
}

// list(completed = n x p, conditional_cov = n matrices of m_i x m_i,
// loglik = n, conditional_sd = n x p), allocated before the pass so that it
// writes each result once, where it is returned; `covariance_storage`
// receives where each covariance goes.
SEXP new_exact_result(std::size_t n, std::size_t p,
                      const std::vector<std::size_t>& missing_counts,
                      std::vector<double*>& covariance_storage) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[] = {"completed", "conditional_cov", "loglik",
                          "conditional_sd"};
  for (int k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_VECTOR_ELT(result, 0, new_r_matrix(n, p));
  SEXP conditional_cov = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n));
  SET_VECTOR_ELT(result, 1, conditional_cov);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = missing_counts[i];
    SEXP cov = new_r_matrix(m, m);
    SET_VECTOR_ELT(conditional_cov, static_cast<R_xlen_t>(i), cov);
    covariance_storage[i] = REAL(cov);
  }
  SET_VECTOR_ELT(result, 2, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
  SET_VECTOR_ELT(result, 3, new_r_matrix(n, p));
  UNPROTECT(2);
  return result;
}

// The covariances `from` times `variance` into `to` (which may be `from`),
// then the conditional standard deviations they give into the result. The
// covariances can run to gigabytes of fresh memory, whose first touch takes
// seconds: an interrupt is looked for after every so many values.
void finish_exact_result(SEXP result, const Observations& x,
                         const std::vector<std::size_t>& missing_counts,
                         const std::vector<double*>& from, double variance,
                         const std::vector<double*>& to) {
  constexpr std::size_t values_between_interrupt_checks = 10000000;
  std::size_t since_check = 0;
  for (std::size_t i = 0; i < x.n; ++i) {
    const std::size_t m = missing_counts[i];
    std::transform(from[i], from[i] + m * m, to[i],
                   [variance](double value) { return value * variance; });
    since_check += m * m;
    if (since_check > values_between_interrupt_checks) {
      check_user_interrupt();
      since_check = 0;
    }
  }
  conditional_sd(x, missing_counts, to, REAL(VECTOR_ELT(result, 3)));
}

}  // namespace

extern "C" SEXP _TulvaneFit_exact_moments(SEXP xSEXP, SEXP nrowSEXP,
                                                SEXP ncolSEXP, SEXP meanSEXP,
                                                SEXP row_precisionSEXP,
                                                SEXP col_precisionSEXP,
                                                SEXP precision_multiplierSEXP,
                                                SEXP varianceSEXP) {
  BEGIN_RCPP
  const std::size_t a = whole_number(nrowSEXP, "nrow", 1, INT_MAX);
  const std::size_t b = whole_number(ncolSEXP, "ncol", 1, INT_MAX);
  const std::size_t p = a * b;
  const std::size_t n = rows_of(xSEXP, "x", p);
  const MatrixNormalModel model{
      a,
      b,
      matrix_values(meanSEXP, "mean", a, b),
      matrix_values(row_precisionSEXP, "row_precision", a, a),
      matrix_values(col_precisionSEXP, "col_precision", b, b),
      positive_number(precision_multiplierSEXP, "precision_multiplier")};
  const double variance = positive_number(varianceSEXP, "variance");
  const ExactMoments moments(model);
  const Observations x{REAL_RO(xSEXP), n, p};
  const std::vector<std::size_t> missing_counts = count_missing(x);
  ExactMomentsOutput output{nullptr, std::vector<double*>(n), nullptr};
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    return new_exact_result(n, p, missing_counts, output.conditional_cov);
  }));
  output.completed = REAL(VECTOR_ELT(result, 0));
  output.loglik = REAL(VECTOR_ELT(result, 2));
  moments.run(x, missing_counts, output, check_user_interrupt);
  finish_exact_result(result, x, missing_counts, output.conditional_cov,
                      variance, output.conditional_cov);
  return result;
  END_RCPP
}

namespace {

// The block behind an external pointer made by _TulvaneFit_block_new; a
// pointer restored from a saved session points nowhere.
ExactBlock& block_of(SEXP blockSEXP) {
  if (TYPEOF(blockSEXP) != EXTPTRSXP || R_ExternalPtrAddr(blockSEXP) == nullptr) {
    throw std::invalid_argument(
        "block must be a block of observations made in this session.");
  }
  return *static_cast<ExactBlock*>(R_ExternalPtrAddr(blockSEXP));
}

void delete_block(SEXP blockSEXP) {
  delete static_cast<ExactBlock*>(R_ExternalPtrAddr(blockSEXP));
  R_ClearExternalPtr(blockSEXP);
}

}  // namespace

extern "C" SEXP _TulvaneFit_block_new(SEXP rowsSEXP, SEXP weightsSEXP,
                                         SEXP nrowSEXP, SEXP ncolSEXP) {
  BEGIN_RCPP
  const std::size_t a = whole_number(nrowSEXP, "nrow", 1, INT_MAX);
  const std::size_t b = whole_number(ncolSEXP, "ncol", 1, INT_MAX);
  const std::size_t n = rows_of(rowsSEXP, "rows", a * b);
  if (TYPEOF(weightsSEXP) != REALSXP ||
      Rf_xlength(weightsSEXP) != static_cast<R_xlen_t>(n)) {
    throw std::invalid_argument("weights must be " + std::to_string(n) +
                                " doubles, one per observation.");
  }
  std::unique_ptr<ExactBlock> block(
      new ExactBlock(REAL_RO(rowsSEXP), REAL_RO(weightsSEXP), n, a, b));
  Rcpp::Shield<SEXP> pointer(Rcpp::unwindProtect([] {
    return R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
  }));
  R_SetExternalPtrAddr(pointer, block.release());
  R_RegisterCFinalizerEx(pointer, delete_block, TRUE);
  return pointer;
  END_RCPP
}

extern "C" SEXP _TulvaneFit_block_e_step(SEXP blockSEXP, SEXP meanSEXP,
                                            SEXP row_precisionSEXP,
                                            SEXP col_precisionSEXP,
                                            SEXP precision_multiplierSEXP) {
  BEGIN_RCPP
  ExactBlock& block = block_of(blockSEXP);
  const std::size_t a = block.rows_per_observation();
  const std::size_t b = block.observations().p / a;
  const MatrixNormalModel model{
      a,
      b,
      matrix_values(meanSEXP, "mean", a, b),
      matrix_values(row_precisionSEXP, "row_precision", a, a),
      matrix_values(col_precisionSEXP, "col_precision", b, b),
      positive_number(precision_multiplierSEXP, "precision_multiplier")};
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([a, b] {
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    const char* labels[] = {"loglik", "total", "row_statistic"};
    for (int k = 0; k < 3; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(a * b)));
    SET_VECTOR_ELT(result, 2, new_r_matrix(a, a));
    UNPROTECT(2);
    return result;
  }));
  REAL(VECTOR_ELT(result, 0))[0] =
      block.e_step(model, REAL(VECTOR_ELT(result, 1)),
                   REAL(VECTOR_ELT(result, 2)), check_user_interrupt);
  return result;
  END_RCPP
}

extern "C" SEXP _TulvaneFit_block_side(SEXP blockSEXP, SEXP centerSEXP,
                                          SEXP precisionSEXP, SEXP sideSEXP) {
  BEGIN_RCPP
  const ExactBlock& block = block_of(blockSEXP);
  const std::size_t a = block.rows_per_observation();
  const std::size_t b = block.observations().p / a;
  const int side = whole_number(sideSEXP, "side", 0, 1);
  const std::size_t order = side == 0 ? a : b;
  const std::size_t other = side == 0 ? b : a;
  const double* center = matrix_values(centerSEXP, "center", a, b);
  const double* precision =
      matrix_values(precisionSEXP, "precision", other, other);
  Rcpp::Shield<SEXP> statistic(
      Rcpp::unwindProtect([order] { return new_r_matrix(order, order); }));
  block.side(center, precision, side, REAL(statistic), check_user_interrupt);
  return statistic;
  END_RCPP
}

extern "C" SEXP _TulvaneFit_block_moments(SEXP blockSEXP,
                                             SEXP varianceSEXP) {
  BEGIN_RCPP
  const ExactBlock& block = block_of(blockSEXP);
  const double variance = positive_number(varianceSEXP, "variance");
  const Observations x = block.observations();
  const std::vector<std::size_t>& missing_counts = block.missing_counts();
  std::vector<double*> covariance_storage(x.n);
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    return new_exact_result(x.n, x.p, missing_counts, covariance_storage);
  }));
  std::copy(block.completed(), block.completed() + x.n * x.p,
            REAL(VECTOR_ELT(result, 0)));
  std::copy(block.loglik(), block.loglik() + x.n, REAL(VECTOR_ELT(result, 2)));
  finish_exact_result(result, x, missing_counts, block.conditional_covs(),
                      variance, covariance_storage);
  return result;
  END_RCPP
}

// Releases the block's memory now rather than at the next garbage
// collection; freeing a block twice is harmless.
extern "C" SEXP _TulvaneFit_block_free(SEXP blockSEXP) {
  BEGIN_RCPP
  if (TYPEOF(blockSEXP) != EXTPTRSXP) {
    throw std::invalid_argument("block must be a block of observations.");
  }
  delete_block(blockSEXP);
  return R_NilValue;
  END_RCPP
}
