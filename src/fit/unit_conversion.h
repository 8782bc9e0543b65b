// The .Call entries that move observations between the data's units and the
// standardised ones the fit works in (unit_conversion.cpp).
#ifndef TULVANE_UNIT_CONVERSION_H
#define TULVANE_UNIT_CONVERSION_H

#include <Rcpp.h>

extern "C" SEXP _TulvaneFit_standardised_rows(SEXP rowsSEXP,
                                              SEXP locationSEXP,
                                              SEXP spreadSEXP);
extern "C" SEXP _TulvaneFit_completed_values(SEXP completedSEXP,
                                             SEXP rowsSEXP,
                                             SEXP locationSEXP,
                                             SEXP spreadSEXP);

#endif
