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
# covariances of the missing entries, the rows of their conditional standard
# deviations (0 at observed entries) and each observation's observed-data
# log-likelihood.
fit_moments <- function(fit, rows) {
  units <- fit$units
  missing <- !is.finite(rows)
  moments <- exact_moments(standardise_rows(rows, units), fit_parameters(fit),
                           units$spread^2)
  completed <- unstandardise_completed(moments$completed, rows, missing, units)
  list(completed = completed, conditional_cov = moments$conditional_cov,
       conditional_sd = moments$conditional_sd,
       loglik = moments$loglik - rowSums(!missing) * log(units$spread))
}
