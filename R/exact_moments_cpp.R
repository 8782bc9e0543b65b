# The exact expectation step, and the blocks of observations that a fit keeps
# in compiled memory with their maximisation-step statistics, in their native
# argument order. The callers guarantee double storage,
# the shapes, symmetric positive definite precisions and a finite positive
# precision_multiplier; the routines check only that the shapes agree.

# list(completed, conditional_cov, loglik, conditional_sd): the missing
# entries of each observation replaced by their conditional means, their
# conditional covariance multiplied by `variance`, the log-density of the
# observed entries, and the n x (a * b) conditional standard deviations that
# the covariances give (0 at observed entries).
exact_moments_cpp <- function(x, nrow, ncol, mean, row_precision, col_precision,
                              precision_multiplier, variance) {
  .Call(`_TulvaneFit_exact_moments`, x, nrow, ncol, mean, row_precision,
        col_precision, precision_multiplier, variance)
}

# A block of observations kept in compiled memory for a whole fit: an
# external pointer to a copy of `rows` and `weights` with room for the
# moments of one E-step, which each E-step overwrites.
exact_block_new_cpp <- function(rows, weights, nrow, ncol) {
  .Call(`_TulvaneFit_block_new`, rows, weights, nrow, ncol)
}

# The exact E-step of the block: list(loglik, total, row_statistic), the
# weighted log-likelihood, the weighted sum of the completed rows and the row
# statistic about `mean` under `col_precision` (see exact_block_side_cpp()).
exact_block_e_step_cpp <- function(block, mean, row_precision, col_precision,
                                   precision_multiplier) {
  .Call(`_TulvaneFit_block_e_step`, block, mean, row_precision,
        col_precision, precision_multiplier)
}

# The expected complete-data cross-product of the rows (side 0, `precision`
# the column precision Q) or the columns (side 1, `precision` the row
# precision P) about `center`, from the block's latest E-step, weighted:
#   sum_i w_i E[(X_i - center) Q (X_i - center)'] (a x a), or
#   sum_i w_i E[(X_i - center)' P (X_i - center)] (b x b).
exact_block_side_cpp <- function(block, center, precision, side) {
  .Call(`_TulvaneFit_block_side`, block, center, precision, side)
}

# The block's latest moments as exact_moments_cpp() returns them.
exact_block_moments_cpp <- function(block, variance) {
  .Call(`_TulvaneFit_block_moments`, block, variance)
}

# Releases the block's memory at once.
exact_block_free_cpp <- function(block) {
  invisible(.Call(`_TulvaneFit_block_free`, block))
}
