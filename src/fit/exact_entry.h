// The .Call entries of the exact expectation step and of the blocks of
// observations that a fit keeps in memory (exact_entry.cpp).
#ifndef TULVANE_EXACT_ENTRY_H
#define TULVANE_EXACT_ENTRY_H

#include <Rcpp.h>

extern "C" {
// Stands apart from the entries below: it takes the data with each call and keeps no block. C
// linkage keeps the names unmangled, so that R can find them.
SEXP _TulvaneFit_exact_moments(SEXP xSEXP, SEXP nrowSEXP, SEXP ncolSEXP,
                               SEXP meansSEXP, SEXP row_precisionSEXP,
                               SEXP col_precisionSEXP,
                               SEXP precision_multiplierSEXP, SEXP t_dfSEXP,
                               SEXP spreadSEXP, SEXP keep_covSEXP,
                               SEXP groupingSEXP, SEXP threadsSEXP);
// Returns the external pointer that the entries below take as their first argument. R's finalizer
// deletes the block if block_free has not done so.
SEXP _TulvaneFit_block_new(SEXP rowsSEXP, SEXP locationSEXP, SEXP spreadSEXP,
                           SEXP weightsSEXP, SEXP covariatesSEXP,
                           SEXP nrowSEXP, SEXP ncolSEXP, SEXP groupingSEXP,
                           SEXP threadsSEXP);
SEXP _TulvaneFit_block_e_step(SEXP blockSEXP, SEXP coefficientsSEXP,
                              SEXP row_precisionSEXP, SEXP col_precisionSEXP,
                              SEXP precision_multiplierSEXP, SEXP t_dfSEXP,
                              SEXP distancesSEXP, SEXP second_momentSEXP);
SEXP _TulvaneFit_block_side(SEXP blockSEXP, SEXP precisionSEXP,
                            SEXP sideSEXP);
SEXP _TulvaneFit_block_moments(SEXP blockSEXP, SEXP dataSEXP,
                               SEXP locationSEXP, SEXP spreadSEXP,
                               SEXP dimSEXP, SEXP dimnamesSEXP);
// After this call the pointer object still exists but holds no block, so the other block entries
// refuse it with an error.
SEXP _TulvaneFit_block_free(SEXP blockSEXP);
}

#endif
