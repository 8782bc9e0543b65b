// The .Call entries of the exact expectation step (exact_entry.cpp).
#ifndef TULVANE_EXACT_ENTRY_H
#define TULVANE_EXACT_ENTRY_H

#include <Rcpp.h>

extern "C" {
// Returns a named list of the completed data, one covariance per observation and the
// log-likelihoods; x needs nrow * ncol columns.
SEXP _Tulvane_mpem_exact_moments_cpp(SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP,
                                     SEXP meanSEXP, SEXP row_precisionSEXP,
                                     SEXP col_precisionSEXP,
                                     SEXP precision_multiplierSEXP);
// Returns one square matrix, of order nrow when side is 0 and ncol when it is 1.
SEXP _Tulvane_mpem_side_statistic_cpp(SEXP completedSEXP, SEXP xSEXP,
                                      SEXP nrowSEXP, SEXP ncolSEXP,
                                      SEXP centerSEXP, SEXP precisionSEXP,
                                      SEXP conditional_covSEXP,
                                      SEXP weightsSEXP, SEXP sideSEXP);
}

#endif
