# The native routine with its thirteen arguments in their native order; the
# user-facing functions check and shape their arguments before calling it.
mpem_moments_cpp <- function(x, nrow, ncol, mean, row_precision, col_precision,
                             precision_multiplier, completed, conditional_cov,
                             weights, sweeps, blend, update_moments) {
  .Call(`_Tulvane_mpem_moments_cpp`, x, nrow, ncol, mean, row_precision,
        col_precision, precision_multiplier, completed, conditional_cov,
        weights, sweeps, blend, update_moments)
}
