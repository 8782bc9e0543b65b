# The multivariate t as a gamma scale mixture: n observations (an a x b x n
# array) from the matrix normal with each divided by the square root of a
# Gamma(nu / 2, rate nu / 2) draw.
simulate_matrix_t <- function(n, mean, row_cov, col_cov, nu, scale = 1) {
  centred <- simulate_matrix_normal(n, 0 * mean, row_cov, col_cov, scale)
  mixing <- rgamma(n, nu / 2, nu / 2)
  sweep(sweep(centred, 3, sqrt(mixing), "/"), 1:2, mean, "+")
}

# The observed-data log-likelihood of the multivariate t with nu degrees of
# freedom and scale matrix scale * kronecker(col_cov, row_cov): for each
# observation, the log of the t density of its observed entries.
direct_t_loglik <- function(x, mean, row_cov, col_cov, scale, nu,
                            weights = 1) {
  sigma <- scale * kronecker(col_cov, row_cov)
  weights <- rep_len(weights, dim(x)[3])
  total <- 0
  for (i in seq_len(dim(x)[3])) {
    values <- as.vector(x[, , i])
    observed <- which(!is.na(values))
    p <- length(observed)
    if (p == 0) next
    factor <- chol(sigma[observed, observed, drop = FALSE])
    z <- backsolve(factor, values[observed] - as.vector(mean)[observed],
                   transpose = TRUE)
    total <- total + weights[i] * (
      lgamma((nu + p) / 2) - lgamma(nu / 2) - p / 2 * log(nu * pi) -
        sum(log(diag(factor))) - (nu + p) / 2 * log1p(sum(z^2) / nu))
  }
  total
}
