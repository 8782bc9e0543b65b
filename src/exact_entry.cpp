// The .Call entries of the exact expectation step and the side statistics.
// Their callers guarantee the types; the entries check that the shapes agree
// and read the values where they lie.
#include "exact_entry.h"

#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "exact_moments.h"
#include "interrupt.h"

namespace {

// Checks R arguments, wraps their memory in plain pointers and sizes, and hands these to the
// numeric code, which writes straight into freshly allocated R objects. Each entry first reads
// nrow and ncol, whose product fixes the column count of x, then takes n from x and holds the
// other arguments to those sizes. A failed check throws std::invalid_argument, which the Rcpp
// macros around each entry body turn into an R error. The result is allocated only after the
// checks have passed and the missing entries are counted, and it stays shielded while raw pointers
// into it are in use.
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
  // The pointer refers to R's own memory, so it is valid only while the SEXP stays protected, as
  // .Call arguments are for the length of the call.
  return REAL(value);
}

// The number of rows of a double matrix with `cols` columns.
std::size_t rows_of(SEXP value, const char* name, std::size_t cols) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  // A value without dimensions yields NULL here, which is not an INTSXP, so it is refused before
  // INTEGER(dim) is read.
  if (TYPEOF(value) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2 || INTEGER(dim)[0] < 0) {
    throw std::invalid_argument(std::string(name) +
                                " must be a double matrix.");
  }
  const std::size_t rows = INTEGER(dim)[0];
  // Called for its check alone: the row count agrees with itself, so this tests the column count
  // and the total length.
  matrix_values(value, name, rows, cols);
  return rows;
}

// A whole number given as one integer or double.
int whole_number(SEXP value, const char* name, int minimum, int maximum) {
  // Stays NaN for a wrong type, a wrong length or an integer NA, and so falls to the range check
  // below.
  double number = NAN;
  if (Rf_xlength(value) == 1 && TYPEOF(value) == INTSXP &&
      INTEGER(value)[0] != NA_INTEGER) {
    number = INTEGER(value)[0];
  } else if (Rf_xlength(value) == 1 && TYPEOF(value) == REALSXP) {
    number = REAL(value)[0];
  }
  // The condition is negated as a whole because comparisons with NaN are false: NaN and NA are
  // refused along with 2.5 or an out-of-range value. Int bounds also make the final cast exact.
  if (!(number >= minimum && number <= maximum &&
        number == std::floor(number))) {
    throw std::invalid_argument(
        std::string(name) + " must be a whole number from " +
        std::to_string(minimum) + " to " + std::to_string(maximum) + ".");
  }
  return static_cast<int>(number);
}

double positive_number(SEXP value, const char* name) {
  // Unlike whole_number, this refuses an integer such as 1L; isfinite also rules out NA, NaN and
  // infinity.
  if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1 ||
      !(std::isfinite(REAL(value)[0]) && REAL(value)[0] > 0)) {
    throw std::invalid_argument(std::string(name) +
                                " must be one finite positive double.");
  }
  return REAL(value)[0];
}

void check_list_length(SEXP value, const char* name, std::size_t n) {
  if (TYPEOF(value) != VECSXP ||
      Rf_xlength(value) != static_cast<R_xlen_t>(n)) {
    throw std::invalid_argument(std::string(name) + " must be a list of " +
                                std::to_string(n) + " matrices.");
  }
}

// An R matrix, whose dimensions R counts in ints.
SEXP new_r_matrix(std::size_t rows, std::size_t cols) {
  return Rf_allocMatrix(REALSXP, static_cast<int>(rows),
                        static_cast<int>(cols));
}

// list(completed = n x p, conditional_cov = n matrices of m_i x m_i,
// loglik = n), allocated before the pass so that it writes each result
// once, where it is returned; `covariance_storage` receives where each
// covariance goes.
SEXP new_exact_result(std::size_t n, std::size_t p,
                      const std::vector<std::size_t>& missing_counts,
                      std::vector<double*>& covariance_storage) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  const char* labels[] = {"completed", "conditional_cov", "loglik"};
  for (int k = 0; k < 3; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_VECTOR_ELT(result, 0, new_r_matrix(n, p));
  SEXP conditional_cov = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n));
  // Attached before the loop allocates again: once reachable from the protected result, the list
  // needs no PROTECT of its own. The same holds for each covariance below.
  SET_VECTOR_ELT(result, 1, conditional_cov);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = missing_counts[i];
    SEXP cov = new_r_matrix(m, m);
    SET_VECTOR_ELT(conditional_cov, static_cast<R_xlen_t>(i), cov);
    // R does not move its objects, so this address holds as long as the result is protected. A
    // count of 0 gives a 0 x 0 matrix.
    covariance_storage[i] = REAL(cov);
  }
  SET_VECTOR_ELT(result, 2, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
  UNPROTECT(2);
  return result;
}

}  // namespace

extern "C" SEXP _Tulvane_mpem_exact_moments_cpp(SEXP xSEXP, SEXP nrowSEXP,
                                                SEXP ncolSEXP, SEXP meanSEXP,
                                                SEXP row_precisionSEXP,
                                                SEXP col_precisionSEXP,
                                                SEXP precision_multiplierSEXP) {
  BEGIN_RCPP
  const std::size_t a = whole_number(nrowSEXP, "nrow", 1, INT_MAX);
  const std::size_t b = whole_number(ncolSEXP, "ncol", 1, INT_MAX);
  const std::size_t p = a * b;
  // With nrow = 2 and ncol = 3, x must have 6 columns. Matching p against an R dimension also
  // proves that it fits in an int, which new_r_matrix relies on when it casts.
  const std::size_t n = rows_of(xSEXP, "x", p);
  const MatrixNormalModel model{
      a,
      b,
      matrix_values(meanSEXP, "mean", a, b),
      matrix_values(row_precisionSEXP, "row_precision", a, a),
      matrix_values(col_precisionSEXP, "col_precision", b, b),
      positive_number(precision_multiplierSEXP, "precision_multiplier")};
  const ExactMoments moments(model);
  const Observations x{REAL(xSEXP), n, p};
  const std::vector<std::size_t> missing_counts = count_missing(x);
  // The vector needs its n slots now, since new_exact_result fills them by index; the two null
  // pointers are set once the result exists.
  ExactMomentsOutput output{nullptr, std::vector<double*>(n), nullptr};
  // An R allocation error would jump past C++ destructors; unwindProtect turns it into an
  // exception, so the vectors above are released.
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    return new_exact_result(n, p, missing_counts, output.conditional_cov);
  }));
  // Positions 0 and 2 follow the order of the labels in new_exact_result.
  output.completed = REAL(VECTOR_ELT(result, 0));
  output.loglik = REAL(VECTOR_ELT(result, 2));
  moments.run(x, missing_counts, output, check_user_interrupt);
  return result;
  END_RCPP
}

extern "C" SEXP _Tulvane_mpem_side_statistic_cpp(
    SEXP completedSEXP, SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP,
    SEXP centerSEXP, SEXP precisionSEXP, SEXP conditional_covSEXP,
    SEXP weightsSEXP, SEXP sideSEXP) {
  BEGIN_RCPP
  const std::size_t a = whole_number(nrowSEXP, "nrow", 1, INT_MAX);
  const std::size_t b = whole_number(ncolSEXP, "ncol", 1, INT_MAX);
  const int side = whole_number(sideSEXP, "side", 0, 1);
  const std::size_t p = a * b;
  const std::size_t n = rows_of(xSEXP, "x", p);
  // The statistic has the order of the chosen side, while the precision belongs to the other. With
  // nrow = 2 and ncol = 3, side 0 takes a 3 x 3 precision and returns 2 x 2; side 1 takes 2 x 2
  // and returns 3 x 3.
  const std::size_t order = side == 0 ? a : b;
  const std::size_t other = side == 0 ? b : a;
  SideStatisticRequest request{
      a,
      b,
      Observations{matrix_values(completedSEXP, "completed", n, p), n, p},
      Observations{REAL(xSEXP), n, p},
      matrix_values(centerSEXP, "center", a, b),
      matrix_values(precisionSEXP, "precision", other, other),
      std::vector<const double*>(n),
      nullptr,
      side};
  if (TYPEOF(weightsSEXP) != REALSXP ||
      Rf_xlength(weightsSEXP) != static_cast<R_xlen_t>(n)) {
    throw std::invalid_argument("weights must be " + std::to_string(n) +
                                " doubles, one per observation.");
  }
  request.weights = REAL(weightsSEXP);
  // Must come before the loop, which reads n elements with VECTOR_ELT.
  check_list_length(conditional_covSEXP, "conditional_cov", n);
  // Counted in x, not in completed, so each covariance must have as many rows and columns as its
  // observation has missing entries in x.
  const std::vector<std::size_t> missing_counts = count_missing(request.x);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = missing_counts[i];
    SEXP cov = VECTOR_ELT(conditional_covSEXP, static_cast<R_xlen_t>(i));
    // the element's name is spelled out only for a refusal
    request.conditional_cov[i] =
        is_double_matrix(cov, m, m)
            ? REAL(cov)
            : matrix_values(cov,
                            "conditional_cov[[" + std::to_string(i + 1) + "]]",
                            m, m);
  }
  Rcpp::Shield<SEXP> statistic(
      Rcpp::unwindProtect([order] { return new_r_matrix(order, order); }));
  side_statistic(request, REAL(statistic), check_user_interrupt);
  return statistic;
  END_RCPP
}
