# Refits on bootstrap resamples of a fit's observations, for draws and
# intervals that carry the uncertainty of the estimates.

# A resample's estimates only need to move from the fit's as far as that
# resample takes them: warm-started, a few accelerated iterations get there
# to well within their sampling spread.
bootstrap_max_iter <- 20L

# A resample that cannot be fitted (a row or column never observed, weights
# all zero, a singular covariance) is drawn again, up to this many times.
bootstrap_attempts <- 100L

# The fit of `fit`'s model (weights, structures, ridge) to a resample of its
# observations drawn with replacement, warm-started from `fit`. Uses the
# session's random numbers.
bootstrap_refit <- function(fit) {
  data <- fit$data
  for (attempt in seq_len(bootstrap_attempts)) {
    chosen <- sample.int(data$n, data$n, replace = TRUE)
    fitted <- tryCatch(
      withCallingHandlers(
        refit(fit, chosen, max_iter = bootstrap_max_iter),
        # the resample's own warnings (unidentified entry means, too few
        # iterations) concern a fit that is only a step towards a draw
        tulvane_fit_warning = function(w) invokeRestart("muffleWarning"),
        tulvane_convergence_warning = function(w) invokeRestart("muffleWarning")),
      tulvane_argument_error = function(e) NULL,
      tulvane_fit_error = function(e) NULL)
    if (!is.null(fitted)) return(fitted)
  }
  abort_fit(sprintf(paste(
    "None of %d bootstrap resamples of the observations could be fitted:",
    "the data are too sparse to resample."), bootstrap_attempts))
}
