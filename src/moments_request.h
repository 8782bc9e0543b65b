#ifndef TULVANE_MOMENTS_REQUEST_H
#define TULVANE_MOMENTS_REQUEST_H

#include <RcppArmadillo.h>

// Checks one request, runs the engine on it and returns the result list.
SEXP mpem_moments_cpp(const arma::mat& x, int nrow, int ncol,
                      const arma::mat& mean, const arma::mat& row_precision,
                      const arma::mat& col_precision,
                      double precision_multiplier, const arma::mat& completed,
                      const Rcpp::List& conditional_cov,
                      const arma::vec& weights, int sweeps, double blend,
                      bool update_moments);

#endif
