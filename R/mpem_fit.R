#' Fit the matrix-normal model to data with missing entries by EM
#'
#' Maximum-likelihood (or, with `ridge` > 0, penalised maximum-likelihood)
#' estimates of the mean, the row covariance, the column covariance and the
#' scale of the matrix-normal model, from matrix-variate observations with
#' missing entries, by the EM algorithm; with the missing entries imputed by
#' their exact conditional means and standard deviations under the estimates.
#'
#' The model: each observation is an `nrow` x `ncol` matrix \eqn{X_i} with
#' \deqn{\mathrm{vec}(X_i) \sim N(\mathrm{vec}(M), s \, (B \otimes A)),}{vec(X_i)
#' ~ N(vec(M), s (B \%x\% A)),}
#' where \eqn{M} is `mean`, \eqn{A} is `row_cov` (the covariance between the
#' rows of an observation), \eqn{B} is `col_cov` (between its columns) and
#' \eqn{s} is `scale`. Only the product is identified, so `row_cov` and
#' `col_cov` are normalised to have diagonals that average 1, and `scale`
#' carries the overall size: the variance of entry \eqn{(r, c)} is
#' `scale * row_cov[r, r] * col_cov[c, c]`. Missing entries are assumed
#' missing at random.
#'
#' @section The iterations:
#' Each iteration has two steps.
#' \describe{
#'   \item{E-step}{For every observation, the exact conditional mean and
#'     covariance of its missing entries given its observed ones, from one
#'     Cholesky factor of the precision of its missing block, which also
#'     gives the observation's exact observed-data log-likelihood (compiled
#'     code, one pass over the observations).}
#'   \item{M-step}{The weighted mean of the completed data; then the row
#'     covariance given the column covariance, and the column covariance
#'     given the new row covariance (the "flip-flop" conditional
#'     maximisations), each from the expected completed-data cross-products
#'     \eqn{S_A = \sum_i w_i E[R_i B^{-1} R_i^T]}{S_A = sum_i w_i E[R_i B^-1 R_i']}
#'     (and likewise for the columns), which include the conditional
#'     covariances of the missing entries. With an unstructured side the
#'     update is \eqn{S_A / (b W)}{S_A / (b W)}, \eqn{W} the total weight; a
#'     structured side maximises the same expected log-likelihood over its
#'     structure (see `row_structure`).}
#' }
#' The log-likelihood (penalised, with a ridge) never decreases. With
#' `accelerate = TRUE` the iterations are squared extrapolation steps
#' (SQUAREM, scheme 3) on the mean and the covariances: two EM steps give a
#' direction, the extrapolated point is moved on by one more EM step, and it
#' is kept only when its log-likelihood is at least that after the first EM
#' step (otherwise the second EM step is taken), so the fit stays monotone
#' and reaches the same maximum in far fewer iterations. `accelerate =
#' FALSE` runs plain EM. An iteration is one such step; `evaluations` counts
#' the E-steps.
#'
#' The fit has converged when an iteration changes the log-likelihood by at
#' most `tol` per observed entry (the weighted count of observed entries),
#' a measure that a change of units does not move.
#'
#' @section Guarantees:
#' \describe{
#'   \item{Units}{The fit works on the data standardised by their weighted
#'     mean and pooled standard deviation and converts back, so a change of
#'     units \eqn{x \to c x}{x -> c x} gives `c * mean`, the same `row_cov`
#'     and `col_cov`, `c^2 * scale`, `c * conditional_sd`, the same number of
#'     iterations and a log-likelihood shifted by `-(observed entries) *
#'     log(c)`, up to rounding. Data whose squared deviations overflow or
#'     underflow a double (entries near 1e200 or 1e-160) are refused with an
#'     error that says so.}
#'   \item{Exact moments}{`completed`, `conditional_sd` and `conditional_cov`
#'     are the exact conditional moments under the returned estimates (to
#'     rounding), whatever the number of iterations.}
#'   \item{Interrupts}{The compiled pass checks for a user interrupt, so
#'     Ctrl-C stops a fit promptly and leaves the session usable.}
#'   \item{Degenerate data}{A row or column of the observation matrices that
#'     is never observed, data with nothing observed, and fewer observations
#'     than an unstructured fit needs (more than `max(nrow / ncol, ncol /
#'     nrow)`) stop with an error of class `"tulvane_argument_error"`; a
#'     borderline count warns. A covariance estimate that is not positive
#'     definite or becomes singular during the iterations (reciprocal
#'     condition number below 1e-12, where the log-likelihood grows without
#'     bound) stops with an error of class `"tulvane_fit_error"`. A single
#'     entry never observed (its row and column observed elsewhere) is only
#'     warned about: its variance is identified, its mean stays at its start.}
#' }
#'
#' @section Shrinkage:
#' With `ridge` \eqn{= \nu > 0} the fit maximises the penalised
#' log-likelihood
#' \deqn{\ell(M, \Sigma) - \frac{\nu}{2}\left(\log|\Sigma / \sigma_0^2| +
#'   \mathrm{tr}(\sigma_0^2 \Sigma^{-1})\right),}{l(M, Sigma) - (nu / 2)
#'   (log|Sigma / s0^2| + tr(s0^2 Sigma^-1)),}
#' with \eqn{\Sigma = s (B \otimes A)}{Sigma = s (B \%x\% A)} and
#' \eqn{\sigma_0^2}{s0^2} the pooled variance of the observed entries about
#' their entry means: an inverse-Wishart-type prior worth \eqn{\nu}{nu}
#' observations that pulls the row and the column covariance towards
#' multiples of the identity. The M-step stays in closed form (for an
#' unstructured side \eqn{A = (S_A + \nu\,\mathrm{tr}(B^{-1})\,\sigma_0^2 I) /
#' (b (W + \nu))}{A = (S_A + nu tr(B^-1) s0^2 I) / (b (W + nu))}), the fit
#' exists for any number of observations, and it is unchanged by a change of
#' units. `loglik` records the plain observed-data log-likelihood and
#' `penalized_loglik` the penalised one, which never decreases.
#'
#' @section Clusters:
#' With a cluster `cl` (or a number of local workers, which the fit starts
#' and stops), the observations are split into blocks of consecutive
#' observations, one per worker, of about equal work. Each worker keeps its
#' block's data and moments during the fit: an iteration sends the workers
#' the estimates and receives the log-likelihood, one weighted sum of the
#' completed rows and the `nrow` x `nrow` and `ncol` x `ncol` statistics,
#' summed on the master in block order. At the end the master computes the
#' completed rows and conditional covariances at the final estimates itself,
#' in one pass (cheaper than receiving them). The result equals the serial
#' fit up to the rounding of those block sums (different orders of
#' floating-point addition), which can make the two differ in the last digits
#' and, rarely, take a different number of iterations. Every worker must load the same
#' version of Tulvane as the master (checked when the fit starts): a socket
#' cluster across machines needs Tulvane of that version installed on every
#' node, and nodes that can reach the master. A cluster pays off when the
#' E-step dominates: many missing entries per observation, or large
#' observations. Starting local workers (`cl = 2`) takes about half a second
#' or more, so for fits that take a second or less, or for several fits,
#' make the cluster once and pass it to each fit. The exchanges are small
#' and frequent, so sockets that hold back small packets (R's default) add
#' about 40 ms to each: the fit's own local workers (`cl = 2`) send at once,
#' and a cluster made by hand does too when it is made after `options(socketOptions = "no-delay")` with
#' `rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))`.
#' Interrupting a fit while its workers compute leaves their answers unread
#' on the connections of `cl`, where the next call on it would read them as
#' its own: the fit then warns (class "tulvane_cluster_warning") that the
#' cluster must be replaced. A cluster that the fit makes is stopped anyway.
#'
#' @param x The data: an `nrow` x `ncol` x `n` numeric array with the
#'   observations along the third dimension, an `n` x (`nrow` * `ncol`)
#'   numeric matrix whose row `i` holds observation `i` column by column, or
#'   a list of equal-size numeric matrices. Entries that are not finite
#'   (`NA`, `NaN`, `Inf`) are missing.
#' @param nrow,ncol The rows and columns of one observation. Taken from
#'   `dim(x)` when `x` is an array; when `x` is a matrix, give at least one.
#' @param weights `NULL` for equal weights, or non-negative observation
#'   weights with a positive, finite sum: one per observation (or one value
#'   for all). The fit maximises the weighted log-likelihood.
#' @param sweeps No longer used: the E-step is exact. Giving it warns.
#' @param max_iter The largest number of iterations.
#' @param tol Convergence tolerance on the change of the log-likelihood per
#'   observed entry.
#' @param verbose `TRUE` to print one line per iteration: the iteration, the
#'   log-likelihood and its change per observed entry.
#' @param cl `NULL`, a number of local workers, or a cluster from
#'   [parallel::makeCluster()] (which can span several machines) on which to
#'   run the E-steps.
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
#'   log-likelihood still never decreases; the
#'   estimates are the maximum-likelihood estimates under the structured
#'   model, whose fit can be compared with a larger one by [anova()].
#' @param ridge A non-negative penalty that shrinks both covariances towards
#'   multiples of the identity (see Shrinkage); 0 for maximum likelihood.
#'   [mpem_choose_ridge()] chooses it by cross-validation.
#' @param start `NULL` to start from the observed means and variances; an
#'   earlier `mpem_fit()` on data of the same shape to continue from its
#'   estimates (a converged fit restarted on the same data stops within two
#'   iterations); or a list with `mean`, `row_cov` and `col_cov`, and
#'   optionally `scale` (without it, the size comes from the data).
#' @param accelerate `TRUE` for SQUAREM steps, `FALSE` for plain EM.
#'
#' @return An object of class `"mpem_fit"`, a list with elements
#' \describe{
#'   \item{`mean`}{The `nrow` x `ncol` mean.}
#'   \item{`row_cov`, `col_cov`}{The row and column covariances, normalised
#'     so that their diagonals average 1.}
#'   \item{`scale`}{The scale: the covariance of `vec(X)` is
#'     `scale * kronecker(col_cov, row_cov)`.}
#'   \item{`completed`}{`x` in its own shape, with the missing entries
#'     replaced by their exact conditional means given the observed entries;
#'     the observed entries are those of `x`, bit for bit.}
#'   \item{`conditional_sd`}{In the shape of `x`: the conditional standard
#'     deviation of each missing entry, 0 at observed entries.}
#'   \item{`conditional_cov`}{A list of the observations' conditional
#'     covariances of their missing entries (in the order of
#'     `which(is.na(x[, , i]))`), a 0 x 0 matrix where none is missing.}
#'   \item{`missing`}{A logical array or matrix in the shape of `x`.}
#'   \item{`loglik`}{The observed-data log-likelihood after each iteration.}
#'   \item{`penalized_loglik`}{With `ridge` > 0, the penalised
#'     log-likelihood after each iteration; `NULL` otherwise.}
#'   \item{`iterations`, `evaluations`, `converged`}{The number of
#'     iterations and of E-steps, and whether the convergence test was met.}
#'   \item{`df`}{The number of free parameters: `nrow * ncol` for the mean
#'     plus each side's covariance parameters, less 1.}
#'   \item{`row_structure`, `col_structure`, `ridge`}{As given (the
#'     structures as objects).}
#'   \item{`nobs`, `weights`, `call`}{The number of observations, their
#'     weights and the call.}
#'   \item{`timing`}{Seconds spent in the E-steps (with the
#'     log-likelihood, computed in the same pass), the M-steps, the rest
#'     (checks, start, results) and in all.}
#' }
#' The remaining elements (`units`, `data`, `tol`, `accelerate`) serve the
#' methods. Entries of `x` that carry dimnames name the rows and columns of
#' `mean`, `row_cov` and `col_cov`.
#'
#' @seealso [mpem_moments()] for the E-step by Gauss-Seidel sweeps;
#'   [logLik.mpem_fit()], [summary.mpem_fit()], [plot.mpem_fit()],
#'   [predict.mpem_fit()], [simulate.mpem_fit()], [vcov.mpem_fit()],
#'   [anova.mpem_fit()]; `demo("airquality", package = "Tulvane")` for a
#'   worked example on real data.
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
#' # The days as an AR(1) sequence: 2 column parameters instead of 28
#' fit_ar1 <- mpem_fit(x, col_structure = "ar1")
#' anova(fit_ar1, fit)
#'
#' # A shrunken fit, and one continued from an earlier fit
#' fit_ridge <- mpem_fit(x, ridge = 1)
#' again <- mpem_fit(x, start = fit)
#' again$iterations
#'
#' \donttest{
#' # The same fit with the E-steps on two local workers
#' fit2 <- mpem_fit(x, cl = 2)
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
    warn_classed("tulvane_deprecated",
                 "`sweeps` no longer has an effect: the E-step of mpem_fit() is exact.",
                 call)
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
    a = a, b = b, ridge = ridge, clock = new_clock(),
    row_structure = check_structure(row_structure, "row_structure", a, call),
    col_structure = check_structure(col_structure, "col_structure", b, call))

  missing <- !is.finite(data$rows)
  entries <- entry_statistics(data$rows, weights)
  check_identified(entries$count > 0, data, call)
  check_enough_observations(sum(weights > 0), data, setup, call)
  units <- data_units(entries, call)
  rows <- standardise_rows(data$rows, units)
  setup$total_weight <- sum(weights)
  setup$observed_weight <- sum(entries$count)
  # the density of the standardised values times the Jacobian 1 / spread of
  # each observed entry gives the log-likelihood in the data's units
  setup$loglik_shift <- setup$observed_weight * log(units$spread)
  params <- if (is.null(start)) {
    initial_parameters(entries, units, a, b)
  } else {
    start_parameters(start, data, units, call)
  }
  params <- structured_start(params, setup)

  user_cluster <- !is_whole_number(cl, 1)
  cl <- check_cluster(cl, call)
  runner <- if (is.null(cl)) {
    serial_runner(rows, weights, a, b)
  } else {
    cluster_runner(cl, observation_blocks(rowSums(missing), a * b, length(cl)),
                   rows, weights, a, b, user_cluster)
  }
  on.exit(runner$close(), add = TRUE, after = FALSE)
  control <- list(max_iter = max_iter, tol = tol, verbose = verbose,
                  accelerate = accelerate)
  em <- run_em(runner, params, setup, control)
  if (!em$converged) {
    warn_classed("tulvane_convergence_warning", sprintf(paste(
      "mpem_fit() did not converge in %d iterations (last change of the",
      "log-likelihood per observed entry %.3g, tol %.3g); continue with",
      "`start = <this fit>`, or give a larger `max_iter`."), max_iter,
      em$change, tol), call)
  }
  fit <- new_mpem_fit(data, em,
                      runner$moments(em$state$params, units$spread^2), units,
                      missing, weights, setup, control, call)
  total <- proc.time()[["elapsed"]] - started
  fit$timing <- c(setup$clock$seconds,
                  other = max(0, total - sum(setup$clock$seconds)),
                  total = total)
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

# The start moved into the structures: for each side the structured
# covariance closest to it in the sense of the M-step (the maximiser of the
# expected log-likelihood whose statistic is the start itself).
structured_start <- function(params, setup) {
  model_parameters(
    params$mean,
    structure_update(params$scale * params$row_cov, 1, setup$row_structure),
    structure_update(params$col_cov, 1, setup$col_structure))
}

new_mpem_fit <- function(data, em, moments, units, missing, weights, setup,
                         control, call) {
  a <- data$a
  b <- data$b
  params <- em$state$params
  names <- entry_dimnames(data)
  spread <- units$spread
  completed <- unstandardise_completed(moments$completed, data$rows, missing,
                                      units)
  shift <- setup$loglik_shift
  structure(list(
    mean = matrix(unstandardise_mean(params$mean, units), a, b,
                  dimnames = names),
    row_cov = matrix(params$row_cov, a, a, dimnames = names[c(1, 1)]),
    col_cov = matrix(params$col_cov, b, b, dimnames = names[c(2, 2)]),
    scale = params$scale * spread^2,
    completed = shape_like_x(completed, data),
    conditional_sd = shape_like_x(moments$conditional_sd, data),
    conditional_cov = moments$conditional_cov,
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
