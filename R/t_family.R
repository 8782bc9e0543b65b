# The multivariate t family: the matrix normal as a gamma scale mixture.
# Given u_i ~ Gamma(nu / 2, rate nu / 2), observation i is normal with
# covariance scale * (col_cov %x% row_cov) / u_i; its observed entries then
# follow the multivariate t with nu degrees of freedom. The E-step weights
# each observation by E[u_i | observed] = (nu + p_i) / (nu + delta_i), p_i
# the number of its observed entries and delta_i their Mahalanobis distance,
# so that far-out observations count less in the mean and the covariances.

# The degrees of freedom are estimated within these bounds: 1 is the Cauchy,
# and at 1000 the t is as good as normal for any data a fit sees.
t_df_bounds <- c(1, 1000)

# The family of a fit from mpem_fit()'s `family` and `df`: the fixed degrees
# of freedom of the t (Inf for the normal), or NULL when the t's are to be
# estimated.
check_family <- function(family, df, call) {
  family <- check_choice(family, "family", c("normal", "t"), call)
  if (family == "normal") {
    if (!is.null(df)) {
      abort_argument("df", 'NULL when `family` is "normal"', describe(df),
                     call)
    }
    return(Inf)
  }
  if (!is.null(df) && !(is_single_number(df) && is.finite(df) && df > 0)) {
    abort_argument("df", paste(
      "NULL (estimated by maximum likelihood) or a single positive finite",
      "number"), describe(df), call)
  }
  df
}

# The weighted observed-data log-likelihood of the t with `nu` degrees of
# freedom, on the standardised scale, from each observation's Mahalanobis
# distance `delta`, the log-determinant `log_det` of the covariance of its
# observed entries and their number `observed` (none: no contribution).
t_loglik <- function(nu, delta, log_det, observed, weights) {
  seen <- observed > 0
  p <- observed[seen]
  sum(weights[seen] * (
    lgamma((nu + p) / 2) - lgamma(nu / 2) - p / 2 * log(nu * pi) -
      log_det[seen] / 2 - (nu + p) / 2 * log1p(delta[seen] / nu)))
}

# The degrees of freedom that maximise the t's log-likelihood at the other
# parameters of an E-step (its `mahalanobis` and `log_det`, which do not
# depend on them), searched on the log scale within t_df_bounds.
best_t_df <- function(summary, observed, weights) {
  profile <- function(log_nu) {
    -t_loglik(exp(log_nu), summary$mahalanobis, summary$log_det, observed,
              weights)
  }
  exp(stats::optimize(profile, log(t_df_bounds), tol = 1e-8)$minimum)
}

# The E-step at `params` with the fit's degrees of freedom: fixed (Inf for
# the normal), or, when estimated, those that maximise the likelihood at the
# other parameters of `params` (one more E-step finds them). The latter
# profiles the degrees of freedom out, so that EM on the other parameters
# never lowers the likelihood.
e_step_with_df <- function(runner, params, setup) {
  params$t_df <- setup$t_df %||% best_t_df(
    runner$e_step(utils::modifyList(params, list(t_df = Inf)),
                  distances = TRUE),
    setup$observed_count, setup$weights)
  list(params = params, summary = runner$e_step(params))
}

# The family of a fit after its iterations: "normal" or "t", the t's degrees
# of freedom (Inf for the normal) and whether they were estimated, which
# adds one to the parameters.
with_family <- function(fit, t_df, estimated) {
  fit$family <- if (is.infinite(t_df)) "normal" else "t"
  fit$t_df <- t_df
  fit$t_df_estimated <- estimated
  fit$df <- fit$df + estimated
  fit
}

# How much larger than scale * row_cov %x% col_cov the covariance of an
# observation is under the t: nu / (nu - 2), infinite for nu <= 2.
t_variance_factor <- function(nu) {
  if (is.infinite(nu)) return(1)
  if (nu > 2) nu / (nu - 2) else Inf
}

# The conditional moments of `rows` (see fit_moments()) under the normal
# with the fit's estimates, covariances included: under the t, those given
# mixing weights u_i = 1.
normal_moments <- function(fit, rows, covariates = fit$mean_model$covariates) {
  fit$t_df <- Inf
  fit_moments(fit, rows, keep_cov = TRUE, covariates = covariates)
}

# Each observation's Mahalanobis distance of its observed entries, from its
# `completed` row and its row of `means` (standardised, missing entries at
# their conditional means) under the standardised `params`: the
# conditional means minimise the quadratic form of the whole row over the
# missing entries, down to that of the observed ones.
standardised_mahalanobis <- function(completed, means, params) {
  precision <- kronecker(params$col_precision, params$row_precision) /
    params$scale
  residuals <- completed - means
  rowSums((residuals %*% precision) * residuals)
}

# Draws of the mixing weights u_i given the observed entries: gamma with
# shape (nu + p_i) / 2 and rate (nu + delta_i) / 2; 1 for the normal.
draw_mixing_weights <- function(nu, delta, observed) {
  if (is.infinite(nu)) return(rep(1, length(observed)))
  stats::rgamma(length(delta), (nu + observed) / 2, (nu + delta) / 2)
}

# Whether the family of fit `inner` is a special case of that of `outer`:
# the normal of any t whose degrees of freedom are estimated (at infinity),
# a t with fixed degrees of freedom of the t that estimates them and of the
# t fixed at the same.
family_within <- function(inner, outer) {
  if (!outer$t_df_estimated) return(identical(inner$t_df, outer$t_df))
  TRUE
}

# Whether the larger of two nested fits estimates the t's degrees of
# freedom where the smaller is normal.
tests_t_df <- function(smaller, larger) {
  larger$t_df_estimated && is.infinite(smaller$t_df)
}

# "; t with 4.2 degrees of freedom" for a t fit, "" for a normal one.
format_family <- function(fit, digits = 3) {
  if (is.infinite(fit$t_df)) return("")
  sprintf("; t with %s degrees of freedom%s", format(fit$t_df, digits = digits),
          if (fit$t_df_estimated) "" else " (fixed)")
}
