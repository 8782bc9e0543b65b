// Conversions of R values shared by the call entry and the request driver.
#ifndef TULVANE_R_VALUES_H
#define TULVANE_R_VALUES_H

#include <RcppArmadillo.h>

#include <memory>
#include <utility>

// `value` stored as `type`, coerced as R's as.double(), as.integer() or
// as.logical() would. The coercion can raise an R error (its warnings under
// options(warn = 2)); it runs under R's unwind protection, so such an error
// unwinds the C++ frames above instead of jumping over their destructors.
// A compact sequence stays compact: its values are not reached here.
inline SEXP coerce_vector(SEXP value, SEXPTYPE type) {
  switch (TYPEOF(value)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      break;
    default:
      throw Rcpp::not_compatible(
          "Not compatible with requested type: [type=%s; target=%s].",
          Rf_type2char(TYPEOF(value)), Rf_type2char(type));
  }
  if (TYPEOF(value) == static_cast<int>(type)) return value;
  return Rcpp::unwindProtect([value, type] { return Rf_coerceVector(value, type); });
}

// The values of a vector in memory, read-only. Reaching the values of an
// ALTREP vector (a compact sequence) can need more memory than R has, and R
// then raises an error: under unwind protection, as above. Only read-only
// access leaves every value as it was: an ALTREP wrapper asked for writable
// values forgets what it knows of them (sorted, free of NA).
inline const void* reach_values(SEXP value) {
  Rcpp::unwindProtect([value] {
    DATAPTR_RO(value);
    return R_NilValue;
  });
  return DATAPTR_RO(value);
}

// Rows and columns of an R matrix. A "dim" that is not two non-negative
// integers whose product is the value's length (which only a damaged or
// crafted object can carry) does not describe a matrix: reading it as one
// would reach outside the value's storage.
inline std::pair<int, int> matrix_dims(SEXP value) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) throw Rcpp::not_a_matrix();
  const int rows = INTEGER_RO(dim)[0];
  const int cols = INTEGER_RO(dim)[1];
  if (rows < 0 || cols < 0 ||
      static_cast<R_xlen_t>(rows) * cols != Rf_xlength(value)) {
    throw Rcpp::not_a_matrix();
  }
  return {rows, cols};
}

// When a matrix argument's values are reached: as it is converted, or when
// first used, which lets a check on its shape fail without expanding it.
enum class Reach { on_conversion, when_used };

// A numeric matrix argument: R's object, or R's coerced copy of it, held for
// as long as the argument is. Its shape is known once it is converted.
class MatrixArgument {
 public:
  explicit MatrixArgument(SEXP value, Reach reach = Reach::on_conversion)
      : storage_(coerce_vector(value, REALSXP)), dims_(matrix_dims(storage_)) {
    if (reach == Reach::on_conversion) values();
  }

  arma::uword n_rows() const { return dims_.first; }
  arma::uword n_cols() const { return dims_.second; }

  // The values, viewed in place. Armadillo has no view of constant memory,
  // so the view takes R's read-only pointer without its const; being const,
  // it never writes through it.
  const arma::mat& values() {
    if (!view_) {
      double* first = const_cast<double*>(
          static_cast<const double*>(reach_values(storage_)));
      view_.reset(new arma::mat(first, n_rows(), n_cols(), false, true));
    }
    return *view_;
  }

 private:
  Rcpp::RObject storage_;
  std::pair<int, int> dims_;
  std::unique_ptr<const arma::mat> view_;
};

#endif
