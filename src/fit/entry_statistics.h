// The .Call entry of the per-entry summaries of a fit's data
// (entry_statistics.cpp).
#ifndef TULVANE_ENTRY_STATISTICS_H
#define TULVANE_ENTRY_STATISTICS_H

#include <Rcpp.h>

extern "C" SEXP _TulvaneFit_entry_statistics(SEXP rowsSEXP, SEXP weightsSEXP);

#endif
