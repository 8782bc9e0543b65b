// The .Call entries of the small algebra of the maximisation step on one
// side of the observations (side_algebra.cpp).
#ifndef TULVANE_SIDE_ALGEBRA_H
#define TULVANE_SIDE_ALGEBRA_H

#include <Rcpp.h>

extern "C" SEXP _TulvaneFit_side_parameters(SEXP covSEXP);
extern "C" SEXP _TulvaneFit_moment_side(SEXP momentSEXP, SEXP precisionSEXP,
                                        SEXP sideSEXP);
extern "C" SEXP _TulvaneFit_mean_step_side(SEXP stepSEXP, SEXP gramSEXP,
                                           SEXP precisionSEXP, SEXP aSEXP,
                                           SEXP bSEXP, SEXP sideSEXP);

#endif
