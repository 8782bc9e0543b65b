// Completed observations in the data's units: the observed entries of the
// data bit for bit, the missing ones (not finite in the data) converted from
// the standardised completion, location[k] + spread[k] * value. One pass into
// one new matrix: in R the positions, their entries and the converted
// values are each a temporary, and on large n their fresh memory costs more
// than the conversion.
#include "completed_values.h"

#include "fresh_memory.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

extern "C" SEXP _TulvaneFit_completed_values(SEXP completedSEXP,
                                             SEXP rowsSEXP,
                                             SEXP locationSEXP,
                                             SEXP spreadSEXP) {
  BEGIN_RCPP
  SEXP dim = Rf_getAttrib(rowsSEXP, R_DimSymbol);
  if (TYPEOF(rowsSEXP) != REALSXP || TYPEOF(completedSEXP) != REALSXP ||
      TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
      Rf_xlength(completedSEXP) != Rf_xlength(rowsSEXP)) {
    throw std::invalid_argument(
        "completed and rows must be double matrices of one size.");
  }
  const std::size_t n = INTEGER(dim)[0];
  const std::size_t p = INTEGER(dim)[1];
  if (TYPEOF(locationSEXP) != REALSXP || TYPEOF(spreadSEXP) != REALSXP ||
      static_cast<std::size_t>(Rf_xlength(locationSEXP)) != p ||
      static_cast<std::size_t>(Rf_xlength(spreadSEXP)) != p) {
    throw std::invalid_argument("location and spread need one value per entry.");
  }
  const double* completed = REAL_RO(completedSEXP);
  const double* rows = REAL_RO(rowsSEXP);
  const double* location = REAL_RO(locationSEXP);
  const double* spread = REAL_RO(spreadSEXP);
  Rcpp::Shield<SEXP> values(Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                           static_cast<int>(p)));
  double* out = REAL(values);
  prefer_huge_pages(out, n * p * sizeof(double));
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = k * n; i < (k + 1) * n; ++i) {
      out[i] = std::isfinite(rows[i]) ? rows[i]
                                      : location[k] + spread[k] * completed[i];
    }
  }
  return values;
  END_RCPP
}
