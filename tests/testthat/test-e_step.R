# The serial runner's shortcuts (under the normal model complete
# observations, and those of a pattern shared by many, through their fixed
# moments; side statistics from the E-step's second moment) against the
# plain path that visits every observation in every pass.

plain_e_step_fit <- function(...) {
  old <- options(tulvane.plain_e_step = TRUE)
  on.exit(options(old))
  mpem_fit(...)
}

test_that("fits through the E-step's shortcuts agree with the plain path", {
  set.seed(301)
  row_cov <- ar1_cov(1.5, 0.6, 3)
  col_cov <- cs_cov(1, 0.3, 4)
  draws <- function(n) {
    simulate_matrix_normal(n, matrix(1:12, 3), row_cov, col_cov)
  }
  whole_rows_hidden <- function(x) {
    for (i in which(runif(dim(x)[3]) < 0.3)) x[sample(3, 1), , i] <- NA
    x
  }
  shared_pattern <- function(x) {
    x[cbind(c(1, 2), c(1, 3), rep(which(runif(dim(x)[3]) < 0.4), each = 2))] <-
      NA
    x
  }
  x5 <- hide_entries(draws(200), 0.05)
  dose <- data.frame(dose = runif(200))
  cases <- list(
    list(name = "complete", args = list(draws(150))),
    list(name = "5%", args = list(x5)),
    list(name = "whole rows", args = list(whole_rows_hidden(draws(200)))),
    list(name = "shared pattern", args = list(shared_pattern(draws(200)))),
    list(name = "20%", args = list(hide_entries(draws(300), 0.2))),
    list(name = "covariates", args = list(x5, mean = ~ dose, data = dose)),
    list(name = "weights with zeros",
         args = list(x5, weights = c(0, 0, runif(198, 0.5, 2)))),
    # the profile of the t's df is flat at its maximum: rounding moves the
    # maximiser by about 1e-7
    list(name = "t", args = list(hide_entries(simulate_matrix_t(
      200, matrix(1:12, 3), row_cov, col_cov, 4), 0.05), family = "t"),
      tolerance = 1e-6),
    list(name = "structured",
         args = list(x5, row_structure = "diagonal", ridge = 0.5)),
    # too large for the fused second moment: side passes, with the complete
    # observations through their moments
    list(name = "10 x 10", args = list(simulate_matrix_normal(
      120, matrix(0, 10, 10), ar1_cov(1, 0.5, 10), diag(10))))
  )
  for (case in cases) {
    plain <- do.call(plain_e_step_fit, case$args)
    fast <- do.call(mpem_fit, case$args)
    expect_identical(fast$iterations, plain$iterations, label = case$name)
    expect_equal(fast$loglik, plain$loglik, tolerance = 1e-10,
                 label = case$name)
    for (name in c("coefficients", "row_cov", "col_cov", "scale", "completed",
                   "conditional_sd", "t_df")) {
      expect_equal(fast[[name]], plain[[name]],
                   tolerance = case$tolerance %||% 1e-10,
                   label = paste(case$name, name))
    }
  }
})

test_that("the default number of threads respects Ncpus and OMP_THREAD_LIMIT", {
  old_options <- options(Ncpus = 1L)
  old_limit <- Sys.getenv("OMP_THREAD_LIMIT", NA)
  on.exit({
    options(old_options)
    if (is.na(old_limit)) Sys.unsetenv("OMP_THREAD_LIMIT") else
      Sys.setenv(OMP_THREAD_LIMIT = old_limit)
  })
  Sys.unsetenv("OMP_THREAD_LIMIT")
  expect_identical(Tulvane:::default_threads(), 1L)
  options(Ncpus = 64L)
  cores <- parallel::detectCores()
  expect_identical(Tulvane:::default_threads(), as.integer(min(64, cores)))
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(Tulvane:::default_threads(), 1L)
})
