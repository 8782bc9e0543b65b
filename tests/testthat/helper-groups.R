# Groups of matrix-variate observations and the posterior probabilities of
# the groups written directly in base R: the normal or t density of each
# observation's observed entries.

# The log-density of the observed entries of `values` (a vector with NA
# where missing) under mean `mean` and covariance (or t scale matrix)
# `sigma`, with `nu` degrees of freedom (Inf for the normal).
observed_log_density <- function(values, mean, sigma, nu = Inf) {
  observed <- which(!is.na(values))
  p <- length(observed)
  if (p == 0) return(0)
  factor <- chol(sigma[observed, observed, drop = FALSE])
  z <- backsolve(factor, values[observed] - mean[observed], transpose = TRUE)
  if (is.infinite(nu)) {
    return(-0.5 * p * log(2 * pi) - sum(log(diag(factor))) - 0.5 * sum(z^2))
  }
  lgamma((nu + p) / 2) - lgamma(nu / 2) - p / 2 * log(nu * pi) -
    sum(log(diag(factor))) - (nu + p) / 2 * log1p(sum(z^2) / nu)
}

# The n x G posterior probabilities of groups with means `means` (a list of
# a x b matrices), covariances `sigmas` (of vec(X)), degrees of freedom
# `nus` and prior probabilities `prior`, for the observations of the array
# `x`.
direct_posterior <- function(x, means, sigmas, nus, prior) {
  n <- dim(x)[3]
  joint <- t(vapply(seq_len(n), function(i) {
    vapply(seq_along(means), function(g) {
      log(prior[g]) + observed_log_density(as.vector(x[, , i]),
                                           as.vector(means[[g]]),
                                           sigmas[[g]], nus[g])
    }, numeric(1))
  }, numeric(length(means))))
  joint <- matrix(joint, n)
  probabilities <- exp(joint - apply(joint, 1, max))
  probabilities / rowSums(probabilities)
}

# n observations of a x b in groups of the given sizes, whose means lie
# `separation` standard deviations apart along a random direction, with AR(1)
# rows and compound-symmetry columns (`spread` multiplies group g's
# covariance by spread^(g - 1)); their groups as attribute "groups".
grouped_observations <- function(sizes, a = 3, b = 4, separation = 3,
                                 spread = 1) {
  direction <- matrix(rnorm(a * b), a, b)
  direction <- direction / sqrt(mean(direction^2))
  parts <- lapply(seq_along(sizes), function(g) {
    simulate_matrix_normal(sizes[g], separation * (g - 1) * direction,
                           ar1_cov(1, 0.5, a), cs_cov(1, 0.3, b),
                           spread^(g - 1))
  })
  x <- array(unlist(parts), c(a, b, sum(sizes)))
  attr(x, "groups") <- factor(rep(letters[seq_along(sizes)], sizes))
  x
}
