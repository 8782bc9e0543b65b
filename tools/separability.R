# The likelihood-ratio test of separability, anova(separable_fit, full_fit):
# its size at 5% under a Kronecker truth and its power against a
# non-separable one, for 3 x 4 observations, n = 30 and 100, complete data.
# (With scattered gaps the unstructured 12 x 12 fit needs more than 12
# observations complete on every set of entries, which n = 30 rarely has.)
#
#   Rscript tools/separability.R [replicates]      (default 500)
#
#   Rscript tools/separability.R [replicates] [bootstrap replicates]
#                                                  (defaults 500 and 100)
#
# Prints, for each n and truth, the rejection rate of the chi-squared test
# with its Monte Carlo standard error; then, on the first `bootstrap
# replicates` data sets, those of anova(test = "bootstrap", R = 99) and of
# its Bartlett-corrected chi-square. The bootstrap part takes about 10
# minutes of one core per 100 replicates and truth.
suppressPackageStartupMessages(library(Tulvane))
arguments <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(arguments) > 0) as.integer(arguments[1]) else 500L
bootstrap_replicates <-
  if (length(arguments) > 1) as.integer(arguments[2]) else 100L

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

# The rejection rates at 5% of the tests whose p-values `columns` names
# (columns of anova()'s table) over `count` data sets, with their
# standard errors.
rejection <- function(sigma, n, count, columns = "Pr(>Chisq)", ...) {
  factor <- chol(sigma)
  rejected <- vapply(seq_len(count), function(r) {
    x <- array(t(matrix(rnorm(n * a * b), n) %*% factor), c(a, b, n))
    separable <- mpem_fit(x)
    full <- mpem_fit(x, separable = FALSE)
    unlist(anova(separable, full, ...)[2, columns]) < 0.05
  }, logical(length(columns)))
  rate <- rowMeans(matrix(rejected, length(columns)))
  sprintf("%.3f (se %.3f)", rate, sqrt(rate * (1 - rate) / count))
}

set.seed(20261216)
cat(sprintf("Separability test at 5%%, 3 x 4 observations, %d replicates\n",
            replicates))
for (n in c(30, 100)) {
  for (truth in names(truths)) {
    cat(sprintf("n = %3d  %-14s chi-squared rejects %s\n", n, truth,
                rejection(truths[[truth]], n, replicates)))
  }
}
# the bootstrap where the chi-square is liberal
cat(sprintf("\nOn %d replicates, with R = 99 bootstrap data sets each:\n",
            bootstrap_replicates))
for (n in 30) {
  for (truth in names(truths)) {
    rates <- suppressWarnings(rejection(
      truths[[truth]], n, bootstrap_replicates,
      c("Pr(>Chisq)", "Pr(boot)", "Pr(Bartlett)"), test = "bootstrap",
      R = 99))
    cat(sprintf(paste("n = %3d  %-14s chi-squared %s  bootstrap %s",
                      " Bartlett %s\n"), n, truth, rates[1], rates[2],
                rates[3]))
  }
}
