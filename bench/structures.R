# Recovery of structured covariances by mpem_fit() over repeated simulations,
# the size of the likelihood-ratio test of anova() under its null, and the
# time of a structured fit against the unstructured one. Prints markdown
# tables.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/structures.R [replicates]

library(Tulvane)

replicates <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(replicates)) replicates <- 40
set.seed(1)

a <- 4
b <- 5
n <- 60
missing_share <- 0.15
ar1_cov <- function(rho, k) rho^abs(outer(seq_len(k), seq_len(k), "-"))
cs_cov <- function(rho, k) (1 - rho) * diag(k) + rho

# n observations of a x b with covariance kronecker(col_cov, row_cov), with
# entries hidden at random.
simulate <- function(row_cov, col_cov) {
  factor <- t(chol(kronecker(col_cov, row_cov)))
  x <- array(factor %*% matrix(rnorm(a * b * n), a * b, n), c(a, b, n))
  x[array(runif(length(x)) < missing_share, dim(x))] <- NA
  x
}

# The rows carry the structure; the columns are AR(1) with rho = 0.5 in every
# case, fitted as such, so that both sides are structured.
cases <- list(
  list(label = "ar1, rho = 0.6", structure = "ar1", truth = 0.6,
       cov = ar1_cov(0.6, a)),
  list(label = "ar1, rho = -0.3", structure = "ar1", truth = -0.3,
       cov = ar1_cov(-0.3, a)),
  list(label = "cs, correlation = 0.4", structure = "cs", truth = 0.4,
       cov = cs_cov(0.4, a)),
  list(label = "cs, correlation = -0.2", structure = "cs", truth = -0.2,
       cov = cs_cov(-0.2, a))
)
col_cov <- ar1_cov(0.5, b)

cat(sprintf("%d replicates of %d observations of %d x %d, %.0f%% missing; columns AR(1), rho = 0.5\n\n",
            replicates, n, a, b, 100 * missing_share))
cat("| rows | truth | mean estimate | empirical sd | column rho mean (sd) | LR test vs unstructured rows: share p < 0.05 | seconds per fit, structured / unstructured |\n")
cat("|---|---|---|---|---|---|---|\n")
for (case in cases) {
  estimates <- numeric(replicates)
  col_rho <- numeric(replicates)
  p_values <- numeric(replicates)
  seconds <- c(structured = 0, unstructured = 0)
  for (r in seq_len(replicates)) {
    x <- simulate(case$cov, col_cov)
    seconds["structured"] <- seconds["structured"] + system.time(
      fit <- mpem_fit(x, row_structure = case$structure,
                      col_structure = "ar1"))[["elapsed"]]
    seconds["unstructured"] <- seconds["unstructured"] + system.time(
      larger <- mpem_fit(x, col_structure = "ar1"))[["elapsed"]]
    estimates[r] <- fit$row_cov[1, 2] / fit$row_cov[1, 1]
    col_rho[r] <- fit$col_cov[1, 2] / fit$col_cov[1, 1]
    p_values[r] <- anova(fit, larger)[["Pr(>Chisq)"]][2]
  }
  cat(sprintf("| %s | %.3f | %.3f | %.3f | %.3f (%.3f) | %.2f | %.3f / %.3f |\n",
              case$label, case$truth, mean(estimates), sd(estimates),
              mean(col_rho), sd(col_rho), mean(p_values < 0.05),
              seconds[["structured"]] / replicates,
              seconds[["unstructured"]] / replicates))
}
