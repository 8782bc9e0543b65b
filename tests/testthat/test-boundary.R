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
