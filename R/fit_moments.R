# What the methods of a fit need from it: its parameters in the standardised
# units it was fitted in, and the exact conditional moments of any
# observations under them, in the data's units.

fit_parameters <- function(fit) {
  standard <- standardise_parameters(unname(fit$mean), fit$scale, fit$units)
  model_parameters(standard$mean, standard$scale * unname(fit$row_cov),
                   unname(fit$col_cov))
}

# `rows`: observations as an n x (a * b) matrix in the data's units. Returns
# the completed rows (observed entries bit for bit), the conditional
# covariances of the missing entries and each observation's observed-data
# log-likelihood.
fit_moments <- function(fit, rows) {
  units <- fit$units
  missing <- !is.finite(rows)
  moments <- exact_moments(standardise_rows(rows, units), fit_parameters(fit))
  completed <- unstandardise_mean(moments$completed, units)
  completed[!missing] <- rows[!missing]
  list(completed = completed,
       conditional_cov = lapply(moments$conditional_cov,
                                function(cov) cov * units$spread^2),
       loglik = moments$loglik - rowSums(!missing) * log(units$spread))
}

# Rows of conditional standard deviations: those of the missing entries of
# each observation, 0 at observed entries.
conditional_sd_rows <- function(conditional_cov, missing) {
  conditional_sd <- matrix(0, nrow(missing), ncol(missing))
  for (i in which(rowSums(missing) > 0)) {
    conditional_sd[i, missing[i, ]] <- sqrt(diag(conditional_cov[[i]]))
  }
  conditional_sd
}
