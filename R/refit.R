# The fit of a fit's model (weights, mean, structures, ridge, layout,
# family) to its observations or to some of them (`observations`, with
# repeats), or to `rows` drawn in their place, started from its estimates:
# for bootstrap resamples, parametric bootstraps and profile likelihoods.
refit <- function(fit, observations = seq_len(fit$data$n),
                  row_structure = fit$row_structure,
                  col_structure = fit$col_structure,
                  max_iter = 500L,
                  rows = fit$data$rows[observations, , drop = FALSE]) {
  model <- fit$mean_model
  mpem_fit(rows, nrow = fit$data$a, ncol = fit$data$b,
           mean = model$covariates[observations, , drop = FALSE],
           row_design = model$row_design, col_design = model$col_design,
           weights = fit$weights[observations], max_iter = max_iter,
           tol = fit$tol, row_structure = row_structure,
           col_structure = col_structure, ridge = fit$ridge, start = fit,
           accelerate = fit$accelerate, separable = fit$separable,
           family = fit$family,
           df = if (fit$family == "t" && !fit$t_df_estimated) fit$t_df)
}
