// The .Call entries that move observations between the a x b x n arrays
// users give and the n x (a b) rows the fit works on
// (observation_layout.cpp).
#ifndef TULVANE_OBSERVATION_LAYOUT_H
#define TULVANE_OBSERVATION_LAYOUT_H

#include <Rcpp.h>

#include <cstddef>

#include "result_layout.h"

// The layout of a result for n observations of p entries with dimensions
// `dim`: the rows' own (n x p) or an a x b x n array's; anything else is
// an error.
ResultLayout layout_of(SEXP dim, std::size_t n, std::size_t p);

extern "C" SEXP _TulvaneFit_array_rows(SEXP arraySEXP);
extern "C" SEXP _TulvaneFit_rows_array(SEXP rowsSEXP, SEXP aSEXP, SEXP bSEXP);
extern "C" SEXP _TulvaneFit_missing_entries(SEXP rowsSEXP, SEXP dimSEXP,
                                            SEXP dimnamesSEXP);

#endif
