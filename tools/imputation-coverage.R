# Coverage of 95% intervals pooled from multiple imputations by simulate():
# proper ("bootstrap") against improper ("fixed") draws of the parameters.
# Run from the package's root, with Tulvane installed:
#   Rscript tools/imputation-coverage.R [replications] [imputations]
# (defaults 1000 and 10; about 0.75 s a replication with 10 imputations).
library(Tulvane)
source("tests/testthat/helper-reference.R")
source("tests/testthat/helper-coverage.R")
arguments <- as.integer(commandArgs(trailingOnly = TRUE))
replications <- if (length(arguments) >= 1) arguments[1] else 1000L
imputations <- if (length(arguments) >= 2) arguments[2] else 10L
set.seed(2024)
started <- proc.time()[["elapsed"]]
coverage <- imputation_coverage(replications, m = imputations)
cat(sprintf(paste(
  "%d replications, n = 15 observations of 2 x 3, 40%% hidden, %d",
  "imputations each: coverage of the 95%% interval for the mean of entry",
  "(1, 1)\n"), replications, imputations))
for (choice in names(coverage)) {
  cat(sprintf("  %-9s %.3f (Monte Carlo se %.3f)\n", choice, coverage[[choice]],
              sqrt(coverage[[choice]] * (1 - coverage[[choice]]) / replications)))
}
cat(sprintf("%.0f seconds\n", proc.time()[["elapsed"]] - started))
