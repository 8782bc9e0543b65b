test_that("the E-step on a two-worker cluster gives the serial fit up to rounding", {
  set.seed(201)
  row_cov <- matrix(c(2, 0.8, 0.3, 0.8, 1, 0.4, 0.3, 0.4, 1.5), 3)
  col_cov <- 0.6^abs(outer(1:4, 1:4, "-"))
  x <- hide_entries(simulate_matrix_normal(60, matrix(1:12, 3), row_cov,
                                           col_cov), 0.2)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  serial <- mpem_fit(x, tol = 1e-10)
  clustered <- mpem_fit(x, tol = 1e-10, cl = cl)
  expect_identical(clustered$iterations, serial$iterations)
  expect_equal(clustered$loglik, serial$loglik, tolerance = 1e-12)
  expect_equal(clustered$mean, serial$mean, tolerance = 1e-10)
  expect_equal(fit_cov(clustered), fit_cov(serial), tolerance = 1e-10)
  expect_equal(clustered$completed, serial$completed, tolerance = 1e-10)
  expect_equal(clustered$conditional_cov, serial$conditional_cov,
               tolerance = 1e-10)
  expect_equal(clustered$conditional_sd, serial$conditional_sd,
               tolerance = 1e-10)
  held <- parallel::clusterCall(cl, function() {
    length(ls(get("worker_blocks", envir = asNamespace("Tulvane"))))
  })
  expect_identical(unlist(held), c(0L, 0L))
})

test_that("blocks of observations are consecutive and cover every observation once", {
  blocks <- Tulvane:::observation_blocks(c(0, 5, 0, 0, 5, 1, 0), 12, 3)
  expect_identical(unlist(blocks), 1:7)
  expect_lte(length(blocks), 3)
  expect_identical(Tulvane:::observation_blocks(integer(), 12, 2), list())
  expect_length(Tulvane:::observation_blocks(c(1, 1), 4, 8), 2)
})
