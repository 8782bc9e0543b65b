#ifndef TULVANE_MOMENTS_REQUEST_H
#define TULVANE_MOMENTS_REQUEST_H

#include <RcppArmadillo.h>

#include "r_values.h"

// Checks one request, runs the engine on it and returns the result list.
// The values of mean and the precisions are reached only once their shapes
// have passed the checks.
SEXP mpem_moments_cpp(MatrixArgument& x, int nrow, int ncol,
                      MatrixArgument& mean, MatrixArgument& row_precision,
                      MatrixArgument& col_precision,
                      double precision_multiplier, MatrixArgument& completed,
                      const Rcpp::List& conditional_cov,
                      const arma::vec& weights, int sweeps, double blend,
                      bool update_moments);

#endif
