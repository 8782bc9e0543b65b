true_row_cov <- matrix(c(2, 0.8, 0.3, 0.8, 1, 0.4, 0.3, 0.4, 1.5), 3)
true_col_cov <- 0.6^abs(outer(1:4, 1:4, "-"))
true_mean <- matrix(1:12, 3)



test_that("the fit recovers the mean and the covariance within sampling error", {
  set.seed(101)
  n <- 400
  x <- hide_entries(simulate_matrix_normal(n, true_mean, true_row_cov,
                                           true_col_cov, scale = 2), 0.15)
  expect_equal(mean(is.na(x)), 0.15, tolerance = 0.1)
  fit <- mpem_fit(x)
  expect_true(fit$converged)
  truth <- 2 * kronecker(true_col_cov, true_row_cov)
  # standard errors of the complete-data estimates: sample means and
  # sample covariances of n observations
  mean_z <- (fit$mean - true_mean) / sqrt(diag(truth) / n)
  cov_z <- (fit_cov(fit) - truth) /
    sqrt((outer(diag(truth), diag(truth)) + truth^2) / n)
  expect_lt(max(abs(mean_z)), 4)
  expect_lt(max(abs(cov_z)), 4)
  expect_equal(sum(diag(fit$row_cov)), 3)
  expect_equal(sum(diag(fit$col_cov)), 4)
})

test_that("without missing entries the fit is the complete-data flip-flop estimate", {
  set.seed(102)
  x <- simulate_matrix_normal(30, true_mean, true_row_cov, true_col_cov)
  fit <- mpem_fit(x, tol = 0, max_iter = 1000)
  reference <- flip_flop(x)
  expect_equal(fit$mean, reference$mean, tolerance = 1e-12)
  expect_equal(fit_cov(fit), reference$cov, tolerance = 1e-8)
  expect_identical(fit$completed, x)
  expect_true(all(fit$conditional_sd == 0))
})

test_that("the log-likelihood never decreases and is the marginal density of the observed entries", {
  set.seed(103)
  x <- hide_entries(simulate_matrix_normal(25, true_mean, true_row_cov,
                                           true_col_cov, scale = 2), 0.3)
  x[, , 4] <- NA  # an observation with nothing observed adds nothing
  fit <- mpem_fit(x, tol = 1e-12)
  expect_true(all(diff(fit$loglik) >= -1e-9 * abs(fit$loglik[-1])))
  expect_equal(as.numeric(logLik(fit)),
               direct_loglik(x, fit$mean, fit$row_cov, fit$col_cov, fit$scale),
               tolerance = 1e-12)
  expect_identical(attr(logLik(fit), "df"), 12 + 6 + 10 - 1)
  # the observation with nothing observed does not count
  expect_identical(attr(logLik(fit), "nobs"), 24)
  expect_identical(nobs(fit), 24)
  expect_equal(BIC(fit), -2 * as.numeric(logLik(fit)) + 27 * log(24))
})

test_that("the fit is a maximum of the observed-data log-likelihood", {
  set.seed(104)
  x <- hide_entries(simulate_matrix_normal(40, true_mean, true_row_cov,
                                           true_col_cov), 0.3)
  fit <- mpem_fit(x, tol = 1e-14, max_iter = 5000)
  at_fit <- direct_loglik(x, fit$mean, fit$row_cov, fit$col_cov, fit$scale)
  for (step in 1:5) {
    mean_step <- matrix(rnorm(12), 3) * 1e-3
    row_step <- crossprod(matrix(rnorm(9), 3)) * 1e-3
    col_step <- crossprod(matrix(rnorm(16), 4)) * 1e-3
    for (sign in c(-1, 1)) {
      moved <- direct_loglik(x, fit$mean + sign * mean_step,
                             fit$row_cov + sign * row_step,
                             fit$col_cov + sign * col_step, fit$scale)
      expect_lt(moved, at_fit)
    }
  }
})

test_that("imputations are the conditional moments under the estimates", {
  set.seed(105)
  x <- hide_entries(simulate_matrix_normal(20, true_mean, true_row_cov,
                                           true_col_cov), 0.25)
  fit <- mpem_fit(x, keep_cov = TRUE)
  expect_null(mpem_fit(x)$conditional_cov)
  for (i in which(apply(is.na(x), 3, any))) {
    exact <- direct_conditional(x, i, fit$mean, fit$row_cov, fit$col_cov,
                                fit$scale)
    missing <- is.na(x[, , i])
    expect_equal(fit$completed[, , i][missing], exact$mean, tolerance = 1e-10)
    expect_equal(fit$conditional_cov[[i]], exact$cov, tolerance = 1e-10)
    expect_equal(fit$conditional_sd[, , i][missing], sqrt(diag(exact$cov)),
                 tolerance = 1e-10)
  }
  expect_identical(fit$completed[!is.na(x)], x[!is.na(x)])
  expect_identical(fit$missing, is.na(x))
})

test_that("the matrix form gives the same fit, shaped like x", {
  set.seed(106)
  x <- hide_entries(simulate_matrix_normal(15, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  rows <- t(matrix(x, 12))
  from_array <- mpem_fit(x)
  from_matrix <- mpem_fit(rows, nrow = 3)
  expect_identical(from_matrix$loglik, from_array$loglik)
  expect_identical(from_matrix$completed, t(matrix(from_array$completed, 12)))
  expect_identical(from_matrix$row_cov, from_array$row_cov)
})

test_that("a whole-number weight counts like repeated observations", {
  set.seed(107)
  x <- hide_entries(simulate_matrix_normal(12, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  weighted <- mpem_fit(x, weights = c(3, rep(1, 11)), tol = 1e-13)
  repeated <- mpem_fit(array(c(x, x[, , 1], x[, , 1]), c(3, 4, 14)),
                       tol = 1e-13)
  expect_equal(weighted$loglik[weighted$iterations],
               repeated$loglik[repeated$iterations], tolerance = 1e-10)
  expect_equal(fit_cov(weighted), fit_cov(repeated), tolerance = 1e-6)
  expect_equal(weighted$mean, repeated$mean, tolerance = 1e-6)
})

test_that("the estimates depend on the weights' ratios only, however large the weights", {
  set.seed(109)
  x <- hide_entries(simulate_matrix_normal(12, true_mean, true_row_cov,
                                           true_col_cov), 0.2) * 1e10
  z <- cbind(1, seq(-1, 1, length.out = 12))
  weights <- c(3, rep(1, 11))
  fit <- mpem_fit(x, weights = weights, mean = z)
  huge <- mpem_fit(x, weights = weights * 1e300, mean = z)
  expect_equal(huge$mean, fit$mean)
  expect_equal(huge$coefficients, fit$coefficients)
  expect_equal(fit_cov(huge), fit_cov(fit))
})

test_that("dimnames of x name the estimates", {
  x <- array(rnorm(24), c(2, 3, 4),
             dimnames = list(c("u", "v"), c("p", "q", "r"), NULL))
  x[1, 2, 1] <- NA
  fit <- mpem_fit(x)
  expect_identical(dimnames(fit$mean), list(c("u", "v"), c("p", "q", "r")))
  expect_identical(dimnames(fit$row_cov), list(c("u", "v"), c("u", "v")))
  expect_identical(dimnames(fit$completed), dimnames(x))
})

test_that("verbose prints one line per iteration", {
  set.seed(108)
  x <- hide_entries(simulate_matrix_normal(10, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  lines <- character()
  fit <- withCallingHandlers(mpem_fit(x, verbose = TRUE), message = function(m) {
    lines <<- c(lines, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_length(lines, fit$iterations)
  expect_match(lines[2], sprintf(
    "^iteration +2  log-likelihood %s  change per observed entry +-?[0-9.]+e[-+][0-9]+\n$",
    gsub(".", "\\.", sprintf("%.10g", fit$loglik[2]), fixed = TRUE)))
})

test_that("print, summary and plot describe the fit", {
  set.seed(109)
  x <- hide_entries(simulate_matrix_normal(10, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  fit <- mpem_fit(x)
  printed <- capture.output(result <- print(fit))
  expect_identical(result, fit)
  expect_match(printed[1], "^Matrix-normal fit by EM: 10 observations of 3 x 4, [0-9]+ of 120 entries missing")
  expect_true(any(grepl("^Row covariance", printed)))
  summarised <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^AIC", summarised)))
  expect_true(any(grepl("^Column correlations", summarised)))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  before <- graphics::par("mfrow")
  expect_null(plot(fit))
  expect_identical(graphics::par("mfrow"), before)
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("a fit that runs out of iterations says so", {
  set.seed(110)
  x <- hide_entries(simulate_matrix_normal(10, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  expect_warning(fit <- mpem_fit(x, max_iter = 2), "did not converge in 2 iterations")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 2L)
})


test_that("mpem_fit() argument errors name the argument", {
  x <- array(rnorm(24), c(2, 3, 4))
  cases <- list(
    list("x", list(x = list(1))),
    list("x", list(x = array(NA_real_, c(2, 3, 4)))),
    list("nrow", list(x = matrix(rnorm(12), 2))),
    list("ncol", list(ncol = 2)),
    list("weights", list(weights = c(0, 0, 0, 0))),
    list("weights", list(weights = 1:3)),
    list("weights", list(weights = rep(1e308, 4))),
    list("max_iter", list(max_iter = 0)),
    list("max_iter", list(max_iter = 3e9)),
    list("ridge", list(ridge = -1)),
    list("accelerate", list(accelerate = NA)),
    list("start", list(start = list(1))),
    list("start", list(start = list(mean = matrix(0, 2, 3), row_cov = -diag(2),
                                    col_cov = diag(3)))),
    list("tol", list(tol = -1)),
    list("tol", list(tol = "small")),
    list("verbose", list(verbose = 1)),
    list("cl", list(cl = "two")),
    list("threads", list(threads = 0)),
    list("threads", list(threads = 1.5)),
    list("threads", list(threads = NA))
  )
  for (case_of in cases) {
    arguments <- utils::modifyList(list(x = x), case_of[[2]])
    error <- expect_error(do.call(mpem_fit, arguments),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case_of[[1]])
    expect_match(conditionMessage(error), paste0("^`", case_of[[1]], "` must "))
  }
})

test_that("threads = NULL, the default, takes the cores available and gives the same fit as any number", {
  set.seed(113)
  x <- hide_entries(simulate_matrix_normal(10, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  expect_null(formals(mpem_fit)$threads)
  old <- options(Ncpus = 2L)
  on.exit(options(old))
  fits <- list(mpem_fit(x, threads = NULL), mpem_fit(x), mpem_fit(x, threads = 1))
  estimates <- c("mean", "row_cov", "col_cov", "scale", "completed", "loglik")
  for (fit in fits[-1]) expect_identical(fit[estimates], fits[[1]][estimates])
})

test_that("sweeps, no longer used, still runs and says so", {
  set.seed(112)
  x <- hide_entries(simulate_matrix_normal(10, true_mean, true_row_cov,
                                           true_col_cov), 0.2)
  expect_warning(fit <- mpem_fit(x, sweeps = 5), "no longer has an effect",
                 class = "tulvane_deprecated")
  expect_identical(fit$loglik, mpem_fit(x)$loglik)
})

test_that("messages say what was wrong in the user's terms", {
  set.seed(108)
  x <- array(rnorm(60), c(2, 3, 10))
  fit <- mpem_fit(x)
  cases <- list(
    list(quote(confint(fit, 13)), "not position 13 \\(there are 6\\)"),
    list(quote(mpem_fit(x, weights = c(NA, rep(1, 9)))),
         "not weights with 1 NA value, the first at position 1"),
    list(quote(mpem_fit(x, weights = c(1, -2, rep(1, 8)))),
         "not weights with a negative value, -2 at position 2"),
    list(quote(mpem_fit(x[, , 1, drop = FALSE], weights = 0)), paste(
      "^`weights` must be a single finite positive number \\(the weight of",
      "the one observation\\), not 0\\.$")),
    list(quote(mpem_fit(x[, , 1, drop = FALSE], weights = c(1, 1))),
         "one observation\\), not a numeric vector of length 2\\.$"),
    list(quote(mpem_fit(array(rnorm(60), c(3, 20, 2)))),
         "`x` must be data with at least 7 observations .* not 2 observations")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tulvane_argument_error")
  }
  expect_warning(mpem_fit(x, max_iter = 1), "did not converge in 1 iteration \\(",
                 class = "tulvane_convergence_warning")
  # a start far off in scale still gives the fit
  far <- mpem_fit(x, start = list(mean = fit$mean, row_cov = fit$row_cov,
                                  col_cov = fit$col_cov, scale = 1e200))
  expect_equal(far$mean, fit$mean, tolerance = 1e-6)
})
