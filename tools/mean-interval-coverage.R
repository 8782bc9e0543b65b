# Coverage of confint()'s 95% intervals for the entries of the mean at
# n = 20, beside the normal quantile and t(n - 1) with the same standard
# errors. Run from the package's root, with Tulvane installed:
#   Rscript tools/mean-interval-coverage.R [replications]
# (default 2000; about 3 minutes of one core). Coverage is averaged over the entries of
# each data set; its standard error is taken over the data sets.
library(Tulvane)
source("tools/study-helpers.R")
arguments <- study_arguments(c(replications = 2000))
replications <- arguments$replications
n <- 20
set.seed(20)
cat(sprintf(paste0(
  "%d data sets of n = %d observations; AR(1) rows (0.5) and columns (0.6);\n",
  "entries hidden completely at random; share of entries whose 95%% ",
  "interval covers the truth\n"), replications, n))
cat(sprintf("%-6s %-8s %-15s %-15s %-15s %s\n", "shape", "missing",
            "normal", "t(n - 1)", "confint()", "no maximum"))
for (shape in list(c(3, 4), c(5, 6))) {
  truth <- study_truth(shape[1], shape[2])
  for (missing in c(0, 0.2, 0.4)) {
    covered <- matrix(NA, replications, 3)
    redrawn <- 0
    for (replication in seq_len(replications)) {
      drawn <- draw_fitted(n, truth, missing)
      fit <- drawn$fit
      redrawn <- redrawn + drawn$redrawn
      error <- abs(as.vector(fit$mean) - as.vector(truth$mean))
      se <- sqrt(diag(vcov(fit)))
      interval <- confint(fit)
      covered[replication, ] <- c(
        mean(error <= stats::qnorm(0.975) * se),
        mean(error <= stats::qt(0.975, n - 1) * se),
        mean(interval[, 1] <= truth$mean & truth$mean <= interval[, 2]))
    }
    cat(sprintf("%-6s %-8s %-15s %-15s %-15s %d\n",
                paste(shape, collapse = "x"), sprintf("%.0f%%", 100 * missing),
                format_share(covered[, 1]), format_share(covered[, 2]),
                format_share(covered[, 3]), redrawn))
  }
}
