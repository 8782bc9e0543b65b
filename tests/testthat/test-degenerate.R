# Data from which the model cannot be estimated stop with the package's own
# error, saying why, instead of giving estimates that mean nothing.

test_that("a row or column never observed stops the fit and is named", {
  set.seed(1)
  x <- array(rnorm(600, 10, 10), c(4, 5, 30),
             dimnames = list(c("a", "b", "c", "d"), NULL, NULL))
  x[2, , ] <- NA
  error <- expect_error(mpem_fit(x), class = "tulvane_argument_error")
  expect_match(conditionMessage(error), "row 2 \\(\"b\"\\) missing in every observation")
  x <- array(rnorm(600, 10, 10), c(4, 5, 30))
  x[, 4, ] <- NA
  expect_error(mpem_fit(x), "column 4 missing in every observation",
               class = "tulvane_argument_error")
  # the documented case whose Cholesky factor used to fail unclassed
  x <- array(c(NA, NA, 1.167722110309285, 0.64783387814196247, NA, NA,
               -0.21017202674133786, -2.3905786652761898), c(2, 2, 2))
  expect_error(mpem_fit(x), "column 1 missing in every observation",
               class = "tulvane_argument_error")
})

test_that("a fit with nothing observed stops", {
  x <- array(NA_real_, c(2, 3, 4))
  expect_error(mpem_fit(x), class = "tulvane_argument_error")
  x[, , 1] <- rnorm(6)
  expect_error(mpem_fit(x, weights = c(0, 1, 1, 1)),
               "at least one observed entry", class = "tulvane_argument_error")
})

test_that("too few observations for an unstructured fit get an error that says how many it needs", {
  cases <- list(list(c(5, 5, 1), "at least 2 observations for an unstructured 5 x 5 fit"),
                list(c(10, 2, 2), "at least 6 observations for an unstructured 10 x 2 fit"))
  set.seed(2)
  for (case in cases) {
    x <- array(rnorm(prod(case[[1]])), case[[1]])
    error <- expect_error(mpem_fit(x), class = "tulvane_argument_error")
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
  }
  x <- array(rnorm(50), c(5, 5, 2))
  expect_warning(try(mpem_fit(x), silent = TRUE), "barely enough",
                 class = "tulvane_fit_warning")
})

test_that("a covariance estimate that is singular or becoming singular stops the fit with the reason", {
  set.seed(3)
  x <- simulate_matrix_normal(20, matrix(0, 3, 4), diag(3), diag(4))
  x[3, , ] <- x[1, , ] + x[2, , ]
  x[1, 1, 1:5] <- NA
  error <- expect_error(mpem_fit(x), class = "tulvane_fit_error")
  expect_match(conditionMessage(error), "row covariance estimate is (not positive definite|becoming singular)")
  expect_match(conditionMessage(error), "`ridge` > 0")
})

test_that("numbers past R's integers are refused by name, not turned into NA", {
  x <- array(rnorm(24), c(2, 3, 4))
  error <- expect_error(mpem_fit(x, max_iter = 3e9), class = "tulvane_argument_error")
  expect_identical(error$argument, "max_iter")
  error <- expect_error(mpem_moments(x, matrix(0, 2, 3), diag(2), diag(3),
                                     sweeps = 3e9),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "sweeps")
  error <- expect_error(mpem_fit(x, weights = rep(1e308, 4)),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "weights")
})

test_that("a matrix whose columns do not split into nrow rows says so without an invented ncol", {
  error <- expect_error(mpem_fit(matrix(rnorm(40), 2, 20), nrow = 3),
                        class = "tulvane_argument_error")
  expect_match(conditionMessage(error),
               "number of columns is a multiple of nrow = 3, not a 2 x 20 numeric matrix",
               fixed = TRUE)
})

test_that("an entry observed only in observations of weight 0 counts as never observed", {
  set.seed(4)
  x <- simulate_matrix_normal(20, matrix(0, 2, 3), diag(2), diag(3))
  x[1, 1, -1] <- NA
  expect_warning(fit <- mpem_fit(x, weights = c(0, rep(1, 19))),
                 "missing in every observation, .*: \\[1,1\\]$",
                 class = "tulvane_fit_warning")
  expect_true(all(is.finite(unlist(fit[c("mean", "row_cov", "col_cov", "scale")]))))
})

test_that("copies of one observation do not vary: no fit without a ridge, the ridge fit for any number of copies", {
  set.seed(1)
  x1 <- matrix(rnorm(6), 2, 3)
  for (copies in 1:5) {
    x <- array(rep(x1, copies), c(2, 3, copies))
    if (copies > 1) {
      error <- expect_error(
        mpem_fit(x, row_structure = "identity", col_structure = "identity"),
        class = "tulvane_argument_error")
      expect_match(conditionMessage(error), "observations that vary",
                   info = copies)
    }
    fit <- mpem_fit(x, ridge = 1)
    expect_true(fit$converged, info = copies)
    expect_equal(unname(fit$mean), x1, tolerance = 1e-12, info = copies)
    expect_true(all(is.finite(fit$loglik)), info = copies)
  }
})

test_that("only the weights' ratios move the estimates, and nobs counts what the log-likelihood counts", {
  set.seed(5)
  x <- hide_entries(simulate_matrix_normal(30, matrix(1:6, 2), diag(2),
                                           0.5^abs(outer(1:3, 1:3, "-"))), 0.2)
  reference <- mpem_fit(x)
  tiny <- mpem_fit(x, weights = rep(5e-324, 30))
  expect_true(tiny$converged)
  expect_equal(tiny$mean, reference$mean, tolerance = 1e-12)
  expect_equal(tiny$row_cov, reference$row_cov, tolerance = 1e-12)
  expect_identical(tiny$iterations, reference$iterations)
  # appending an observation that carries nothing changes neither BIC nor nobs
  for (padded in list(array(c(x, rep(NA, 6)), c(2, 3, 31)),
                      array(c(x, rnorm(6)), c(2, 3, 31)))) {
    weights <- if (all(is.na(padded[, , 31]))) NULL else c(rep(1, 30), 0)
    fit <- mpem_fit(padded, weights = weights)
    expect_identical(nobs(fit), nobs(reference))
    expect_equal(BIC(fit), BIC(reference), tolerance = 1e-10)
  }
  # a weight of 2 is the observation given twice, for BIC too
  doubled <- mpem_fit(x, weights = 2, tol = 1e-13)
  twice <- mpem_fit(array(c(x, x), c(2, 3, 60)), tol = 1e-13)
  expect_identical(nobs(doubled), 60)
  expect_equal(BIC(doubled), BIC(twice), tolerance = 1e-8)
})

test_that("a structure's correlation at the edge of its range stops the fit instead of converging there", {
  set.seed(3)
  x <- array(rnorm(360), c(3, 4, 30))
  for (j in 2:4) x[, j, ] <- x[, 1, ]
  set.seed(4)
  noisy <- x + rnorm(360, sd = 1e-6)
  for (data in list(x, noisy)) {
    error <- expect_error(mpem_fit(data, col_structure = "ar1"),
                          class = "tulvane_fit_error")
    expect_match(conditionMessage(error),
                 "column correlation reached the edge of its range \\(rho = 0.99999")
  }
  set.seed(5)
  y <- array(rnorm(360), c(3, 4, 30))
  for (j in 2:4) y[, j, ] <- y[, 1, ]
  # compound symmetry meets the edge exactly: its covariance is singular
  expect_error(mpem_fit(y, col_structure = "cs"),
               "correlation = 0.99999|column covariance estimate is not positive definite",
               class = "tulvane_fit_error")
})

test_that("a fixed structure is used through its correlations, so badly scaled rows do not matter", {
  set.seed(6)
  x <- array(rnorm(120), c(4, 3, 10))
  fixed <- diag(c(1, 1, 1, 1e-20))
  fit <- mpem_fit(x, row_structure = fixed)
  expect_true(fit$converged)
  expect_equal(stats::cov2cor(fit$row_cov), diag(4), ignore_attr = TRUE)
  nearly_singular <- matrix(1, 4, 4) + diag(1e-14, 4)
  error <- expect_error(mpem_fit(x, row_structure = nearly_singular),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "row_structure")
})
