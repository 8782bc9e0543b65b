# The exact expectation step, and the blocks of observations that a fit keeps
# in compiled memory between its E-steps, in their native argument order.
# The callers guarantee double storage, the shapes, symmetric positive
# definite precisions, a finite positive precision_multiplier and a positive
# t_df (Inf for the normal model); the routines check only that the shapes
# agree.

# list(completed, conditional_sd, loglik, mahalanobis, log_det,
# conditional_cov) for the n observations of `x` with means `means` (n x p,
# or 1 x p for all): the missing entries replaced by their conditional
# means; the conditional standard deviations (0 at observed entries) and,
# when `keep_cov`, the list of conditional covariances of the missing entries
# (NULL otherwise), in units whose entry k has standard deviation spread[k];
# the log-density of the observed entries, their Mahalanobis distance and
# the log-determinant of their covariance. `grouping` chooses how the pass
# meets the patterns of missing entries: "rectangle" (one factorisation per
# distinct pattern, the Kronecker form for rectangles), "pattern" (without
# the Kronecker form) or "observation" (each on its own, the plain pass);
# the pass runs on `threads` threads, with the same results for any number.
exact_moments_cpp <- function(x, nrow, ncol, means, row_precision,
                              col_precision, precision_multiplier, t_df,
                              spread, keep_cov, grouping = "rectangle",
                              threads = 1L) {
  .Call(`_TulvaneFit_exact_moments`, x, nrow, ncol, means, row_precision,
        col_precision, precision_multiplier, t_df, spread, keep_cov, grouping,
        threads)
}

# A block of observations kept in compiled memory for a whole fit: an
# external pointer to a copy of `rows`, standardised on the way as
# (rows[, k] - location[k]) / spread[k], `weights` and `covariates` (n x K),
# with room for what the maximisation step needs from one E-step, which each
# E-step overwrites; `grouping` and `threads` as for exact_moments_cpp().
exact_block_new_cpp <- function(rows, weights, covariates, nrow, ncol,
                                grouping = "rectangle", threads = 1L,
                                location = 0, spread = 1) {
  p <- ncol(rows)
  .Call(`_TulvaneFit_block_new`, rows, rep_len(as.double(location), p),
        rep_len(as.double(spread), p), weights, covariates, nrow, ncol,
        grouping, threads)
}

# The exact E-step of the block with means t(coefficients) %*% z_i:
# list(loglik, cross, gram, mahalanobis, log_det, second_moment) (see
# serial_runner()). Under the normal model the observations without missing
# entries enter through their fixed moments unless `distances` asks for each
# observation's distance and log-determinant (NULL otherwise); the
# p x p `second_moment` of the completed residuals, conditional covariances
# included, comes when asked for (NULL otherwise).
exact_block_e_step_cpp <- function(block, coefficients, row_precision,
                                   col_precision, precision_multiplier, t_df,
                                   distances = TRUE, second_moment = FALSE) {
  .Call(`_TulvaneFit_block_e_step`, block, coefficients, row_precision,
        col_precision, precision_multiplier, t_df, distances, second_moment)
}

# The statistic of one side (0 rows, 1 columns) from the block's latest
# E-step, about its means, under the other side's `precision`.
exact_block_side_cpp <- function(block, precision, side) {
  .Call(`_TulvaneFit_block_side`, block, precision, side)
}

# list(completed, conditional_sd) of the block's latest E-step in the units
# of `data`, the rows the block was made from: the finite entries of `data`
# bit for bit, the missing ones location[k] + spread[k] times their
# standardised conditional means; the standard deviations in units whose
# entry k has standard deviation spread[k]. Both have dimensions `dim`, the
# rows' own or those of the a x b x n array of the observations, and
# `dimnames`.
exact_block_moments_cpp <- function(block, data, location, spread,
                                    dim = base::dim(data), dimnames = NULL) {
  p <- ncol(data)
  .Call(`_TulvaneFit_block_moments`, block, data,
        rep_len(as.double(location), p), rep_len(as.double(spread), p),
        as.integer(dim), dimnames)
}

# Releases the block's memory at once.
exact_block_free_cpp <- function(block) {
  invisible(.Call(`_TulvaneFit_block_free`, block))
}
