small_fit <- function() {
  set.seed(501)
  x <- hide_entries(simulate_matrix_normal(12, matrix(1:6, 2), diag(c(1, 2)),
                                           0.5^abs(outer(1:3, 1:3, "-"))), 0.2)
  dimnames(x) <- list(c("DriversKilled", "front"), c("a", "b", "c"), NULL)
  mpem_fit(x)
}

test_that("coef, fitted and residuals give the mean and the completed data in the shape of x", {
  fit <- small_fit()
  x <- ifelse(fit$missing, NA, fit$completed)
  by_matrix <- mpem_fit(t(matrix(x, 6)), nrow = 2)
  for (form in list(fit, by_matrix)) {
    expect_identical(coef(form), form$mean)
    expect_identical(fitted(form), form$completed)
    expect_identical(dim(residuals(form)), dim(form$completed))
  }
  expect_identical(dimnames(residuals(fit)), dimnames(fit$completed))
  for (i in 1:12) {
    expect_equal(residuals(fit)[, , i], fit$completed[, , i] - fit$mean)
    expect_equal(residuals(by_matrix)[i, ],
                 by_matrix$completed[i, ] - as.vector(by_matrix$mean))
  }
})
