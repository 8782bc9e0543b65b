#' Likelihood-ratio tests of nested matrix-normal fits
#'
#' Compares fits from [mpem_fit()] of the same observations whose models are
#' nested: an AR(1) column covariance against an AR(1) with a variance per
#' column or an unstructured one, or a separable (Kronecker) covariance
#' against the unstructured covariance of the whole observation
#' (`separable = FALSE`), which tests separability.
#'
#' The fits are ordered by their number of parameters, and each must be
#' nested in the next: its model a special case of the next one's. The
#' structures of one side nest as
#' \itemize{
#'   \item `"identity"` within every other structure (a fixed matrix only
#'     when that is a multiple of the identity);
#'   \item `"diagonal"` within `"csh"`, `"ar1h"` and `"unstructured"`;
#'   \item `"ar1"` within `"ar1h"` and `"toeplitz"`; `"cs"` within `"csh"`
#'     and `"toeplitz"`; each of these within `"unstructured"`;
#'   \item a fixed matrix within the structures it belongs to (a diagonal one
#'     within `"diagonal"`, any within `"unstructured"`);
#' }
#' and a fit is nested in another of the same layout when each of its sides
#' is and its mean is: the span of its covariates (`mean`) and of its
#' designs (`row_design`, `col_design`) within the other's, so that fits
#' that differ only in their mean test the covariates (the diet of
#' `ChickWeight`, say). The unstructured covariance of the whole observation (a fit with
#' `separable = FALSE`, or one laid out as a single row or column with an
#' unstructured covariance) contains every fit of the same observations,
#' whatever their layout: a 2 x 2 Kronecker fit and the fit of the same
#' observations as 4 x 1 compare. A normal fit (`family = "normal"`) is
#' nested in the t fit of the same structures whose degrees of freedom are
#' estimated (the normal is the t with infinitely many), and so is a t fit
#' with fixed degrees of freedom; a t with fixed degrees of freedom contains
#' only the t fixed at the same. Fits with a ridge (`ridge` > 0) maximise a
#' penalised likelihood and have no likelihood-ratio test. Pairs that are
#' not nested, two fits of the same model, and fits of other observations
#' stop with an error of class `"tulvane_argument_error"`.
#'
#' Each row after the first tests the fit of the row above it against its
#' own: twice the difference of their log-likelihoods, referred to the
#' chi-squared distribution with the difference of their numbers of
#' parameters as its degrees of freedom. That reference is a large-sample
#' one. It is liberal (rejects too often) when the observations are few
#' against the parameters of the larger model, markedly so for the test of
#' separability, whose larger model has `ab (ab + 1) / 2` covariance
#' parameters: with 3 x 4 observations, n = 30 is far from enough (see the
#' figures of `tools/separability.R`). It is also off when a parameter of the
#' smaller model sits on the edge of the larger one's (a correlation of 0
#' is not such an edge; a variance of 0 would be). The normal within the t
#' is such an edge, the t's degrees of freedom at infinity: that test refers
#' the statistic to an equal mixture of the chi-squared distributions with
#' the difference of parameters and one fewer degrees of freedom (Self and
#' Liang, 1987, JASA 82, 605-610). The fits should have converged.
#'
#' With `test = "bootstrap"` each test also gets a parametric-bootstrap
#' p-value, which holds its size where the chi-squared reference does not:
#' `R` data sets are drawn from the smaller fit (its estimates, with the
#' missing entries of the observed data), both models are fitted to each
#' (starting from their fits to the observed data and run to convergence),
#' and `Pr(boot)` is \eqn{(1 + k) / (R + 1)}{(1 + k) / (R + 1)}, \eqn{k} the
#' number of their statistics at least the observed one. `Pr(Bartlett)`
#' refers the statistic times its degrees of freedom over the mean of the
#' bootstrap statistics to the chi-squared distribution (Bartlett's
#' correction, with the mean estimated by the bootstrap), which needs fewer
#' data sets for a smooth p-value. At 20 observations, AR(1) against
#' unstructured columns, where the chi-squared test rejects 8.4 to 12.7% of
#' the time at 5%, the bootstrap test rejects 4.8 to 6.3%, within two Monte
#' Carlo standard errors of 5% (`tools/anova-bootstrap-size.R` in the
#' package's sources; `tools/coverage.md` has the table). A null data
#' set that one of the models cannot fit (no maximum of its likelihood) is
#' drawn again, with a warning of class `"tulvane_bootstrap_warning"`. On a
#' cluster `cl` the workers fit the data sets, their random numbers seeded
#' from the session's generator.
#'
#' @param object A fit from [mpem_fit()].
#' @param ... Further fits from [mpem_fit()] of the same observations.
#' @param test `"Chisq"` for the chi-squared p-values only, `"bootstrap"`
#'   for parametric-bootstrap p-values besides.
#' @param R The number of bootstrap data sets for each test.
#' @param cl `NULL`, a number of local workers (started and stopped here),
#'   or a cluster from [parallel::makeCluster()] whose workers load Tulvane,
#'   on which to fit the bootstrap data sets.
#'
#' @return A data frame of class `c("anova", "data.frame")` with one row per
#'   fit, named after the arguments, and the columns `Df` (the number of
#'   parameters), `logLik`, `AIC`, `BIC`, `Chisq` (the likelihood-ratio
#'   statistic), `Chi Df` and `Pr(>Chisq)`, and with `test = "bootstrap"`
#'   `Pr(boot)` and `Pr(Bartlett)`; its heading lists the models of the
#'   fits.
#' @seealso [logLik.mpem_fit()] for the log-likelihood and its degrees of
#'   freedom.
#' @importFrom stats anova
#' @export
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' days_independent <- mpem_fit(x, col_structure = "identity")
#' days_ar1 <- mpem_fit(x, col_structure = "ar1")
#' days_ar1h <- mpem_fit(x, col_structure = "ar1h")
#' days_unstructured <- mpem_fit(x)
#' anova(days_ar1, days_unstructured, days_independent, days_ar1h)
anova.mpem_fit <- function(object, ..., test = c("Chisq", "bootstrap"),
                           R = 200, cl = NULL) {
  call <- sys.call()
  test <- check_choice(test, "test", c("Chisq", "bootstrap"), call)
  if (test == "bootstrap") {
    R <- check_whole_number(R, "R", 1, call)
    cl <- check_cluster(cl, call)
  }
  fits <- list(object, ...)
  if (length(fits) < 2) {
    abort_argument("...", "one or more further fits to compare with `object`",
                   "empty", call)
  }
  for (fit in fits[-1]) {
    if (!inherits(fit, "mpem_fit")) {
      abort_argument("...", "fits from mpem_fit()", describe(fit), call)
    }
  }
  if (!inherits(object, "mpem_fit")) {
    abort_argument("object", "a fit from mpem_fit()", describe(object), call)
  }
  for (fit in fits[-1]) {
    if (!same_data(object, fit)) {
      abort_argument("...", "fits of the same data as `object`",
                     "a fit of other data", call)
    }
  }
  names(fits) <- make.unique(vapply(
    as.list(substitute(list(object, ...)))[-1], deparse1, ""))
  fits <- fits[order(vapply(fits, function(fit) fit$df, 0))]
  tests <- lapply(seq_along(fits)[-1], function(k) {
    check_nested(fits[k - 1], fits[k], call)
    likelihood_ratio(fits[[k - 1]], fits[[k]])
  })
  if (test == "bootstrap") {
    for (k in seq_along(fits)) check_converged(fits[[k]], names(fits)[k], call)
    tests <- lapply(seq_along(tests), function(k) {
      c(tests[[k]], bootstrap_likelihood_ratio(
        fits[[k]], fits[[k + 1]], tests[[k]]$statistic, tests[[k]]$df, R, cl))
    })
    warn_redrawn(Reduce(`+`, lapply(tests, `[[`, "redrawn")),
                 R * length(tests), call)
  }

  logliks <- lapply(fits, stats::logLik)
  test_column <- function(name) c(NA, vapply(tests, `[[`, 0, name))
  table <- data.frame(Df = vapply(logliks, function(ll) attr(ll, "df"), 0),
                      logLik = vapply(logliks, as.numeric, 0),
                      AIC = vapply(logliks, stats::AIC, 0),
                      BIC = vapply(logliks, stats::BIC, 0),
                      Chisq = test_column("statistic"),
                      `Chi Df` = test_column("df"),
                      `Pr(>Chisq)` = test_column("p_value"),
                      row.names = names(fits), check.names = FALSE)
  if (test == "bootstrap") {
    table$`Pr(boot)` <- test_column("bootstrap_p_value")
    table$`Pr(Bartlett)` <- test_column("bartlett_p_value")
  }
  structure(table, class = c("anova", "data.frame"), heading = c(
    "Likelihood-ratio tests of matrix-normal fits\n",
    if (test == "bootstrap") sprintf(
      "Parametric bootstrap: %d data sets drawn from each smaller fit\n", R),
    paste0("Models:\n", paste0(names(fits), ": ",
                               vapply(fits, format_model, ""),
                               collapse = "\n"), "\n")))
}

# The likelihood-ratio comparison of `smaller`, a fit nested in `larger`
# (see check_nested()): the statistic, its degrees of freedom and its
# chi-squared p-value.
likelihood_ratio <- function(smaller, larger) {
  statistic <- 2 * (as.numeric(stats::logLik(larger)) -
                      as.numeric(stats::logLik(smaller)))
  df <- larger$df - smaller$df
  p_value <- stats::pchisq(statistic, df, lower.tail = FALSE)
  # the normal is the t at infinite degrees of freedom, the edge of their
  # range: the statistic then follows an equal mixture of chi-squared with
  # df and df - 1 degrees of freedom (Self and Liang, 1987)
  if (tests_t_df(smaller, larger)) {
    p_value <- (p_value + stats::pchisq(statistic, df - 1,
                                        lower.tail = FALSE)) / 2
  }
  list(statistic = statistic, df = df, p_value = p_value)
}

# Stops unless the fit in the named list `smaller` is nested in the one in
# `larger`, two fits of the same observations, as a model with fewer
# parameters.
check_nested <- function(smaller, larger, call) {
  expected <- "fits of nested models without a ridge"
  given <- function(reason) {
    sprintf("`%s` and `%s`, %s", names(smaller), names(larger), reason)
  }
  inner <- smaller[[1]]
  outer <- larger[[1]]
  if (inner$ridge > 0 || outer$ridge > 0) {
    abort_argument("...", expected, given(paste(
      "of which a fit with a ridge, whose penalised likelihood has no",
      "likelihood-ratio test")), call)
  }
  if (model_within(inner, outer) && model_within(outer, inner)) {
    abort_argument("...", expected, given("two fits of the same model"),
                   call)
  }
  if (!model_within(inner, outer)) {
    abort_argument("...", expected, given(sprintf(
      "whose models are not nested (%s; %s)", format_model(inner),
      format_model(outer))), call)
  }
}

# Whether the model of fit `inner` is a special case of that of `outer`,
# both fits of the same observations.
model_within <- function(inner, outer) {
  if (!mean_within(inner$mean_model, outer$mean_model)) return(FALSE)
  if (!family_within(inner, outer)) return(FALSE)
  if (is_full_covariance(outer)) return(TRUE)
  same_layout <- nrow(inner$row_cov) == nrow(outer$row_cov) &&
    nrow(inner$col_cov) == nrow(outer$col_cov)
  same_layout &&
    structure_within(inner$row_structure, outer$row_structure) &&
    structure_within(inner$col_structure, outer$col_structure)
}

# Whether a fit's covariance is that of the whole observation, unstructured.
is_full_covariance <- function(fit) {
  unstructured <- function(structure) {
    structure$order == 1 || structure$type == "unstructured"
  }
  (fit$col_structure$order == 1 && unstructured(fit$row_structure)) ||
    (fit$row_structure$order == 1 && unstructured(fit$col_structure))
}

format_model <- function(fit) {
  covariance <- if (is_full_covariance(fit) && length(fit$mean) > 1) {
    "unstructured covariance of the whole observation"
  } else {
    sprintf("rows %s; columns %s",
            format_structure(fit$row_structure, fit$row_cov),
            format_structure(fit$col_structure, fit$col_cov))
  }
  paste0(paste(c(format_mean(fit$mean_model), covariance), collapse = "; "),
         format_family(fit))
}

# Fits of the same observations, weights and missing entries, whichever
# layout the data came in: `completed` keeps the observed values as given.
same_data <- function(fit, other) {
  identical(length(fit$mean), length(other$mean)) &&
    identical(fit$weights, other$weights) &&
    identical(observed_rows(fit), observed_rows(other))
}

# One row per observation, NA at the missing entries.
observed_rows <- function(fit) {
  values <- unname(fit$completed)
  values[fit$missing] <- NA
  if (length(dim(values)) == 3) {
    t(matrix(values, ncol = dim(values)[3]))
  } else values
}
