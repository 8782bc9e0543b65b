# The rate of the conditional-covariance passes alone, in billions of
# multiply-adds per second, for blocks of m = 200 and m = 400 missing entries.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/covariance_sweep.R
#
# A pass over an m x m covariance costs m^3 multiply-adds. The time of four
# passes is that of a call with sweeps = 5 less that of the same call with
# sweeps = 1, so that allocating the result, forming the coefficients and
# the corrections cancel out; the conditional-mean passes that remain are
# m a b multiply-adds each, under 1% of it. Medians of 9 rounds, the two
# calls taking turns; CPU time of this process, which other jobs on shared
# cores disturb less than wall time does (the routine runs on one thread).

library(Tulvane)

passes <- 4L
runs <- 9L

random_precision <- function(p) {
  z <- matrix(rnorm(p * p), p, p)
  crossprod(z) / p + diag(p)
}

# n observations of a x b, each with m missing entries.
request <- function(a, b, n, m, sweeps) {
  x <- matrix(rnorm(n * a * b), n, a * b)
  for (i in seq_len(n)) x[i, sample(a * b, m)] <- NA
  completed <- x
  completed[is.na(completed)] <- 0
  list(x = x, nrow = a, ncol = b, mean = matrix(0, a, b),
       row_precision = random_precision(a), col_precision = random_precision(b),
       precision_multiplier = 1.5, completed = completed,
       conditional_cov = vector("list", n), weights = rep(1, n),
       sweeps = sweeps, blend = 0.5, update_moments = TRUE)
}

seconds <- function(args) {
  invisible(gc())
  times <- system.time(do.call(Tulvane:::mpem_moments_cpp, args))
  times[["user.self"]] + times[["sys.self"]]
}

set.seed(1)
cat("| m | a x b | n | G multiply-adds/s |\n|---|---|---|---|\n")
for (shape in list(c(m = 200, a = 20, b = 20, n = 40), c(m = 400, a = 20, b = 40, n = 8))) {
  one <- request(shape[["a"]], shape[["b"]], shape[["n"]], shape[["m"]], 1L)
  more <- replace(one, "sweeps", 1L + passes)
  times <- replicate(runs, c(seconds(one), seconds(more)))
  pass_seconds <- median(times[2, ]) - median(times[1, ])
  rate <- shape[["n"]] * passes * shape[["m"]]^3 / pass_seconds / 1e9
  cat(sprintf("| %d | %d x %d | %d | %.1f |\n", shape[["m"]], shape[["a"]], shape[["b"]],
              shape[["n"]], rate))
}
