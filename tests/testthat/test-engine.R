# Worked examples: 2 x 2 observations with hand-computed results.
mean_example <- function(sweeps) {
  valid_request(x = matrix(c(2, NA, NA, 5), 1), completed = matrix(c(2, 0, 0, 5), 1),
                mean = matrix(c(1, 3, 2, 4), 2), nrow = 2L, ncol = 2L,
                row_precision = matrix(c(2, 0.5, 0.5, 1), 2),
                col_precision = matrix(c(1, 0.25, 0.25, 2), 2),
                conditional_cov = list(NULL), weights = 1, sweeps = sweeps)
}

cov_example <- function(warm_start = matrix(c(0.2, 0.01, 0, 0.4), 2), sweeps = 1L,
                        blend = 0.5, x = matrix(c(NA, 1, 1, NA), 1)) {
  valid_request(x = x, completed = matrix(0, 1, 4), mean = matrix(0, 2, 2),
                nrow = 2L, ncol = 2L,
                row_precision = matrix(c(2, 0.5, 0.5, 1), 2),
                col_precision = matrix(c(1.5, 0.2, 0.2, 1), 2),
                precision_multiplier = 2, conditional_cov = list(warm_start),
                weights = 1, sweeps = sweeps, blend = blend)
}

test_that("conditional-mean sweeps reproduce the worked example exactly", {
  expect_identical(call_request(mean_example(1L))$completed,
                   matrix(c(2, 2.5, 1.640625, 5), 1))
  expect_identical(call_request(mean_example(2L))$completed,
                   matrix(c(2, 2.294921875, 1.64703369140625, 5), 1))
  # further sweeps approach the solution of G(1, 0) = G(0, 1) = 0
  expect_equal(call_request(mean_example(60L))$completed,
               matrix(c(2, 39 / 17, 28 / 17, 5), 1), tolerance = 1e-14)
})

test_that("conditional-covariance sweeps reproduce the worked example", {
  q_inverse <- solve(matrix(c(6, 0.2, 0.2, 2), 2))
  one_pass <- call_request(cov_example())$conditional_cov[[1]]
  expect_equal(one_pass, matrix(c(0.1671667, -0.01671667, -0.01671667, 0.5016717), 2),
               tolerance = 1e-6)
  expect_identical(one_pass, t(one_pass))
  cold <- call_request(cov_example(warm_start = NULL))$conditional_cov[[1]]
  expect_equal(cold, matrix(c(0.1672222, -0.01672222, -0.01672222, 0.5016722), 2),
               tolerance = 1e-6)
  expect_equal(call_request(cov_example(sweeps = 4L))$conditional_cov[[1]], q_inverse,
               tolerance = 1e-15)
  # a single missing entry: one pass gives 1 / Q, whatever the warm start
  for (warm_start in list(NULL, matrix(3), matrix(c(1, 2, 3, 4), 2))) {
    single <- call_request(cov_example(warm_start = warm_start, blend = 0.3,
                                       x = matrix(c(1, 1, 1, NA), 1)))
    expect_identical(single$conditional_cov[[1]], matrix(0.5))
  }
})

test_that("blend is clamped into [0, 1] before it mixes the warm start in", {
  # After one pass the (1, 1) entry is 1/6 + q^2 * start(2, 2) with q = 1/30,
  # and start(2, 2) = 0.4 * w + 0.5 * (1 - w) for the clamped blend weight w.
  cases <- list(c(-0.5, 0), c(0, 0), c(0.3, 0.3), c(1, 1), c(7, 1),
                c(NaN, 1), c(-Inf, 0), c(Inf, 1))
  for (case in cases) {
    cov <- call_request(cov_example(blend = case[1]))$conditional_cov[[1]]
    expect_equal(cov[1, 1], 1 / 6 + (0.4 * case[2] + 0.5 * (1 - case[2])) / 900,
                 tolerance = 1e-14, info = paste("blend", case[1]))
  }
  # an asymmetric warm start enters only through its symmetric part
  expect_identical(call_request(cov_example(warm_start = matrix(c(0.2, 0, 0.01, 0.4), 2))),
                   call_request(cov_example()))
})

test_that("invalid warm starts are ignored by the covariance sweeps", {
  cold <- call_request(cov_example(warm_start = NULL))
  invalid <- list(matrix(0.3, 2, 3), diag(3), matrix(c(0.2, NaN, 0, 0.4), 2),
                  matrix(c(0.2, 0, Inf, 0.4), 2), diag(c(0.2, 1e-10)), diag(c(-1, 1)))
  for (warm_start in invalid) {
    for (blend in c(0, 0.5, 1)) {
      expect_identical(call_request(cov_example(warm_start = warm_start, blend = blend)),
                       cold)
    }
  }
})

test_that("sweeps converge to the exact conditional mean and covariance", {
  set.seed(20261216)
  a <- 3
  b <- 4
  n <- 6
  row_precision <- random_spd(a)
  col_precision <- random_spd(b)
  multiplier <- 1.7
  mean <- matrix(rnorm(a * b), a)
  x <- matrix(rnorm(n * a * b), n)
  for (i in seq_len(n)) x[i, sample(a * b, i + 1)] <- NA
  completed <- x
  completed[is.na(x)] <- 0
  result <- call_request(list(x, a, b, mean, row_precision, col_precision, multiplier,
                              completed, vector("list", n), rep(1, n), 400L, 1, TRUE))

  precision <- multiplier * kronecker(col_precision, row_precision)
  for (i in seq_len(n)) {
    m <- which(is.na(x[i, ]))
    o <- which(!is.na(x[i, ]))
    exact_cov <- solve(precision[m, m])
    exact_mean <- mean[m] - exact_cov %*% precision[m, o] %*% (x[i, o] - mean[o])
    expect_equal(result$completed[i, m], drop(exact_mean), tolerance = 1e-9)
    expect_equal(result$completed[i, o], x[i, o])
    expect_equal(result$conditional_cov[[i]], exact_cov, tolerance = 1e-9)
  }
})

test_that("divisor guards: a zero diagonal gives 1e-10, a negative one keeps its sign", {
  # one observed and one missing entry; G = row_precision %*% (X - mean)
  guard_request <- function(row_precision) {
    valid_request(x = matrix(c(NA, 3), 1), completed = matrix(c(0.5, 3), 1),
                  nrow = 2L, ncol = 1L, mean = matrix(0, 2, 1),
                  row_precision = row_precision, col_precision = matrix(1),
                  conditional_cov = list(NULL), weights = 1)
  }
  zero <- call_request(guard_request(matrix(c(0, 1, 1, 2), 2)))
  expect_identical(zero$completed, matrix(c(0.5 - 3 / 1e-10, 3), 1))
  expect_identical(zero$conditional_cov[[1]], matrix(1e10))

  # with the sign kept one step solves G(1) = -3 * x + 3 = 0; without it the
  # step would go the other way, to 0
  negative <- call_request(guard_request(matrix(c(-3, 1, 1, 2), 2)))
  expect_identical(negative$completed, matrix(c(1, 3), 1))
  # 1 / (d * multiplier) = -1/3 is not a valid covariance: the diagonal start
  # -1/3 replaces it and is not tested again
  expect_identical(negative$conditional_cov[[1]], matrix(-1 / 3))
  expect_identical(negative$row_correction, matrix(c(-1 / 3, 0, 0, 0), 2))
})

test_that("a NaN starting value of a missing entry stays NaN", {
  args <- mean_example(3L)
  args$completed[1, 2] <- NaN
  completed <- call_request(args)$completed
  expect_true(all(is.nan(completed[1, 2:3])))
  expect_identical(completed[1, c(1, 4)], c(2, 5))
})

test_that("a covariance that comes out invalid is replaced by the diagonal start", {
  # the first entry's diagonal precision is negative: the sweeps store
  # [-1, 0.5; 0.5, 0.75], whose diagonal is not positive
  args <- valid_request(x = matrix(NA_real_, 1, 2), completed = matrix(0, 1, 2),
                        nrow = 2L, ncol = 1L, mean = matrix(0, 2, 1),
                        row_precision = matrix(c(-1, 0.5, 0.5, 1), 2),
                        col_precision = matrix(1), conditional_cov = list(NULL),
                        weights = 1, sweeps = 1L)
  result <- call_request(args)
  expect_identical(result$conditional_cov[[1]], diag(c(-1, 1)))
  expect_identical(result$row_correction, diag(c(-1, 1)))
  expect_identical(result$col_correction, matrix(2))
  expect_identical(result$scale_correction, 2)
})

test_that("without updates, given covariances are used when valid and replaced when not", {
  args <- valid_request(update_moments = FALSE, conditional_cov = list(NULL, NULL),
                        col_precision = diag(c(1, 2, 3)), precision_multiplier = 2)
  # observation 1 misses (2, 1) and (1, 3): diagonal start 1 / (2 * r * c)
  start <- diag(1 / c(2 * 1 * 1, 2 * 2 * 3))
  asymmetric <- matrix(c(1, 0.3, 0.1, 2), 2)
  cases <- list(list(NULL, start), list(matrix(1, 2, 3), start), list(diag(3), start),
                list(matrix(c(1, NaN, 0, 1), 2), start), list(diag(c(1, -Inf)), start),
                list(diag(c(1e-10, 1)), start), list(diag(c(1, 0)), start),
                list(asymmetric, asymmetric), list(diag(c(1.0000001e-10, 1)), diag(c(1.0000001e-10, 1))))
  for (case in cases) {
    args$conditional_cov <- list(case[[1]], NULL)
    result <- call_request(args)
    expect_identical(result$conditional_cov[[1]], case[[2]])
    expect_identical(result$completed, args$completed)
  }
})

test_that("corrections follow the worked example, in the covariance's own orientation", {
  correction_request <- function(cov) {
    valid_request(x = matrix(c(1, NA, NA, 1), 1), completed = matrix(0, 1, 4),
                  nrow = 2L, ncol = 2L, mean = matrix(0, 2, 2),
                  row_precision = matrix(c(2, 0.5, 0.5, 1), 2),
                  col_precision = matrix(c(4, 1, 1, 3), 2),
                  conditional_cov = list(cov), weights = 0.5, update_moments = FALSE)
  }
  result <- call_request(correction_request(matrix(c(1, 0.4, 0.2, 2), 2)))
  expect_identical(result$row_correction, matrix(c(3, 0.1, 0.2, 2), 2))
  expect_identical(result$col_correction, matrix(c(0.5, 0.1, 0.05, 2), 2))
  expect_identical(result$scale_correction, 8.15)

  transposed <- call_request(correction_request(matrix(c(1, 0.2, 0.4, 2), 2)))
  expect_identical(transposed$row_correction, matrix(c(3, 0.2, 0.1, 2), 2))
  expect_identical(transposed$col_correction, matrix(c(0.5, 0.05, 0.1, 2), 2))
  expect_identical(transposed$scale_correction, 8.15)
})

test_that("weights scale each observation's contribution", {
  weighted <- function(weights) {
    call_request(valid_request(weights = weights, update_moments = FALSE,
                               conditional_cov = list(diag(2), NULL)))
  }
  unit <- weighted(c(1, 1))
  expect_identical(weighted(c(0, 1))$row_correction, matrix(0, 2, 2))
  expect_identical(weighted(c(-1, 1))$scale_correction, -unit$scale_correction)
  # the second observation is complete: its weight plays no part
  expect_identical(weighted(c(1, NaN)), unit)
  expect_true(all(is.nan(diag(weighted(c(NaN, 1))$row_correction))))
})

test_that("an observation with 65,536 missing entries is too large", {
  side <- 256L
  for (update in c(TRUE, FALSE)) {
    err <- request_error(list(matrix(NA_real_, 1, side * side), side, side,
                              matrix(0, side, side), diag(side), diag(side), 1,
                              matrix(0, 1, side * side), list(NULL), 1, 1L, 1, update))
    expect_identical(conditionMessage(err),
                     "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
    expect_identical(class(err), c("std::logic_error", "C++Error", "error", "condition"))
  }
})

test_that("covariance passes over large blocks agree with the plain passes up to rounding", {
  # Blocks of 64 or more missing entries are updated in panels of entries,
  # whose rounding differs from one entry at a time.
  set.seed(7)
  a <- 16L
  b <- 16L
  spd <- function(size) crossprod(matrix(rnorm(size * size), size)) / size + diag(size)
  for (m in c(63L, 64L, 65L, 200L)) {
    args <- sized_request(1L, a, b, missing = sort(sample(a * b, m)))
    args$row_precision <- spd(a)
    args$col_precision <- spd(b)
    args$precision_multiplier <- 1.5
    for (sweeps in c(1L, 2L, 10L)) {
      args$sweeps <- sweeps
      result <- call_request(args)
      cov <- result$conditional_cov[[1]]
      reference <- reference_cov_passes(args, sweeps)
      expect_lt(max(abs(cov - reference)) / max(abs(reference)), 1e-12,
                label = sprintf("m = %d, %d passes", m, sweeps))
      expect_identical(cov, t(cov))

      # The corrections are those of the covariance, in their fixed order.
      fixed <- args
      fixed[c("update_moments", "completed", "conditional_cov")] <-
        list(FALSE, result$completed, result$conditional_cov)
      expect_identical(call_request(fixed)[3:5], result[3:5])
    }
  }
})
