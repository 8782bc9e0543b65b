// The library's face towards R: registration and the one .Call entry, which
// converts its arguments and turns C++ failures into R conditions.
#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>

#include "moments_request.h"
#include "r_values.h"

namespace {

// A numeric vector argument, viewed in place; any "dim" is ignored. The view
// takes R's read-only pointer without its const, as a MatrixArgument's does.
class VectorArgument {
 public:
  explicit VectorArgument(SEXP value)
      : storage_(coerce_vector(value, REALSXP)),
        view_(const_cast<double*>(
                  static_cast<const double*>(reach_values(storage_))),
              Rf_xlength(storage_), false, true) {}
  operator const arma::vec&() const { return view_; }

 private:
  Rcpp::RObject storage_;
  const arma::vec view_;
};

SEXP single_value(SEXP value, SEXPTYPE type) {
  if (Rf_xlength(value) != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                               Rf_xlength(value));
  }
  return coerce_vector(value, type);
}

// The first value of a single value converted to `type`.
template <typename Value>
Value first_value(SEXP value, SEXPTYPE type) {
  Rcpp::Shield<SEXP> coerced(single_value(value, type));
  return *static_cast<const Value*>(reach_values(coerced));
}

int integer_argument(SEXP value) { return first_value<int>(value, INTSXP); }

double double_argument(SEXP value) {
  return first_value<double>(value, REALSXP);
}

// A logical NA counts as true, as any non-zero value does.
bool logical_argument(SEXP value) { return first_value<int>(value, LGLSXP) != 0; }

}  // namespace

// The arguments are converted one statement at a time, in a fixed order that
// decides which error a caller sees when several are wrong; they are not
// converted inside the call's argument list, whose evaluation order is the
// compiler's choice.
extern "C" SEXP _Tulvane_mpem_moments_cpp(
    SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP, SEXP meanSEXP,
    SEXP row_precisionSEXP, SEXP col_precisionSEXP,
    SEXP precision_multiplierSEXP, SEXP completedSEXP,
    SEXP conditional_covSEXP, SEXP weightsSEXP, SEXP sweepsSEXP,
    SEXP blendSEXP, SEXP update_momentsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  MatrixArgument x(xSEXP);
  // reached once the request's checks have found their shapes right
  MatrixArgument mean(meanSEXP, Reach::when_used);
  MatrixArgument row_precision(row_precisionSEXP, Reach::when_used);
  MatrixArgument col_precision(col_precisionSEXP, Reach::when_used);
  MatrixArgument completed(completedSEXP);
  const Rcpp::List conditional_cov(conditional_covSEXP);
  const VectorArgument weights(weightsSEXP);
  const bool update_moments = logical_argument(update_momentsSEXP);
  const double blend = double_argument(blendSEXP);
  const int sweeps = integer_argument(sweepsSEXP);
  const double precision_multiplier = double_argument(precision_multiplierSEXP);
  const int ncol = integer_argument(ncolSEXP);
  const int nrow = integer_argument(nrowSEXP);
  result = mpem_moments_cpp(x, nrow, ncol, mean, row_precision, col_precision,
                            precision_multiplier, completed, conditional_cov,
                            weights, sweeps, blend, update_moments);
  return result;
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"_Tulvane_mpem_moments_cpp", (DL_FUNC)&_Tulvane_mpem_moments_cpp, 13},
    {NULL, NULL, 0}};

extern "C" void R_init_Tulvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
