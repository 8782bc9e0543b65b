# The exact expectation step and the side statistics of the maximisation
# step, in their native argument order. The callers guarantee double storage,
# the shapes, symmetric positive definite precisions and a finite positive
# precision_multiplier; the routines check only that the shapes agree.

# list(completed, conditional_cov, loglik): the missing entries of each
# observation replaced by their conditional means, their conditional
# covariance, and the log-density of the observed entries.
exact_moments_cpp <- function(x, nrow, ncol, mean, row_precision, col_precision,
                              precision_multiplier) {
  .Call(`_Tulvane_mpem_exact_moments_cpp`, x, nrow, ncol, mean, row_precision,
        col_precision, precision_multiplier)
}

# The expected complete-data cross-product of the rows (side 0, `precision`
# the column precision) or the columns (side 1, `precision` the row
# precision), weighted by `weights`.
side_statistic_cpp <- function(completed, x, nrow, ncol, center, precision,
                               conditional_cov, weights, side) {
  .Call(`_Tulvane_mpem_side_statistic_cpp`, completed, x, nrow, ncol, center,
        precision, conditional_cov, weights, side)
}
