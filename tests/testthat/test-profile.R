test_that("confint() gives profile-likelihood intervals for correlation parameters by name", {
  set.seed(501)
  x <- hide_entries(simulate_matrix_normal(
    25, matrix(0, 3, 5), cs_cov(1, 0.3, 3),
    ar1_cov(1, 0.5, 5) * sqrt(outer(1:5, 1:5))), 0.1)
  fit <- mpem_fit(x, row_structure = "cs", col_structure = "ar1h",
                  tol = 1e-12)
  interval <- confint(fit, c("col_rho", "row_correlation"))
  expect_identical(dimnames(interval),
                   list(c("col_rho", "row_correlation"), c("2.5 %", "97.5 %")))
  expect_identical(confint(fit, "rho"), interval["col_rho", , drop = FALSE])
  estimates <- c(cov2cor(fit$col_cov)[1, 2], cov2cor(fit$row_cov)[1, 2])
  expect_true(all(interval[, 1] < estimates & estimates < interval[, 2]))

  # at each end the log-likelihood maximised with the correlation held there
  # (a fixed compound-symmetry row covariance, written directly) is 1.92
  # below the maximum
  drop <- qchisq(0.95, 1) / 2
  for (end in interval["row_correlation", ]) {
    held <- mpem_fit(x, row_structure = cs_cov(1, end, 3),
                     col_structure = "ar1h", tol = 1e-12)
    expect_equal(as.numeric(logLik(fit) - logLik(held)), drop,
                 tolerance = 1e-4)
  }
  narrower <- confint(fit, "row_correlation", level = 0.5)
  expect_true(narrower[1] > interval[2, 1] && narrower[2] < interval[2, 2])
})

test_that("structure parameters that the fit does not have are refused", {
  set.seed(503)
  x <- simulate_matrix_normal(10, matrix(0, 2, 3), diag(2), diag(3))
  fit <- mpem_fit(x, row_structure = "ar1", col_structure = "ar1")
  expect_error(confint(fit, "rho"), '"row_rho", "col_rho"', fixed = TRUE,
               class = "tulvane_argument_error")
  expect_error(confint(mpem_fit(x), "col_rho"),
               class = "tulvane_argument_error")
})
