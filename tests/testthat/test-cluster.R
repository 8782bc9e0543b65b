test_that("the E-step on a two-worker cluster gives the serial fit up to rounding", {
  set.seed(201)
  row_cov <- matrix(c(2, 0.8, 0.3, 0.8, 1, 0.4, 0.3, 0.4, 1.5), 3)
  col_cov <- 0.6^abs(outer(1:4, 1:4, "-"))
  x <- hide_entries(simulate_matrix_normal(60, matrix(1:12, 3), row_cov,
                                           col_cov), 0.2)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  serial <- mpem_fit(x, tol = 1e-10, keep_cov = TRUE)
  clustered <- mpem_fit(x, tol = 1e-10, cl = cl, keep_cov = TRUE)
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

test_that("a worker's error keeps its class, and an interrupted cluster is reported", {
  skip_on_os("windows")
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  held <- function() {
    unlist(parallel::clusterCall(cl, function() {
      length(ls(get("worker_blocks", envir = asNamespace("Tulvane"))))
    }))
  }
  # 6 observations of 40 x 40 with all but one entry missing: each worker's
  # E-step takes about a second
  a <- 40
  rows <- matrix(NA_real_, 6, a * a)
  rows[, 1] <- 0
  blocks <- Tulvane:::observation_blocks(rowSums(is.na(rows)), a * a, 2)
  params <- Tulvane:::model_parameters(matrix(0, a, a), diag(a), diag(a))
  runner <- Tulvane:::cluster_runner(cl, blocks, rows, rep(1, 6),
                                     matrix(1, 6, 1), a, a,
                                     user_cluster = TRUE)
  # a precision that is not positive definite fails on the workers as it
  # fails serially
  singular <- params
  singular$row_precision[1, 2] <- singular$row_precision[2, 1] <- 2
  expect_error(runner$e_step(singular), class = "tulvane_fit_error")
  runner$close()
  expect_identical(held(), c(0L, 0L))

  # Ctrl-C while the workers compute: their answers stay unread
  runner <- Tulvane:::cluster_runner(cl, blocks, rows, rep(1, 6),
                                     matrix(1, 6, 1), a, a,
                                     user_cluster = TRUE)
  system2("sh", c("-c", shQuote(sprintf("sleep 0.2; kill -INT %d",
                                        Sys.getpid()))), wait = FALSE)
  outcome <- tryCatch({
    runner$e_step(params)
    "finished"
  }, interrupt = function(condition) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_warning(runner$close(), class = "tulvane_cluster_warning")
})
