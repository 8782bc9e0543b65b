#' Draw the missing entries: multiple imputation under a fit
#'
#' Completed copies of the data of a fit by [mpem_fit()] (or of `newdata`),
#' each with its missing entries drawn from their joint conditional
#' distribution given the observed entries: the data sets of a multiple
#' imputation, to be analysed one by one and pooled with [mpem_pool()].
#'
#' The missing entries of each observation are drawn jointly, as their
#' conditional mean plus the Cholesky factor of their conditional covariance
#' (see [predict.mpem_fit()]) times independent standard normal numbers;
#' the observed entries are copied, never drawn. Under a fit with `family =
#' "t"` each observation first draws its weight \eqn{u} from its gamma
#' distribution given the observed entries (shape \eqn{(\nu + p) / 2}{(nu
#' + p) / 2} and rate \eqn{(\nu + \delta) / 2}{(nu + delta) / 2}, with
#' \eqn{p} and \eqn{\delta}{delta} as in [predict.mpem_fit()]), and its
#' missing block is then normal with the normal's conditional covariance
#' over \eqn{u}: a draw from the conditional t.
#'
#' With `parameters = "fixed"` all draws are made under the fit's estimates.
#' Such imputations treat the estimates as the truth, so analyses pooled from
#' them understate the uncertainty, more so the fewer the observations and
#' the more that is missing. With `parameters = "bootstrap"` (the default)
#' each data set first takes its own estimates: the model of the fit (its
#' weights, structures, ridge and family) is refitted on a resample of the fit's
#' observations drawn with replacement, starting from the fit's estimates
#' and running to convergence, and the missing entries are drawn under
#' those estimates. These imputations are proper in Rubin's sense: the
#' spread between them carries the uncertainty of the estimates.
#'
#' A resample whose likelihood has no maximum (its refit stops with the
#' singular-fit error of [mpem_fit()], or does not converge in 500
#' iterations), or with too little observed to fit (a row of the observation
#' matrices never observed, say), is drawn again. The attribute `"redrawn"`
#' of the result counts them, and a warning of class
#' `"tulvane_bootstrap_warning"` says how many there were: the imputations
#' then come from the resamples that could be fitted, which is common with
#' few observations and many gaps, where an unstructured fit is near the
#' edge of existing.
#'
#' @section What pooled intervals deliver:
#' Pooled by Rubin's rules, intervals from bootstrap imputations hold their
#' level, and for some quantities exceed it. For an entry's mean they cover
#' about the nominal level. For quantities that borrow strength from the
#' structure of the model, such as a slope or a correlation between two
#' variables, they are conservative: the imputations carry the Kronecker
#' structure, which the analysis of each completed data set does not use, so
#' Rubin's variance overstates the uncertainty. With 40% of two of three
#' variables missing (3 x 4 observations), 95% intervals for an entry's
#' mean covered 0.944 to 0.970, and those for a slope and a correlation
#' between the two 0.980 to 0.996, 1.3 to 1.5 times as wide as the complete
#' data's at 20 observations and 1.3 times at 100
#' (`tools/imputation-coverage.R` in the package's sources,
#' `tools/coverage.md`). Imputations with `parameters = "fixed"` are
#' narrower, and undercover where it matters: with gaps that depend on an
#' observed variable (missing at random), 0.918 (20 observations) and 0.934
#' (100) for an entry's mean, where the bootstrap's cover 0.948 and 0.952.
#'
#' @param object A fit from [mpem_fit()].
#' @param nsim The number of completed data sets.
#' @param seed As in [stats::simulate()]: `NULL`, or a whole number (at
#'   most 2147483647 in size) for [set.seed()], after which the random
#'   number generator's state is restored to what it was before the call.
#' @param newdata `NULL` for the fit's data, or observations of the fit's
#'   shape in any form that [predict.mpem_fit()] takes.
#' @param parameters `"bootstrap"` for proper imputations that carry the
#'   uncertainty of the estimates (from a fit that converged: its refits
#'   start from its estimates), or `"fixed"` for draws under the fit's
#'   estimates.
#' @param covariates With `newdata`, the new observations' covariates, as
#'   [predict.mpem_fit()] takes them.
#' @param ... Unused.
#'
#' @return A list of `nsim` completed data sets named `sim_1`, `sim_2`, ...,
#'   each in the shape of the data (or `newdata`), with an attribute `"seed"`
#'   as [stats::simulate()] gives: the `seed` with the generator's kind as
#'   attribute `"kind"`, or, with `seed = NULL`, the value of `.Random.seed`
#'   before the call; and an attribute `"redrawn"`, the numbers of bootstrap
#'   resamples drawn again: `no_maximum` (no maximum of the likelihood found)
#'   and `too_sparse` (too little observed to fit).
#'
#' @seealso [mpem_pool()] to combine the analyses of the completed data sets.
#' @importFrom stats simulate
#' @export
#' @examples
#' # Weekly 4 x 7 matrices (variables x days) of New York air quality, whose
#' # ozone and solar radiation have gaps
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(variable = colnames(aq), day = paste("day", 1:7),
#'                            week = NULL))
#' fit <- mpem_fit(x)
#'
#' # Two draws of the first week's ozone under the fit's estimates
#' drawn <- simulate(fit, nsim = 2, seed = 1, parameters = "fixed")
#' rbind(measured = x["Ozone", , 1], drawn$sim_1["Ozone", , 1],
#'       drawn$sim_2["Ozone", , 1])
#'
#' # The slope of ozone on temperature by multiple imputation: the days as
#' # a long data frame, one regression per completed data set, pooled by
#' # Rubin's rules beside the answer from the complete days only
#' slope <- function(completed) {
#'   days <- as.data.frame(t(matrix(completed, 4, dimnames = dimnames(x)[1])))
#'   model <- lm(Ozone ~ Temp, data = days)
#'   c(estimate = coef(model)[["Temp"]], variance = vcov(model)["Temp", "Temp"])
#' }
#' \donttest{
#' imputations <- simulate(fit, nsim = 20, seed = 1973)
#' slopes <- t(vapply(imputations, slope, numeric(2)))
#' pooled <- mpem_pool(slopes[, "estimate"], slopes[, "variance"],
#'                     df_complete = 147 - 2)
#' complete_days <- lm(Ozone ~ Temp, data = as.data.frame(aq))
#' rbind(imputed = unname(c(pooled$estimate, pooled$se)),
#'       complete_cases = coef(summary(complete_days))["Temp", 1:2])
#' }
simulate.mpem_fit <- function(object, nsim = 1, seed = NULL, newdata = NULL,
                              parameters = c("bootstrap", "fixed"),
                              covariates = NULL, ...) {
  call <- sys.call()
  nsim <- check_whole_number(nsim, "nsim", 1, call)
  parameters <- check_choice(parameters, "parameters", c("bootstrap", "fixed"),
                             call)
  seed <- check_seed(seed, call)
  data <- if (is.null(newdata)) object$data else
    newdata_rows(object, newdata, call)
  with_simulation_seed(seed, function() {
    completed_data_sets(object, nsim, data, parameters, newdata, covariates,
                        call)
  })
}

# Evaluates `draw()` under the seed conventions of stats::simulate(): with a
# `seed`, after set.seed(seed), the generator's state restored afterwards.
# The value carries the attribute "seed": the seed with the generator's kind
# as attribute "kind", or without one the state before the draws.
with_simulation_seed <- function(seed, draw) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved_seed <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved_seed, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  value <- draw()
  attr(value, "seed") <- rng_state
  value
}

# The `nsim` completed data sets of simulate.mpem_fit() with their attribute
# "redrawn".
completed_data_sets <- function(object, nsim, data, parameters, newdata,
                                covariates, call) {
  data_covariates <- newdata_covariates(object, newdata, covariates, data,
                                        call)
  sampler_under <- function(fit) {
    imputation_sampler(fit, data$rows, data_covariates)
  }
  if (parameters == "fixed") {
    draw <- sampler_under(object)
    draws <- lapply(seq_len(nsim), function(k) draw())
    redrawn <- redrawn_counts()
  } else {
    check_converged(object, "object", call)
    refits <- lapply_with_progress(seq_len(nsim), function(k) {
      refit <- bootstrap_refit(object)
      list(draw = sampler_under(refit$value)(), redrawn = refit$redrawn)
    }, name = "simulate()")
    draws <- lapply(refits, `[[`, "draw")
    redrawn <- total_redrawn(refits)
    warn_redrawn(redrawn, nsim, call)
  }
  draws <- lapply(draws, shape_like_x, data = data)
  names(draws) <- paste0("sim_", seq_len(nsim))
  attr(draws, "redrawn") <- redrawn
  draws
}

# A function that returns `rows` (in the data's units, with `covariates`)
# with each observation's missing block drawn from its conditional
# distribution under `fit`: N(conditional mean, C) under the normal, mean +
# t(U) z with C = U'U, one factor per observation, computed once however
# many draws are made. Under the t the block is normal given the
# observation's mixing weight u_i, with covariance C / u_i, C the normal's,
# and u_i is drawn first from its distribution given the observed entries.
# The moments, factors and distances are those of the standardised data,
# whose conditioning the units of the rows and columns cannot spoil; the
# draws go back to the data's units entry by entry.
imputation_sampler <- function(fit, rows, covariates) {
  units <- fit$units
  missing <- !is.finite(rows)
  params <- fit_parameters(fit)
  params$t_df <- Inf
  means <- observation_means(covariates, params)
  moments <- exact_moments(standardise_rows(rows, units), means, params, 1,
                           keep_cov = TRUE)
  gaps <- which(rowSums(missing) > 0)
  factors <- lapply(moments$conditional_cov[gaps], chol)
  delta <- if (is.finite(fit$t_df)) {
    shared <- nrow(means) == 1
    standardised_mahalanobis(
      moments$completed[gaps, , drop = FALSE],
      means[if (shared) rep(1L, length(gaps)) else gaps, , drop = FALSE],
      params)
  }
  function() {
    completed <- moments$completed
    scales <- 1 / sqrt(draw_mixing_weights(fit$t_df, delta,
                                           rowSums(!missing[gaps, , drop = FALSE])))
    for (k in seq_along(gaps)) {
      hidden <- missing[gaps[k], ]
      factor <- factors[[k]]
      completed[gaps[k], hidden] <- completed[gaps[k], hidden] +
        scales[k] * drop(stats::rnorm(nrow(factor)) %*% factor)
    }
    unstandardise_completed(completed, rows, units)
  }
}
