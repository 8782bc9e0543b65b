# Shrinkage, and fits continued from a start.

ridge_case <- function(n = 12) {
  set.seed(301)
  hide_entries(simulate_matrix_normal(n, matrix(1:20, 4),
                                      0.6^abs(outer(1:4, 1:4, "-")),
                                      0.4^abs(outer(1:5, 1:5, "-"))), 0.2)
}

test_that("ridge 0 is the maximum-likelihood fit and a ridge gives a monotone penalised fit that exists for one observation", {
  x <- ridge_case()
  plain <- mpem_fit(x)
  expect_identical(mpem_fit(x, ridge = 0)$loglik, plain$loglik)
  expect_null(plain$penalized_loglik)
  shrunk <- mpem_fit(x, ridge = 2, accelerate = FALSE)
  expect_true(all(diff(shrunk$penalized_loglik) >= -1e-10 * abs(shrunk$penalized_loglik[-1])))
  expect_lt(shrunk$loglik[shrunk$iterations], plain$loglik[plain$iterations])
  expect_lt(shrunk$penalized_loglik[shrunk$iterations], shrunk$loglik[shrunk$iterations])
  # a single 5 x 5 observation and too few for 10 x 2: no ML fit, a ridge fit
  set.seed(302)
  for (dims in list(c(5, 5, 1), c(10, 2, 2))) {
    x <- array(rnorm(prod(dims)), dims)
    if (dims[3] > 1) x[1, 1, 1] <- NA
    expect_error(mpem_fit(x), class = "tulvane_argument_error")
    fit <- mpem_fit(x, ridge = 1)
    expect_true(fit$converged)
    expect_true(all(is.finite(fit$conditional_sd)))
  }
})

test_that("a large ridge tends to identity-like covariances, in any units", {
  x <- ridge_case(30)
  fit <- mpem_fit(x, ridge = 1e6)
  expect_lt(max(abs(fit$row_cov - diag(4))), 1e-3)
  expect_lt(max(abs(fit$col_cov - diag(5))), 1e-3)
  moved <- mpem_fit(1e-6 * x, ridge = 3)
  reference <- mpem_fit(x, ridge = 3)
  expect_equal(moved$row_cov, reference$row_cov, tolerance = 1e-10)
  expect_equal(moved$scale, 1e-12 * reference$scale, tolerance = 1e-10)
})

test_that("mpem_choose_ridge() scores held-out observations and picks the best", {
  x <- ridge_case(16)
  set.seed(303)
  choice <- mpem_choose_ridge(x, ridge = c(0.1, 1, 100), folds = 4)
  expect_s3_class(choice, "mpem_ridge_cv")
  expect_identical(choice$ridge, choice$table$ridge[which.max(choice$table$heldout_loglik)])
  # the score of one fold by hand: the held-out observations' log-likelihood
  train <- x[, , choice$folds != 1]
  fit <- mpem_fit(train, ridge = 1)
  rows <- t(matrix(x[, , choice$folds == 1], 20))
  expected <- direct_loglik(x[, , choice$folds == 1, drop = FALSE], fit$mean,
                            fit$row_cov, fit$col_cov, fit$scale)
  expect_equal(sum(Tulvane:::fit_moments(fit, rows)$loglik), expected,
               tolerance = 1e-10)
  expect_output(print(choice), "cross-validation")
  expect_error(mpem_choose_ridge(x, ridge = -1), class = "tulvane_argument_error")
  expect_error(mpem_choose_ridge(x, folds = 17), class = "tulvane_argument_error")
})

test_that("a fit continued from a converged fit stops at once, and a start list works", {
  x <- ridge_case(40)
  fit <- mpem_fit(x)
  again <- mpem_fit(x, start = fit)
  expect_lte(again$iterations, 2)
  expect_equal(again$loglik[again$iterations], fit$loglik[fit$iterations],
               tolerance = 1e-10)
  from_list <- mpem_fit(x, start = list(mean = fit$mean, row_cov = fit$row_cov,
                                        col_cov = fit$col_cov))
  expect_equal(from_list$mean, fit$mean, tolerance = 1e-6)
  bad <- list(list(mean = matrix(0, 3, 5), row_cov = diag(4), col_cov = diag(5)),
              list(mean = fit$mean, row_cov = -diag(4), col_cov = diag(5)),
              list(mean = fit$mean, row_cov = diag(4), col_cov = diag(5), scale = -1))
  for (start in bad) {
    error <- expect_error(mpem_fit(x, start = start), class = "tulvane_argument_error")
    expect_identical(error$argument, "start")
  }
  expect_warning(mpem_fit(x, max_iter = 1), "start = <this fit>",
                 class = "tulvane_convergence_warning")
})

test_that("SQUAREM steps reach the plain EM optimum in fewer iterations", {
  x <- ridge_case(40)
  x[sample(length(x), 200)] <- NA
  fast <- mpem_fit(x, accelerate = TRUE, tol = 1e-12)
  slow <- mpem_fit(x, accelerate = FALSE, tol = 1e-12, max_iter = 5000)
  expect_lt(fast$evaluations, slow$evaluations)
  expect_equal(fast$loglik[fast$iterations], slow$loglik[slow$iterations],
               tolerance = 1e-8)
  expect_true(all(diff(fast$loglik) >= -1e-10 * abs(fast$loglik[-1])))
})

test_that("mpem_choose_ridge() stops at once on an argument no fit can take, and warns at the edge of its grid", {
  x <- ridge_case(16)
  cases <- list(list("row_structure", list(row_structure = "bogus")),
                list("tol", list(tol = -1)),
                list("max_iter", list(max_iter = -1)))
  for (case in cases) {
    error <- expect_error(
      do.call(mpem_choose_ridge, c(list(x, ridge = c(0.1, 1)), case[[2]])),
      class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
  set.seed(304)
  expect_warning(choice <- mpem_choose_ridge(x, ridge = c(1e4, 1e5), folds = 4),
                 "smallest value tried", class = "tulvane_fit_warning")
  expect_identical(choice$ridge, 1e4)
})
