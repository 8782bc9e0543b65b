# TEMPORARY reference versions of the compiled pass (replaced by src/ code).
exact_moments_cpp <- function(x, nrow, ncol, mean, row_precision,
                              col_precision, precision_multiplier) {
  a <- nrow; b <- ncol; n <- NROW(x)
  lambda <- precision_multiplier * kronecker(col_precision, row_precision)
  log_det_lambda <- as.numeric(determinant(lambda)$modulus)
  mu <- as.vector(mean)
  completed <- x
  covs <- vector("list", n)
  loglik <- numeric(n)
  for (i in seq_len(n)) {
    v <- x[i, ]
    m <- which(!is.finite(v)); o <- which(is.finite(v))
    r <- v - mu; r[m] <- 0
    lr <- drop(lambda %*% r)
    if (length(m) == 0) {
      covs[[i]] <- matrix(0, 0, 0)
      loglik[i] <- -0.5 * (length(o) * log(2 * pi) - log_det_lambda + sum(r * lr))
      next
    }
    f <- chol(lambda[m, m, drop = FALSE])
    cov <- chol2inv(f)
    h <- lr[m]
    completed[i, m] <- mu[m] - drop(cov %*% h)
    covs[[i]] <- cov
    loglik[i] <- if (length(o) == 0) 0 else
      -0.5 * (length(o) * log(2 * pi) - log_det_lambda + 2 * sum(log(diag(f))) +
                sum(r * lr) - sum(h * drop(cov %*% h)))
  }
  list(completed = completed, conditional_cov = covs, loglik = loglik)
}

side_statistic_cpp <- function(completed, x, nrow, ncol, center, precision,
                               conditional_cov, weights, side) {
  a <- nrow; b <- ncol
  out <- matrix(0, if (side == 0) a else b, if (side == 0) a else b)
  for (i in seq_len(NROW(completed))) {
    R <- matrix(completed[i, ], a, b) - center
    m <- which(!is.finite(x[i, ]))
    if (side == 0) {
      s <- R %*% precision %*% t(R)
    } else {
      s <- t(R) %*% precision %*% R
    }
    if (length(m)) {
      rr <- (m - 1) %% a + 1; cc <- (m - 1) %/% a + 1
      C <- conditional_cov[[i]]
      for (j in seq_along(m)) for (k in seq_along(m)) {
        if (side == 0) s[rr[k], rr[j]] <- s[rr[k], rr[j]] + C[k, j] * precision[cc[k], cc[j]]
        else s[cc[k], cc[j]] <- s[cc[k], cc[j]] + C[k, j] * precision[rr[k], rr[j]]
      }
    }
    out <- out + weights[i] * s
  }
  (out + t(out)) / 2
}

