// Conversions of R values shared by the call entry and the request driver.
#ifndef TULVANE_R_VALUES_H
#define TULVANE_R_VALUES_H

#include <RcppArmadillo.h>

#include <utility>

// `value` stored as `type`, coerced as R's as.double(), as.integer() or
// as.logical() would, with its values in memory. Both steps can raise an R
// error: the coercion's warnings under options(warn = 2), and the expansion
// of an ALTREP vector (a compact sequence) whose values do not fit in memory.
// They run under R's unwind protection, so such an error unwinds the C++
// frames above instead of jumping over their destructors. The values are
// reached read-only: an ALTREP wrapper that is asked for writable values
// forgets what it knows of them (sorted, free of NA), which would change the
// caller's object.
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
  return Rcpp::unwindProtect([value, type] {
    SEXP coerced = PROTECT(
        TYPEOF(value) == static_cast<int>(type) ? value : Rf_coerceVector(value, type));
    DATAPTR_RO(coerced);
    UNPROTECT(1);
    return coerced;
  });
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

#endif
