#' Fit the matrix-normal model to data with missing entries by EM
#'
#' Maximum-likelihood (or, with `ridge` > 0, penalised maximum-likelihood)
#' estimates of the mean, the row covariance, the column covariance and the
#' scale of the matrix-normal model from matrix-variate observations with
#' missing entries, by an exact EM algorithm; with the missing entries imputed
#' by their conditional means and standard deviations under the estimates.
#'
#' Each observation is an `nrow` x `ncol` matrix \eqn{X_i} with
#' \eqn{\mathrm{vec}(X_i) \sim N(\mathrm{vec}(M), s \, (B \otimes A))}{vec(X_i)
#' ~ N(vec(M), s (B \%x\% A))}: `mean` \eqn{M}, `row_cov` \eqn{A}, `col_cov`
#' \eqn{B} and `scale` \eqn{s}. With covariates the mean depends on the
#' observation: \eqn{M_i = \sum_k z_{ik} B_k}{M_i = sum_k z_ik B_k}, \eqn{z_i}
#' its covariates (from `mean` and `data`) and each \eqn{B_k} an `nrow` x
#' `ncol` matrix of coefficients, optionally restricted to designs along the
#' rows and columns: \eqn{B_k = Q G_k P'}{B_k = Q G_k P'} with \eqn{Q} =
#' `row_design`, \eqn{P} = `col_design` (the growth-curve model of Potthoff
#' and Roy). Given the covariances the coefficients are generalised least
#' squares in closed form, so every M-step is exact. Missing entries are
#' assumed missing at random. The model, the iterations, what a fit guarantees (units, exact
#' moments, interrupts, degenerate data), the ridge and cluster fits are
#' described in `vignette("getting-started", package = "Tulvane")`.
#'
#' With gaps, an unstructured fit may have no maximum even with more
#' observations than the complete data need (at 20 observations with 40% of
#' the entries missing at random, for about 2% of 3 x 4 and 6.5% of 5 x 6
#' data sets): a covariance estimate becomes singular, and the fit stops with
#' an error of class `"tulvane_fit_error"`. A converged fit near that
#' boundary, whose row or column covariance in correlation form has a
#' reciprocal condition number below 1e-3 (as when an AR(1) or
#' compound-symmetry correlation reaches its bound), warns with class
#' `"tulvane_fit_warning"`: its imputations can be far off. A structure or
#' `ridge` > 0 gives a fit that exists.
#'
#' @param x The data: an `nrow` x `ncol` x `n` numeric array with the
#'   observations along the third dimension, an `n` x (`nrow` * `ncol`)
#'   numeric matrix whose row `i` holds observation `i` column by column, or
#'   a list of equal-size numeric matrices (matched by their row and column
#'   names where they have them, in the order of the first to name them;
#'   by position otherwise). Entries that are not finite (`NA`, `NaN`,
#'   `Inf`) are missing.
#' @param nrow,ncol The rows and columns of one observation. Taken from
#'   `dim(x)` when `x` is an array; when `x` is a matrix, give at least one.
#' @param weights `NULL` for equal weights, or non-negative observation
#'   weights with a positive, finite sum: one per observation (or one value
#'   for all). They count like repeated observations: the fit maximises the
#'   weighted log-likelihood, which it reports, and a weight of 2 gives the
#'   fit, log-likelihood and `nobs()` of the observation given twice. The
#'   estimates depend only on the weights' ratios (with a ridge, on their
#'   size next to `ridge` too).
#' @param sweeps No longer used: the E-step is exact. Giving it warns.
#' @param max_iter The largest number of iterations.
#' @param tol Convergence tolerance on the change of the log-likelihood per
#'   observed entry.
#' @param verbose `TRUE` to print one line per iteration: the iteration, the
#'   log-likelihood and its change per observed entry. Apart from it, a fit
#'   that runs for more than about 2 s in an interactive session shows a
#'   progress bar, unless `options(tulvane.progress = FALSE)`.
#' @param cl `NULL`, a number of local workers, or a cluster from
#'   [parallel::makeCluster()] on which to run the E-steps; each worker must
#'   have the same version of Tulvane installed. Where the data are too
#'   small for the workers to gain more than their exchanges cost (an
#'   estimate of an EM step's work against the time of an exchange), the fit
#'   runs in this session with a message of class
#'   `"tulvane_cluster_message"`, and workers given by number are not
#'   started. A cluster whose connections hold back small messages (made
#'   without `options(socketOptions = "no-delay")`, which costs about 40 ms
#'   an exchange) gets a warning of class `"tulvane_cluster_warning"`.
#' @param row_structure,col_structure The structure of the row and of the
#'   column covariance, each up to a positive factor: `"unstructured"`,
#'   `"diagonal"`, `"identity"`, `"cs"` (compound symmetry: equal variances,
#'   one correlation), `"ar1"` (first-order autoregression, for evenly spaced
#'   rows or columns in their order), `"csh"` and `"ar1h"` (those
#'   correlations with a variance for each row or column), `"toeplitz"`
#'   (equal variances, a free correlation for each lag, for evenly spaced
#'   rows or columns), or a symmetric positive definite
#'   matrix of order `nrow` (`ncol`) known up to a factor. Partial names are
#'   accepted. A structured fit can be compared with a larger one by
#'   [anova()].
#' @param ridge A non-negative penalty worth `ridge` observations that
#'   shrinks both covariances towards multiples of the identity; 0 for
#'   maximum likelihood. [mpem_choose_ridge()] chooses it by
#'   cross-validation.
#' @param start `NULL` to start from the observed means and variances; an
#'   earlier `mpem_fit()` on data of the same shape to continue from its
#'   estimates; or a list with `mean`, `row_cov` and `col_cov`, and
#'   optionally `scale` (without it, the size comes from the data).
#' @param accelerate `TRUE` for squared extrapolation (SQUAREM) steps,
#'   `FALSE` for plain EM steps.
#' @param separable `TRUE` for the Kronecker covariance; `FALSE` for an
#'   unstructured covariance of the whole observation, `vec(X_i)` (then
#'   `row_cov` is that covariance, with its rows named after the entries,
#'   and `col_cov` is 1 x 1). [anova()] of a separable fit against it tests
#'   separability. That fit needs, for every set of entries, more
#'   observations that observe all of them than the set has entries; with
#'   many entries and scattered gaps give `ridge` > 0.
#' @param mean The mean: `~ 1` (the default) for one mean matrix; a
#'   one-sided formula whose terms, evaluated in `data` as by [lm()]
#'   (factors, interactions, `poly()`), give each observation its covariates
#'   (`offset()` terms are refused: subtract a known offset from the data);
#'   or an `n` x K numeric matrix of covariates.
#' @param data A data frame with one row per observation, in which `mean`
#'   is evaluated. A missing or infinite covariate is an error that names
#'   the observation; unused factor levels are dropped, as by [lm()].
#'   Covariates may be in any units (dates and times among them): the fit
#'   runs on a well-conditioned basis of them, so rescaled covariates give
#'   the same fit with their coefficients rescaled. The observed entries
#'   must identify every coefficient: an entry missing in every observation
#'   of a factor level (or, without a design that ties it to others, in
#'   every observation) is an error that names the entry and the
#'   coefficients.
#' @param row_design,col_design `NULL` for a coefficient per row (column),
#'   or a numeric matrix with `nrow` (`ncol`) rows and independent columns
#'   on which every \eqn{B_k} is restricted: for growth curves a polynomial
#'   in time, `cbind(1, days, days^2)`; for a spatial grid a trend in the
#'   coordinates, `cbind(1, latitude)`; `matrix(1, nrow)` for a mean constant
#'   along that side. A design keeps that side in one common unit when the
#'   fit standardises the data.
#' @param keep_cov `TRUE` to return the conditional covariance of every
#'   observation's missing entries as `conditional_cov`. They take
#'   \eqn{8 m^2}{8 m^2} bytes for an observation with \eqn{m} missing
#'   entries, which for large observations is far more than the data, so by
#'   default they are left out: the fit itself never keeps them, and
#'   [predict.mpem_fit()] (`se.fit = TRUE`), [simulate.mpem_fit()] and
#'   [vcov.mpem_fit()] compute what they need when called.
#' @param threads The number of threads of the E-steps (without `cl`), or
#'   `NULL` (the default) for the cores available, or fewer where
#'   `getOption("Ncpus")` or the environment variable `OMP_THREAD_LIMIT` say
#'   so. The results are the same for any number. With `cl`, each worker
#'   runs one thread.
#' @param family `"normal"` for the matrix normal; `"t"` for heavy tails:
#'   the multivariate t with the same mean and scale matrix, `scale *
#'   kronecker(col_cov, row_cov)`, a gamma scale mixture of the normal in
#'   which each observation has its own scale. Observations far from the
#'   mean then count less in the estimates, and their imputations get wider
#'   conditional distributions. Missing entries are still assumed missing at
#'   random. With few observations for their entries the t's likelihood may
#'   have no maximum at small degrees of freedom (its scale shrinks towards
#'   the observations that the mean can pass through exactly); the fit then
#'   stops with an error of class `"tulvane_fit_error"` that says below
#'   which degrees of freedom this happens.
#' @param df The t's degrees of freedom: `NULL` to estimate them by maximum
#'   likelihood (between 1 and 1000, profiled at each E-step, which then
#'   takes two passes), or a number from 1 to 1000 to fix them. Only with
#'   `family = "t"`. Estimates at an end of the range are no maximum inside
#'   it and warn with class `"tulvane_fit_warning"`: at 1, often a sign of
#'   gross errors in the data; at 1000, of tails no heavier than the
#'   normal's.
#'
#' @return An object of class `"mpem_fit"`, a list with elements
#' \describe{
#'   \item{`mean`}{The `nrow` x `ncol` mean; with covariates, the weighted
#'     average of the observations' means.}
#'   \item{`coefficients`}{The mean's coefficients: one row per covariate
#'     (column of the model matrix), one column per entry (`"r,c"`) or, with
#'     designs, per pair of design columns; [coef()] gives them (the mean
#'     itself without covariates and designs), and `as.vector()` of them is
#'     in the order of [vcov.mpem_fit()].}
#'   \item{`row_cov`, `col_cov`}{The row and column covariances, normalised
#'     so that their diagonals average 1.}
#'   \item{`scale`}{The scale: the covariance of `vec(X)` is
#'     `scale * kronecker(col_cov, row_cov)`.}
#'   \item{`completed`}{`x` in its own shape, with the missing entries
#'     replaced by their conditional means given the observed entries; the
#'     observed entries are those of `x`, bit for bit.}
#'   \item{`conditional_sd`}{In the shape of `x`: the conditional standard
#'     deviation of each missing entry, 0 at observed entries.}
#'   \item{`conditional_cov`}{With `keep_cov = TRUE`, a list of the
#'     observations' conditional covariances of their missing entries (in the
#'     order of `which(is.na(x[, , i]))`), a 0 x 0 matrix where none is
#'     missing; observations with the same missing entries share one matrix.
#'     `NULL` otherwise.}
#'   \item{`missing`}{A logical array or matrix in the shape of `x`.}
#'   \item{`loglik`}{The observed-data log-likelihood after each iteration.}
#'   \item{`penalized_loglik`}{With `ridge` > 0, the penalised
#'     log-likelihood after each iteration; `NULL` otherwise.}
#'   \item{`iterations`, `evaluations`, `converged`}{The number of
#'     iterations and of E-steps, and whether the convergence test was met.}
#'   \item{`df`}{The number of free parameters (the t's degrees of freedom
#'     count when estimated).}
#'   \item{`family`, `t_df`, `t_df_estimated`}{`"normal"` or `"t"`, the t's
#'     degrees of freedom (`Inf` for the normal) and whether they were
#'     estimated.}
#'   \item{`row_structure`, `col_structure`, `ridge`}{As given (the
#'     structures as objects).}
#'   \item{`nobs`, `weights`, `call`}{The number of observations (the sum
#'     of the weights of the observations with at least one observed entry),
#'     their weights and the call.}
#'   \item{`timing`}{Seconds spent in the E-steps, the M-steps, the rest and
#'     in all.}
#' }
#' The remaining elements serve the methods. Dimnames of `x` name the rows
#' and columns of `mean`, `row_cov` and `col_cov`.
#'
#' @seealso `vignette("getting-started", package = "Tulvane")`;
#'   [summary.mpem_fit()], [plot.mpem_fit()], [predict.mpem_fit()],
#'   [simulate.mpem_fit()], [vcov.mpem_fit()], [anova.mpem_fit()];
#'   [mpem_moments()] for the E-step by Gauss-Seidel sweeps.
#' @export
#' @examples
#' # Weekly 4 x 7 matrices (variables x days) of New York air quality
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' fit
#' # the first week's ozone, imputed, with conditional standard deviations
#' rbind(observed = x["Ozone", , 1], imputed = fit$completed["Ozone", , 1],
#'       sd = fit$conditional_sd["Ozone", , 1])
#'
#' # The days as an AR(1) sequence, tested against the unstructured fit
#' fit_ar1 <- mpem_fit(x, col_structure = "ar1")
#' anova(fit_ar1, fit)
#'
#' # A shrunken fit
#' mpem_fit(x, ridge = 1)
#'
#' # Heavy tails: the multivariate t, its degrees of freedom estimated
#' fit_t <- mpem_fit(x, family = "t")
#' fit_t$t_df
#' anova(fit, fit_t)
#'
#' # Log weights of 50 chicks on 12 days (a few missing), a growth curve per
#' # diet with a variance per day, and the test of the diet
#' chicks <- transform(datasets::ChickWeight, log_weight = log(weight), one = 1)
#' x <- as_observations(chicks, id = "Chick", row = "Time", col = "one",
#'                      value = "log_weight")
#' diets <- data.frame(diet = chicks$Diet[match(dimnames(x)[[3]], chicks$Chick)])
#' days <- as.numeric(dimnames(x)[[1]])
#' growth <- cbind(level = 1, linear = days / 21, quadratic = (days / 21)^2)
#' by_diet <- mpem_fit(x, mean = ~ diet, data = diets, row_design = growth,
#'                     row_structure = "ar1h")
#' coef(by_diet)
#' anova(mpem_fit(x, row_design = growth, row_structure = "ar1h"), by_diet)
mpem_fit <- function(x, nrow = NULL, ncol = NULL, weights = NULL,
                     sweeps = NULL, max_iter = 500, tol = 1e-10,
                     verbose = FALSE, cl = NULL,
                     row_structure = "unstructured",
                     col_structure = "unstructured", ridge = 0, start = NULL,
                     accelerate = TRUE, separable = TRUE, keep_cov = FALSE,
                     mean = ~ 1, data = NULL, row_design = NULL,
                     col_design = NULL, threads = NULL,
                     family = c("normal", "t"), df = NULL) {
  call <- sys.call()
  started <- wall_seconds()
  covariate_frame <- data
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
  keep_cov <- check_flag(keep_cov, "keep_cov", call)
  # more threads than the pass can use are as good as its most
  threads <- min(check_whole_number(threads %||% default_threads(), "threads",
                                    1, call), 1024L)
  if (!(is_single_number(ridge) && is.finite(ridge) && ridge >= 0)) {
    abort_argument("ridge", "a single non-negative finite number",
                   describe(ridge), call)
  }
  model <- new_mean_model(mean, covariate_frame, row_design, col_design, n, a,
                          b, call)
  separable <- check_flag(separable, "separable", call)
  if (!separable) {
    check_whole_covariance(row_structure, col_structure, call)
    # one observation of a * b entries with an unstructured covariance
    a <- a * b
    b <- 1L
  }
  setup <- list(
    a = a, b = b, clock = new_clock(),
    row_structure = check_structure(row_structure, "row_structure", a, call),
    col_structure = check_structure(col_structure, "col_structure", b, call),
    t_df = check_family(family, df, call))

  missing <- missing_entries(data)
  # only the weights' ratios enter the estimates: the fit runs with weights
  # that average 1 over the observations that count (a weight below the
  # rounding of the largest counts as 0, adding less than that rounding) and
  # gives the log-likelihood back in the weights' own size
  relative <- weights / max(weights)
  relative[relative < .Machine$double.eps] <- 0
  weight_size <- max(weights) * mean(relative[relative > 0])
  weights <- relative / mean(relative[relative > 0])
  setup$ridge <- ridge / weight_size
  if (!is.finite(setup$ridge)) {
    abort_argument("weights", "weights whose size next to `ridge` is a finite double",
                   sprintf("weights averaging %g", weight_size), call)
  }
  entries <- entry_statistics(data$rows, weights)
  check_identified(entries$count > 0, data, call)
  check_enough_observations(sum(weights > 0), setup, call)
  # the mean's coefficients rest on the observations that count
  observed_count <- data$a * data$b - missing$count
  counting <- weights > 0 & observed_count > 0
  check_full_rank(model$covariates[counting, , drop = FALSE], "mean",
                  "covariates of the observations with weight and data", call)
  fitting <- fitting_model(model, counting)
  setup$designs <- layout_designs(fitting, separable)
  check_identified_mean(fitting, model, data$rows, counting, missing$count,
                        entries$count > 0, entry_dimnames(data), call)
  # names label the rows and columns of the observations' own layout only
  units <- data_units(entries, a, b, setup, setup$ridge,
                      if (a == data$a) entry_dimnames(data), call)
  units$location <- mean_model_location(units$location, entries, model)
  given_structures <- setup[c("row_structure", "col_structure")]
  setup$row_structure <- standardise_structure(setup$row_structure,
                                               units$row_spread)
  setup$col_structure <- standardise_structure(setup$col_structure,
                                               units$col_spread)
  setup$total_weight <- sum(weights)
  setup$weights <- weights
  setup$observed_count <- observed_count
  setup$observed_weight <- sum(entries$count)
  setup$loglik_shift <- loglik_shift(entries$count, units)
  # what the checks for a degenerate fit judge and name it by
  setup$covariates <- model$covariates
  setup$entry_variance <- robust_entry_variance(data$rows, weights, units)
  setup$shape <- list(a = data$a, b = data$b, dimnames = entry_dimnames(data))
  params <- if (is.null(start)) {
    initial_parameters(entries, units, a, b)
  } else {
    start_parameters(start, data, setup, units, call)
  }
  params$coefficients <- if (continues_mean_model(start, model)) {
    standardise_coefficients(
      fitting_coefficients(design_rows(start$coefficients, model), fitting),
      fitting$constant, units)
  } else {
    starting_coefficients(params$coefficients, fitting)
  }
  params <- structured_start(params, setup)

  user_cluster <- !is_whole_number(cl, 1)
  covariates <- fitting$covariates
  cl <- check_cluster(cl, call, workers_pay_for(!is.finite(data$rows), a, b,
                                                ncol(covariates), threads,
                                                call))
  runner <- if (is.null(cl)) {
    serial_runner(data, units, weights, covariates, a, b, threads)
  } else {
    cluster_runner(cl, observation_blocks(missing$count, a * b, length(cl)),
                   data, units, weights, covariates, a, b, user_cluster,
                   attr(cl, "exchange_seconds"))
  }
  on.exit(runner$close(), add = TRUE, after = FALSE)
  control <- list(max_iter = max_iter, tol = tol, verbose = verbose,
                  accelerate = accelerate)
  em <- time_limit_in_user_call(run_em(runner, params, setup, control))
  if (!em$converged) {
    warn_classed("tulvane_convergence_warning", sprintf(paste(
      "mpem_fit() did not converge in %s (last change of the",
      "log-likelihood per observed entry %.3g, tol %.3g); continue with",
      "`start = <this fit>`, or give a larger `max_iter`."),
      if (max_iter == 1) "1 iteration" else sprintf("%d iterations", max_iter),
      em$change, tol), call)
  } else {
    warn_near_boundary(em$state$params, setup, call)
  }
  if (is.null(setup$t_df)) warn_t_df_at_bound(em$state$params$t_df, call)
  moments <- runner$moments(em$state$params, keep_cov)
  fit <- new_mpem_fit(data, em, moments, units, missing$missing,
                      weights * weight_size,
                      weight_size, utils::modifyList(setup, given_structures),
                      control, call, model, fitting)
  fit$separable <- separable
  fit <- with_family(fit, em$state$params$t_df, is.null(setup$t_df))
  total <- wall_seconds() - started
  fit$timing <- c(setup$clock$seconds,
                  other = max(0, total - sum(setup$clock$seconds)),
                  total = total)
  fit
}

# The starting parameters from an earlier fit or a list(mean, row_cov,
# col_cov, scale), in the standardised units of this fit's data. The mean is
# in the observations' shape, the covariances in the fit's layout (`setup`).
start_parameters <- function(start, data, setup, units, call) {
  a <- setup$a
  b <- setup$b
  expected <- sprintf(paste(
    "NULL, an mpem_fit() of %d x %d observations, or a list with a finite",
    "%d x %d `mean`, positive definite %d x %d `row_cov` and %d x %d",
    "`col_cov`, and optionally a positive `scale`"), data$a, data$b, data$a,
    data$b, a, a, b, b)
  fits <- is.list(start) &&
    is.numeric(start$mean) &&
    identical(as.integer(dim(start$mean)), c(data$a, data$b)) &&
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
  params <- standardise_parameters(start$mean, start$row_cov, start$col_cov,
                                   start$scale %||% 1, units)
  # without a scale, the size comes from the data: unit variance on average
  # in the standardised units
  if (is.null(start$scale)) params$scale <- 1
  params
}

# Whether an earlier fit `start` has coefficients of the mean model's form.
continues_mean_model <- function(start, model) {
  inherits(start, "mpem_fit") &&
    identical(dim(start$coefficients),
              c(ncol(model$covariates), mean_basis_columns(model)))
}

# With `separable = FALSE` the covariance of the whole observation is
# unstructured: the structures of its sides have no meaning.
check_whole_covariance <- function(row_structure, col_structure, call) {
  for (side in c("row_structure", "col_structure")) {
    given <- if (side == "row_structure") row_structure else col_structure
    unstructured <- identical(given, "unstructured") ||
      (inherits(given, "tulvane_structure") && given$type == "unstructured")
    if (!unstructured) {
      abort_argument(side, paste(
        '"unstructured" (the default) when `separable = FALSE`, whose',
        "covariance of the whole observation has no rows and columns"),
        describe(given), call)
    }
  }
}

# The start moved into the structures: for each side the structured
# covariance closest to it in the sense of the M-step (the maximiser of the
# expected log-likelihood whose statistic is the start itself).
structured_start <- function(params, setup) {
  model_parameters(
    params$coefficients,
    structure_update(params$scale * params$row_cov, 1, setup$row_structure),
    structure_update(params$col_cov, 1, setup$col_structure))
}

new_mpem_fit <- function(data, em, moments, units, missing, weights,
                         weight_size, setup, control, call, model, fitting) {
  a <- setup$a
  b <- setup$b
  estimates <- unstandardise_parameters(em$state$params, units,
                                        fitting$constant)
  estimates$coefficients <- model_coefficients(estimates$coefficients, fitting)
  check_representable(estimates$coefficients)
  names <- entry_dimnames(data)
  # the observations' average mean (the mean itself without covariates), by
  # their shares of the weight, which cannot overflow as the weights can
  average <- if (is_plain_mean(model)) estimates$coefficients else
    crossprod(weights / sum(weights), model$covariates) %*%
      estimates$coefficients
  mean <- matrix(average, data$a, data$b, dimnames = names)
  coefficients <- design_coefficients(estimates$coefficients, model,
                                      names %||% list(NULL, NULL))
  if (b == 1 && data$b > 1) names <- list(entry_names(mean), NULL)
  shift <- setup$loglik_shift
  structure(list(
    mean = mean,
    coefficients = coefficients,
    row_cov = matrix(estimates$row_cov, a, a, dimnames = names[c(1, 1)]),
    col_cov = matrix(estimates$col_cov, b, b, dimnames = names[c(2, 2)]),
    scale = estimates$scale,
    completed = moments$completed,
    conditional_sd = moments$conditional_sd,
    conditional_cov = moments$conditional_cov,
    missing = missing,
    loglik = weight_size * (em$loglik - shift),
    penalized_loglik = if (setup$ridge > 0) {
      weight_size * (em$objective - shift)
    },
    iterations = em$iterations,
    evaluations = em$evaluations,
    converged = em$converged,
    df = length(coefficients) + structure_df(setup$row_structure) +
      structure_df(setup$col_structure) - 1,
    nobs = sum(weights[weights > 0 & setup$observed_count > 0]),
    weights = weights,
    row_structure = setup$row_structure,
    col_structure = setup$col_structure,
    ridge = setup$ridge * weight_size,
    tol = control$tol,
    accelerate = control$accelerate,
    units = units,
    data = data,
    mean_model = model,
    call = call
  ), class = "mpem_fit")
}
