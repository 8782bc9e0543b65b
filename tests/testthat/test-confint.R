set.seed(41)
confint_fit <- mpem_fit(array(
  hide_entries(simulate_matrix_normal(40, matrix(1:6, 2),
                                      matrix(c(1, 0.6, 0.6, 1), 2),
                                      0.5^abs(outer(1:3, 1:3, "-"))), 0.2),
  c(2, 3, 40), dimnames = list(c("u", "v"), c("p", "q", "r"), NULL)))

test_that("bootstrap intervals cover the correlations and the variances", {
  set.seed(1)
  interval <- confint(confint_fit, "cov", R = 60)
  expect_identical(dimnames(interval), list(
    c("row_cor[u,v]", "col_cor[p,q]", "col_cor[p,r]", "col_cor[q,r]",
      "var[u,p]", "var[v,p]", "var[u,q]", "var[v,q]", "var[u,r]", "var[v,r]"),
    c("2.5 %", "97.5 %")))
  estimate <- c(cov2cor(confint_fit$row_cov)[2, 1],
                cov2cor(confint_fit$col_cov)[cbind(c(2, 3, 3), c(1, 1, 2))],
                confint_fit$scale * outer(diag(confint_fit$row_cov),
                                          diag(confint_fit$col_cov)))
  expect_true(all(interval[, 1] < estimate & estimate < interval[, 2]))
  expect_true(all(interval[1:4, ] >= -1 & interval[1:4, ] <= 1))
  expect_true(all(interval[5:10, 1] > 0))
  set.seed(1)
  expect_identical(confint(confint_fit, "cov", R = 60), interval)
  narrower <- confint(confint_fit, "cov", level = 0.5, R = 60)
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
