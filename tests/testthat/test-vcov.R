set.seed(31)
vcov_x <- hide_entries(simulate_matrix_normal(
  25, matrix(c(0, 1, 2, 3, 4, 5), 2), matrix(c(2, 0.7, 0.7, 1), 2),
  0.5^abs(outer(1:3, 1:3, "-"))), 0.35)
vcov_weights <- c(0, rep(c(0.5, 1, 2), length.out = 24))

# The Hessian of the observed-data log-likelihood in vec(mean), the
# covariances held at the fit's, by central differences: the log-likelihood
# is quadratic in the mean, so they are exact up to rounding.
mean_hessian <- function(fit, x, weights, step = 0.1) {
  p <- length(fit$mean)
  loglik <- function(shift) {
    direct_loglik(x, fit$mean + shift, fit$row_cov, fit$col_cov, fit$scale,
                  weights)
  }
  unit <- function(k) replace(numeric(p), k, step)
  hessian <- matrix(0, p, p)
  for (j in seq_len(p)) for (k in seq_len(p)) {
    hessian[j, k] <- (loglik(unit(j) + unit(k)) - loglik(unit(j) - unit(k)) -
                        loglik(unit(k) - unit(j)) + loglik(-unit(j) - unit(k))) /
      (4 * step^2)
  }
  hessian
}

test_that("vcov is the inverse of the observed information about the mean", {
  for (weights in list(1, vcov_weights)) {
    fit <- mpem_fit(vcov_x, weights = weights)
    expect_equal(unname(vcov(fit)),
                 solve(-mean_hessian(fit, vcov_x, weights)), tolerance = 1e-6)
  }
})

test_that("vcov() is exact whatever the units of each row, under the normal and the t", {
  set.seed(805)
  x <- hide_entries(simulate_matrix_normal(25, matrix(0, 3, 4), diag(3), diag(4)), 0.15)
  for (family in c("normal", "t")) {
    df <- if (family == "t") 5
    reference <- vcov(mpem_fit(x, family = family, df = df, tol = 1e-12))
    for (unit in c(1e6, 1e10, 1e100, 1e-100)) {
      scaled <- x
      scaled[1, , ] <- scaled[1, , ] * unit
      size <- rep(c(unit, 1, 1), 4)
      expect_equal(vcov(mpem_fit(scaled, family = family, df = df, tol = 1e-12)),
                   reference * outer(size, size), tolerance = 1e-10,
                   label = paste(family, unit))
    }
  }
})

test_that("weights of any size give finite intervals, as wide as that many observations make them", {
  # weights count as repeated observations: their size moves the standard
  # errors, not the t quantiles' degrees of freedom
  reference <- mpem_fit(vcov_x, weights = vcov_weights)
  for (size in c(1e-300, 1e300)) {
    fit <- mpem_fit(vcov_x, weights = size * vcov_weights)
    expect_true(all(is.finite(confint(fit))), label = format(size))
    expect_equal(vcov(fit) * size, vcov(reference), tolerance = 1e-8)
  }
})

test_that("vcov and confint name the entries of the mean", {
  fit <- mpem_fit(vcov_x)
  expect_identical(rownames(vcov(fit)),
                   c("[1,1]", "[2,1]", "[1,2]", "[2,2]", "[1,3]", "[2,3]"))
  named <- vcov_x
  dimnames(named) <- list(c("a", "b"), c("x", "y", "z"), NULL)
  fit_named <- mpem_fit(named)
  expect_identical(dimnames(vcov(fit_named))[[2]],
                   c("a,x", "b,x", "a,y", "b,y", "a,z", "b,z"))
  expect_identical(unname(vcov(fit_named)), unname(vcov(fit)))
  expect_true(isSymmetric(vcov(fit)))
})

test_that("confint gives t intervals for the mean, with the observed count less one as df", {
  observed <- apply(!is.na(vcov_x), 1:2, sum)
  # Kish's effective count of the observations with the entry observed
  kish <- apply(!is.na(vcov_x), 1:2, function(seen) {
    w <- vcov_weights * seen
    sum(w)^2 / sum(w^2)
  })
  cases <- list(list(weights = 1, df = as.vector(observed) - 1),
                list(weights = vcov_weights, df = as.vector(kish) - 1))
  for (case in cases) {
    fit <- mpem_fit(vcov_x, weights = case$weights)
    se <- sqrt(diag(vcov(fit)))
    interval <- confint(fit)
    expect_identical(colnames(interval), c("2.5 %", "97.5 %"))
    expect_equal(unname(interval[, 1]),
                 as.vector(fit$mean) - qt(0.975, case$df) * unname(se))
    expect_equal(unname(interval[, 2]),
                 as.vector(fit$mean) + qt(0.975, case$df) * unname(se))
  }
  # complete data: n - 1
  complete <- mpem_fit(array(rnorm(72), c(2, 3, 12)))
  expect_equal(unname(apply(confint(complete, 1:2), 1, diff)),
               2 * qt(0.975, 11) * unname(sqrt(diag(vcov(complete))))[1:2])
  fit <- mpem_fit(vcov_x)
  se <- sqrt(diag(vcov(fit)))
  narrow <- confint(fit, c(2, 5), level = 0.9)
  expect_identical(dimnames(narrow), list(c("[2,1]", "[1,3]"), c("5 %", "95 %")))
  expect_equal(unname(narrow[, 2] - narrow[, 1]),
               2 * qt(0.95, as.vector(observed)[c(2, 5)] - 1) * unname(se[c(2, 5)]))
  expect_identical(confint(fit, "[1,3]"), confint(fit)[5, , drop = FALSE])
  for (parm in list("[3,1]", 7, NA, TRUE)) {
    expect_error(confint(fit, parm), class = "tulvane_argument_error",
                 regexp = "^`parm` must be \"cov\", or names or positions")
  }
  expect_error(confint(fit, level = 95), class = "tulvane_argument_error",
               regexp = "^`level` must be a single number between 0 and 1")
})


