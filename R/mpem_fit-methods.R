#' Methods for matrix-normal fits
#'
#' Printing and summarising a fit from [mpem_fit()]; its estimates, completed
#' data and residuals; its log-likelihood. [plot.mpem_fit()] draws it.
#'
#' `logLik()` gives the observed-data log-likelihood at the estimates, with
#' the number of free parameters as its `"df"`: `nrow * ncol` for the mean,
#' plus those of the row and column covariances under their structures, less
#' 1 (the Kronecker product determines the row and column covariances up to
#' one factor), which makes
#' `nrow * (nrow + 1) / 2 + ncol * (ncol + 1) / 2 - 1` when both are
#' unstructured. Its `"nobs"` is the number of observations that carry
#' information, the sum of the weights of the observations with at least one
#' observed entry (an observation with nothing observed, or of weight 0, adds
#' nothing to the log-likelihood and does not count), so `AIC()` and
#' `BIC()` work on fits, and [anova.mpem_fit()] compares nested fits.
#'
#' `coef()` gives the estimated mean, the `nrow` x `ncol` matrix `mean`,
#' or with covariates or designs (`mean`, `row_design`, `col_design` of
#' [mpem_fit()]) the named matrix of coefficients, one row per covariate and
#' one column per entry (or pair of design columns), as [coef()] of a
#' multivariate [lm()]: `as.vector(coef(fit))` is in the order of
#' [vcov.mpem_fit()], whose names say entry and covariate;
#' `fitted()` the completed data, `x` with its missing entries replaced by
#' their conditional means; `residuals()` the completed data minus each
#' observation's mean.
#' Both are in the shape of `x`: an array, or a matrix with one observation
#' per row.
#'
#' @param object,x A fit from [mpem_fit()] (for `print()`, a summary from
#'   `summary()`).
#' @param digits Significant digits for printing.
#' @param ... Unused.
#'
#' @return `print()` returns its argument invisibly; `summary()` an object
#'   of class `"summary.mpem_fit"`; `logLik()` an object of class
#'   `"logLik"`; `nobs()` the number of observations; `coef()`,
#'   `fitted()` and `residuals()` as described above.
#' @name mpem_fit-methods
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' print(fit, digits = 3)
#' summary(fit)
#' logLik(fit)
#' BIC(fit)
#' coef(fit)
#' # the first week's residuals, imputed where the data have gaps
#' residuals(fit)[, , 1]
NULL

#' @rdname mpem_fit-methods
#' @export
print.mpem_fit <- function(x, digits = 4, ...) {
  cat(fit_header(fit_facts(x), digits), sep = "\n")
  print_mean(x, digits)
  if (isFALSE(x$separable)) {
    cat("\nCovariance of vec(X) (diagonal averaging 1):\n")
    print_rounded(x$row_cov, digits)
    return(invisible(x))
  }
  print_side(x$row_structure, x$row_cov, "Row", digits)
  print_side(x$col_structure, x$col_cov, "Column", digits)
  invisible(x)
}

# The mean, or the coefficients of a mean with covariates or designs, of a
# fit or its summary.
print_mean <- function(x, digits) {
  if (is_plain_mean(x$mean_model)) {
    cat("\nMean:\n")
    print_rounded(x$mean, digits)
  } else {
    cat(sprintf("\nCoefficients of the %s:\n", format_mean(x$mean_model)))
    print_rounded(x$coefficients, digits)
  }
}

# A side's covariance: the matrix when it is unstructured; otherwise its
# parameters, which the header gives, and its variances when they are free.
print_side <- function(structure, cov, side, digits) {
  if (structure$type == "unstructured" || structure$order == 1) {
    cat(sprintf("\n%s covariance (diagonal averaging 1):\n", side))
    print_rounded(cov, digits)
  } else if (has_free_variances(structure)) {
    cat(sprintf("\n%s variances (averaging 1):\n", side))
    print_rounded(diag(cov), digits)
  }
}

# signif() alone would let print() show up to 7 digits in a column that
# mixes sizes.
print_rounded <- function(matrix, digits) {
  print(signif(matrix, digits), digits = digits)
}

# What the header says about a fit, kept by summary() so that its print()
# can format the numbers with the digits asked for then.
fit_facts <- function(fit) {
  list(nobs = fit$nobs, a = nrow(fit$mean), b = ncol(fit$mean),
       missing = sum(fit$missing), entries = length(fit$missing),
       converged = fit$converged, iterations = fit$iterations,
       loglik = fit$loglik[fit$iterations], df = fit$df, scale = fit$scale,
       row_structure = fit$row_structure, col_structure = fit$col_structure,
       row_cov = fit$row_cov, col_cov = fit$col_cov, ridge = fit$ridge,
       separable = fit$separable, t_df = fit$t_df,
       t_df_estimated = fit$t_df_estimated,
       penalized = fit$penalized_loglik[fit$iterations])
}

fit_header <- function(facts, digits) {
  number <- function(value) format(value, digits = digits)
  # the observations are the sum of their weights, a whole number only
  # under whole weights
  c(sprintf("Matrix-normal fit by EM: %s observations of %d x %d, %d of %d entries missing (%s%%)",
            number(facts$nobs), facts$a, facts$b, facts$missing, facts$entries,
            number(100 * facts$missing / max(1, facts$entries))),
    sprintf("%s after %d iterations; log-likelihood %s (df %d)",
            if (facts$converged) "Converged" else "Not converged",
            facts$iterations, number(facts$loglik), facts$df),
    sprintf("Scale: %s (the covariance of vec(X) is scale * kronecker(col_cov, row_cov))",
            number(facts$scale)),
    if (isTRUE(is.finite(facts$t_df))) {
      sprintf(paste("Multivariate t with %s degrees of freedom (%s): the",
                    "covariance of vec(X) is df / (df - 2) times that"),
              number(facts$t_df),
              if (facts$t_df_estimated) "estimated" else "fixed")
    },
    if (isFALSE(facts$separable)) {
      "Not separable: the covariance of vec(X) is unstructured"
    } else {
      sprintf("Row covariance: %s; column covariance: %s",
              format_structure(facts$row_structure, facts$row_cov, digits),
              format_structure(facts$col_structure, facts$col_cov, digits))
    },
    if (isTRUE(facts$ridge > 0)) {
      sprintf("Ridge %s: penalised log-likelihood %s", number(facts$ridge),
              number(facts$penalized))
    })
}

#' @rdname mpem_fit-methods
#' @export
summary.mpem_fit <- function(object, ...) {
  ll <- logLik(object)
  structure(list(
    facts = fit_facts(object),
    loglik = ll,
    aic = stats::AIC(ll),
    bic = stats::BIC(ll),
    mean = object$mean,
    mean_model = object$mean_model,
    coefficients = object$coefficients,
    sd = matrix(sqrt(object$scale * t_variance_factor(object$t_df) *
                       outer(diag(object$row_cov), diag(object$col_cov))),
                nrow(object$mean), dimnames = dimnames(object$mean)),
    row_cor = stats::cov2cor(object$row_cov),
    col_cor = stats::cov2cor(object$col_cov)
  ), class = "summary.mpem_fit")
}

#' @rdname mpem_fit-methods
#' @export
print.summary.mpem_fit <- function(x, digits = 4, ...) {
  cat(fit_header(x$facts, digits), sep = "\n")
  cat(sprintf("AIC %s, BIC %s\n", format(x$aic, digits = digits),
              format(x$bic, digits = digits)))
  print_mean(x, digits)
  cat("\nStandard deviations of the entries:\n")
  print_rounded(x$sd, digits)
  if (isFALSE(x$facts$separable)) {
    cat("\nCorrelations of vec(X):\n")
    print_rounded(x$row_cor, digits)
    return(invisible(x))
  }
  cat("\nRow correlations:\n")
  print_rounded(x$row_cor, digits)
  cat("\nColumn correlations:\n")
  print_rounded(x$col_cor, digits)
  invisible(x)
}

#' @rdname mpem_fit-methods
#' @importFrom stats coef
#' @export
coef.mpem_fit <- function(object, ...) {
  if (is_plain_mean(object$mean_model)) object$mean else object$coefficients
}

#' @rdname mpem_fit-methods
#' @importFrom stats fitted
#' @export
fitted.mpem_fit <- function(object, ...) object$completed

#' @rdname mpem_fit-methods
#' @importFrom stats residuals
#' @export
residuals.mpem_fit <- function(object, ...) {
  completed <- object$completed
  if (!is_plain_mean(object$mean_model)) {
    means <- observation_means_of(object, object$mean_model$covariates)
    return(completed - shape_like_x(means, object$data))
  }
  if (length(dim(completed)) == 3) {
    return(sweep(completed, 1:2, object$mean))
  }
  sweep(completed, 2, as.vector(object$mean))
}

#' @rdname mpem_fit-methods
#' @importFrom stats logLik
#' @export
logLik.mpem_fit <- function(object, ...) {
  structure(object$loglik[object$iterations], df = object$df,
            nobs = object$nobs, class = "logLik")
}

#' @rdname mpem_fit-methods
#' @importFrom stats nobs
#' @export
nobs.mpem_fit <- function(object, ...) object$nobs
