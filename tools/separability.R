# The likelihood-ratio test of separability, anova(separable_fit, full_fit):
# its size at 5% under a Kronecker truth and its power against a
# non-separable one, for 3 x 4 observations, n = 30 and 100, complete data.
# (With scattered gaps the unstructured 12 x 12 fit needs more than 12
# observations complete on every set of entries, which n = 30 rarely has.)
#
#   Rscript tools/separability.R [replicates]      (default 500)
#
# Prints, for each n and truth, the rejection rate of the chi-squared test
# with its Monte Carlo standard error.
suppressPackageStartupMessages(library(Tulvane))
arguments <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(arguments) > 0) as.integer(arguments[1]) else 500L

a <- 3
b <- 4
row_cov <- 0.5 + diag(0.5, a)
col_cov <- 0.6^abs(outer(1:b, 1:b, "-"))
# a mixture of two Kronecker products is not one
other_row <- diag(c(1, 2, 0.5))
other_col <- diag(b)
truths <- list(
  separable = kronecker(col_cov, row_cov),
  `not separable` = 0.5 * kronecker(col_cov, row_cov) +
    0.5 * kronecker(other_col, other_row)
)

rejection <- function(sigma, n) {
  factor <- chol(sigma)
  rejected <- vapply(seq_len(replicates), function(r) {
    x <- array(t(matrix(rnorm(n * a * b), n) %*% factor), c(a, b, n))
    separable <- mpem_fit(x)
    full <- mpem_fit(x, separable = FALSE)
    anova(separable, full)$`Pr(>Chisq)`[2] < 0.05
  }, logical(1))
  rate <- mean(rejected)
  c(rate = rate, se = sqrt(rate * (1 - rate) / replicates))
}

set.seed(20261216)
cat(sprintf("Separability test at 5%%, 3 x 4 observations, %d replicates\n",
            replicates))
for (n in c(30, 100)) {
  for (truth in names(truths)) {
    result <- rejection(truths[[truth]], n)
    cat(sprintf("n = %3d  %-14s chi-squared rejects %.3f (se %.3f)\n", n,
                truth, result[["rate"]], result[["se"]]))
  }
}
