# A change of units x -> c x must change nothing but the units of the results.

units_case <- function() {
  set.seed(201)
  x <- hide_entries(simulate_matrix_normal(60, matrix(1:20, 4),
                                           0.5^abs(outer(1:4, 1:4, "-")),
                                           0.3^abs(outer(1:5, 1:5, "-"))), 0.3)
  x
}

test_that("mpem_fit() is equivariant under a change of units from 1e-12 to 1e12", {
  x <- units_case()
  reference <- mpem_fit(x)
  observed <- sum(!is.na(x))
  for (c in c(1e-12, 2e-5, 0.3467, 1e5, 1e12)) {
    fit <- mpem_fit(c * x)
    expect_equal(fit$mean, c * reference$mean, tolerance = 1e-10, info = c)
    expect_equal(fit$row_cov, reference$row_cov, tolerance = 1e-10, info = c)
    expect_equal(fit$col_cov, reference$col_cov, tolerance = 1e-10, info = c)
    expect_equal(fit$scale, c^2 * reference$scale, tolerance = 1e-10, info = c)
    expect_equal(fit$conditional_sd, c * reference$conditional_sd,
                 tolerance = 1e-10, info = c)
    expect_identical(fit$iterations, reference$iterations)
    expect_equal(fit$loglik, reference$loglik - observed * log(c),
                 tolerance = 1e-12, info = c)
    expect_true(fit$converged)
  }
})

test_that("rescaling rows and columns rescales the fit, for structures whose variances are free", {
  x <- units_case()
  a <- dim(x)[1]
  b <- dim(x)[2]
  fixed_cols <- 0.6^abs(outer(1:b, 1:b, "-"))
  structures <- list(
    unstructured = list(),
    diagonal = list(row_structure = "diagonal"),
    fixed = list(col_structure = fixed_cols))
  correlations <- function(fit) {
    list(stats::cov2cor(fit$row_cov), stats::cov2cor(fit$col_cov))
  }
  for (name in names(structures)) {
    reference <- do.call(mpem_fit, c(list(x), structures[[name]]))
    for (ratio in c(1e-8, 1e-3, 1e4, 1e8)) {
      d1 <- ratio^((0:(a - 1)) / (a - 1))
      d2 <- rev(ratio^((0:(b - 1)) / (b - 1))) * 3.7
      scaled <- sweep(x, 1:2, outer(d1, d2), "*")
      arguments <- structures[[name]]
      if (name == "fixed") arguments$col_structure <- fixed_cols * outer(d2, d2)
      fit <- do.call(mpem_fit, c(list(scaled), arguments))
      info <- paste(name, ratio)
      expect_identical(fit$iterations, reference$iterations, info = info)
      expect_equal(correlations(fit), correlations(reference),
                   tolerance = 1e-8, info = info)
      expect_equal(fit$mean, reference$mean * outer(d1, d2), tolerance = 1e-8,
                   info = info)
      # entry variances, which the split into row, column and scale hides
      variances <- function(f) f$scale * outer(diag(f$row_cov), diag(f$col_cov))
      expect_equal(variances(fit), variances(reference) * outer(d1, d2)^2,
                   tolerance = 1e-8, info = info)
      expect_equal(fit$completed, sweep(reference$completed, 1:2, outer(d1, d2), "*"),
                   tolerance = 1e-8, info = info)
      expect_equal(fit$conditional_sd,
                   sweep(reference$conditional_sd, 1:2, outer(d1, d2), "*"),
                   tolerance = 1e-8, info = info)
    }
  }
})

test_that("structures that tie variances together, and a ridge, warn when the rows are in far-apart units", {
  x <- units_case()
  x[2, , ] <- 1e5 * x[2, , ]
  for (arguments in list(list(row_structure = "cs"), list(ridge = 1))) {
    expect_warning(do.call(mpem_fit, c(list(x), arguments)),
                   "rows of `x` are on scales that differ by a factor of 1e\\+05",
                   class = "tulvane_units_warning")
  }
  expect_no_warning(mpem_fit(x, col_structure = "ar1"))
})

test_that("mpem_moments() gives the same results in other units", {
  x <- units_case()[, , 1:6]
  row_precision <- solve(0.5^abs(outer(1:4, 1:4, "-")))
  col_precision <- solve(0.3^abs(outer(1:5, 1:5, "-")))
  mean <- matrix(1:20, 4)
  reference <- mpem_moments(x, mean, row_precision, col_precision, sweeps = 200)
  exact <- direct_conditional(x, 1, mean, solve(row_precision),
                              solve(col_precision), 1)
  expect_equal(reference$conditional_cov[[1]], exact$cov, tolerance = 1e-10)
  for (c in c(1e-12, 1e-5, 1e5, 1e12)) {
    # the units enter through the multiplier, or through a precision
    for (form in c("multiplier", "precision")) {
      moved <- if (form == "multiplier") {
        mpem_moments(c * x, c * mean, row_precision, col_precision,
                     precision_multiplier = 1 / c^2, sweeps = 200)
      } else {
        mpem_moments(c * x, c * mean, row_precision / c^2, col_precision,
                     sweeps = 200)
      }
      expect_equal(moved$completed, c * reference$completed, tolerance = 1e-12)
      expect_equal(moved$conditional_cov,
                   lapply(reference$conditional_cov, `*`, c^2),
                   tolerance = 1e-12)
      # E[e Q e'] and E[e' P e], the deviations e being c times larger
      expect_equal(moved$row_correction, c^2 * reference$row_correction,
                   tolerance = 1e-12)
      col_factor <- if (form == "multiplier") c^2 else 1
      expect_equal(moved$col_correction, col_factor * reference$col_correction,
                   tolerance = 1e-12)
    }
  }
})

test_that("mpem_moments() gives the same results when rows and columns are rescaled one by one", {
  # precision diagonals far apart: the routine's absolute guards would
  # meet entries far below the average diagonal
  m <- mpem_moments(array(NA_real_, c(2, 1, 1)), matrix(0, 2, 1),
                    diag(c(1e6, 1e-6)), matrix(1), sweeps = 100)
  expect_equal(diag(m$conditional_cov[[1]]), c(1e-6, 1e6), tolerance = 1e-12)
  x <- units_case()[, , 1:6]
  row_precision <- solve(0.5^abs(outer(1:4, 1:4, "-")))
  col_precision <- solve(0.3^abs(outer(1:5, 1:5, "-")))
  mean <- matrix(1:20, 4)
  reference <- mpem_moments(x, mean, row_precision, col_precision,
                            sweeps = 200, weights = c(1, 2, 0.5, 1, 1, 3))
  for (ratio in c(1e-8, 1e8)) {
    d1 <- ratio^((0:3) / 3)
    d2 <- rev(ratio^((0:4) / 4))
    scale <- outer(d1, d2)
    moved <- mpem_moments(sweep(x, 1:2, scale, "*"), mean * scale,
                          row_precision / outer(d1, d1),
                          col_precision / outer(d2, d2), sweeps = 200,
                          precision_multiplier = 7,
                          weights = c(1, 2, 0.5, 1, 1, 3))
    expect_equal(moved$completed, sweep(reference$completed, 1:2, scale, "*"),
                 tolerance = 1e-12)
    missing <- t(matrix(is.na(x), 20))
    for (i in seq_len(6)) {
      s <- scale[missing[i, ]]
      expect_equal(moved$conditional_cov[[i]],
                   reference$conditional_cov[[i]] * outer(s, s) / 7,
                   tolerance = 1e-12)
    }
    # E[e Q e'] with e = D1 e0 D2 and Q = D2^-1 Q0 D2^-1 is D1 E[e0 Q0 e0'] D1
    expect_equal(moved$row_correction,
                 reference$row_correction * outer(d1, d1) / 7, tolerance = 1e-12)
    expect_equal(moved$col_correction,
                 reference$col_correction * outer(d2, d2) / 7, tolerance = 1e-12)
    expect_equal(moved$scale_correction, reference$scale_correction / 7,
                 tolerance = 1e-12)
  }
})

test_that("the example of a covariance hit by the routine's absolute guards is exact in any units", {
  P <- matrix(c(2, -1, -1, 2), 2)
  x <- array(c(NA, NA, 1, 2), c(2, 2, 1))
  for (s in c(1e-5, 1, 1e5)) {
    result <- mpem_moments(x * s, matrix(0, 2, 2), P, diag(2),
                           precision_multiplier = 1 / s^2, sweeps = 100)
    expect_equal(result$conditional_cov[[1]] / s^2, solve(P), tolerance = 1e-14)
  }
})

test_that("data too large or too small to square get an error that says so", {
  x <- units_case()
  cases <- list(list(1e200, "overflow"), list(1e-160, "underflow"))
  for (case in cases) {
    error <- expect_error(mpem_fit(case[[1]] * x),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, "x")
    expect_match(conditionMessage(error), case[[2]])
  }
  error <- expect_error(
    mpem_moments(x[, , 1:2], matrix(0, 4, 5), diag(4), diag(5),
                 precision_multiplier = 1e-320),
    class = "tulvane_argument_error")
  expect_identical(error$argument, "precision_multiplier")
})

test_that("the convergence test does not depend on the units", {
  # 0.3467 puts the log-likelihood nearer 0, where a test relative to it
  # stops late; 1e100 makes it large, where such a test stops early
  x <- units_case()
  for (accelerate in c(TRUE, FALSE)) {
    reference <- mpem_fit(x, accelerate = accelerate)
    for (c in c(0.3467, 1e100)) {
      fit <- mpem_fit(c * x, accelerate = accelerate)
      expect_true(fit$converged)
      expect_identical(fit$iterations, reference$iterations)
      expect_equal(fit$mean / c, reference$mean, tolerance = 1e-10)
    }
  }
})

test_that("the per-entry statistics are the weighted moments of the observed values", {
  rows <- rbind(c(1, NA, 3, NaN), c(2, 5, Inf, NA), c(4, -1, -Inf, NA),
                c(10, 7, 2, 8))
  weights <- c(1, 0.5, 2, 0)
  entries <- Tulvane:::entry_statistics(rows, weights)
  for (k in seq_len(ncol(rows))) {
    seen <- is.finite(rows[, k])
    w <- weights[seen]
    v <- rows[seen, k]
    count <- sum(w)
    mean <- sum(w * v) / count
    center <- if (count > 0) mean else 0
    expect_equal(entries$count[k], count, info = paste("entry", k))
    expect_equal(entries$mean[k], mean, info = paste("entry", k))
    expect_equal(entries$squares[k], sum(w * (v - center)^2),
                 info = paste("entry", k))
  }
  # entry 4 is seen only in an observation of weight 0: no mean, no spread
  expect_identical(entries$count[4], 0)
  expect_true(is.nan(entries$mean[4]))
  expect_identical(entries$squares[4], 0)
})
