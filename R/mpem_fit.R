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
#'   \item{`df`}{The number of free parameters:
#'     `nrow * ncol + nrow * (nrow + 1) / 2 + ncol * (ncol + 1) / 2 - 1`.}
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
mpem_fit <- function(x, nrow = NULL, ncol = NULL, weights = NULL,
                     sweeps = NULL, max_iter = 500, tol = 1e-10,
                     verbose = FALSE, cl = NULL,
                     row_structure = "unstructured",
                     col_structure = "unstructured", ridge = 0, start = NULL,
                     accelerate = TRUE) {
  call <- sys.call()
  started <- proc.time()[["elapsed"]]
  data <- observation_rows(x, nrow, ncol, call)
  a <- data$a
  b <- data$b
  n <- data$n
  weights <- check_weights(weights %||% 1, n, call, positive_sum = TRUE)
  if (!is.null(sweeps)) {
    warning(structure(class = c("tulvane_deprecated", "warning", "condition"),
                      list(message = paste(
                        "`sweeps` no longer has an effect: the E-step of",
                        "mpem_fit() is exact."), call = call)))
  }
  max_iter <- check_whole_number(max_iter, "max_iter", 1, call)
  if (!(is_single_number(tol) && is.finite(tol) && tol >= 0)) {
    abort_argument("tol", "a single non-negative number", describe(tol), call)
  }
  verbose <- check_flag(verbose, "verbose", call)
  accelerate <- check_flag(accelerate, "accelerate", call)
  if (!(is_single_number(ridge) && is.finite(ridge) && ridge >= 0)) {
    abort_argument("ridge", "a single non-negative finite number",
                   describe(ridge), call)
  }
  setup <- list(
    a = a, b = b, ridge = ridge,
    row_structure = check_structure(row_structure, "row_structure", a, call),
    col_structure = check_structure(col_structure, "col_structure", b, call))

  missing <- !is.finite(data$rows)
  counted <- weights > 0
  check_identified(missing, counted, data, call)
  check_enough_observations(sum(counted), data, setup, call)
  units <- data_units(data$rows, missing, weights, call)
  rows <- standardise_rows(data$rows, units)
  setup$total_weight <- sum(weights)
  setup$observed_weight <- sum(weights * !missing)
  # the density of the standardised values times the Jacobian 1 / spread of
  # each observed entry gives the log-likelihood in the data's units
  setup$loglik_shift <- setup$observed_weight * log(units$spread)
  params <- if (is.null(start)) {
    initial_parameters(rows, missing, weights, a, b)
  } else {
    start_parameters(start, data, units, call)
  }

  cl <- check_cluster(cl, call)
  runner <- if (is.null(cl)) {
    serial_runner(rows, weights, a, b)
  } else {
    cluster_runner(cl, observation_blocks(rowSums(missing), a * b, length(cl)),
                   rows, weights, a, b)
  }
  on.exit(runner$close(), add = TRUE, after = FALSE)
  control <- list(max_iter = max_iter, tol = tol, verbose = verbose,
                  accelerate = accelerate)
  em <- run_em(runner, params, setup, control)
  if (!em$converged) {
    warning(structure(class = c("tulvane_convergence_warning", "warning",
                                "condition"),
                      list(message = sprintf(paste(
                        "mpem_fit() did not converge in %d iterations (last",
                        "change of the log-likelihood per observed entry %.3g,",
                        "tol %.3g); continue with `start = <this fit>`, or",
                        "give a larger `max_iter`."), max_iter, em$change, tol),
                        call = call)))
  }
  fit <- new_mpem_fit(data, em, runner$moments(), units, missing, weights,
                      setup, control, call)
  fit$timing <- c(total = proc.time()[["elapsed"]] - started)
  fit
}

# The starting parameters from an earlier fit or a list(mean, row_cov,
# col_cov, scale), in the standardised units of this fit's data.
start_parameters <- function(start, data, units, call) {
  a <- data$a
  b <- data$b
  expected <- sprintf(paste(
    "NULL, an mpem_fit() of %d x %d observations, or a list with a finite",
    "%d x %d `mean`, positive definite %d x %d `row_cov` and %d x %d",
    "`col_cov`, and optionally a positive `scale`"), a, b, a, b, a, a, b, b)
  fits <- is.list(start) &&
    is.numeric(start$mean) && identical(as.integer(dim(start$mean)), c(a, b)) &&
    all(is.finite(start$mean)) &&
    is.numeric(start$row_cov) && identical(as.integer(dim(start$row_cov)), c(a, a)) &&
    is.numeric(start$col_cov) && identical(as.integer(dim(start$col_cov)), c(b, b)) &&
    (is.null(start$scale) || (is_single_number(start$scale) &&
                                is.finite(start$scale) && start$scale > 0))
  if (!fits) abort_argument("start", expected, describe(start), call)
  if (!is_positive_definite(start$row_cov) ||
      !is_positive_definite(start$col_cov)) {
    abort_argument("start", expected,
                   "covariances that are not symmetric positive definite", call)
  }
  standard <- standardise_parameters(matrix(as.double(start$mean), a, b),
                                     start$scale %||% 1, units)
  # without a scale, the size comes from the data: unit variance on average
  # in the standardised units
  size <- if (is.null(start$scale)) {
    1 / (mean(diag(start$row_cov)) * mean(diag(start$col_cov)))
  } else {
    standard$scale
  }
  model_parameters(standard$mean, size * start$row_cov, start$col_cov)
}

new_mpem_fit <- function(data, em, moments, units, missing, weights, setup,
                         control, call) {
  a <- data$a
  b <- data$b
  params <- em$state$params
  names <- entry_dimnames(data)
  spread <- units$spread
  completed <- unstandardise_mean(moments$completed, units)
  completed[!missing] <- data$rows[!missing]
  conditional_cov <- lapply(moments$conditional_cov, function(cov) cov * spread^2)
  conditional_sd <- matrix(0, data$n, a * b)
  for (i in which(rowSums(missing) > 0)) {
    conditional_sd[i, missing[i, ]] <- sqrt(diag(conditional_cov[[i]]))
  }
  shift <- setup$loglik_shift
  structure(list(
    mean = matrix(unstandardise_mean(params$mean, units), a, b,
                  dimnames = names),
    row_cov = matrix(params$row_cov, a, a, dimnames = names[c(1, 1)]),
    col_cov = matrix(params$col_cov, b, b, dimnames = names[c(2, 2)]),
    scale = params$scale * spread^2,
    completed = shape_like_x(completed, data),
    conditional_sd = shape_like_x(conditional_sd, data),
    conditional_cov = conditional_cov,
    missing = shape_like_x(missing, data),
    loglik = em$loglik - shift,
    penalized_loglik = if (setup$ridge > 0) em$objective - shift,
    iterations = em$iterations,
    evaluations = em$evaluations,
    converged = em$converged,
    df = a * b + structure_df(setup$row_structure) +
      structure_df(setup$col_structure) - 1,
    nobs = data$n,
    weights = weights,
    row_structure = setup$row_structure,
    col_structure = setup$col_structure,
    ridge = setup$ridge,
    tol = control$tol,
    accelerate = control$accelerate,
    units = units,
    data = data,
    call = call
  ), class = "mpem_fit")
}
