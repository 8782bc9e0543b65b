// Observations between the data's units and the standardised ones, each way
// in one pass into one new matrix: in R every step is an n x p temporary,
// and on large n their fresh memory costs more than the arithmetic.
#include "unit_conversion.h"

#include "fresh_memory.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace {

// n and p of the double n x p matrix `rows`, whose location and spread give
// one value per column.
std::pair<std::size_t, std::size_t> checked_shape(SEXP rowsSEXP,
                                                  SEXP locationSEXP,
                                                  SEXP spreadSEXP) {
  SEXP dim = Rf_getAttrib(rowsSEXP, R_DimSymbol);
  if (TYPEOF(rowsSEXP) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2) {
    throw std::invalid_argument("rows must be a double matrix.");
  }
  const std::size_t p = INTEGER(dim)[1];
  if (TYPEOF(locationSEXP) != REALSXP || TYPEOF(spreadSEXP) != REALSXP ||
      static_cast<std::size_t>(Rf_xlength(locationSEXP)) != p ||
      static_cast<std::size_t>(Rf_xlength(spreadSEXP)) != p) {
    throw std::invalid_argument("location and spread need one value per entry.");
  }
  return {static_cast<std::size_t>(INTEGER(dim)[0]), p};
}

}  // namespace

// (rows[, k] - location[k]) / spread[k], the two operations R would do, so
// that the values are R's.
extern "C" SEXP _TulvaneFit_standardised_rows(SEXP rowsSEXP,
                                              SEXP locationSEXP,
                                              SEXP spreadSEXP) {
  BEGIN_RCPP
  const auto shape = checked_shape(rowsSEXP, locationSEXP, spreadSEXP);
  const std::size_t n = shape.first;
  const std::size_t p = shape.second;
  const double* rows = REAL_RO(rowsSEXP);
  const double* location = REAL_RO(locationSEXP);
  const double* spread = REAL_RO(spreadSEXP);
  Rcpp::Shield<SEXP> values(Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                           static_cast<int>(p)));
  double* out = REAL(values);
  prefer_huge_pages(out, n * p * sizeof(double));
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = k * n; i < (k + 1) * n; ++i) {
      out[i] = (rows[i] - location[k]) / spread[k];
    }
  }
  Rf_setAttrib(values, R_DimNamesSymbol, Rf_getAttrib(rowsSEXP, R_DimNamesSymbol));
  return values;
  END_RCPP
}

// Completed observations in the data's units: the observed entries of the
// data bit for bit, the missing ones (not finite in the data) converted from
// the standardised completion, location[k] + spread[k] * value.
extern "C" SEXP _TulvaneFit_completed_values(SEXP completedSEXP,
                                             SEXP rowsSEXP,
                                             SEXP locationSEXP,
                                             SEXP spreadSEXP) {
  BEGIN_RCPP
  const auto shape = checked_shape(rowsSEXP, locationSEXP, spreadSEXP);
  const std::size_t n = shape.first;
  const std::size_t p = shape.second;
  if (TYPEOF(completedSEXP) != REALSXP ||
      Rf_xlength(completedSEXP) != Rf_xlength(rowsSEXP)) {
    throw std::invalid_argument(
        "completed and rows must be double matrices of one size.");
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
