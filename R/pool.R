#' Pool estimates from multiply imputed data by Rubin's rules
#'
#' Combines the estimates of one or more quantities computed on each of `m`
#' completed data sets (for example from draws of the missing entries of a
#' fit by [mpem_fit()]) into one estimate whose variance counts both the
#' sampling variance and the uncertainty about the missing entries.
#'
#' With \eqn{Q_j}{Q_j} and \eqn{U_j}{U_j} the estimate and its variance from
#' data set \eqn{j}{j}:
#' * the pooled estimate is \eqn{\bar Q = \frac{1}{m}\sum_j Q_j}{Qbar = sum_j Q_j / m};
#' * the within-imputation variance is
#'   \eqn{W = \frac{1}{m}\sum_j U_j}{W = sum_j U_j / m};
#' * the between-imputation variance is
#'   \eqn{B = \frac{1}{m-1}\sum_j (Q_j - \bar Q)^2}{B = sum_j (Q_j - Qbar)^2 / (m - 1)};
#' * the total variance is \eqn{T = W + (1 + 1/m) B}{T = W + (1 + 1/m) B},
#'   and the standard error \eqn{\sqrt{T}}{sqrt(T)};
#' * the relative increase in variance due to the missing entries is
#'   \eqn{r = (1 + 1/m) B / W}{r = (1 + 1/m) B / W}, and
#'   \eqn{\lambda = (1 + 1/m) B / T}{lambda = (1 + 1/m) B / T} the share of
#'   the total variance due to them;
#' * the degrees of freedom are Rubin's (1987)
#'   \eqn{\nu_{old} = (m - 1) / \lambda^2}{nu_old = (m - 1) / lambda^2}; with
#'   finite complete-data degrees of freedom \eqn{\nu_{com}}{nu_com}
#'   (`df_complete`), Barnard and Rubin's (1999) small-sample version
#'   \eqn{\nu = (1/\nu_{old} + 1/\nu_{obs})^{-1}}{nu = 1 / (1 / nu_old + 1 / nu_obs)}
#'   with \eqn{\nu_{obs} = \frac{\nu_{com} + 1}{\nu_{com} + 3} \nu_{com}
#'   (1 - \lambda)}{nu_obs = (nu_com + 1) / (nu_com + 3) * nu_com * (1 - lambda)},
#'   which never exceeds \eqn{\nu_{com}}{nu_com};
#' * the fraction of missing information is
#'   \eqn{\gamma = (r + 2 / (\nu + 3)) / (r + 1)}{gamma = (r + 2 / (nu + 3)) / (r + 1)}.
#'
#' When the estimates agree exactly (\eqn{B = 0}{B = 0}) the missing entries
#' add no uncertainty: \eqn{r = \lambda = 0}{r = lambda = 0} and the degrees
#' of freedom are those of the complete data, reduced by the factor
#' \eqn{(\nu_{com} + 1) / (\nu_{com} + 3)}{(nu_com + 1) / (nu_com + 3)}.
#'
#' Intervals and p-values use the t distribution with \eqn{\nu} degrees of
#' freedom (the normal distribution when \eqn{\nu}{nu} is infinite).
#'
#' @param estimates The estimates: a numeric vector with one value per
#'   imputation (one quantity), or an `m` x `p` matrix with one row per
#'   imputation and one column per quantity (`m` at least 2).
#' @param variances Their within-imputation variances: a vector like a vector
#'   `estimates`; an `m` x `p` matrix of the variances of the quantities; or
#'   a list of `m` covariance matrices of order `p`, one per imputation,
#'   which also gives the pooled covariance matrices.
#' @param df_complete The degrees of freedom of the estimates had there been
#'   no missing entries: a positive number, `Inf` for large samples.
#'
#' @return An object of class `"mpem_pool"`, a list with elements
#'   `estimate`, `within`, `between`, `total`, `se`, `riv` (\eqn{r}{r}),
#'   `lambda`, `df` and `fmi`, each a vector with one value per quantity,
#'   named after the columns of `estimates`; `m` and `df_complete`; and when
#'   `variances` is a list of covariance matrices, `within_cov`,
#'   `between_cov` and `total_cov`, the pooled covariance matrices (`NULL`
#'   otherwise). Its `print()` method shows the estimates with standard
#'   errors, degrees of freedom, 95% intervals, p-values against 0 and
#'   fractions of missing information; `confint()` gives the intervals at any
#'   level.
#'
#' @references
#' Rubin, D. B. (1987). *Multiple Imputation for Nonresponse in Surveys.*
#' Wiley.
#'
#' Barnard, J. and Rubin, D. B. (1999). Small-sample degrees of freedom with
#' multiple imputation. *Biometrika* 86, 948--955.
#'
#' @export
#' @examples
#' # The slope of ozone on temperature in the airquality data, estimated on
#' # five completed data sets whose missing entries are drawn one by one from
#' # their conditional normal distributions (a sketch: proper multiple
#' # imputation also draws them jointly and draws the parameters)
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' set.seed(1)
#' slopes <- t(sapply(1:5, function(j) {
#'   drawn <- fit$completed +
#'     fit$conditional_sd * array(rnorm(length(x)), dim(x))
#'   model <- lm(as.vector(drawn["Ozone", , ]) ~ as.vector(drawn["Temp", , ]))
#'   c(estimate = coef(model)[[2]], variance = vcov(model)[2, 2])
#' }))
#' pooled <- mpem_pool(slopes[, "estimate"], slopes[, "variance"],
#'                     df_complete = 147 - 2)
#' pooled
#' confint(pooled, level = 0.9)
#'
#' # Two quantities at once, with their covariance matrices
#' estimates <- cbind(a = c(1.1, 0.9, 1.3), b = c(2.0, 2.4, 2.1))
#' covariances <- replicate(3, diag(c(0.04, 0.09)), simplify = FALSE)
#' mpem_pool(estimates, covariances)$total_cov
mpem_pool <- function(estimates, variances, df_complete = Inf) {
  call <- sys.call()
  estimates <- check_estimates(estimates, call)
  m <- nrow(estimates)
  p <- ncol(estimates)
  if (!(is_single_number(df_complete) && df_complete > 0)) {
    abort_argument("df_complete", "a single positive number (Inf for large samples)",
                   describe(df_complete), call)
  }
  covariances <- NULL
  if (is.list(variances) && !is.data.frame(variances)) {
    covariances <- check_covariance_list(variances, m, p, call)
    within_cov <- Reduce(`+`, covariances) / m
    within <- diag(within_cov)
  } else {
    within <- colMeans(check_variances(variances, m, p, call))
  }
  between_cov <- stats::cov(estimates)
  between <- diag(between_cov)
  inflation <- 1 + 1 / m
  total <- within + inflation * between
  riv <- ifelse(between == 0, 0, inflation * between / within)
  lambda <- ifelse(between == 0, 0, inflation * between / total)
  df <- pooled_df(lambda, m, df_complete)
  quantity_names <- colnames(estimates)
  name <- function(values) stats::setNames(unname(values), quantity_names)
  pooled <- list(
    estimate = name(colMeans(estimates)),
    within = name(within),
    between = name(between),
    total = name(total),
    se = name(sqrt(total)),
    riv = name(riv),
    lambda = name(lambda),
    df = name(df),
    fmi = name(ifelse(is.infinite(riv), 1, (riv + 2 / (df + 3)) / (riv + 1))),
    m = m,
    df_complete = df_complete,
    within_cov = NULL,
    between_cov = NULL,
    total_cov = NULL
  )
  if (!is.null(covariances)) {
    dimnames(within_cov) <- list(quantity_names, quantity_names)
    dimnames(between_cov) <- list(quantity_names, quantity_names)
    pooled$within_cov <- within_cov
    pooled$between_cov <- between_cov
    pooled$total_cov <- within_cov + inflation * between_cov
  }
  structure(pooled, class = "mpem_pool")
}

# Rubin's degrees of freedom, (m - 1) / lambda^2, combined with the observed-
# data degrees of freedom of Barnard and Rubin when the complete data have
# finitely many. lambda = 0 makes Rubin's infinite, leaving the observed-data
# ones alone.
pooled_df <- function(lambda, m, df_complete) {
  rubin <- (m - 1) / lambda^2
  if (is.infinite(df_complete)) return(rubin)
  observed <- (df_complete + 1) / (df_complete + 3) * df_complete * (1 - lambda)
  1 / (1 / rubin + 1 / observed)
}

# Estimates as an m x p matrix with one column name per quantity.
check_estimates <- function(estimates, call) {
  dim <- dim(estimates)
  if (!is.numeric(estimates) || !(length(dim) %in% c(0, 2)) ||
      NROW(estimates) < 2 || NCOL(estimates) < 1) {
    abort_argument("estimates", paste(
      "a numeric vector with one value per imputation, or a matrix with one",
      "row per imputation, with at least 2 imputations"),
      describe(estimates), call)
  }
  if (any(!is.finite(estimates))) {
    abort_argument("estimates", "finite", "a value that is not finite", call)
  }
  estimates <- as.matrix(estimates)
  p <- ncol(estimates)
  colnames(estimates) <- colnames(estimates) %||%
    if (p == 1) "estimate" else paste0("estimate", seq_len(p))
  estimates
}

# Variances as an m x p matrix; a vector only for a single quantity.
check_variances <- function(variances, m, p, call) {
  fits <- is.numeric(variances) &&
    (if (is.null(dim(variances))) p == 1 && length(variances) == m else
      identical(as.integer(dim(variances)), as.integer(c(m, p))))
  if (!fits) {
    abort_argument("variances", sprintf(
      "a numeric %s of variances like `estimates` (%d imputations of %d %s), or a list of %d covariance matrices",
      if (p == 1) "vector" else "matrix", m, p,
      if (p == 1) "quantity" else "quantities", m), describe(variances), call)
  }
  check_variance_values(variances, call)
  matrix(as.double(variances), m, p)
}

check_covariance_list <- function(variances, m, p, call) {
  expected <- sprintf("a list of %d symmetric numeric %d x %d covariance matrices, one per imputation",
                      m, p, p)
  if (length(variances) != m) {
    abort_argument("variances", expected, describe(variances), call)
  }
  lapply(seq_len(m), function(j) {
    covariance <- variances[[j]]
    if (!is.numeric(covariance) || !identical(
      as.integer(dim(as.matrix(covariance))), as.integer(c(p, p)))) {
      abort_argument("variances", expected, sprintf(
        "a list whose element %d is %s", j, describe(covariance)), call)
    }
    covariance <- matrix(as.double(covariance), p, p)
    check_variance_values(diag(covariance), call)
    if (!isSymmetric(covariance, tol = 100 * .Machine$double.eps)) {
      abort_argument("variances", expected, sprintf(
        "a list whose element %d is not symmetric", j), call)
    }
    covariance
  })
}

check_variance_values <- function(variances, call) {
  if (any(!is.finite(variances) | variances < 0)) {
    abort_argument("variances", "finite and non-negative",
                   sprintf("a value of %s", format(
                     variances[!is.finite(variances) | variances < 0][1])),
                   call)
  }
}

#' @rdname mpem_pool
#' @param x,object A result of `mpem_pool()`.
#' @param digits Significant digits for printing.
#' @param ... Unused.
#' @export
print.mpem_pool <- function(x, digits = 4, ...) {
  cat(sprintf("Pooled by Rubin's rules from %d imputations%s\n", x$m,
              if (is.finite(x$df_complete)) {
                sprintf(" (complete-data df %s)",
                        format(x$df_complete, digits = digits))
              } else ""))
  interval <- confint(x)
  table <- data.frame(
    estimate = x$estimate,
    se = x$se,
    df = x$df,
    interval,
    p.value = 2 * stats::pt(-abs(x$estimate / x$se), x$df),
    fmi = x$fmi,
    check.names = FALSE
  )
  print(table, digits = digits)
  invisible(x)
}

#' @rdname mpem_pool
#' @param parm The quantities: names or positions; all of them by default.
#' @param level The confidence level.
#' @importFrom stats confint
#' @export
confint.mpem_pool <- function(object, parm, level = 0.95, ...) {
  call <- sys.call()
  level <- check_level(level, call)
  parm <- check_parm(if (!missing(parm)) parm, names(object$estimate),
                     "names or positions of the pooled quantities", call)
  tail <- (1 - level) / 2
  half_width <- stats::qt(1 - tail, object$df[parm]) * object$se[parm]
  interval <- cbind(object$estimate[parm] - half_width,
                    object$estimate[parm] + half_width)
  dimnames(interval) <- list(parm, percent_labels(c(tail, 1 - tail)))
  interval
}
