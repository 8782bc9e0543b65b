// Per-entry summaries of the observations, from which a fit takes its units
// and its starting values: one pass over the data instead of the many
// temporaries of the same sums in R, whose fresh memory costs more than the
// arithmetic.
#include "entry_statistics.h"

#include <cstddef>
#include <stdexcept>

#include "missing_patterns.h"

// list(count, mean, squares) for the columns of the n x p matrix `rows`
// with observation weights `weights`: the weighted count of the observed
// values of each entry, their weighted mean (NaN where none is observed) and
// their weighted sum of squared deviations about it. Sums are accumulated in
// long double, as colSums() does.
extern "C" SEXP _TulvaneFit_entry_statistics(SEXP rowsSEXP, SEXP weightsSEXP) {
  BEGIN_RCPP
  SEXP dim = Rf_getAttrib(rowsSEXP, R_DimSymbol);
  if (TYPEOF(rowsSEXP) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2 || TYPEOF(weightsSEXP) != REALSXP) {
    throw std::invalid_argument("rows must be a double matrix, weights doubles.");
  }
  const std::size_t n = INTEGER(dim)[0];
  const std::size_t p = INTEGER(dim)[1];
  if (static_cast<std::size_t>(Rf_xlength(weightsSEXP)) != n) {
    throw std::invalid_argument("weights must have one value per row.");
  }
  const double* rows = REAL_RO(rowsSEXP);
  const double* weights = REAL_RO(weightsSEXP);
  Rcpp::NumericVector count(p), mean(p), squares(p);
  for (std::size_t k = 0; k < p; ++k) {
    const double* column = &rows[k * n];
    long double weight_sum = 0, value_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_missing(column[i])) continue;
      weight_sum += weights[i];
      value_sum += weights[i] * column[i];
    }
    count[k] = static_cast<double>(weight_sum);
    mean[k] = static_cast<double>(value_sum) / count[k];
    // an entry seen only in observations of weight 0 has no mean and adds
    // nothing
    const double center = count[k] > 0 ? mean[k] : 0;
    long double square_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_missing(column[i])) continue;
      const double deviation = column[i] - center;
      square_sum += weights[i] * (deviation * deviation);
    }
    squares[k] = static_cast<double>(square_sum);
  }
  return Rcpp::List::create(Rcpp::Named("count") = count,
                            Rcpp::Named("mean") = mean,
                            Rcpp::Named("squares") = squares);
  END_RCPP
}
