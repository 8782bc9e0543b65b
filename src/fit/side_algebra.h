// The small algebra of the maximisation step on one side of the
// observations, for the blocks and through .Call (side_algebra.cpp).
#ifndef TULVANE_SIDE_ALGEBRA_H
#define TULVANE_SIDE_ALGEBRA_H

#include <Rcpp.h>

#include <cstddef>

// Adds to `sum` the side statistic that the p x p second moment T gives
// under the other side's precision G: for rows (side 0)
// sum_{c, c'} G[c, c'] T[(r, c), (r', c')] (a x a), for columns
// sum_{r, r'} G[r, r'] T[(r, c), (r', c')] (b x b).
void add_contraction(const double* moment, std::size_t a, std::size_t b,
                     const double* G, int side, double* sum);

extern "C" SEXP _TulvaneFit_side_parameters(SEXP covSEXP);
extern "C" SEXP _TulvaneFit_moment_side(SEXP momentSEXP, SEXP precisionSEXP,
                                        SEXP sideSEXP);
extern "C" SEXP _TulvaneFit_mean_step_side(SEXP stepSEXP, SEXP gramSEXP,
                                           SEXP precisionSEXP, SEXP aSEXP,
                                           SEXP bSEXP, SEXP sideSEXP);
extern "C" SEXP _TulvaneFit_toeplitz_profile(SEXP thetaSEXP,
                                             SEXP statisticSEXP);

#endif
