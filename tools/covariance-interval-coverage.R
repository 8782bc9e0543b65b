# Coverage of confint(parm = "cov")'s 95% bootstrap intervals for the row and
# column correlations and the variances of the entries at n = 20. Run from
# the package's root, with Tulvane installed:
#   Rscript tools/covariance-interval-coverage.R [replications] [R]
# (defaults 200 and 200, the number of bootstrap data sets of confint();
# 18 minutes on a shared two-core machine). Coverage is averaged over the
# correlations (and over the variances) of each data set; its standard
# error is taken over the data sets. A fit so near the edge that confint() cannot fit its
# bootstrap data sets (it stops with an error that says so) has no interval:
# those data sets are counted apart, and the coverage is over the others.
library(Tulvane)
source("tools/study-helpers.R")
arguments <- study_arguments(c(replications = 200, R = 200))
replications <- arguments$replications
R <- arguments$R
n <- 20
set.seed(1979)
started <- proc.time()[["elapsed"]]
cat(sprintf(paste0(
  "%d data sets of n = %d, R = %d; share of the 95%% intervals that cover\n",
  "the truth\n"), replications, n, R))
cat(sprintf("%-6s %-8s %-15s %-15s %-11s %s\n", "shape", "missing",
            "correlations", "variances", "no maximum", "no interval"))
for (setting in list(c(3, 4, 0), c(3, 4, 0.4), c(5, 6, 0.2))) {
  truth <- study_truth(setting[1], setting[2])
  true_fit <- list(row_cov = truth$row_cov, col_cov = truth$col_cov,
                   scale = 1, t_df = Inf, t_df_estimated = FALSE)
  true_values <- Tulvane:::covariance_quantities(true_fit)
  is_correlation <- attr(true_values, "scales") == "z"
  covered <- matrix(NA, replications, 2)
  redrawn <- 0
  for (replication in seq_len(replications)) {
    drawn <- draw_fitted(n, truth, setting[3])
    redrawn <- redrawn + drawn$redrawn
    interval <- tryCatch(suppressWarnings(confint(drawn$fit, "cov", R = R)),
                         tulvane_fit_error = function(e) NULL)
    if (is.null(interval)) next
    inside <- interval[, 1] <= true_values & true_values <= interval[, 2]
    covered[replication, ] <- c(mean(inside[is_correlation]),
                                mean(inside[!is_correlation]))
  }
  intervals <- covered[!is.na(covered[, 1]), , drop = FALSE]
  cat(sprintf("%-6s %-8s %-15s %-15s %-11d %d\n",
              paste(setting[1:2], collapse = "x"),
              sprintf("%.0f%%", 100 * setting[3]),
              format_share(intervals[, 1]), format_share(intervals[, 2]),
              redrawn, replications - nrow(intervals)))
}
cat(sprintf("%.0f seconds\n", proc.time()[["elapsed"]] - started))
