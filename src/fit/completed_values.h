// The .Call entry that takes completed values back to the data's units
// (completed_values.cpp).
#ifndef TULVANE_COMPLETED_VALUES_H
#define TULVANE_COMPLETED_VALUES_H

#include <Rcpp.h>

extern "C" SEXP _TulvaneFit_completed_values(SEXP completedSEXP,
                                             SEXP rowsSEXP,
                                             SEXP locationSEXP,
                                             SEXP spreadSEXP);

#endif
