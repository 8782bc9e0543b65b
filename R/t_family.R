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
  # fixed below 1, the mixing weights of draws with little observed
  # underflow and the draws come out infinite; above 1000 the t is the
  # normal for any data a fit sees
  if (!is.null(df) && !(is_single_number(df) && df >= t_df_bounds[1] &&
                        df <= t_df_bounds[2])) {
    abort_argument("df", sprintf(paste(
      "NULL (estimated by maximum likelihood) or a single number from %g to",
      "%g, the range in which they are estimated"), t_df_bounds[1],
      t_df_bounds[2]), describe(df), call)
  }
  df
}

# Degrees of freedom estimated at an end of their range are no maximum
# inside it (within the search's accuracy, 1e-5 of the value), and say
# something about the data.
warn_t_df_at_bound <- function(nu, call) {
  end <- which(abs(log(nu / t_df_bounds)) < 1e-5)
  if (length(end) == 0) return(invisible())
  warn_classed("tulvane_fit_warning", if (end == 1) {
    sprintf(paste(
      "The t's degrees of freedom are estimated at %g, the lower end of the",
      "range searched (%g to %g): the data have tails at least as heavy as",
      "the Cauchy's, which more often means a few gross errors than tails",
      "that heavy, and the likelihood may rise further below the range.",
      "Look for gross errors in the data, or fix `df` at a value you can",
      "defend."), t_df_bounds[1], t_df_bounds[1], t_df_bounds[2])
  } else {
    sprintf(paste(
      "The t's degrees of freedom are estimated at %g, the upper end of the",
      "range searched (%g to %g): the data's tails are no heavier than the",
      "normal's, and `family = \"normal\"` gives the same fit with one",
      "parameter fewer."), t_df_bounds[2], t_df_bounds[1], t_df_bounds[2])
  }, call)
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

# Under the t, the scale may shrink towards 0 while the mean passes ever
# closer to some observations: each observation j that the mean fits
# exactly adds (p_j / 2) log(1 / scale) to the log-likelihood (p_j its
# observed entries), and each other one takes (nu / 2) log(1 / scale) off,
# weights counted. The log-likelihood then grows without bound unless nu
# is at least their ratio, for the observations the mean can fit at once
# (as many as it has coefficients per entry, with covariates the mean can
# match independently); chosen greedily by w_j p_j, they give a value of nu
# below which there is certainly no maximum. NULL where designs restrict
# the mean, which then cannot fit observations at will.
t_collapse_df <- function(setup) {
  if (!is.null(setup$designs)) return(NULL)
  covariates <- setup$covariates
  gain <- setup$weights * setup$observed_count
  chosen <- integer(0)
  for (i in order(gain, decreasing = TRUE)) {
    if (length(chosen) == ncol(covariates) || !(gain[i] > 0)) break
    candidate <- c(chosen, i)
    if (qr(covariates[candidate, , drop = FALSE])$rank == length(candidate)) {
      chosen <- candidate
    }
  }
  others <- setdiff(which(gain > 0), chosen)
  sum(gain[chosen]) / sum(setup$weights[others])
}

# The error of a t fit whose every variance collapses together (see
# check_variances_not_collapsing()).
t_scale_collapse_message <- function(nu, iteration, setup) {
  bound <- t_collapse_df(setup)
  shape <- setup$shape
  remedy <- if (!is.null(bound) && nu < bound) {
    sprintf(paste(
      "With %d observations of %d entries and a mean that can pass through",
      "%d of them exactly, that happens for degrees of freedom below %.3g:",
      'fix `df` above that, fit fewer covariates in `mean`, or fit `family =',
      '"normal"`.'),
      sum(setup$weights > 0 & setup$observed_count > 0), shape$a * shape$b,
      ncol(setup$covariates), bound)
  } else {
    'Fix `df` at a larger value, or fit `family = "normal"`.'
  }
  sprintf(paste(
    "The t's scale is collapsing (every entry's variance estimate is below",
    "1e-6 of the entry's spread in the data at iteration %d, the degrees of",
    "freedom at %.3g): the mean passes ever closer to a few observations,",
    "which the t then weighs ever more, and the log-likelihood grows without",
    "bound, so there is no maximum-likelihood estimate. %s"),
    iteration, nu, remedy)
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
