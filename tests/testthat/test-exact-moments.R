# The exact pass and the blocks of a fit against references computed from the
# full Kronecker covariance in base R, and its ways through the patterns
# (plain, grouped, Kronecker) against one another.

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

run_exact <- function(case, means = matrix(case$mean, 1), t_df = Inf,
                      spread = rep(1, case$a * case$b), keep_cov = TRUE,
                      grouping = "rectangle") {
  Tulvane:::exact_moments_cpp(case$x, case$a, case$b, means, case$P, case$Q,
                              case$multiplier, t_df, spread, keep_cov,
                              grouping)
}

# The observed entries' distance, log|Sigma_OO| and log-density, and the
# missing entries' conditional mean and covariance, of row i of x, from the
# joint covariance; the t's density and conditional covariance for a finite
# t_df.
reference_observation <- function(case, i, mean, t_df = Inf) {
  sigma <- kronecker(solve(case$Q), solve(case$P)) / case$multiplier
  values <- case$x[i, ]
  o <- which(is.finite(values))
  m <- which(!is.finite(values))
  p <- length(o)
  # the t's conditional covariance is infinite with nu + p <= 2
  t_factor <- function(distance) {
    if (is.infinite(t_df)) 1 else if (t_df + p > 2) {
      (t_df + distance) / (t_df + p - 2)
    } else Inf
  }
  if (p == 0) {
    return(list(distance = 0, log_det = 0, loglik = 0, mean = mean[m],
                cov = sigma * t_factor(0)))
  }
  residual <- values[o] - mean[o]
  distance <- drop(residual %*% solve(sigma[o, o, drop = FALSE], residual))
  log_det <- as.numeric(determinant(sigma[o, o, drop = FALSE])$modulus)
  gain <- sigma[m, o, drop = FALSE] %*% solve(sigma[o, o, drop = FALSE])
  cov <- sigma[m, m, drop = FALSE] - gain %*% sigma[o, m, drop = FALSE]
  if (is.finite(t_df)) {
    loglik <- lgamma((t_df + p) / 2) - lgamma(t_df / 2) - p / 2 * log(t_df * pi) -
      log_det / 2 - (t_df + p) / 2 * log1p(distance / t_df)
  } else {
    loglik <- -(p * log(2 * pi) + log_det + distance) / 2
  }
  list(distance = distance, log_det = log_det, loglik = loglik,
       mean = mean[m] + drop(gain %*% residual), cov = cov * t_factor(distance))
}

expect_exact_moments <- function(case, means = matrix(case$mean, 1),
                                 t_df = Inf, spread = rep(1, ncol(case$x)),
                                 result = run_exact(case, means, t_df, spread)) {
  n <- nrow(case$x)
  observed <- is.finite(case$x)
  expect_named(result, c("completed", "conditional_sd", "loglik",
                         "mahalanobis", "log_det", "conditional_cov"))
  expect_identical(result$completed[observed], case$x[observed])
  for (i in seq_len(n)) {
    mean <- means[if (nrow(means) == 1) 1 else i, ]
    expected <- reference_observation(case, i, mean, t_df)
    missing <- which(!observed[i, ])
    info <- sprintf("%d x %d, observation %d, t_df %g", case$a, case$b, i, t_df)
    for (name in c("distance", "log_det", "loglik")) {
      value <- result[[c(distance = "mahalanobis", log_det = "log_det",
                         loglik = "loglik")[[name]]]][i]
      expect_lt(abs(value - expected[[name]]),
                1e-11 * max(1, abs(expected[[name]])), label = paste(info, name))
    }
    cov <- result$conditional_cov[[i]]
    expect_identical(dim(cov), c(length(missing), length(missing)))
    expect_equal(result$conditional_sd[i, ],
                 replace(numeric(ncol(case$x)), missing, sqrt(diag(cov))),
                 tolerance = 1e-15, label = info)
    if (length(missing) == 0) next
    if (any(is.infinite(expected$cov))) {
      expect_true(all(is.infinite(diag(cov))), label = info)
      next
    }
    units <- spread[missing]
    sd <- sqrt(diag(expected$cov))
    expect_lt(max(abs(result$completed[i, missing] - expected$mean) / sd), 1e-11,
              label = info)
    expect_lt(max(abs(cov / outer(units, units) - expected$cov)) /
                max(abs(expected$cov)), 1e-11, label = info)
    expect_identical(cov, t(cov), label = info)
  }
  invisible(result)
}

# Patterns of every kind in a 4 x 5 observation: none missing, random
# entries, one entry, whole rows, whole columns, a block of rows by columns,
# scattered rows by columns, a rectangle plus one entry, everything, and
# several observations that share a pattern.
pattern_case <- function(multiplier = 1.3) {
  set.seed(31)
  case <- exact_case(4, 5, 14, 0.3, multiplier = multiplier)
  entry <- function(rows, cols) as.vector(outer(rows, (cols - 1) * 4, "+"))
  hide <- list(integer(0), NULL, 7, entry(c(1, 3), 1:5), entry(1:4, c(2, 5)),
               entry(2:3, 3:4), entry(c(1, 4), c(1, 3, 5)),
               c(entry(2:3, 3:4), 20), 1:20, entry(2, 1:5), entry(2, 1:5),
               entry(1:4, 4), entry(1:4, 4), NULL)
  for (i in seq_along(hide)) {
    if (is.null(hide[[i]])) next
    case$x[i, ] <- rnorm(20)
    case$x[i, hide[[i]]] <- NA
  }
  case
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
  # a mean per observation, units per entry and the t
  case <- pattern_case()
  means <- matrix(rnorm(nrow(case$x) * 20), nrow(case$x), 20)
  expect_exact_moments(case, means = means, spread = runif(20, 0.1, 10))
  for (t_df in c(0.5, 3, 40)) expect_exact_moments(case, t_df = t_df)
})

test_that("a block of more than 64 missing entries is solved exactly", {
  set.seed(12)
  case <- exact_case(10, 9, 3, 0.1, multiplier = 0.7)
  case$x[2, sample(90, 75)] <- NA
  case$x[3, -5] <- NA
  expect_exact_moments(case)
})

test_that("large blocks, factored by panels, are solved exactly", {
  # orders on both sides of the switch from columns to panels, a whole number
  # of panels, and many panels with a partial last one
  set.seed(13)
  case <- exact_case(30, 25, 1, 0, multiplier = 1.7)
  orders <- c(191, 192, 193, 256, 700)
  case$x <- t(vapply(orders, function(m) {
    replace(rnorm(750), sample(750, m), NA)
  }, numeric(750)))
  expect_exact_moments(case)
})

test_that("plain, grouped and Kronecker passes agree on every kind of pattern", {
  case <- pattern_case()
  means <- matrix(rnorm(nrow(case$x) * 20), nrow(case$x), 20)
  for (t_df in c(Inf, 4)) {
    plain <- run_exact(case, means, t_df, grouping = "observation")
    expect_exact_moments(case, means, t_df, result = plain)
    for (grouping in c("pattern", "rectangle")) {
      grouped <- run_exact(case, means, t_df, grouping = grouping)
      expect_equal(grouped, plain, tolerance = 1e-13, label = grouping)
    }
  }
  # without covariances the rest is the same
  lean <- run_exact(case, keep_cov = FALSE)
  full <- run_exact(case)
  expect_null(lean$conditional_cov)
  expect_identical(lean[1:5], full[1:5])
})

test_that("observations of one pattern share their covariance under the normal only", {
  case <- pattern_case()
  shared <- run_exact(case)$conditional_cov
  expect_true(identical(shared[[10]], shared[[11]]))
  own <- run_exact(case, t_df = 5)$conditional_cov
  expect_false(isTRUE(all.equal(own[[10]], own[[11]])))
})

test_that("no observations give empty results", {
  case <- exact_case(2, 3, 1, 0)
  case$x <- case$x[0, , drop = FALSE]
  expect_identical(run_exact(case),
                   list(completed = matrix(0, 0, 6),
                        conditional_sd = matrix(0, 0, 6), loglik = numeric(0),
                        mahalanobis = numeric(0), log_det = numeric(0),
                        conditional_cov = list()))
})

test_that("the inputs are left as they were", {
  set.seed(13)
  case <- exact_case(3, 3, 5, 0.4)
  before <- lapply(case, function(value) value + 0)
  run_exact(case)
  block <- Tulvane:::exact_block_new_cpp(case$x, rep(1, 5), matrix(1, 5, 1),
                                         3L, 3L)
  Tulvane:::exact_block_e_step_cpp(block, matrix(case$mean, 1), case$P, case$Q,
                                   1, Inf)
  expect_identical(case, before)
})

# The statistic of one side from the full second moments of vec(X_i) about
# `means`: for rows, sum over column pairs (c, d) of G(c, d) times the a x a
# block (c, d) of w_i [u_i (xhat_i - m_i)(xhat_i - m_i)' + C_i]; for columns,
# sum over row pairs likewise.
reference_side_statistic <- function(completed, x, a, b, means, precision,
                                     conditional_cov, weights, mixing, side) {
  p <- a * b
  positions <- matrix(seq_len(p), a, b)
  statistic <- matrix(0, if (side == 0) a else b, if (side == 0) a else b)
  for (i in seq_len(nrow(completed))) {
    second_moment <- mixing[i] * tcrossprod(completed[i, ] - means[i, ])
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

test_that("a block's E-step gives the pass's moments and the M-step's statistics", {
  set.seed(14)
  for (shape in list(c(1, 1), c(1, 4), c(5, 1), c(4, 3), c(4, 5))) {
    a <- shape[1]
    b <- shape[2]
    p <- a * b
    case <- if (a * b == 20) pattern_case(1.8) else
      exact_case(a, b, 7, 0.35, multiplier = 1.8,
                 extra_rows = rbind(rnorm(a * b), NA))
    n <- nrow(case$x)
    weights <- c(0, runif(n - 2, 0.2, 3), 1.5)
    covariates <- cbind(1, rnorm(n))
    coefficients <- rbind(as.vector(case$mean), rnorm(p))
    means <- covariates %*% coefficients
    for (t_df in c(Inf, 3)) {
      info <- sprintf("%d x %d, t_df %g", a, b, t_df)
      moments <- run_exact(case, means, t_df)
      observed <- rowSums(is.finite(case$x))
      mixing <- if (is.finite(t_df)) {
        (t_df + observed) / (t_df + moments$mahalanobis)
      } else {
        rep(1, n)
      }
      # the M-step adds the normal conditional covariances, not the t's
      normal_cov <- run_exact(case, means)$conditional_cov
      for (grouping in c("observation", "rectangle")) {
        block <- Tulvane:::exact_block_new_cpp(case$x, weights, covariates,
                                               a, b, grouping)
        # two E-steps, so that the second writes over the first one's storage
        Tulvane:::exact_block_e_step_cpp(block, coefficients * 2, case$P,
                                         case$Q, 0.5, Inf)
        summary <- Tulvane:::exact_block_e_step_cpp(block, coefficients, case$P,
                                                    case$Q, case$multiplier,
                                                    t_df)
        expect_equal(summary$mahalanobis, moments$mahalanobis, tolerance = 1e-13)
        expect_equal(summary$log_det, moments$log_det, tolerance = 1e-13)
        expect_equal(summary$loglik, sum(weights * moments$loglik),
                     tolerance = 1e-12, label = info)
        residual <- moments$completed - means
        expect_equal(summary$cross,
                     crossprod(covariates, weights * mixing * residual),
                     tolerance = 1e-12, label = info)
        expect_equal(summary$gram,
                     crossprod(covariates, weights * mixing * covariates),
                     tolerance = 1e-12, label = info)
        spread <- runif(p, 0.5, 2)
        expected <- run_exact(case, means, t_df, spread, keep_cov = FALSE)[
          c("completed", "conditional_sd")]
        # the block's completion comes in the units spread gives, about 0
        expected$completed <- ifelse(is.finite(case$x), case$x,
                                     expected$completed * rep(spread, each = n))
        expect_equal(Tulvane:::exact_block_moments_cpp(block, case$x, 0, spread),
                     expected, tolerance = 1e-13, label = info)
        for (side in 0:1) {
          precision <- if (side == 0) case$Q else case$P
          statistic <- Tulvane:::exact_block_side_cpp(block, precision, side)
          expected <- reference_side_statistic(
            moments$completed, case$x, a, b, means, precision, normal_cov,
            weights, mixing, side)
          expect_identical(statistic, t(statistic), label = info)
          expect_lt(max(abs(statistic - expected)) / max(abs(expected)), 1e-12,
                    label = paste(info, side))
        }
      }
    }
  }
})

test_that("the mean step's statistic moves a side to other means", {
  set.seed(15)
  case <- pattern_case()
  n <- nrow(case$x)
  weights <- runif(n)
  covariates <- cbind(1, rnorm(n), rnorm(n))
  coefficients <- matrix(rnorm(3 * 20), 3)
  block <- Tulvane:::exact_block_new_cpp(case$x, weights, covariates, 4L, 5L)
  summary <- Tulvane:::exact_block_e_step_cpp(block, coefficients, case$P,
                                              case$Q, 1.3, Inf)
  moments <- run_exact(case, covariates %*% coefficients)
  step <- solve(summary$gram, summary$cross)
  for (side in 0:1) {
    precision <- if (side == 0) case$Q else case$P
    about_step <- Tulvane:::exact_block_side_cpp(block, precision, side) -
      Tulvane:::mean_step_statistic(step, summary$gram, precision, 4, 5, side)
    expected <- reference_side_statistic(
      moments$completed, case$x, 4, 5, covariates %*% (coefficients + step),
      precision, moments$conditional_cov, weights, rep(1, n), side)
    expect_equal(about_step, expected, tolerance = 1e-12)
  }
})

test_that("complete observations through their moments, and the second moment of the E-step, agree with visiting every observation", {
  set.seed(18)
  a <- 3
  b <- 4
  p <- a * b
  n <- 240
  at <- function(r, c) r + (rep(c, each = length(r)) - 1) * a
  hidden <- list(
    complete = function(x) x,
    "5%" = function(x) replace(x, runif(length(x)) < 0.05, NA),
    "20%" = function(x) replace(x, runif(length(x)) < 0.2, NA),
    block = function(x) {
      for (i in which(runif(n) < 0.3)) x[i, at(sample(a, 1), 1:b)] <- NA
      x
    },
    # a pattern that is not a rectangle, shared by many observations
    shared = function(x) {
      x[runif(n) < 0.4, c(at(1, 1), at(2, 3))] <- NA
      x
    })
  case <- exact_case(a, b, n, 0, multiplier = 1.4)
  weights <- runif(n, 0.2, 3)
  # a complete observation of weight 0 drops out whatever its values
  weights[2:4] <- 0
  case$x[3, ] <- 1e200
  for (kind in names(hidden)) {
    x <- hidden[[kind]](case$x)
    x[3, ] <- 1e200
    for (covariates in list(matrix(1, n, 1), cbind(1, rnorm(n), runif(n)))) {
      K <- ncol(covariates)
      coefficients <- rbind(as.vector(case$mean),
                            matrix(rnorm((K - 1) * p), K - 1, p))
      block <- Tulvane:::exact_block_new_cpp(x, weights, covariates, a, b)
      e_step <- function(distances, t_df = Inf) {
        Tulvane:::exact_block_e_step_cpp(block, coefficients, case$P, case$Q,
                                         case$multiplier, t_df, distances,
                                         second_moment = TRUE)
      }
      sides <- function() {
        lapply(0:1, function(side) Tulvane:::exact_block_side_cpp(
          block, if (side == 0) case$Q else case$P, side))
      }
      info <- sprintf("%s, K = %d", kind, K)
      every <- e_step(TRUE)
      every_sides <- sides()
      moments <- Tulvane:::exact_block_moments_cpp(block, x, 0, 1)
      shortcut <- e_step(FALSE)
      expect_null(shortcut$mahalanobis)
      for (name in c("loglik", "cross", "gram", "second_moment")) {
        expect_equal(shortcut[[name]], every[[name]], tolerance = 1e-12,
                     label = paste(info, name))
      }
      expect_identical(shortcut$second_moment, t(shortcut$second_moment))
      expect_equal(sides(), every_sides, tolerance = 1e-12, label = info)
      expect_equal(Tulvane:::exact_block_moments_cpp(block, x, 0, 1),
                   moments, tolerance = 1e-12, label = info)
      # the t visits every observation either way
      expect_identical(e_step(FALSE, 5)[c("loglik", "cross", "second_moment")],
                       e_step(TRUE, 5)[c("loglik", "cross", "second_moment")],
                       label = info)
      Tulvane:::exact_block_free_cpp(block)
    }
  }
})

test_that("a block standardises its copy as R would, and gives moments in the data's units and shape", {
  set.seed(21)
  a <- 3
  b <- 4
  case <- exact_case(a, b, 40, 0.3)
  location <- rnorm(a * b, 100, 20)
  spread <- runif(a * b, 1e-3, 1e3)
  raw <- sweep(sweep(case$x, 2, spread, "*"), 2, location, "+")
  units <- list(location = location, spread = spread)
  weights <- rep(1, 40)
  covariates <- matrix(1, 40, 1)
  in_block <- Tulvane:::new_block(raw, weights, covariates, a, b, 1L, units)
  by_r <- sweep(sweep(raw, 2, location, "-"), 2, spread, "/")
  expect_identical(Tulvane:::standardise_rows(raw, units), by_r)
  in_r <- Tulvane:::new_block(by_r, weights, covariates, a, b, 1L)
  params <- Tulvane:::model_parameters(matrix(case$mean, 1), solve(case$P),
                                       solve(case$Q))
  for (distances in c(FALSE, TRUE)) {
    expect_identical(Tulvane:::block_e_step(in_block, params, distances),
                     Tulvane:::block_e_step(in_r, params, distances))
  }
  # what the block writes in one pass is what converting its standardised
  # moments in R gives, bit for bit, as rows and as the array of observations
  data <- list(rows = raw, a = a, b = b, dim = dim(raw), dimnames = NULL)
  standardised <- Tulvane:::exact_moments(
    Tulvane:::standardise_rows(raw, units), params$coefficients, params,
    spread, FALSE, 1L)
  expect_identical(
    Tulvane:::exact_block_moments_cpp(in_block, raw, location, spread),
    Tulvane:::moments_like_x(standardised, data, units)[
      c("completed", "conditional_sd")])
  data$dim <- c(a, b, 40L)
  data$dimnames <- list(letters[1:3], LETTERS[1:4], NULL)
  shaped <- Tulvane:::exact_block_moments_cpp(in_block, raw, location, spread,
                                              data$dim, data$dimnames)
  expect_identical(shaped, Tulvane:::moments_like_x(standardised, data, units)[
    c("completed", "conditional_sd")])
  expect_identical(dimnames(shaped$conditional_sd), data$dimnames)
  expect_error(Tulvane:::exact_block_moments_cpp(in_block, raw, location,
                                                 spread, c(a, b, 39L)),
               "dim must be")
})

test_that("a block of no observations has zero statistics", {
  block <- Tulvane:::exact_block_new_cpp(matrix(0, 0, 6), numeric(0),
                                         matrix(0, 0, 1), 2L, 3L)
  summary <- Tulvane:::exact_block_e_step_cpp(block, matrix(0, 1, 6), diag(2),
                                              diag(3), 1, Inf)
  expect_identical(summary, list(loglik = 0, cross = matrix(0, 1, 6),
                                 gram = matrix(0, 1, 1),
                                 mahalanobis = numeric(0),
                                 log_det = numeric(0), second_moment = NULL))
  expect_identical(Tulvane:::exact_block_side_cpp(block, diag(2), 1L),
                   matrix(0, 3, 3))
})

test_that("inconsistent arguments are refused with a message naming them", {
  case <- exact_case(2, 3, 2, 0)
  case$x[1, 1] <- NA
  call_with <- function(f, arguments, changes) {
    arguments[names(changes)] <- changes
    do.call(f, arguments)
  }
  exact <- function(...) {
    call_with(Tulvane:::exact_moments_cpp, list(
      x = case$x, nrow = 2L, ncol = 3L, means = matrix(case$mean, 1),
      row_precision = case$P, col_precision = case$Q, precision_multiplier = 1,
      t_df = Inf, spread = rep(1, 6), keep_cov = FALSE), list(...))
  }
  new_block <- function(...) {
    call_with(Tulvane:::exact_block_new_cpp, list(
      rows = case$x, weights = c(1, 1), covariates = matrix(1, 2, 1),
      nrow = 2L, ncol = 3L), list(...))
  }
  block <- new_block()
  e_step <- function(...) {
    call_with(Tulvane:::exact_block_e_step_cpp, list(
      block = block, coefficients = matrix(case$mean, 1),
      row_precision = case$P, col_precision = case$Q,
      precision_multiplier = 1, t_df = Inf), list(...))
  }
  e_step()
  side <- function(...) {
    call_with(Tulvane:::exact_block_side_cpp, list(
      block = block, precision = case$Q, side = 0L), list(...))
  }
  cases <- list(
    list(quote(exact(x = case$x[, -1])), "x must be a double 2 x 6 matrix."),
    list(quote(exact(ncol = 0L)), "ncol must be a whole number from 1 to 2147483647."),
    list(quote(exact(means = t(case$mean))), "means must be a double 3 x 6 matrix."),
    list(quote(exact(means = matrix(0, 3, 6))), "means must have 1 or 2 rows."),
    list(quote(exact(col_precision = case$P)),
         "col_precision must be a double 3 x 3 matrix."),
    list(quote(exact(precision_multiplier = 0)),
         "precision_multiplier must be one finite positive double."),
    list(quote(exact(t_df = 0)),
         "t_df must be one positive double (Inf for the normal model)."),
    list(quote(exact(spread = c(1, 1))), "spread must be 6 finite positive doubles."),
    list(quote(exact(keep_cov = NA)), "keep_cov must be TRUE or FALSE."),
    list(quote(exact(grouping = "some")),
         'grouping must be "observation", "pattern" or "rectangle".'),
    list(quote(e_step(coefficients = matrix(0, 2, 6))),
         "coefficients must be a double 1 x 6 matrix."),
    list(quote(side(side = 2L)), "side must be a whole number from 0 to 1."),
    list(quote(side(precision = case$P)), "precision must be a double 3 x 3 matrix."),
    list(quote(side(block = list())),
         "block must be a block of observations made in this session."),
    list(quote(side(block = unserialize(serialize(block, NULL)))),
         "block must be a block of observations made in this session."),
    list(quote(new_block(weights = 1)), "weights must be 2 doubles, one per observation."),
    list(quote(new_block(covariates = matrix(1, 3, 1))),
         "covariates must be a double 2 x 1 matrix."),
    list(quote(new_block(rows = case$x[, -1])), "rows must be a double 2 x 6 matrix.")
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
  # singular to working precision: the general form fails, the Kronecker
  # form factorises the two small blocks
  nearly_singular <- matrix(c(1, 1 - 1e-15, 1 - 1e-15, 1), 2)
  nearly <- function(grouping) {
    Tulvane:::exact_moments_cpp(
      matrix(NA_real_, 1, 4), 2L, 2L, matrix(0, 1, 4), nearly_singular,
      nearly_singular, 1, Inf, rep(1, 4), FALSE, grouping)
  }
  expect_error(nearly("observation"), "^not positive definite")
  expect_true(all(is.finite(nearly("rectangle")$conditional_sd)))
})

test_that("a long pass stops soon after an interrupt", {
  skip_on_os("windows")
  directory <- tempfile("interrupt")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  pid_file <- file.path(directory, "pid")
  outcome_file <- file.path(directory, "outcome")
  script <- file.path(directory, "pass.R")
  # 200 observations of 575 missing entries scattered at random, each its
  # own pattern: several seconds of work, in steps of a few hundredths of a
  # second
  writeLines(c(
    sprintf("library(Tulvane, lib.loc = %s)",
            paste(deparse(.libPaths()), collapse = "")),
    "set.seed(1)",
    "x <- matrix(0, 200, 576)",
    "for (i in 1:200) x[i, -sample(576, 1)] <- NA",
    "written <- function(text, file) {",
    "  writeLines(text, paste0(file, '.part'))",
    "  file.rename(paste0(file, '.part'), file)",
    "}",
    sprintf("written(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "outcome <- tryCatch({",
    "  Tulvane:::exact_moments_cpp(x, 24L, 24L, matrix(0, 1, 576), diag(24),",
    "                              diag(24), 1, Inf, rep(1, 576), TRUE)",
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

test_that("the number of threads does not change a bit of the results", {
  case <- pattern_case()
  # more observations, so that every thread gets patterns and chunks
  set.seed(16)
  many <- exact_case(4, 5, 3000, 0.25, multiplier = 1.3)
  # and many complete ones, which the normal E-step meets through moments
  complete <- exact_case(4, 5, 3000, 0.02, multiplier = 1.3)
  for (data in list(case, many, complete)) {
    n <- nrow(data$x)
    covariates <- cbind(1, rnorm(n))
    coefficients <- rbind(as.vector(data$mean), rnorm(20))
    means <- covariates %*% coefficients
    weights <- runif(n)
    results <- lapply(c(1L, 2L, 3L), function(threads) {
      block <- Tulvane:::exact_block_new_cpp(data$x, weights, covariates, 4L,
                                             5L, threads = threads)
      list(pass = Tulvane:::exact_moments_cpp(
             data$x, 4L, 5L, means, data$P, data$Q, 1.3, 6, rep(2, 20), TRUE,
             threads = threads),
           e_step = Tulvane:::exact_block_e_step_cpp(block, coefficients,
                                                     data$P, data$Q, 1.3, 6),
           sides = lapply(0:1, function(side) Tulvane:::exact_block_side_cpp(
             block, if (side == 0) data$Q else data$P, side)),
           normal = Tulvane:::exact_block_e_step_cpp(
             block, coefficients, data$P, data$Q, 1.3, Inf, FALSE, TRUE),
           normal_sides = lapply(0:1, function(side) {
             Tulvane:::exact_block_side_cpp(
               block, if (side == 0) data$Q else data$P, side)
           }))
    })
    expect_identical(results[[2]], results[[1]])
    expect_identical(results[[3]], results[[1]])
  }
})

test_that("patterns whose covariances fill several batches give the same bits at every E-step and on any number of threads", {
  set.seed(17)
  # about 200 of 400 entries missing: each pattern's covariance takes about
  # 0.3 MB, so the pass hands them on in batches of different sizes; whole
  # rows missing (rectangles) among them, and a weight of zero
  case <- exact_case(20, 20, 40, 0.5, multiplier = 1.3)
  case$x[c(5, 23), ] <- rnorm(800)
  case$x[5, as.vector(outer(c(2, 9, 15), (0:19) * 20, "+"))] <- NA
  case$x[23, 1:60] <- NA
  n <- nrow(case$x)
  weights <- c(runif(10), 0, runif(n - 11))
  covariates <- cbind(1, rnorm(n))
  coefficients <- rbind(as.vector(case$mean), rnorm(400))
  means <- covariates %*% coefficients
  results <- lapply(1:3, function(threads) {
    block <- Tulvane:::exact_block_new_cpp(case$x, weights, covariates, 20L,
                                           20L, threads = threads)
    e_step <- function(scale) {
      Tulvane:::exact_block_e_step_cpp(block, coefficients * scale, case$P,
                                       case$Q, case$multiplier * scale, Inf)
    }
    sides <- function() lapply(0:1, function(side) {
      Tulvane:::exact_block_side_cpp(block, if (side == 0) case$Q else case$P,
                                     side)
    })
    first <- list(e_step(1), sides())
    e_step(2)
    expect_identical(list(e_step(1), sides()), first)
    first
  })
  expect_identical(results[[2]], results[[1]])
  expect_identical(results[[3]], results[[1]])
  moments <- run_exact(case, means)
  for (side in 0:1) {
    expected <- reference_side_statistic(
      moments$completed, case$x, 20, 20, means,
      if (side == 0) case$Q else case$P, moments$conditional_cov, weights,
      rep(1, n), side)
    expect_lt(max(abs(results[[1]][[2]][[side + 1]] - expected)) /
                max(abs(expected)), 1e-12)
  }
})
