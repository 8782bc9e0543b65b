# The non-separable fit (mpem_fit(separable = FALSE)) against norm's
# em.norm, and its time on 100 entries.
#
#   Rscript tools/full_covariance.R
#
# Prints, for 12 and 30 variables (n = 300, 5% of entries missing), the
# largest differences between the two programs' mean and covariance
# estimates and their seconds; then the seconds of a fit of 10 x 10
# observations (100 entries, n = 300, 20% missing) with ridge = 1, and what
# the maximum-likelihood fit (ridge = 0) says of the same data. norm is
# installed into a temporary library when it can be (never a dependency).
suppressPackageStartupMessages(library(Tulvane))

norm_library <- file.path(tempdir(), "norm-library")
dir.create(norm_library, showWarnings = FALSE)
has_norm <- tryCatch({
  utils::install.packages("norm", lib = norm_library, quiet = TRUE,
                          repos = "https://cloud.r-project.org")
  requireNamespace("norm", quietly = TRUE, lib.loc = norm_library)
}, error = function(e) FALSE)

simulated <- function(p, n, missing) {
  factor <- matrix(rnorm(p * p), p) / sqrt(p)
  sigma <- crossprod(factor) + diag(p)
  x <- matrix(rnorm(n * p), n) %*% chol(sigma) +
    rep(seq_len(p), each = n)
  x[runif(n * p) < missing] <- NA
  x
}

set.seed(1811)
if (has_norm) {
  for (p in c(12, 30)) {
    x <- simulated(p, 300, 0.05)
    seconds <- system.time(fit <- mpem_fit(x, nrow = p, tol = 1e-14,
                                           max_iter = 5000))[["elapsed"]]
    norm_seconds <- system.time({
      prepared <- norm::prelim.norm(x)
      estimate <- norm::getparam.norm(prepared, norm::em.norm(
        prepared, showits = FALSE, criterion = 1e-12, maxits = 100000))
    })[["elapsed"]]
    cat(sprintf(paste("%2d variables: largest difference mean %.2g,",
                      "covariance %.2g; seconds %.2f (norm %.2f)\n"), p,
                max(abs(as.vector(fit$mean) - estimate$mu)),
                max(abs(fit$scale * fit$row_cov - estimate$sigma)),
                seconds, norm_seconds))
  }
} else {
  cat("norm could not be installed: no comparison with it\n")
}

x <- simulated(100, 300, 0.2)
seconds <- system.time(fit <- mpem_fit(x, nrow = 10, separable = FALSE,
                                       ridge = 1))[["elapsed"]]
cat(sprintf("10 x 10, n = 300, 20%% missing, ridge = 1: %.2f seconds, %d iterations\n",
            seconds, fit$iterations))
message <- tryCatch({
  mpem_fit(x, nrow = 10, separable = FALSE)
  "converged"
}, tulvane_fit_error = function(e) conditionMessage(e))
cat("the same data by maximum likelihood:", message, "\n")
