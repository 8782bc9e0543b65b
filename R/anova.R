#' Likelihood-ratio tests of nested matrix-normal fits
#'
#' Compares fits from [mpem_fit()] of the same data that differ in the
#' structures of their row and column covariances, such as an AR(1) column
#' covariance against an unstructured one.
#'
#' The fits are ordered by their number of parameters. Each row after the
#' first tests the fit of the row above it against its own: twice the
#' difference of their log-likelihoods, referred to the chi-squared
#' distribution with the difference of their numbers of parameters as its
#' degrees of freedom. The test is valid when each fit's model is nested in
#' the next one's (for example `"identity"` in `"ar1"`, `"cs"`, `"diagonal"`
#' or a fixed matrix, and each of these in `"unstructured"`), which is not
#' checked, and when the fits have converged. Two fits with the same number
#' of parameters get no p-value.
#'
#' @param object A fit from [mpem_fit()].
#' @param ... Further fits from [mpem_fit()] of the same data.
#'
#' @return A data frame of class `c("anova", "data.frame")` with one row per
#'   fit, named after the arguments, and the columns `Df` (the number of
#'   parameters), `logLik`, `AIC`, `BIC`, `Chisq` (the likelihood-ratio
#'   statistic), `Chi Df` and `Pr(>Chisq)`; its heading lists the structures
#'   of the fits.
#' @seealso [logLik.mpem_fit()] for the log-likelihood and its degrees of
#'   freedom.
#' @importFrom stats anova
#' @export
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' days_ar1 <- mpem_fit(x, col_structure = "ar1")
#' days_independent <- mpem_fit(x, col_structure = "identity")
#' days_unstructured <- mpem_fit(x)
#' anova(days_ar1, days_unstructured, days_independent)
anova.mpem_fit <- function(object, ...) {
  call <- sys.call()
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
  names(fits) <- vapply(as.list(substitute(list(object, ...)))[-1],
                        deparse1, "")
  fits <- fits[order(vapply(fits, function(fit) fit$df, 0))]

  logliks <- lapply(fits, stats::logLik)
  loglik <- vapply(logliks, as.numeric, 0)
  df <- vapply(logliks, function(ll) attr(ll, "df"), 0)
  chisq <- c(NA, 2 * diff(loglik))
  chi_df <- c(NA, diff(df))
  p_value <- ifelse(chi_df > 0,
                    stats::pchisq(chisq, chi_df, lower.tail = FALSE), NA)
  table <- data.frame(Df = df, logLik = loglik,
                      AIC = vapply(logliks, stats::AIC, 0),
                      BIC = vapply(logliks, stats::BIC, 0),
                      Chisq = chisq, `Chi Df` = chi_df,
                      `Pr(>Chisq)` = p_value,
                      row.names = names(fits), check.names = FALSE)
  models <- vapply(fits, function(fit) sprintf(
    "rows %s; columns %s", format_structure(fit$row_structure, fit$row_cov),
    format_structure(fit$col_structure, fit$col_cov)), "")
  structure(table, class = c("anova", "data.frame"), heading = c(
    "Likelihood-ratio tests of matrix-normal fits\n",
    paste0("Models:\n", paste0(names(fits), ": ", models, collapse = "\n"),
           "\n")))
}

# Fits of the same observations, weights and missing entries, whichever
# shape the data came in: `completed` keeps the observed values as given.
same_data <- function(fit, other) {
  identical(dim(fit$mean), dim(other$mean)) &&
    identical(fit$weights, other$weights) &&
    identical(observed_rows(fit), observed_rows(other))
}

# One row per observation, NA at the missing entries.
observed_rows <- function(fit) {
  values <- unname(fit$completed)
  values[fit$missing] <- NA
  if (length(dim(values)) == 3) t(matrix(values, ncol = fit$nobs)) else values
}
