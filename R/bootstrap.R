# Refits on bootstrap resamples of a fit's observations, or on data drawn
# from the fit, for draws, intervals and tests that carry the uncertainty of
# the estimates.

# Each refit starts from the fit's estimates and runs to convergence, which
# from there takes a few accelerated iterations. A resample whose likelihood
# has no maximum shows it only when iterated far enough (its covariance
# estimate creeps towards singularity): stopped early, its refit would pass
# for an estimate.
bootstrap_max_iter <- 500L

# A bootstrap data set that cannot be fitted is drawn again, up to this many
# times in a row: a model whose resamples fail that often has no estimate
# worth a bootstrap, and each failure can cost a refit of bootstrap_max_iter
# iterations.
bootstrap_attempts <- 20L

# Refits on resamples start from the fit's estimates. From a fit that did
# not converge they start from a point that is no estimate, and many run to
# bootstrap_max_iter in vain: the user is asked for a converged fit first.
check_converged <- function(fit, argument, call) {
  if (!isTRUE(fit$converged)) {
    abort_argument(argument, paste(
      "a fit that converged for a bootstrap (continue it with `start =",
      "<the fit>` or a larger `max_iter`)"), "a fit that did not converge",
      call)
  }
}

# list(value, redrawn): the fit of `fit`'s model to a resample of its
# observations drawn with replacement, and the resamples drawn before it, by
# reason (see redrawn_counts()). Uses the session's random numbers.
bootstrap_refit <- function(fit) {
  redraw_until_fitted(function() {
    refit_model(fit, sample.int(fit$data$n, fit$data$n, replace = TRUE))
  })
}

# The fit of `fit`'s model to its observations `observations` (with
# repeats), or to `rows` in their place (see refit()), warm-started from
# `fit` and run to convergence; or, when it cannot be had, the reason as
# redrawn_counts() names it.
refit_model <- function(fit, observations,
                        rows = fit$data$rows[observations, , drop = FALSE]) {
  refitted <- tryCatch(
    withCallingHandlers(
      refit(fit, observations, rows = rows, max_iter = bootstrap_max_iter),
      # the refit's own warnings (unidentified entry means, a fit near the
      # boundary) concern a fit that is only a step towards a draw; one that
      # does not converge is counted below
      tulvane_fit_warning = function(w) invokeRestart("muffleWarning"),
      tulvane_convergence_warning = function(w) invokeRestart("muffleWarning")),
    tulvane_argument_error = function(e) "too_sparse",
    tulvane_fit_error = function(e) "no_maximum")
  if (is.list(refitted) && !refitted$converged) "no_maximum" else refitted
}

# Observations drawn from a fit's model, as rows in the data's units, with
# the fit's missing entries missing. Under the t each observation's normal
# draw is divided by the square root of its mixing weight, drawn from its
# distribution with nothing observed.
simulate_observations <- function(fit) {
  rows <- fit$data$rows
  n <- nrow(rows)
  # from each side's factor: rows or columns in units far apart do not
  # make the Kronecker product's own factor fail
  factor <- sqrt(fit$scale) *
    kronecker(side_factor(fit$col_cov), side_factor(fit$row_cov))
  noise <- matrix(stats::rnorm(length(rows)), n) %*% factor
  noise <- noise / sqrt(draw_mixing_weights(fit$t_df, numeric(n), numeric(n)))
  drawn <- noise + observation_means_of(fit, fit$mean_model$covariates)
  drawn[!is.finite(rows)] <- NA
  drawn
}

# list(value, redrawn): the first value of draw() that is not a reason why
# it could not be fitted, and the numbers of those that were, by reason.
redraw_until_fitted <- function(draw) {
  redrawn <- redrawn_counts()
  for (attempt in seq_len(bootstrap_attempts)) {
    value <- draw()
    if (!is.character(value)) return(list(value = value, redrawn = redrawn))
    redrawn[[value]] <- redrawn[[value]] + 1L
  }
  abort_fit(sprintf(paste(
    "None of %d bootstrap data sets in a row could be fitted: %d found no",
    "maximum of the likelihood and %d had too little observed. A structured",
    "`row_structure` or `col_structure`, or `ridge` > 0, gives fits that",
    "exist."), bootstrap_attempts, redrawn[["no_maximum"]],
    redrawn[["too_sparse"]]))
}

# Resamples drawn again: those whose likelihood has no maximum (a covariance
# estimate became singular, or the refit did not converge) and those with
# too little observed to fit (a row or column never observed, too few
# observations for the structures).
redrawn_counts <- function(no_maximum = 0L, too_sparse = 0L) {
  c(no_maximum = no_maximum, too_sparse = too_sparse)
}

# The sum of the redrawn counts of several refits.
total_redrawn <- function(refits) {
  Reduce(`+`, lapply(refits, `[[`, "redrawn"), redrawn_counts())
}

# Says how many resamples were drawn again and why, when any were: the
# accepted refits come from resamples that have a maximum, so their spread
# describes those data sets only.
warn_redrawn <- function(redrawn, accepted, call) {
  if (sum(redrawn) == 0) return(invisible())
  reasons <- c(
    if (redrawn[["no_maximum"]] > 0) sprintf(
      "%d found no maximum of the likelihood", redrawn[["no_maximum"]]),
    if (redrawn[["too_sparse"]] > 0) sprintf(
      "%d had too little observed to fit", redrawn[["too_sparse"]]))
  warn_classed("tulvane_bootstrap_warning", sprintf(paste(
    "%d of %d bootstrap resamples were drawn again (%s). The refits kept are",
    "those of resamples that could be fitted, so their spread can understate",
    "the uncertainty; a structured `row_structure` or `col_structure`, or",
    "`ridge` > 0, gives fits that exist."), sum(redrawn),
    sum(redrawn) + accepted, paste(reasons, collapse = " and ")), call)
}

# fun(k, ...) for k in 1:R, with a progress bar called `name`, run on the
# workers of `cl` when given, whose random numbers are then seeded from the
# session's generator: set.seed() makes the results reproducible on a
# cluster of the same size. `fun` must be a namespace function, so that a
# worker that runs it loads Tulvane.
bootstrap_replicates <- function(R, fun, cl, ..., name) {
  if (is.null(cl)) {
    return(lapply_with_progress(seq_len(R), fun, ..., name = name))
  }
  parallel::clusterSetRNGStream(cl, sample.int(.Machine$integer.max, 1))
  raise_worker_error(parallel_lapply_with_progress(
    cl, seq_len(R), worker_call, fun, ..., name = name))
}
