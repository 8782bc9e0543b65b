#' Tidy data frames of fits and pooled results
#'
#' `tidy()` and `glance()` methods for the generics of the `generics`
#' package (which `broom` re-exports), registered when `generics` is loaded:
#' a fit from [mpem_fit()] or a pooled result from [mpem_pool()] as a data
#' frame with one row per estimate, or as one row of summary figures.
#'
#' @param x A fit from [mpem_fit()] or a result of [mpem_pool()].
#' @param conf.int `TRUE` to add the limits `conf.low` and `conf.high` of
#'   the intervals that `confint()` gives.
#' @param conf.level Their confidence level.
#' @param parameters For a fit: `"mean"` for the entries of the mean (or,
#'   with covariates or designs, its coefficients), with the standard errors
#'   of [vcov.mpem_fit()]; `"cov"` for the row and
#'   column correlations and the variances of the entries, the quantities of
#'   `confint(x, "cov")`, whose intervals are bootstrap intervals.
#' @param ... Passed on to `confint()` (`R` and `cl` for `parameters =
#'   "cov"`).
#'
#' @return `tidy()` of a fit: a data frame with columns `term` (named as by
#'   [vcov.mpem_fit()] or [confint.mpem_fit()], one row each, in their
#'   order), `estimate` and, for the mean, `row`, `col` and `std.error`;
#'   with covariates or designs also `response` (the column of `coef()`: the
#'   entry, or the pair of design columns, whose `row` and `col` these are)
#'   and `covariate` (its row of `coef()`). `tidy()` of a pooled result: `term`,
#'   `estimate`, `std.error`, `statistic` (the estimate over its standard
#'   error), `df`, `p.value` (against 0, from the t distribution with `df`
#'   degrees of freedom), `riv`, `lambda` and `fmi` as in [mpem_pool()].
#'   `glance()` of a fit: `nobs`, `logLik`, `AIC`, `BIC`, `df`, `iterations`,
#'   `converged` and `ridge`; of a pooled result: `m` and `df_complete`.
#' @name tidiers
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(variable = colnames(aq), day = 1:7, week = 1:21))
#' fit <- mpem_fit(x)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(head(generics::tidy(fit, conf.int = TRUE)))
#'   print(generics::glance(fit))
#'   imputations <- mpem_impute(fit, m = 5, seed = 1)
#'   pooled <- mpem_pool(with(imputations, lm(Ozone ~ Temp), form = "columns"))
#'   print(generics::tidy(pooled, conf.int = TRUE))
#' }
NULL

#' @rdname tidiers
#' @exportS3Method generics::tidy
tidy.mpem_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                          parameters = "mean", ...) {
  call <- sys.call()
  conf.int <- check_flag(conf.int, "conf.int", call)
  if (!(identical(parameters, "mean") || identical(parameters, "cov"))) {
    abort_argument("parameters", '"mean" or "cov"', describe(parameters),
                   call)
  }
  if (parameters == "mean") {
    table <- tidy_mean(x)
  } else {
    table <- data.frame(term = covariance_quantity_names(x),
                        estimate = covariance_quantities(x))
  }
  if (conf.int) {
    interval <- if (parameters == "mean") {
      stats::confint(x, level = conf.level, ...)
    } else {
      stats::confint(x, "cov", level = conf.level, ...)
    }
    table$conf.low <- unname(interval[, 1])
    table$conf.high <- unname(interval[, 2])
  }
  rownames(table) <- NULL
  table
}

#' @rdname tidiers
#' @exportS3Method generics::glance
glance.mpem_fit <- function(x, ...) {
  data.frame(nobs = stats::nobs(x), logLik = as.numeric(stats::logLik(x)),
             AIC = stats::AIC(x), BIC = stats::BIC(x), df = x$df,
             iterations = x$iterations, converged = x$converged,
             ridge = x$ridge)
}

#' @rdname tidiers
#' @exportS3Method generics::tidy
tidy.mpem_pool <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  conf.int <- check_flag(conf.int, "conf.int", sys.call())
  table <- data.frame(term = names(x$estimate), estimate = x$estimate,
                      std.error = x$se, pooled_tests(x), df = x$df,
                      riv = x$riv, lambda = x$lambda, fmi = x$fmi)
  table <- table[c("term", "estimate", "std.error", "statistic", "df",
                   "p.value", "riv", "lambda", "fmi")]
  if (conf.int) {
    interval <- stats::confint(x, level = conf.level)
    table$conf.low <- unname(interval[, 1])
    table$conf.high <- unname(interval[, 2])
  }
  rownames(table) <- NULL
  table
}

#' @rdname tidiers
#' @exportS3Method generics::glance
glance.mpem_pool <- function(x, ...) {
  data.frame(m = x$m, df_complete = x$df_complete)
}

# One row per element of as.vector(coef(fit)), in vcov()'s order: for the
# plain mean its entries, otherwise each coefficient with its column of
# coef() (`response`, as broom names a multivariate model's responses) and
# its covariate.
tidy_mean <- function(fit) {
  model <- fit$mean_model
  sides <- coefficient_sides(model, dimnames(fit$mean))
  covariance <- stats::vcov(fit)
  if (is_plain_mean(model)) {
    return(data.frame(term = rownames(covariance), row = sides$row,
                      col = sides$col, estimate = as.vector(fit$mean),
                      std.error = sqrt(diag(covariance))))
  }
  coefficients <- fit$coefficients
  k <- nrow(coefficients)
  data.frame(term = rownames(covariance),
             response = rep(colnames(coefficients), each = k),
             covariate = rep(rownames(coefficients), times = ncol(coefficients)),
             row = rep(sides$row, each = k), col = rep(sides$col, each = k),
             estimate = as.vector(coefficients),
             std.error = sqrt(diag(covariance)))
}
