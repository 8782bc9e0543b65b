# What the simulation studies in tools/ share: the model they draw from and
# the data sets they fit. Sourced by the study scripts, which run from the
# package's root with Tulvane installed.
source("tests/testthat/helper-reference.R")

# The script's whole-number arguments by name, from the command line in the
# order of `defaults`, which fills in those not given.
study_arguments <- function(defaults) {
  given <- as.integer(commandArgs(trailingOnly = TRUE))
  defaults[seq_along(given)] <- given
  as.list(defaults)
}

ar1_cov <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))

# The truth of the studies: vec X ~ N(vec M, V %x% U) with AR(1) U (rows,
# rho 0.5) and V (columns, rho 0.6), entries of M from 0.25 upwards.
study_truth <- function(a, b) {
  list(mean = matrix(seq_len(a * b) / 4, a, b), row_cov = ar1_cov(a, 0.5),
       col_cov = ar1_cov(b, 0.6))
}

# A data set of n observations from `truth` with entries hidden completely
# at random with probability `missing`, and its fit by `fit_model(x)`, whose
# result has an element `converged`. Data sets whose fit stops with an error
# (no maximum of the likelihood) or does not converge are drawn again and
# counted in `redrawn`.
draw_fitted <- function(n, truth, missing, fit_model = mpem_fit) {
  redrawn <- 0
  repeat {
    x <- simulate_matrix_normal(n, truth$mean, truth$row_cov, truth$col_cov)
    if (missing > 0) x <- hide_entries(x, missing)
    fit <- tryCatch(suppressWarnings(fit_model(x)),
                    tulvane_fit_error = function(e) NULL)
    if (!is.null(fit) && fit$converged) {
      return(list(x = x, fit = fit, redrawn = redrawn))
    }
    redrawn <- redrawn + 1
  }
}

# "0.951 (0.004)": a share with its Monte Carlo standard error over
# `replications` independent values.
format_share <- function(values) {
  sprintf("%.3f (%.3f)", mean(values), sd(values) / sqrt(length(values)))
}
