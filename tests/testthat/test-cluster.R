test_that("fits on a two-worker cluster give the serial fit up to rounding", {
  set.seed(201)
  row_cov <- matrix(c(2, 0.8, 0.3, 0.8, 1, 0.4, 0.3, 0.4, 1.5), 3)
  col_cov <- 0.6^abs(outer(1:4, 1:4, "-"))
  small <- hide_entries(simulate_matrix_normal(60, matrix(1:12, 3), row_cov,
                                               col_cov), 0.2)
  wide <- hide_entries(simulate_matrix_normal(20, matrix(0, 16, 16), diag(16),
                                              0.5^abs(outer(1:16, 1:16, "-"))),
                       0.3)
  cl <- Tulvane:::local_cluster(2)
  on.exit(Tulvane:::stop_local_cluster(cl))
  # the second moment comes back with the E-step on 3 x 4, not on 16 x 16
  expect_true(Tulvane:::second_moment_pays(30, 3, 4, 0.002))
  expect_false(Tulvane:::second_moment_pays(10, 16, 16, 0.002))
  for (x in list(small, wide)) {
    serial <- mpem_fit(x, tol = 1e-10, keep_cov = TRUE)
    clustered <- with_workers_paying(mpem_fit(x, tol = 1e-10, cl = cl,
                                              keep_cov = TRUE))
    expect_identical(clustered$iterations, serial$iterations)
    expect_equal(clustered$loglik, serial$loglik, tolerance = 1e-12)
    expect_equal(clustered$mean, serial$mean, tolerance = 1e-10)
    expect_equal(fit_cov(clustered), fit_cov(serial), tolerance = 1e-10)
    expect_equal(clustered$completed, serial$completed, tolerance = 1e-10)
    expect_equal(clustered$conditional_cov, serial$conditional_cov,
                 tolerance = 1e-10)
    expect_equal(clustered$conditional_sd, serial$conditional_sd,
                 tolerance = 1e-10)
    expect_identical(blocks_held(cl), c(0L, 0L))
  }
})

test_that("the second moment gives every side statistic under any precision", {
  set.seed(202)
  a <- 4
  b <- 5
  rows <- matrix(rnorm(40 * a * b), 40)
  at <- function(r, c) r + (rep(c, each = length(r)) - 1) * a
  rows[1:6, at(2, 1:b)] <- NA            # a whole row, shared
  rows[7:9, at(1:a, 3)] <- NA            # a whole column
  rows[10:12, at(2:3, c(1, 4))] <- NA    # a rectangle
  rows[13:20, ][matrix(runif(8 * a * b) < 0.3, 8)] <- NA  # at random
  weights <- c(rep(1, 35), 0, 2, 0.5, 1, 3)
  covariates <- cbind(1, rnorm(40))
  spd <- function(k) crossprod(matrix(rnorm(k * k), k)) + diag(k)
  block <- Tulvane:::new_block(rows, weights, covariates, a, b, 1L)
  on.exit(Tulvane:::exact_block_free_cpp(block))
  for (t_df in c(Inf, 4)) {
    params <- Tulvane:::model_parameters(matrix(rnorm(2 * a * b), 2), spd(a),
                                         spd(b))
    params$t_df <- t_df
    summary <- Tulvane:::block_e_step(block, params, second_moment = TRUE)
    for (side in 0:1) {
      precision <- spd(if (side == 0) b else a)
      expect_equal(Tulvane:::moment_side_statistic(summary$second_moment,
                                                   precision, side),
                   Tulvane:::exact_block_side_cpp(block, precision, side),
                   tolerance = 1e-12)
    }
  }
})

test_that("a cluster without the no-delay option is named, and small data are fitted here", {
  set.seed(203)
  x <- hide_entries(simulate_matrix_normal(30, matrix(0, 3, 4), diag(3),
                                           diag(4)), 0.2)
  serial <- mpem_fit(x)
  plain <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(plain))
  parallel::clusterCall(plain, .libPaths, .libPaths())
  expect_message(
    expect_warning(fitted <- mpem_fit(x, cl = plain),
                   "socketOptions = \"no-delay\"",
                   class = "tulvane_cluster_warning"),
    "fits without `cl`", class = "tulvane_cluster_message")
  expect_identical(fitted$loglik, serial$loglik)
  expect_identical(blocks_held(plain), c(0L, 0L))

  no_delay <- Tulvane:::local_cluster(2)
  on.exit(Tulvane:::stop_local_cluster(no_delay), add = TRUE)
  expect_warning(
    expect_message(mpem_fit(x, cl = no_delay),
                   class = "tulvane_cluster_message"),
    NA)
  # workers given by number are not even started
  expect_message(fitted <- mpem_fit(x, cl = 2), "2 workers",
                 class = "tulvane_cluster_message")
  expect_identical(fitted$loglik, serial$loglik)
})

test_that("the work that decides for workers leaves out what fixed moments meet", {
  # n observations of 3 x 4 that share one missing entry: beyond the first,
  # they cost nothing per observation once 12 more share the pattern
  shared <- function(n) {
    missing <- matrix(FALSE, n, 12)
    missing[, 2] <- TRUE
    Tulvane:::e_step_work(missing, 3, 4, 1)
  }
  expect_equal(shared(13), shared(10000))
  expect_gt(shared(12), shared(13))
  # likewise complete observations, at least 12 of them
  complete <- function(n) Tulvane:::e_step_work(matrix(FALSE, n, 12), 3, 4, 1)
  expect_equal(complete(12), complete(10000))
  expect_gt(complete(11), complete(12))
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
  data <- list(rows = rows)
  units <- list(location = rep(0, a * a), spread = rep(1, a * a))
  params <- Tulvane:::model_parameters(matrix(0, a, a), diag(a), diag(a))
  runner <- Tulvane:::cluster_runner(cl, blocks, data, units, rep(1, 6),
                                     matrix(1, 6, 1), a, a,
                                     user_cluster = TRUE,
                                     exchange_seconds = 0.002)
  # a precision that is not positive definite fails on the workers as it
  # fails serially
  singular <- params
  singular$row_precision[1, 2] <- singular$row_precision[2, 1] <- 2
  expect_error(runner$e_step(singular), class = "tulvane_fit_error")
  runner$close()
  expect_identical(held(), c(0L, 0L))

  # Ctrl-C while the workers compute: their answers stay unread
  runner <- Tulvane:::cluster_runner(cl, blocks, data, units, rep(1, 6),
                                     matrix(1, 6, 1), a, a,
                                     user_cluster = TRUE,
                                     exchange_seconds = 0.002)
  system2("sh", c("-c", shQuote(sprintf("sleep 0.2; kill -INT %d",
                                        Sys.getpid()))), wait = FALSE)
  outcome <- tryCatch({
    runner$e_step(params)
    "finished"
  }, interrupt = function(condition) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_warning(runner$close(), class = "tulvane_cluster_warning")
})

test_that("workers the package starts load Tulvane from where the session loaded it", {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  # a session whose library path does not hold Tulvane
  writeLines(c(
    sprintf("library(Tulvane, lib.loc = %s)",
            deparse(dirname(find.package("Tulvane")))),
    "set.seed(1)",
    "x <- array(rnorm(240), c(3, 4, 20))",
    "x[sample(240, 30)] <- NA",
    "fit <- mpem_fit(x, cl = 2)",
    "interval <- confint(fit, 'cov', R = 4, cl = 2)",
    "cat(fit$converged, all(is.finite(interval)))"), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                    stderr = TRUE, env = c("R_LIBS=", "R_LIBS_USER=/nonexistent"))
  expect_identical(tail(output, 1), "TRUE TRUE")
})

test_that("workers that a call started stop when it is interrupted", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "reads processes from /proc")
  pids <- NULL
  busy_call <- function() {
    cl <- Tulvane:::check_cluster(2, NULL)
    pids <<- attr(cl, "pids")
    system2("sh", c("-c", shQuote(sprintf("sleep 0.5; kill -INT %d",
                                          Sys.getpid()))), wait = FALSE)
    parallel::clusterCall(cl, Sys.sleep, 60)
  }
  outcome <- tryCatch({
    busy_call()
    "finished"
  }, interrupt = function(condition) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_length(pids, 2)
  alive <- function() any(dir.exists(sprintf("/proc/%d", pids)))
  deadline <- Sys.time() + 5
  while (alive() && Sys.time() < deadline) Sys.sleep(0.05)
  expect_false(alive())
})

test_that("an interrupted bootstrap on the user's cluster says it must be replaced", {
  expect_warning(
    tryCatch(Tulvane:::on_cluster(stop(structure(class = c("interrupt", "condition"),
                                                  list(message = "", call = NULL))),
                                  TRUE, "confint()"),
             interrupt = function(condition) NULL),
    class = "tulvane_cluster_warning")
  expect_silent(tryCatch(Tulvane:::on_cluster(stop("x"), FALSE, "confint()"),
                         error = function(condition) NULL))
})
