#' Fit the matrix-normal model to data with missing entries by EM
#'
#' Maximum-likelihood estimates of the mean, the row covariance, the column
#' covariance and the scale of the matrix-normal model, from matrix-variate
#' observations with missing entries, by the EM algorithm; with the missing
#' entries imputed by their conditional means.
#'
#' The model: each observation is an `nrow` x `ncol` matrix \eqn{X_i} with
#' \deqn{\mathrm{vec}(X_i) \sim N(\mathrm{vec}(M), s \, (B \otimes A)),}{vec(X_i)
#' ~ N(vec(M), s (B \%x\% A)),}
#' where \eqn{M} is `mean`, \eqn{A} is `row_cov` (the covariance between the
#' rows of an observation), \eqn{B} is `col_cov` (between its columns) and
#' \eqn{s} is `scale`. Only the product is identified, so `row_cov` and
#' `col_cov` are normalised to have diagonals that average 1 (their traces
#' are `nrow` and `ncol`), and `scale` carries the overall size: the variance
#' of entry \eqn{(r, c)} is `scale * row_cov[r, r] * col_cov[c, c]`. Missing
#' entries are assumed missing at random.
#'
#' Each iteration has two steps.
#' \describe{
#'   \item{E-step}{[mpem_moments()] under the current estimates, warm-started
#'     with the previous iteration's completed data and conditional
#'     covariances, with `sweeps` Gauss-Seidel sweeps: the conditional means
#'     of the missing entries and the corrections for their uncertainty.}
#'   \item{M-step}{The weighted mean of the completed data; then the row
#'     covariance given the column covariance, from the completed-data
#'     cross-products plus the row correction; then the column covariance
#'     given the new row covariance, plus the column correction (computed
#'     for the new row covariance); then the scale, the trace of the column
#'     update. These are the alternating ("flip-flop") maximum-likelihood
#'     updates, each maximising the expected complete-data log-likelihood
#'     over its part of the parameters.}
#' }
#' The log-likelihood recorded after each iteration is the exact
#' observed-data log-likelihood: the sum over observations of the log of the
#' marginal normal density of their observed entries. With an exact E-step it
#' never decreases; `sweeps` Gauss-Seidel sweeps approach the exact E-step,
#' and since each E-step starts where the last one stopped, a few sweeps per
#' iteration are usually enough. If the log-likelihood trace goes down,
#' increase `sweeps`. The fit has converged when the relative change of the
#' log-likelihood is at most `tol`. After the last iteration one more E-step
#' gives `completed` and `conditional_cov` under the final estimates.
#'
#' With a cluster `cl`, the observations are split into blocks of
#' consecutive observations, one block per worker, and each worker keeps its
#' block's completed data and conditional covariances between iterations. An
#' iteration sends the workers only the estimates; they return their
#' completed rows and corrections, and the corrections of the blocks are
#' summed on the master. The result equals the serial fit up to the rounding
#' of those sums (different orders of floating-point addition), which can
#' make the two differ in the last digits and, rarely, take a different
#' number of iterations. The workers must load the same version of Tulvane; what they
#' hold for the fit is released when it ends. A cluster pays off when the
#' E-step dominates: many missing entries per observation, or large
#' observations.
#'
#' @param x The data: either an `nrow` x `ncol` x `n` numeric array with the
#'   observations along the third dimension, or an `n` x (`nrow` * `ncol`)
#'   numeric matrix whose row `i` holds observation `i` column by column.
#'   Entries that are not finite (`NA`, `NaN`, `Inf`) are missing.
#' @param nrow,ncol The rows and columns of one observation. Taken from
#'   `dim(x)` when `x` is an array; when `x` is a matrix, give at least one.
#' @param weights `NULL` for equal weights, or non-negative observation
#'   weights, not all zero: one per observation (or one value for all). The
#'   fit maximises the weighted log-likelihood.
#' @param sweeps Gauss-Seidel sweeps per E-step, at least 1.
#' @param max_iter The largest number of EM iterations.
#' @param tol Convergence tolerance on the relative change of the
#'   log-likelihood.
#' @param verbose `TRUE` to print one line per iteration: the iteration, the
#'   log-likelihood and its relative change.
#' @param cl `NULL`, or a cluster from [parallel::makeCluster()] (which can
#'   span several machines) on which to run the E-steps.
#' @param row_structure,col_structure The structure of the row covariance
#'   \eqn{A} and of the column covariance \eqn{B}; each covariance of a
#'   structure may be multiplied by any positive number. One of
#'   \describe{
#'     \item{`"unstructured"`}{any symmetric positive definite matrix;}
#'     \item{`"diagonal"`}{\eqn{\mathrm{diag}(\sigma_1^2, \ldots,
#'       \sigma_k^2)}{diag(sigma_1^2, ..., sigma_k^2)}: uncorrelated rows
#'       (columns) with their own variances;}
#'     \item{`"identity"`}{\eqn{\sigma^2 I}{sigma^2 I}: uncorrelated, with
#'       equal variances;}
#'     \item{`"cs"`}{compound symmetry, \eqn{\sigma^2 ((1 - \rho) I + \rho
#'       J)}{sigma^2 ((1 - rho) I + rho J)} with \eqn{J} the matrix of ones
#'       and \eqn{-1 / (k - 1) < \rho < 1}{-1 / (k - 1) < rho < 1}: equal
#'       variances and one correlation between any two;}
#'     \item{`"ar1"`}{first-order autoregression, entries \eqn{\sigma^2
#'       \rho^{|i - j|}}{sigma^2 rho^|i - j|} with \eqn{-1 < \rho < 1}{-1 <
#'       rho < 1}: for rows (columns) that are evenly spaced in time or
#'       space, in their order;}
#'   }
#'   or a symmetric positive definite numeric matrix of order `nrow`
#'   (`ncol`): the covariance known up to a positive factor. Partial names
#'   (`"diag"`) are accepted. Each M-step maximises the expected
#'   complete-data log-likelihood within the structure, so the
#'   log-likelihood still never decreases with an exact E-step; the
#'   estimates are the maximum-likelihood estimates under the structured
#'   model, whose fit can be compared with a larger one by [anova()].
#'
#' @return An object of class `"mpem_fit"`, a list with elements
#' \describe{
#'   \item{`mean`}{The `nrow` x `ncol` mean.}
#'   \item{`row_cov`, `col_cov`}{The row and column covariances, normalised
#'     so that their diagonals average 1.}
#'   \item{`scale`}{The scale: the covariance of `vec(X)` is
#'     `scale * kronecker(col_cov, row_cov)`.}
#'   \item{`completed`}{`x` in its own shape, with the missing entries
#'     replaced by their conditional means given the observed entries.}
#'   \item{`conditional_sd`}{In the shape of `x`: the conditional standard
#'     deviation of each missing entry, 0 at observed entries.}
#'   \item{`conditional_cov`}{A list of the observations' conditional
#'     covariances of their missing entries, as in [mpem_moments()].}
#'   \item{`missing`}{A logical array or matrix in the shape of `x`.}
#'   \item{`loglik`}{The observed-data log-likelihood after each iteration.}
#'   \item{`iterations`, `converged`}{The number of iterations, and whether
#'     the relative change of the log-likelihood reached `tol`.}
#'   \item{`df`}{The number of free parameters: `nrow * ncol` for the
#'     mean, plus those of the row and of the column covariance, less 1
#'     (only their product is identified). A covariance of order \eqn{k} has
#'     \eqn{k (k + 1) / 2} when unstructured, \eqn{k} when diagonal, 2 for
#'     `"cs"` and `"ar1"` and 1 for `"identity"` or a fixed matrix (1 for all
#'     when \eqn{k = 1}).}
#'   \item{`row_structure`, `col_structure`}{The structures, as objects of
#'     class `"tulvane_structure"`.}
#'   \item{`nobs`, `weights`, `sweeps`, `call`}{The number of observations,
#'     their weights, the sweeps per E-step and the call.}
#' }
#' Entries of `x` that carry dimnames name the rows and columns of `mean`,
#' `row_cov` and `col_cov`.
#'
#' @seealso [mpem_moments()] for the E-step alone; [logLik.mpem_fit()],
#'   [summary.mpem_fit()] and [plot.mpem_fit()]; `demo("airquality",
#'   package = "Tulvane")` for a worked example on real data.
#' @export
#' @examples
#' # Weekly 4 x 7 matrices (variables x days) of New York air quality, whose
#' # ozone and solar radiation measurements have gaps
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' fit
#' logLik(fit)
#' round(cov2cor(fit$row_cov), 2)
#' # imputed ozone of the first week, with conditional standard deviations
#' rbind(observed = x["Ozone", , 1], imputed = fit$completed["Ozone", , 1],
#'       sd = fit$conditional_sd["Ozone", , 1])
#'
#' \donttest{
#' # The same fit with the E-steps on two local workers
#' cl <- parallel::makeCluster(2)
#' fit2 <- mpem_fit(x, cl = cl)
#' parallel::stopCluster(cl)
#' all.equal(fit$loglik, fit2$loglik)
#' }
#'
#' # The days of a week as an AR(1) series, tested against the unstructured
#' # column covariance
#' fit_ar1 <- mpem_fit(x, col_structure = "ar1")
#' fit_ar1$col_cov[1, ]
#' anova(fit_ar1, fit)
mpem_fit <- function(x, nrow = NULL, ncol = NULL, weights = NULL, sweeps = 2,
                     max_iter = 500, tol = 1e-8, verbose = FALSE, cl = NULL,
                     row_structure = "unstructured",
                     col_structure = "unstructured") {
  call <- sys.call()
  data <- observation_rows(x, nrow, ncol, call)
  a <- data$a
  b <- data$b
  n <- data$n
  rows <- data$rows
  weights <- check_weights(weights %||% 1, n, call, positive_sum = TRUE)
  sweeps <- check_whole_number(sweeps, "sweeps", 1, call)
  max_iter <- check_whole_number(max_iter, "max_iter", 1, call)
  if (!(is_single_number(tol) && is.finite(tol) && tol >= 0)) {
    abort_argument("tol", "a single non-negative number", describe(tol), call)
  }
  verbose <- check_flag(verbose, "verbose", call)
  cl <- check_cluster(cl, call)
  row_structure <- check_structure(row_structure, "row_structure", a, call)
  col_structure <- check_structure(col_structure, "col_structure", b, call)

  missing <- !is.finite(rows)
  counted <- weights > 0
  if (!any(!missing[counted, ])) {
    abort_argument("x", "data with at least one observed entry", describe(x),
                   call)
  }
  warn_unobserved(colSums(!missing[counted, , drop = FALSE]) == 0, a, call)
  params <- initial_parameters(rows, missing, weights, a, b)
  completed <- rows
  completed[missing] <- as.vector(params$mean)[col(rows)[missing]]
  runner <- if (is.null(cl)) {
    serial_runner(rows, completed, weights, sweeps)
  } else {
    cluster_runner(cl, observation_blocks(rowSums(missing), a * b, length(cl)),
                   rows, completed, weights, sweeps)
  }
  on.exit(runner$close())
  patterns <- missing_patterns(missing)

  loglik <- numeric(max_iter)
  previous <- fit_loglik(rows, missing, patterns, params, weights)
  converged <- FALSE
  for (iteration in seq_len(max_iter)) {
    params <- m_step(runner$e_step(params), runner, params, weights,
                     iteration, row_structure, col_structure)
    loglik[iteration] <- fit_loglik(rows, missing, patterns, params, weights)
    change <- (loglik[iteration] - previous) / abs(previous)
    if (verbose) {
      message(sprintf("iteration %4d  log-likelihood %.10g  relative change %10.3e",
                      iteration, loglik[iteration], change))
    }
    if (abs(loglik[iteration] - previous) <= tol * abs(previous)) {
      converged <- TRUE
      break
    }
    previous <- loglik[iteration]
  }
  if (!converged) {
    warning(sprintf(paste(
      "mpem_fit() did not converge in %d iterations (last relative change of",
      "the log-likelihood %.3g); increase `max_iter` or `tol`."),
      max_iter, change), call. = FALSE)
  }
  completed <- runner$e_step(params)$completed
  new_mpem_fit(data, params, completed, runner$conditional_cov(), missing,
               weights, loglik[seq_len(iteration)], converged, sweeps,
               row_structure, col_structure, call)
}

new_mpem_fit <- function(data, params, completed, conditional_cov, missing,
                         weights, loglik, converged, sweeps, row_structure,
                         col_structure, call) {
  a <- data$a
  b <- data$b
  names <- entry_dimnames(data)
  conditional_sd <- matrix(0, data$n, a * b)
  for (i in which(rowSums(missing) > 0)) {
    conditional_sd[i, missing[i, ]] <- sqrt(diag(conditional_cov[[i]]))
  }
  structure(list(
    mean = matrix(params$mean, a, b, dimnames = names),
    row_cov = matrix(params$row_cov, a, a, dimnames = names[c(1, 1)]),
    col_cov = matrix(params$col_cov, b, b, dimnames = names[c(2, 2)]),
    scale = params$scale,
    completed = shape_like_x(completed, data),
    conditional_sd = shape_like_x(conditional_sd, data),
    conditional_cov = conditional_cov,
    missing = shape_like_x(missing, data),
    loglik = loglik,
    iterations = length(loglik),
    converged = converged,
    df = a * b + structure_df(row_structure) + structure_df(col_structure) - 1,
    nobs = data$n,
    weights = weights,
    sweeps = sweeps,
    row_structure = row_structure,
    col_structure = col_structure,
    call = call
  ), class = "mpem_fit")
}

warn_unobserved <- function(unobserved, a, call) {
  if (!any(unobserved)) return()
  k <- which(unobserved) - 1
  entries <- sprintf("(%d, %d)", k %% a + 1, k %/% a + 1)
  warning(simpleWarning(sprintf(paste(
    "Entries %s are missing in every observation: their means are not",
    "identified and stay near their starting values."),
    paste(entries, collapse = ", ")), call))
}

# The parameters in the form the steps use: the covariances normalised to
# diagonals that average 1, the scale, the precisions and log-determinants.
# `row_cov` and `col_cov` may come unnormalised: only their product counts.
model_parameters <- function(mean, row_cov, col_cov, iteration = 0) {
  a <- nrow(row_cov)
  b <- nrow(col_cov)
  row_size <- sum(diag(row_cov)) / a
  col_size <- sum(diag(col_cov)) / b
  row_cov <- (row_cov + t(row_cov)) / (2 * row_size)
  col_cov <- (col_cov + t(col_cov)) / (2 * col_size)
  row_factor <- covariance_factor(row_cov, "row", iteration)
  col_factor <- covariance_factor(col_cov, "column", iteration)
  list(a = a, b = b, mean = matrix(mean, a, b),
       row_cov = row_cov, col_cov = col_cov, scale = row_size * col_size,
       row_precision = chol2inv(row_factor),
       col_precision = chol2inv(col_factor),
       row_log_det = 2 * sum(log(diag(row_factor))),
       col_log_det = 2 * sum(log(diag(col_factor))))
}

covariance_factor <- function(cov, which, iteration) {
  factor <- if (all(is.finite(cov))) {
    tryCatch(chol(cov), error = function(e) NULL)
  }
  if (is.null(factor)) {
    stop(structure(
      class = c("tulvane_fit_error", "error", "condition"),
      list(message = sprintf(paste(
        "The %s covariance estimate is not positive definite (iteration %d):",
        "the data carry too little information about it, or an entry is",
        "constant."), which, iteration), call = NULL)))
  }
  factor
}

# Means of the observed entries; a diagonal row covariance from the variances
# of the observed entries in each row, and a diagonal column covariance from
# those of the column after dividing each row by its standard deviation.
initial_parameters <- function(rows, missing, weights, a, b) {
  present <- !missing
  values <- rows
  values[missing] <- 0
  entry_weight <- colSums(weights * present)
  mean <- colSums(weights * values) / entry_weight
  row_of <- rep(seq_len(a), b)
  col_of <- rep(seq_len(b), each = a)
  unobserved <- entry_weight == 0
  if (any(unobserved)) {
    row_mean <- tapply(colSums(weights * values), row_of, sum) /
      tapply(entry_weight, row_of, sum)
    row_mean[!is.finite(row_mean)] <- sum(weights * values) / sum(entry_weight)
    mean[unobserved] <- row_mean[row_of[unobserved]]
  }
  residual <- (values - rep(mean, each = nrow(rows))) * present
  spread <- function(squares, groups) {
    variance <- tapply(colSums(weights * squares), groups, sum) /
      tapply(entry_weight, groups, sum)
    variance[!(is.finite(variance) & variance > 0)] <- 1
    as.vector(variance)
  }
  row_var <- spread(residual^2, row_of)
  col_var <- spread(residual^2 / rep(row_var[row_of], each = nrow(rows)),
                    col_of)
  model_parameters(mean, diag(row_var, a), diag(col_var, b))
}

fit_loglik <- function(rows, missing, patterns, params, weights) {
  residual <- rows - rep(params$mean, each = nrow(rows))
  residual[missing] <- 0
  observed_loglik(residual, missing, patterns, params, weights)
}

# The conditional maximisation steps: the mean; the row covariance given the
# column covariance; the column covariance (with the scale) given the new row
# covariance. R_i is observation i's completed residual, W the total weight:
#   A = (sum_i w_i R_i Q R_i' + row correction under Q) / (b W),
#   B = (sum_i w_i R_i' P R_i + column correction under P) / (a W),
# with P and Q the row and column precisions; the corrections hold the
# expected contributions of the missing entries' conditional covariances.
# These are the unstructured maximisers; structure_update() gives the
# maximiser within each side's structure from the same statistic and count.
# The E-step gives the row correction under Q; the column correction under
# the new P comes from the routine again, without updating the moments.
m_step <- function(moments, runner, params, weights, iteration,
                   row_structure, col_structure) {
  a <- params$a
  b <- params$b
  completed <- moments$completed
  n <- nrow(completed)
  total <- sum(weights)
  mean <- colSums(weights * completed) / total
  residual <- completed - rep(mean, each = n)
  weighted_residual <- weights * residual

  residual_q <- side_by_side_from_stacked(
    stacked(residual, a, b) %*% params$col_precision, a, b, n)
  row_cov <- structure_update(
    tcrossprod(side_by_side(weighted_residual, a, b), residual_q) +
      moments$row_correction, b * total, row_structure)
  row_step <- model_parameters(mean, row_cov, params$col_cov, iteration)

  p_residual <- stacked_from_side_by_side(
    row_step$row_precision %*% side_by_side(residual, a, b), a, b, n)
  col_cov <- structure_update(
    crossprod(stacked(weighted_residual, a, b), p_residual) +
      runner$col_correction(params, row_step$row_precision),
    a * total, col_structure)
  model_parameters(mean, row_step$row_cov, col_cov, iteration)
}
