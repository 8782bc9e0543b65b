# Data simulated from known parameters, and references written directly in
# base R, independent of the package's code.

# n observations (as an a x b x n array) with covariance of vec(X)
# scale * kronecker(col_cov, row_cov).
simulate_matrix_normal <- function(n, mean, row_cov, col_cov, scale = 1) {
  a <- nrow(row_cov)
  b <- nrow(col_cov)
  factor <- t(chol(scale * kronecker(col_cov, row_cov)))
  draws <- factor %*% matrix(rnorm(a * b * n), a * b, n) + as.vector(mean)
  array(draws, c(a, b, n))
}

# n observations with mean 0 drawn through each side's Cholesky factor, for
# sides whose Kronecker product is too near singular for chol().
simulate_by_sides <- function(n, row_cov, col_cov) {
  rows <- chol(row_cov)
  cols <- chol(col_cov)
  draw <- function() {
    crossprod(rows, matrix(rnorm(nrow(rows) * nrow(cols)), nrow(rows))) %*%
      cols
  }
  array(replicate(n, draw()), c(nrow(rows), nrow(cols), n))
}

# The Toeplitz correlation matrix with the given partial autocorrelations
# (Durbin-Levinson: phi_m = (phi_{m-1} - p_m rev(phi_{m-1}), p_m), and
# r_m = sum(phi_{m-1} * r_{m-1}, ..., r_1) + p_m prod_{j < m} (1 - p_j^2)).
toeplitz_of <- function(partial) {
  r <- numeric(0)
  phi <- numeric(0)
  error <- 1
  for (p in partial) {
    r <- c(r, sum(phi * rev(r)) + p * error)
    phi <- c(phi - p * rev(phi), p)
    error <- error * (1 - p^2)
  }
  toeplitz(c(1, r))
}

# AR(1) and compound-symmetry covariances of order k.
ar1_cov <- function(variance, rho, k) variance * rho^abs(outer(1:k, 1:k, "-"))
cs_cov <- function(variance, rho, k) variance * ((1 - rho) * diag(k) + rho)

# Hides each entry with the given probability, keeping at least one entry of
# every observation.
hide_entries <- function(x, probability) {
  hidden <- array(runif(length(x)) < probability, dim(x))
  for (i in seq_len(dim(x)[3])) {
    if (all(hidden[, , i])) hidden[1, 1, i] <- FALSE
  }
  x[hidden] <- NA
  x
}

# The observed-data log-likelihood: for each observation, the log of the
# normal density of its observed entries, from Sigma_OO by Cholesky.
direct_loglik <- function(x, mean, row_cov, col_cov, scale, weights = 1) {
  sigma <- scale * kronecker(col_cov, row_cov)
  n <- dim(x)[3]
  weights <- rep_len(weights, n)
  total <- 0
  for (i in seq_len(n)) {
    values <- as.vector(x[, , i])
    observed <- which(!is.na(values))
    if (length(observed) == 0) next
    factor <- chol(sigma[observed, observed, drop = FALSE])
    z <- backsolve(factor, values[observed] - as.vector(mean)[observed],
                   transpose = TRUE)
    total <- total + weights[i] * (-0.5 * length(observed) * log(2 * pi) -
                                     sum(log(diag(factor))) - 0.5 * sum(z^2))
  }
  total
}

# The exact conditional mean and covariance of observation i's missing
# entries, from the joint covariance.
direct_conditional <- function(x, i, mean, row_cov, col_cov, scale) {
  sigma <- scale * kronecker(col_cov, row_cov)
  values <- as.vector(x[, , i])
  m <- which(is.na(values))
  o <- which(!is.na(values))
  gain <- sigma[m, o, drop = FALSE] %*% solve(sigma[o, o, drop = FALSE])
  list(mean = as.vector(mean)[m] + drop(gain %*% (values[o] - as.vector(mean)[o])),
       cov = sigma[m, m, drop = FALSE] - gain %*% sigma[o, m, drop = FALSE])
}

# The complete-data maximum-likelihood estimate by flip-flop iterations:
# A = sum_i R_i B^-1 R_i' / (n b), B = sum_i R_i' A^-1 R_i / (n a).
flip_flop <- function(x, iterations = 2000, tol = 1e-14) {
  a <- dim(x)[1]
  b <- dim(x)[2]
  n <- dim(x)[3]
  mean <- apply(x, c(1, 2), mean)
  residuals <- lapply(seq_len(n), function(i) x[, , i] - mean)
  row_cov <- diag(a)
  col_cov <- diag(b)
  for (iteration in seq_len(iterations)) {
    col_inverse <- solve(col_cov)
    new_row <- Reduce(`+`, lapply(residuals, function(r) r %*% col_inverse %*% t(r))) / (n * b)
    row_inverse <- solve(new_row)
    new_col <- Reduce(`+`, lapply(residuals, function(r) t(r) %*% row_inverse %*% r)) / (n * a)
    change <- max(abs(kronecker(new_col, new_row) - kronecker(col_cov, row_cov)))
    row_cov <- new_row
    col_cov <- new_col
    if (change < tol) break
  }
  list(mean = mean, cov = kronecker(col_cov, row_cov))
}

# The covariance of vec(X) that a fit estimates.
fit_cov <- function(fit) fit$scale * kronecker(fit$col_cov, fit$row_cov)

# The Gauss-Seidel passes on the conditional covariance of the missing entries
# of a request's first observation, from the cold start, one entry at a time:
# entry l's row and column become -C q, q being row l of the precision of the
# missing entries over its diagonal, with q[l] = 0, and its diagonal the
# conditional variance 1 / Q[l, l] - q . (-C q), kept if above 1e-10.
reference_cov_passes <- function(args, sweeps) {
  a <- args$nrow
  missing <- which(!is.finite(args$x[1, ]))
  rows <- (missing - 1) %% a + 1
  cols <- (missing - 1) %/% a + 1
  precision <- args$row_precision[rows, rows] * args$col_precision[cols, cols] *
    args$precision_multiplier
  variance <- 1 / diag(precision)
  cov <- diag(variance, length(missing))
  for (sweep in seq_len(sweeps)) {
    for (l in seq_along(missing)) {
      q <- precision[, l] / precision[l, l]
      q[l] <- 0
      v <- -drop(cov %*% q)
      conditional <- variance[l] - sum(q * v)
      cov[l, ] <- v
      cov[, l] <- v
      cov[l, l] <- if (is.finite(conditional) && conditional > 1e-10) conditional else variance[l]
    }
  }
  cov
}

# The observed-data log-likelihood with a mean for each observation (the
# slices of the a x b x n array `means`) and the covariance `sigma` of
# vec(X).
direct_loglik_means <- function(x, means, sigma) {
  total <- 0
  for (i in seq_len(dim(x)[3])) {
    values <- as.vector(x[, , i])
    observed <- which(!is.na(values))
    if (length(observed) == 0) next
    factor <- chol(sigma[observed, observed, drop = FALSE])
    z <- backsolve(factor, values[observed] - as.vector(means[, , i])[observed],
                   transpose = TRUE)
    total <- total - 0.5 * length(observed) * log(2 * pi) -
      sum(log(diag(factor))) - 0.5 * sum(z^2)
  }
  total
}
