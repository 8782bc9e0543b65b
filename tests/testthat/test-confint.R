set.seed(41)
confint_fit <- mpem_fit(array(
  hide_entries(simulate_matrix_normal(40, matrix(1:6, 2),
                                      matrix(c(1, 0.6, 0.6, 1), 2),
                                      0.5^abs(outer(1:3, 1:3, "-"))), 0.2),
  c(2, 3, 40), dimnames = list(c("u", "v"), c("p", "q", "r"), NULL)))

# The quantities of a fit's covariance, in the order of confint(parm = "cov").
covariance_values <- function(fit) {
  c(cov2cor(fit$row_cov)[2, 1],
    cov2cor(fit$col_cov)[cbind(c(2, 3, 3), c(1, 1, 2))],
    fit$scale * outer(diag(fit$row_cov), diag(fit$col_cov)))
}

test_that("bootstrap intervals are basic ones on the z and log scales, from data drawn from the fit", {
  R <- 30
  set.seed(1)
  interval <- confint(confint_fit, "cov", R = R)
  expect_identical(dimnames(interval), list(
    c("row_cor[u,v]", "col_cor[p,q]", "col_cor[p,r]", "col_cor[q,r]",
      "var[u,p]", "var[v,p]", "var[u,q]", "var[v,q]", "var[u,r]", "var[v,r]"),
    c("2.5 %", "97.5 %")))
  expect_identical(attr(interval, "redrawn"),
                   c(no_maximum = 0L, too_sparse = 0L))
  # the same data sets, drawn directly and fitted from the usual start
  set.seed(1)
  hidden <- t(matrix(confint_fit$missing, 6))
  replicates <- t(replicate(R, {
    rows <- matrix(rnorm(40 * 6), 40) %*% chol(fit_cov(confint_fit)) +
      rep(as.vector(confint_fit$mean), each = 40)
    rows[hidden] <- NA
    covariance_values(mpem_fit(rows, nrow = 2))
  }))
  estimate <- covariance_values(confint_fit)
  transformed <- cbind(atanh(replicates[, 1:4]), log(replicates[, 5:10]))
  centre <- c(atanh(estimate[1:4]), log(estimate[5:10]))
  direct <- cbind(
    2 * centre - apply(transformed, 2, quantile, 0.975, names = FALSE),
    2 * centre - apply(transformed, 2, quantile, 0.025, names = FALSE))
  direct <- cbind(c(tanh(direct[1:4, 1]), exp(direct[5:10, 1])),
                  c(tanh(direct[1:4, 2]), exp(direct[5:10, 2])))
  expect_equal(unname(interval[, 1:2]), direct, tolerance = 1e-4)
  expect_true(all(interval[1:4, ] > -1 & interval[1:4, ] < 1))
  expect_true(all(interval[5:10, 1] > 0))
  set.seed(1)
  expect_identical(confint(confint_fit, "cov", R = R), interval)
  narrower <- confint(confint_fit, "cov", level = 0.5, R = R)
  expect_identical(colnames(narrower), c("25 %", "75 %"))
  expect_true(all(narrower[, 2] - narrower[, 1] < interval[, 2] - interval[, 1]))
})

test_that("on a cluster the bootstrap is reproducible with set.seed", {
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  set.seed(2)
  first <- confint(confint_fit, "cov", R = 8, cl = cl)
  set.seed(2)
  expect_identical(confint(confint_fit, "cov", R = 8, cl = cl), first)
  expect_identical(rownames(first), rownames(confint(confint_fit, "cov", R = 2)))
  expect_error(confint(confint_fit, "cov", R = 1), class = "tulvane_argument_error",
               regexp = "^`R` must be a single whole number from 2")
  expect_error(confint(confint_fit, "cov", cl = "two"), class = "tulvane_argument_error",
               regexp = "^`cl` must be NULL, a number of local workers")
})
