test_that("a converged fit near the boundary warns with the advice of the singular-fit error", {
  # columns that are nearly copies of each other (AR(1) correlation at its
  # bound), and a small unstructured fit whose column correlations nearly
  # span too few dimensions
  set.seed(3)
  near_copies <- simulate_matrix_normal(15, matrix(0, 2, 4), diag(2),
                                        0.9995^abs(outer(1:4, 1:4, "-")))
  set.seed(18)
  few <- hide_entries(simulate_matrix_normal(
    6, matrix(0, 5, 6), 0.5^abs(outer(1:5, 1:5, "-")),
    0.6^abs(outer(1:6, 1:6, "-"))), 0.2)
  cases <- list(list(x = near_copies, col_structure = "ar1"),
                list(x = few, col_structure = "unstructured"))
  for (case in cases) {
    warning <- expect_warning(
      fit <- mpem_fit(case$x, col_structure = case$col_structure),
      class = "tulvane_fit_warning")
    expect_true(fit$converged)
    condition <- rcond(cov2cor(fit$col_cov))
    expect_lt(condition, 1e-3)
    expect_identical(conditionMessage(warning), sprintf(paste(
      "The column covariance estimate is nearly singular (reciprocal",
      "condition number %.2g in correlation form): the fit is near the",
      "boundary, where the likelihood may have no maximum, and its",
      "imputations can be far off. A structured `col_structure` or",
      "`ridge` > 0 gives a fit that exists."), condition))
    # the advice works
    expect_no_warning(mpem_fit(case$x, col_structure = case$col_structure,
                               ridge = 1))
  }
})

test_that("a covariance with a negative diagonal is refused, not normalised into a positive one", {
  # an extrapolated step of the iterations can flip the sign of a covariance
  for (signs in list(c(-1, 1), c(1, -1), c(-1, -1))) {
    expect_error(Tulvane:::model_parameters(matrix(0, 2, 3), signs[1] * diag(2),
                                            signs[2] * diag(3)),
                 class = "tulvane_fit_error", regexp = "not positive definite")
  }
})

test_that("a side's parameters are those of chol() and chol2inv(), bit for bit, and refused where chol() fails", {
  set.seed(41)
  by_r <- function(cov) {
    size <- sum(diag(cov)) / nrow(cov)
    cov <- (cov + t(cov)) / (2 * abs(size))
    factor <- chol(cov)
    list(cov = cov, size = size, precision = chol2inv(factor),
         log_det = 2 * sum(log(diag(factor))))
  }
  spd <- function(d, scale) {
    crossprod(matrix(rnorm(d * (d + 1)), d + 1)) * scale
  }
  accepted <- list(matrix(2.5), spd(3, 1e-6), spd(7, 1e8),
                   spd(5, 1) + matrix(rnorm(25, sd = 1e-12), 5),  # asymmetric
                   0.999999^abs(outer(1:6, 1:6, "-")))            # nearly singular
  for (cov in accepted) {
    expect_identical(Tulvane:::side_parameters(cov, "row", 1), by_r(cov))
  }
  refused <- list(matrix(c(1, 2, 2, 1), 2), -diag(3), matrix(0),
                  matrix(c(1, NaN, NaN, 1), 2), diag(c(1, Inf)))
  for (cov in refused) {
    expect_error(Tulvane:::side_parameters(cov, "column", 4),
                 "column covariance estimate is not positive definite \\(iteration 4\\)",
                 class = "tulvane_fit_error")
  }
})

test_that("the shortcut past rcond() is taken only where rcond() is above the level", {
  set.seed(42)
  taken <- 0
  for (case in seq_len(300)) {
    d <- sample(2:8, 1)
    # correlations from well conditioned to nearly singular, in any units
    basis <- qr.Q(qr(matrix(rnorm(d * d), d)))
    values <- 10^-runif(d, 0, sample(c(1, 4, 8, 14), 1))
    units <- exp(rnorm(d, sd = 3))
    cov <- units * (basis %*% (values * t(basis))) * rep(units, each = d)
    cov <- (cov + t(cov)) / 2
    precision <- solve(cov, tol = 0)
    estimate <- rcond(cov2cor(cov))
    for (level in c(1e-3, 1e-12)) {
      condition <- Tulvane:::correlation_condition(
        list(row_cov = cov, row_precision = precision), "row", level)
      # the exact value stands in for rcond()'s only on the same side of
      # the level
      expect_identical(condition < level, estimate < level)
      taken <- taken + (condition != estimate)
    }
  }
  # and it is taken often enough to matter
  expect_gt(taken, 200)
})
