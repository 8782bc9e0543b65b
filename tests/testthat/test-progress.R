progress_data <- function() {
  set.seed(901)
  x <- array(rnorm(3 * 4 * 30), c(3, 4, 30))
  x[runif(length(x)) < 0.3] <- NA
  x
}

# The statuses of the progress updates made while `code` runs with progress
# wanted, one per update of a bar that is shown. cli draws a bar only on its
# clock's ticks, so its output depends on timing: the updates do not.
shown_updates <- function(code, wanted = TRUE) {
  old <- options(tulvane.progress = wanted, cli.progress_show_after = 0)
  on.exit(options(old))
  statuses <- character()
  here <- environment()
  suppressMessages(trace(
    "update_progress", where = asNamespace("Tulvane"), print = FALSE,
    tracer = bquote(if (!is.null(bar)) {
      assign("statuses", c(get("statuses", .(here)),
                           if (is.null(status)) "" else status),
             envir = .(here))
    })))
  on.exit(suppressMessages(
    untrace("update_progress", where = asNamespace("Tulvane"))), add = TRUE)
  suppressMessages(suppressWarnings(code))
  statuses
}

test_that("a fit reports each iteration with its change against tol", {
  x <- progress_data()
  statuses <- shown_updates(fit <- mpem_fit(x, max_iter = 4, tol = 1e-12))
  expect_length(statuses, fit$iterations)
  expect_match(statuses, "^iteration [1-4]: log-likelihood [-+][0-9.e-]+ per entry \\(tol 1e-12\\)$")
  expect_match(statuses[4], "^iteration 4:")
})

test_that("progress is shown only in interactive sessions unless asked", {
  old <- options(tulvane.progress = NULL)
  on.exit(options(old))
  expect_false(interactive())
  expect_null(start_progress("quiet"))
  options(tulvane.progress = FALSE)
  expect_null(start_progress("quiet"))
  expect_identical(shown_updates(mpem_fit(progress_data()), wanted = FALSE),
                   character())
  options(tulvane.progress = TRUE)
  expect_type(start_progress("shown"), "character")
})

test_that("work made of many fits counts its own steps, not those of each fit", {
  x <- progress_data()
  statuses <- shown_updates(lapply_with_progress(1:3, function(k) {
    expect_false(progress_wanted())
    mpem_fit(x)
  }, name = "replicates"))
  expect_length(statuses, 3)
  set.seed(1)
  statuses <- shown_updates(mpem_choose_ridge(x, ridge = c(0.1, 1, 3),
                                              folds = 2))
  expect_length(statuses, 6)
})

test_that("work on a cluster counts each element and gives parLapply()'s answers", {
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  draw <- function(k, shift) k + shift + stats::runif(1)
  answers <- function(wanted, elements) {
    parallel::clusterSetRNGStream(cl, 17)
    statuses <- shown_updates(
      values <- parallel_lapply_with_progress(cl, elements, draw, shift = 10,
                                              name = "replicates"),
      wanted = wanted)
    list(values = values, statuses = statuses)
  }
  for (n in c(1, 2, 5)) {
    quiet <- answers(FALSE, seq_len(n))
    shown <- answers(TRUE, seq_len(n))
    expect_identical(shown$values, quiet$values)
    expect_length(shown$statuses, ceiling(n / 2))
    expect_length(quiet$statuses, 0)
  }
})

test_that("bootstraps count their replicates, serially and on a cluster", {
  x <- progress_data()
  fit <- mpem_fit(x)
  expect_length(shown_updates(simulate(fit, nsim = 3, seed = 1)), 3)
  set.seed(2)
  expect_length(shown_updates(confint(fit, "cov", R = 4)), 4)
  set.seed(2)
  on_cluster <- shown_updates(confint(fit, "cov", R = 4, cl = 2))
  expect_length(on_cluster, 2)
})
