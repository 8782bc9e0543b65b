#' Pool estimates from multiply imputed data by Rubin's rules
#'
#' Combines the estimates of one or more quantities computed on each of `m`
#' completed data sets (for example from draws of the missing entries of a
#' fit by [mpem_fit()], as [mpem_impute()] makes them) into one estimate whose variance counts both the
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
#'   imputation and one column per quantity (`m` at least 2); or a list of
#'   fitted models, one per imputation (as [with.mpem_imputations()] gives),
#'   whose `coef()` and `vcov()` give the estimates and their covariance
#'   matrices (for a multivariate model, such as [lm()] with a matrix
#'   response, `as.vector(coef())` under the names of `vcov()`).
#' @param variances Their within-imputation variances: a vector like a vector
#'   `estimates`; an `m` x `p` matrix of the variances of the quantities; or
#'   a list of `m` covariance matrices of order `p`, one per imputation,
#'   which also gives the pooled covariance matrices. `NULL` for a list of
#'   models.
#' @param df_complete The degrees of freedom of the estimates had there been
#'   no missing entries: a positive number, `Inf` for large samples. `NULL`
#'   for the smallest `df.residual()` of a list of models (`Inf` when a model
#'   has none), and `Inf` otherwise. A quantity whose estimates differ
#'   between imputations must then have a positive within-imputation
#'   variance.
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
#' # The slope of ozone on temperature over the days of the airquality data
#' # (weekly 4 x 7 matrices of variables x days, with gaps), by least squares
#' # on 20 completed copies of the data, pooled
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(variable = colnames(aq), day = 1:7, week = 1:21))
#' fit <- mpem_fit(x)
#' imputations <- mpem_impute(fit, m = 20, seed = 1)
#' pooled <- mpem_pool(with(imputations, lm(Ozone ~ Temp), form = "columns"))
#' pooled
#' confint(pooled, "Temp", level = 0.9)
#'
#' # The same from estimates and variances computed by hand, one row per copy
#' slopes <- t(sapply(imputations$completed, function(completed) {
#'   model <- lm(as.vector(completed["Ozone", , ]) ~ as.vector(completed["Temp", , ]))
#'   c(coef(model)[[2]], vcov(model)[2, 2])
#' }))
#' mpem_pool(slopes[, 1], slopes[, 2], df_complete = 147 - 2)
mpem_pool <- function(estimates, variances = NULL, df_complete = NULL) {
  call <- sys.call()
  variances_argument <- "variances"
  if (is.list(estimates) && !is.data.frame(estimates)) {
    if (!is.null(variances)) {
      abort_argument("variances", paste(
        "NULL when `estimates` is a list of fitted models, whose vcov()",
        "gives them"), describe(variances), call)
    }
    analyses <- model_estimates(estimates, call)
    estimates <- analyses$estimates
    variances <- analyses$covariances
    df_complete <- df_complete %||% analyses$df_complete
    variances_argument <- "estimates"
  }
  estimates <- check_estimates(estimates, call)
  m <- nrow(estimates)
  p <- ncol(estimates)
  df_complete <- df_complete %||% Inf
  if (!(is_single_number(df_complete) && df_complete > 0)) {
    abort_argument("df_complete", "a single positive number (Inf for large samples)",
                   describe(df_complete), call)
  }
  if (is.null(variances)) {
    abort_argument("variances", paste(
      "the within-imputation variances of `estimates`, unless `estimates`",
      "is a list of fitted models"), "NULL", call)
  }
  covariances <- NULL
  if (is.list(variances) && !is.data.frame(variances)) {
    covariances <- check_covariance_list(variances, m, p, variances_argument,
                                         call)
    within_cov <- Reduce(`+`, covariances) / m
    within <- diag(within_cov)
  } else {
    within <- colMeans(check_variances(variances, m, p, call))
  }
  between_cov <- stats::cov(estimates)
  between <- diag(between_cov)
  quantity_names <- colnames(estimates)
  check_within_positive(within, between, df_complete, quantity_names,
                        variances_argument, call)
  inflation <- 1 + 1 / m
  total <- within + inflation * between
  riv <- ifelse(between == 0, 0, inflation * between / within)
  lambda <- ifelse(between == 0, 0, inflation * between / total)
  # 1 - lambda as W / T, which keeps its digits when W is far below B
  observed_share <- ifelse(between == 0, 1, within / total)
  df <- pooled_df(lambda, observed_share, m, df_complete)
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
pooled_df <- function(lambda, observed_share, m, df_complete) {
  rubin <- (m - 1) / lambda^2
  if (is.infinite(df_complete)) return(rubin)
  observed <- (df_complete + 1) / (df_complete + 3) * df_complete *
    observed_share
  1 / (1 / rubin + 1 / observed)
}

# With finite complete-data df, a quantity that varies between imputations
# but has no within-imputation variance would get 0 degrees of freedom (all
# of its information missing) and intervals of no meaning.
check_within_positive <- function(within, between, df_complete, names,
                                  argument, call) {
  degenerate <- within == 0 & between > 0
  if (is.finite(df_complete) && any(degenerate)) {
    abort_argument(argument, paste(
      "positive within-imputation variances for quantities whose estimates",
      "differ between imputations when `df_complete` is finite (with none,",
      "the small-sample degrees of freedom are 0); give the complete-data",
      "variances, or `df_complete = Inf`"), sprintf(
        "a within-imputation variance of 0 for `%s`",
        names[which(degenerate)[1]]), call)
  }
}

# The estimates, covariances and complete-data degrees of freedom of a list
# of fitted models, from their coef(), vcov() and df.residual(): the
# smallest of the models' residual df, or Inf when a model has none.
model_estimates <- function(models, call) {
  expected <- paste(
    "a list of at least 2 fitted models with coef() and vcov() methods, one",
    "per imputation, whose coefficients have the same names")
  if (length(models) < 2) {
    abort_argument("estimates", expected, describe(models), call)
  }
  coefficients <- lapply(seq_along(models), function(j) {
    value <- model_coefficients_vector(models[[j]])
    if (!is.numeric(value) || length(value) == 0 || !is.null(dim(value))) {
      abort_argument("estimates", expected, sprintf(
        "a list whose element %d has no coefficients: %s", j,
        describe(models[[j]])), call)
    }
    if (anyNA(value)) {
      abort_argument("estimates", paste(expected, "and are all estimated"),
                     sprintf("a list whose model %d leaves `%s` NA (aliased)",
                             j, names(value)[is.na(value)][1]), call)
    }
    value
  })
  quantity_names <- names(coefficients[[1]])
  for (j in seq_along(coefficients)) {
    if (!identical(names(coefficients[[j]]), quantity_names)) {
      abort_argument("estimates", expected, sprintf(
        "a list whose models 1 and %d have different coefficients", j), call)
    }
  }
  covariances <- lapply(models, function(model) {
    tryCatch(stats::vcov(model), error = function(e) NULL)
  })
  residual_df <- vapply(models, function(model) {
    value <- tryCatch(stats::df.residual(model), error = function(e) NULL)
    if (is_single_number(value) && value > 0) value else Inf
  }, numeric(1))
  list(estimates = do.call(rbind, coefficients), covariances = covariances,
       df_complete = min(residual_df))
}

# coef() of a model as a named vector. A multivariate model's coefficients
# (a matrix, as lm() with a matrix response or mpem_fit() with covariates
# give) are taken as as.vector(coef()), named as its vcov() names them,
# which is the order of vcov() for both.
model_coefficients_vector <- function(model) {
  value <- tryCatch(stats::coef(model), error = function(e) NULL)
  if (!is.matrix(value)) return(value)
  names <- tryCatch(rownames(stats::vcov(model)), error = function(e) NULL)
  if (length(names) != length(value)) return(value)
  stats::setNames(as.vector(value), names)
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
  check_variance_values(variances, "variances", call)
  matrix(as.double(variances), m, p)
}

check_covariance_list <- function(variances, m, p, argument, call) {
  expected <- sprintf("a list of %d symmetric numeric %d x %d covariance matrices, one per imputation",
                      m, p, p)
  if (length(variances) != m) {
    abort_argument(argument, expected, describe(variances), call)
  }
  lapply(seq_len(m), function(j) {
    covariance <- variances[[j]]
    if (!is.numeric(covariance) || !identical(
      as.integer(dim(as.matrix(covariance))), as.integer(c(p, p)))) {
      abort_argument(argument, expected, sprintf(
        "a list whose element %d is %s", j, describe(covariance)), call)
    }
    covariance <- matrix(as.double(covariance), p, p)
    if (any(!is.finite(covariance))) {
      abort_argument(argument, expected, sprintf(
        "a list whose element %d has entries that are not finite", j), call)
    }
    check_variance_values(diag(covariance), argument, call)
    if (!isSymmetric(covariance, tol = 100 * .Machine$double.eps)) {
      abort_argument(argument, expected, sprintf(
        "a list whose element %d is not symmetric", j), call)
    }
    # positive semi-definite up to the rounding of its largest eigenvalue
    eigenvalues <- eigen(covariance, symmetric = TRUE, only.values = TRUE)$values
    if (min(eigenvalues) < -100 * p * .Machine$double.eps * max(abs(eigenvalues))) {
      abort_argument(argument, paste(expected, "(positive semi-definite)"),
                     sprintf(paste("a list whose element %d has the negative",
                                   "eigenvalue %s"), j,
                             format(min(eigenvalues), digits = 3)), call)
    }
    covariance
  })
}

check_variance_values <- function(variances, argument, call) {
  if (any(!is.finite(variances) | variances < 0)) {
    abort_argument(argument, "finite and non-negative",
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
    p.value = pooled_tests(x)$p.value,
    fmi = x$fmi,
    check.names = FALSE
  )
  print(table, digits = digits)
  invisible(x)
}

# The t statistics of the pooled estimates against 0, with their two-sided
# p-values on the pooled degrees of freedom.
pooled_tests <- function(pooled) {
  statistic <- pooled$estimate / pooled$se
  data.frame(statistic = unname(statistic),
             p.value = unname(2 * stats::pt(-abs(statistic), pooled$df)))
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
