// Observations between the data's units and the standardised ones, each way
// in one pass into one new matrix: in R every step is an n x p temporary,
// and on large n their fresh memory costs more than the arithmetic.
#include "unit_conversion.h"

#include "entry_units.h"
#include "fresh_memory.h"
#include "missing_patterns.h"

#include <cstddef>
#include <stdexcept>

namespace {

// The double n x p matrix `rows` and the units of its columns.
struct RowsInUnits {
  std::size_t n, p;
  const double *rows, *location, *spread;
};

RowsInUnits checked_rows(SEXP rowsSEXP, SEXP locationSEXP, SEXP spreadSEXP) {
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
  return RowsInUnits{static_cast<std::size_t>(INTEGER(dim)[0]), p,
                     REAL_RO(rowsSEXP), REAL_RO(locationSEXP),
                     REAL_RO(spreadSEXP)};
}

// A new n x p matrix whose entry at i (column k, i counted over the whole
// matrix) is value(k, i), written once.
template <typename Value>
SEXP converted(std::size_t n, std::size_t p, const Value& value) {
  SEXP values = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p));
  double* out = REAL(values);
  prefer_huge_pages(out, n * p * sizeof(double));
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = k * n; i < (k + 1) * n; ++i) out[i] = value(k, i);
  }
  return values;
}

}  // namespace

// (rows[, k] - location[k]) / spread[k].
extern "C" SEXP _TulvaneFit_standardised_rows(SEXP rowsSEXP,
                                              SEXP locationSEXP,
                                              SEXP spreadSEXP) {
  BEGIN_RCPP
  const RowsInUnits x = checked_rows(rowsSEXP, locationSEXP, spreadSEXP);
  Rcpp::Shield<SEXP> values(converted(x.n, x.p, [&](std::size_t k, std::size_t i) {
    return standardised(x.rows[i], x.location[k], x.spread[k]);
  }));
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
  const RowsInUnits x = checked_rows(rowsSEXP, locationSEXP, spreadSEXP);
  if (TYPEOF(completedSEXP) != REALSXP ||
      Rf_xlength(completedSEXP) != Rf_xlength(rowsSEXP)) {
    throw std::invalid_argument(
        "completed and rows must be double matrices of one size.");
  }
  const double* completed = REAL_RO(completedSEXP);
  return converted(x.n, x.p, [&](std::size_t k, std::size_t i) {
    return is_missing(x.rows[i])
               ? in_data_units(completed[i], x.location[k], x.spread[k])
               : x.rows[i];
  });
  END_RCPP
}
