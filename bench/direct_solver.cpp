// The direct alternative to the sweeps, as a user of RcppArmadillo would write
// it: per observation, invert the missing block of the full precision through
// its Cholesky factorisation (inv_sympd: LAPACK dpotrf and dpotri) and take the
// exact conditional means and covariances; then the same three corrections.
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

// [[Rcpp::export]]
Rcpp::List direct_moments(const arma::mat& x, int nrow, int ncol,
                          const arma::mat& mean, const arma::mat& row_precision,
                          const arma::mat& col_precision,
                          double precision_multiplier,
                          const arma::mat& completed, const arma::vec& weights) {
  const arma::uword a = nrow, n = x.n_rows;
  // vec(row_precision * Y * col_precision) = kron(col_precision, row_precision) * vec(Y)
  const arma::mat precision =
      precision_multiplier * arma::kron(col_precision, row_precision);
  const arma::vec mean_vec = arma::vectorise(mean);
  arma::mat result = completed;
  Rcpp::List conditional_cov(n);
  arma::mat row_correction(nrow, nrow, arma::fill::zeros);
  arma::mat col_correction(ncol, ncol, arma::fill::zeros);
  double scale_correction = 0;

  for (arma::uword i = 0; i < n; ++i) {
    const arma::rowvec observation = x.row(i);
    const arma::uvec missing = arma::find_nonfinite(observation);
    if (missing.is_empty()) {
      conditional_cov[i] = arma::mat();
      continue;
    }
    const arma::uvec observed = arma::find_finite(observation);
    const arma::vec residual =
        arma::vec(completed.row(i).t()).elem(observed) - mean_vec.elem(observed);
    const arma::mat cov = arma::inv_sympd(precision.submat(missing, missing));
    const arma::vec conditional_mean =
        mean_vec.elem(missing) -
        cov * (precision.submat(missing, observed) * residual);
    for (arma::uword l = 0; l < missing.n_elem; ++l) {
      result(i, missing[l]) = conditional_mean[l];
    }
    conditional_cov[i] = cov;

    const arma::uvec rows = missing - (missing / a) * a;
    const arma::uvec cols = missing / a;
    for (arma::uword j = 0; j < missing.n_elem; ++j) {
      for (arma::uword k = 0; k < missing.n_elem; ++k) {
        const double v = weights[i] * cov(k, j);
        const double rp = row_precision(rows[k], rows[j]);
        const double cp = col_precision(cols[k], cols[j]);
        col_correction(cols[k], cols[j]) += rp * v;
        row_correction(rows[k], rows[j]) += cp * v;
        scale_correction += v * rp * cp;
      }
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("completed") = result,
      Rcpp::Named("conditional_cov") = conditional_cov,
      Rcpp::Named("row_correction") = row_correction,
      Rcpp::Named("col_correction") = col_correction,
      Rcpp::Named("scale_correction") = scale_correction);
}
