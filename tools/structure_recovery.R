# Structures with a variance per row or column ("ar1h", "csh") recover their
# parameters: 4 x 6 observations, n = 40 and 160, a tenth of the entries
# missing at random, the columns AR(1) or compound symmetry with variances
# 0.25 to 4, the rows unstructured.
#
#   Rscript tools/structure_recovery.R [replicates]      (default 200)
#
# Prints, for each structure and n, the bias and standard deviation of the
# correlation parameter's estimate and the mean relative bias of the column
# variances (each taken relative to the first column's, since only the
# Kronecker product is identified).
suppressPackageStartupMessages(library(Tulvane))
arguments <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(arguments) > 0) as.integer(arguments[1]) else 200L

a <- 4
b <- 6
variances <- 2^seq(-2, 2, length.out = b)
row_cov <- 0.3 + diag(0.7, a)
truths <- list(
  ar1h = list(rho = 0.6, correlation = 0.6^abs(outer(1:b, 1:b, "-"))),
  csh = list(rho = 0.3, correlation = 0.7 * diag(b) + 0.3)
)

set.seed(2026)
cat(sprintf("4 x 6 observations, 10%% missing, %d replicates\n", replicates))
for (type in names(truths)) {
  truth <- truths[[type]]
  col_cov <- truth$correlation * sqrt(outer(variances, variances))
  factor <- chol(kronecker(col_cov, row_cov))
  for (n in c(40, 160)) {
    estimates <- t(vapply(seq_len(replicates), function(r) {
      x <- array(t(matrix(rnorm(n * a * b), n) %*% factor), c(a, b, n))
      x[runif(length(x)) < 0.1] <- NA
      fit <- mpem_fit(x, col_structure = type)
      c(stats::cov2cor(fit$col_cov)[1, 2],
        diag(fit$col_cov)[-1] / fit$col_cov[1, 1])
    }, numeric(b)))
    ratio <- variances[-1] / variances[1]
    cat(sprintf(paste("%-5s n = %3d  %s: bias %+.4f (sd %.4f)  variance",
                      "ratios: mean relative bias %+.4f\n"),
                type, n, if (type == "ar1h") "rho" else "correlation",
                mean(estimates[, 1]) - truth$rho, sd(estimates[, 1]),
                mean(t(t(estimates[, -1]) / ratio) - 1)))
  }
}
