# The exact pass and the side statistics against references computed from the
# full Kronecker covariance in base R.

random_precision <- function(order) {
  z <- matrix(rnorm(order * order), order, order)
  crossprod(z) / order + diag(order)
}

# A model with precision c * kronecker(Q, P) and n observations from it as an
# n x (a * b) matrix with entries hidden at random, plus the given rows.
exact_case <- function(a, b, n, hidden, multiplier = 1, extra_rows = NULL) {
  model <- list(a = a, b = b, mean = matrix(rnorm(a * b), a, b),
                P = random_precision(a), Q = random_precision(b),
                multiplier = multiplier)
  draws <- simulate_matrix_normal(n, model$mean, solve(model$P), solve(model$Q),
                                  1 / multiplier)
  x <- t(matrix(hide_entries(draws, hidden), a * b, n))
  model$x <- rbind(x, extra_rows)
  model
}

run_exact <- function(case, variance = 1) {
  Tulvane:::exact_moments_cpp(case$x, case$a, case$b, case$mean, case$P, case$Q,
                              case$multiplier, variance)
}

# Every non-finite entry as NA, observations as an a x b x n array, as the
# base-R references take them.
as_reference_array <- function(case) {
  x <- case$x
  x[!is.finite(x)] <- NA
  array(t(x), c(case$a, case$b, nrow(x)))
}

expect_exact_moments <- function(case, result = run_exact(case)) {
  x <- as_reference_array(case)
  row_cov <- solve(case$P)
  col_cov <- solve(case$Q)
  sigma <- kronecker(col_cov, row_cov) / case$multiplier
  expect_named(result, c("completed", "conditional_cov", "loglik",
                         "conditional_sd"))
  expect_identical(dim(result$completed), dim(case$x))
  expect_length(result$conditional_cov, nrow(case$x))
  expect_length(result$loglik, nrow(case$x))
  observed <- is.finite(case$x)
  expect_identical(result$completed[observed], case$x[observed])
  for (i in seq_len(nrow(case$x))) {
    missing <- which(!observed[i, ])
    cov <- result$conditional_cov[[i]]
    expect_identical(dim(cov), c(length(missing), length(missing)))
    if (length(missing) == length(observed[i, ])) {
      # nothing observed: the model's own mean and covariance, density 1
      expect_identical(result$completed[i, ], as.vector(case$mean))
      expect_identical(result$loglik[i], 0)
      expected <- list(mean = as.vector(case$mean), cov = sigma)
      expected_loglik <- 0
    } else {
      expected <- direct_conditional(x, i, case$mean, row_cov, col_cov,
                                     1 / case$multiplier)
      expected_loglik <- direct_loglik(x[, , i, drop = FALSE], case$mean,
                                       row_cov, col_cov, 1 / case$multiplier)
    }
    info <- sprintf("%d x %d, observation %d", case$a, case$b, i)
    expect_lt(abs(result$loglik[i] - expected_loglik),
              1e-12 * max(1, abs(expected_loglik)), label = info)
    expect_identical(result$conditional_sd[i, ],
                     replace(numeric(ncol(case$x)), missing, sqrt(diag(cov))),
                     label = info)
    if (length(missing) == 0) next
    sd <- sqrt(diag(expected$cov))
    expect_lt(max(abs(result$completed[i, missing] - expected$mean) / sd), 1e-12,
              label = info)
    expect_lt(max(abs(cov - expected$cov)) / max(abs(expected$cov)), 1e-12,
              label = info)
    expect_identical(cov, t(cov), label = info)
  }
  invisible(result)
}

test_that("the pass gives the exact conditional moments and log-likelihoods", {
  set.seed(11)
  shapes <- list(c(1, 1), c(1, 5), c(6, 1), c(3, 4), c(5, 5), c(7, 3))
  for (shape in shapes) {
    a <- shape[1]
    b <- shape[2]
    p <- a * b
    # a complete observation, a fully missing one, one with a single entry
    # missing as NaN and one with infinities for missing entries
    single <- rnorm(p)
    single[p] <- NaN
    infinite <- rnorm(p)
    infinite[seq(1, p, by = 2)] <- rep_len(c(Inf, -Inf), ceiling(p / 2))
    case <- exact_case(a, b, 8, 0.3, multiplier = 2.5,
                       extra_rows = rbind(rnorm(p), NA, single, infinite))
    expect_exact_moments(case)
  }
})

test_that("a block of more than 64 missing entries is solved exactly", {
  set.seed(12)
  case <- exact_case(10, 9, 3, 0.1, multiplier = 0.7)
  case$x[2, sample(90, 75)] <- NA
  case$x[3, -5] <- NA
  expect_exact_moments(case)
})

test_that("no observations give empty results", {
  case <- exact_case(2, 3, 1, 0)
  case$x <- case$x[0, , drop = FALSE]
  result <- run_exact(case)
  expect_identical(result, list(completed = matrix(0, 0, 6),
                                conditional_cov = list(), loglik = numeric(0),
                                conditional_sd = matrix(0, 0, 6)))
})

test_that("the inputs are left as they were", {
  set.seed(13)
  case <- exact_case(3, 3, 5, 0.4)
  before <- lapply(case, function(value) value + 0)
  run_exact(case)
  expect_identical(case, before)
})

# The statistic of one side from the full covariance of vec(X_i): for rows,
# sum over column pairs (c, d) of G(c, d) times the a x a block (c, d) of
# E[vec(D) vec(D)']; for columns, sum over row pairs likewise.
reference_side_statistic <- function(completed, x, a, b, center, precision,
                                     conditional_cov, weights, side) {
  p <- a * b
  positions <- matrix(seq_len(p), a, b)
  statistic <- matrix(0, if (side == 0) a else b, if (side == 0) a else b)
  for (i in seq_len(nrow(completed))) {
    deviation <- completed[i, ] - as.vector(center)
    second_moment <- tcrossprod(deviation)
    missing <- which(!is.finite(x[i, ]))
    second_moment[missing, missing] <- second_moment[missing, missing] +
      conditional_cov[[i]]
    term <- if (side == 0) {
      Reduce(`+`, lapply(seq_len(b), function(c) Reduce(`+`, lapply(seq_len(b), function(d)
        precision[c, d] * second_moment[positions[, c], positions[, d]]))))
    } else {
      outer(seq_len(b), seq_len(b), Vectorize(function(c, d)
        sum(precision * second_moment[positions[, c], positions[, d]])))
    }
    statistic <- statistic + weights[i] * term
  }
  statistic
}

test_that("a block's E-step gives the pass's moments and its side statistics the expected cross-products", {
  set.seed(14)
  for (shape in list(c(1, 1), c(1, 4), c(5, 1), c(4, 3), c(6, 6))) {
    a <- shape[1]
    b <- shape[2]
    case <- exact_case(a, b, 7, 0.35, multiplier = 1.8,
                       extra_rows = rbind(rnorm(a * b), NA))
    n <- nrow(case$x)
    weights <- c(0, runif(n - 2, 0.2, 3), 1.5)
    block <- Tulvane:::exact_block_new_cpp(case$x, weights, a, b)
    info <- sprintf("%d x %d", a, b)
    # two E-steps, so that the second writes over the first one's storage
    for (multiplier in c(0.5, case$multiplier)) {
      summary <- Tulvane:::exact_block_e_step_cpp(block, case$mean, case$P,
                                                  case$Q, multiplier)
    }
    moments <- Tulvane:::exact_block_moments_cpp(block, 1)
    expect_identical(moments, run_exact(case), label = info)
    # in units of twice the spread: covariances times 4, deviations times 2
    doubled <- Tulvane:::exact_block_moments_cpp(block, 4)
    expect_identical(doubled$conditional_cov,
                     lapply(moments$conditional_cov, `*`, 4), label = info)
    missing <- !is.finite(case$x)
    expected_sd <- matrix(0, n, a * b)
    for (i in seq_len(n)) {
      expected_sd[i, missing[i, ]] <- 2 * sqrt(diag(moments$conditional_cov[[i]]))
    }
    expect_equal(doubled$conditional_sd, expected_sd, tolerance = 1e-15,
                 label = info)
    # a pass without a block gives the same bits in any units
    expect_identical(run_exact(case, variance = 4), doubled, label = info)
    expect_equal(summary$loglik, sum(weights * moments$loglik),
                 tolerance = 1e-12, label = info)
    expect_equal(summary$total, colSums(weights * moments$completed),
                 tolerance = 1e-12, label = info)
    expect_equal(summary$row_statistic,
                 reference_side_statistic(moments$completed, case$x, a, b,
                                          case$mean, case$Q,
                                          moments$conditional_cov, weights, 0),
                 tolerance = 1e-12, label = info)
    center <- matrix(rnorm(a * b), a, b)
    for (side in 0:1) {
      precision <- if (side == 0) case$Q else case$P
      statistic <- Tulvane:::exact_block_side_cpp(block, center, precision, side)
      expected <- reference_side_statistic(moments$completed, case$x, a, b,
                                           center, precision,
                                           moments$conditional_cov, weights,
                                           side)
      info <- sprintf("%d x %d, side %d", a, b, side)
      expect_identical(statistic, t(statistic), label = info)
      expect_lt(max(abs(statistic - expected)) / max(abs(expected)), 1e-12,
                label = info)
    }
  }
})

test_that("a block of no observations has zero statistics", {
  block <- Tulvane:::exact_block_new_cpp(matrix(0, 0, 6), numeric(0), 2L, 3L)
  summary <- Tulvane:::exact_block_e_step_cpp(block, matrix(0, 2, 3), diag(2),
                                              diag(3), 1)
  expect_identical(summary, list(loglik = 0, total = rep(0, 6),
                                 row_statistic = matrix(0, 2, 2)))
  expect_identical(Tulvane:::exact_block_side_cpp(block, matrix(0, 2, 3),
                                                  diag(2), 1L),
                   matrix(0, 3, 3))
})

test_that("inconsistent arguments are refused with a message naming them", {
  case <- exact_case(2, 3, 2, 0)
  case$x[1, 1] <- NA
  exact <- function(...) {
    arguments <- list(x = case$x, nrow = 2L, ncol = 3L, mean = case$mean,
                      row_precision = case$P, col_precision = case$Q,
                      precision_multiplier = 1, variance = 1)
    changes <- list(...)
    arguments[names(changes)] <- changes
    do.call(Tulvane:::exact_moments_cpp, arguments)
  }
  block <- Tulvane:::exact_block_new_cpp(case$x, c(1, 1), 2L, 3L)
  Tulvane:::exact_block_e_step_cpp(block, case$mean, case$P, case$Q, 1)
  side <- function(...) {
    arguments <- list(block = block, center = case$mean, precision = case$Q,
                      side = 0L)
    changes <- list(...)
    arguments[names(changes)] <- changes
    do.call(Tulvane:::exact_block_side_cpp, arguments)
  }
  new_block <- function(...) {
    arguments <- list(rows = case$x, weights = c(1, 1), nrow = 2L, ncol = 3L)
    changes <- list(...)
    arguments[names(changes)] <- changes
    do.call(Tulvane:::exact_block_new_cpp, arguments)
  }
  cases <- list(
    list(quote(exact(x = case$x[, -1])), "x must be a double 2 x 6 matrix."),
    list(quote(exact(ncol = 0L)), "ncol must be a whole number from 1 to 2147483647."),
    list(quote(exact(mean = t(case$mean))), "mean must be a double 2 x 3 matrix."),
    list(quote(exact(col_precision = case$P)),
         "col_precision must be a double 3 x 3 matrix."),
    list(quote(exact(precision_multiplier = 0)),
         "precision_multiplier must be one finite positive double."),
    list(quote(side(side = 2L)), "side must be a whole number from 0 to 1."),
    list(quote(side(precision = case$P)), "precision must be a double 3 x 3 matrix."),
    list(quote(side(center = t(case$mean))), "center must be a double 2 x 3 matrix."),
    list(quote(side(block = list())),
         "block must be a block of observations made in this session."),
    list(quote(side(block = unserialize(serialize(block, NULL)))),
         "block must be a block of observations made in this session."),
    list(quote(new_block(weights = 1)), "weights must be 2 doubles, one per observation."),
    list(quote(new_block(rows = case$x[, -1])), "rows must be a double 2 x 6 matrix."),
    list(quote(exact(variance = Inf)), "variance must be one finite positive double.")
  )
  for (refusal in cases) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE,
                 class = "std::invalid_argument")
  }
  # a freed block is refused, and freeing it again does nothing
  freed <- new_block()
  Tulvane:::exact_block_free_cpp(freed)
  Tulvane:::exact_block_free_cpp(freed)
  expect_error(side(block = freed),
               "block must be a block of observations made in this session.",
               fixed = TRUE)
  # a precision that is not positive definite, which callers rule out
  expect_error(exact(row_precision = matrix(c(1, 2, 2, 1), 2)),
               "^not positive definite")
  # precisions only just positive definite, whose Kronecker product is
  # singular to working precision
  nearly_singular <- matrix(c(1, 1 - 1e-15, 1 - 1e-15, 1), 2)
  expect_error(Tulvane:::exact_moments_cpp(matrix(NA_real_, 1, 4), 2L, 2L,
                                           matrix(0, 2, 2), nearly_singular,
                                           nearly_singular, 1, 1),
               "^not positive definite")
})

test_that("a long pass stops soon after an interrupt", {
  skip_on_os("windows")
  directory <- tempfile("interrupt")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  pid_file <- file.path(directory, "pid")
  outcome_file <- file.path(directory, "outcome")
  script <- file.path(directory, "pass.R")
  # 200 observations of 575 missing entries: several seconds of work, in
  # steps of a few hundredths of a second
  writeLines(c(
    sprintf("library(Tulvane, lib.loc = %s)",
            paste(deparse(.libPaths()), collapse = "")),
    "x <- matrix(NA_real_, 200, 576)",
    "x[, 1] <- 0",
    "written <- function(text, file) {",
    "  writeLines(text, paste0(file, '.part'))",
    "  file.rename(paste0(file, '.part'), file)",
    "}",
    sprintf("written(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "outcome <- tryCatch({",
    "  Tulvane:::exact_moments_cpp(x, 24L, 24L, matrix(0, 24, 24), diag(24),",
    "                              diag(24), 1, 1)",
    "  'finished'",
    "}, interrupt = function(condition) 'interrupted')",
    sprintf("written(outcome, %s)", deparse(outcome_file))
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  started <- Sys.time()
  while (!file.exists(pid_file) && Sys.time() - started < 30) Sys.sleep(0.05)
  expect_true(file.exists(pid_file))
  Sys.sleep(0.5)
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  interrupted <- Sys.time()
  while (!file.exists(outcome_file) && Sys.time() - interrupted < 10) {
    Sys.sleep(0.05)
  }
  expect_lt(as.numeric(Sys.time() - interrupted, units = "secs"), 2)
  expect_identical(readLines(outcome_file), "interrupted")
})
