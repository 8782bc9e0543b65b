# What the methods of a fit need from it: its parameters in the standardised
# units it was fitted in, and the exact conditional moments of any
# observations under them, in the data's units.

fit_parameters <- function(fit) {
  standardise_parameters(unname(fit$mean), unname(fit$row_cov),
                         unname(fit$col_cov), fit$scale, fit$units)
}

# `rows`: observations as an n x (a * b) matrix in the data's units. Returns
# the completed rows (observed entries bit for bit), the conditional
# covariances of the missing entries, the rows of their conditional standard
# deviations (0 at observed entries) and each observation's observed-data
# log-likelihood.
fit_moments <- function(fit, rows) {
  units <- fit$units
  missing <- !is.finite(rows)
  moments <- exact_moments(standardise_rows(rows, units), fit_parameters(fit),
                           1)
  completed <- unstandardise_completed(moments$completed, rows, missing, units)
  list(completed = completed,
       conditional_cov = unstandardise_cov(moments$conditional_cov, missing,
                                           units),
       conditional_sd = unstandardise_sd(moments$conditional_sd, units),
       loglik = moments$loglik - drop((!missing) %*% log(units$spread)))
}
