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
