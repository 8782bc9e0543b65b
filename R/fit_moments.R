# What the methods of a fit need from it: its parameters in the standardised
# units it was fitted in, and the exact conditional moments of any
# observations under them, in the data's units.

fit_parameters <- function(fit) {
  model <- fit$mean_model
  params <- standardise_parameters(design_rows(fit$coefficients, model),
                                   unname(fit$row_cov), unname(fit$col_cov),
                                   fit$scale, fit$units, model$constant)
  params$t_df <- fit$t_df
  params
}

# `rows`: observations as an n x (a * b) matrix in the data's units. Returns
# the completed rows (observed entries bit for bit), the rows of the
# conditional standard deviations of the missing entries (0 at observed
# entries), each observation's observed-data log-likelihood and, when
# `keep_cov`, the conditional covariances of the missing entries.
# `covariates`: the rows' covariates, those of the fit's own observations
# by default; `threads`, those of the pass.
fit_moments <- function(fit, rows, keep_cov = FALSE,
                        covariates = fit$mean_model$covariates,
                        threads = default_threads()) {
  units <- fit$units
  missing <- !is.finite(rows)
  params <- fit_parameters(fit)
  moments <- exact_moments(standardise_rows(rows, units),
                           observation_means(covariates, params), params,
                           units$spread, keep_cov, threads)
  completed <- unstandardise_completed(moments$completed, rows, units)
  list(completed = completed, conditional_cov = moments$conditional_cov,
       conditional_sd = moments$conditional_sd,
       loglik = moments$loglik - drop((!missing) %*% log(units$spread)))
}
