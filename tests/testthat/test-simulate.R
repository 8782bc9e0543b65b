# Rows that are strongly correlated, so that the missing entries of one
# observation are far from independent given the rest.
set.seed(21)
simulate_fit <- mpem_fit(hide_entries(simulate_matrix_normal(
  30, matrix(1:6, 2, 3), matrix(c(1, 0.9, 0.9, 1), 2), 0.6^abs(outer(1:3, 1:3, "-"))),
  0.3))
simulate_new <- simulate_matrix_normal(
  3, matrix(1:6, 2, 3), matrix(c(1, 0.9, 0.9, 1), 2), 0.6^abs(outer(1:3, 1:3, "-")))
simulate_new[, 2:3, 1] <- NA
simulate_new[1, , 2] <- NA

test_that("fixed draws have the exact conditional means and covariances, drawn jointly", {
  draws <- 4000
  completed <- simulate(simulate_fit, draws, seed = 3, newdata = simulate_new,
                        parameters = "fixed")
  exact <- predict(simulate_fit, simulate_new, se.fit = TRUE)
  for (i in 1:2) {
    hidden <- is.na(simulate_new[, , i])
    values <- t(vapply(completed, function(x) x[, , i][hidden], numeric(sum(hidden))))
    cov <- exact$cov[[i]]
    # standard errors of a sample mean and of a sample covariance of normal
    # draws; 4.5 of them keeps a false alarm below about 1 in 10^4 per entry
    mean_se <- sqrt(diag(cov) / draws)
    cov_se <- sqrt((outer(diag(cov), diag(cov)) + cov^2) / draws)
    expect_true(all(abs(colMeans(values) - exact$fit[, , i][hidden]) < 4.5 * mean_se))
    expect_true(all(abs(stats::cov(values) - cov) < 4.5 * cov_se))
    # the missing entries are drawn jointly: their correlation shows
    expect_gt(max(abs(stats::cov2cor(cov)[upper.tri(cov)])), 0.5)
  }
  observed <- !is.na(simulate_new)
  for (x in completed[1:50]) expect_identical(x[observed], simulate_new[observed])
  expect_identical(completed[[1]][, , 3], simulate_new[, , 3])
})

test_that("the seed gives identical draws, is recorded, and leaves the session's stream alone", {
  for (parameters in c("fixed", "bootstrap")) {
    set.seed(99)
    before <- .Random.seed
    first <- simulate(simulate_fit, 2, seed = 5, parameters = parameters)
    expect_identical(.Random.seed, before)
    expect_identical(simulate(simulate_fit, 2, seed = 5, parameters = parameters),
                     first)
    expect_identical(attr(first, "seed"), structure(5, kind = as.list(RNGkind())))
    expect_identical(names(first), c("sim_1", "sim_2"))
    expect_false(identical(first$sim_1, first$sim_2))
    # without a seed the draws continue the session's stream, whose state
    # before the call is recorded
    unseeded <- simulate(simulate_fit, 2, parameters = parameters)
    expect_identical(attr(unseeded, "seed"), before)
    expect_false(identical(.Random.seed, before))
    assign(".Random.seed", before, envir = globalenv())
    expect_identical(unname(simulate(simulate_fit, 2, parameters = parameters)),
                     unname(unseeded))
  }
})

test_that("bootstrap draws keep observed entries and the shape of the data", {
  rows <- t(matrix(simulate_new, 6))
  completed <- simulate(simulate_fit, 3, seed = 1, newdata = rows)
  for (x in completed) {
    expect_identical(dim(x), dim(rows))
    expect_identical(x[!is.na(rows)], rows[!is.na(rows)])
    expect_true(all(is.finite(x)))
  }
  own <- simulate(simulate_fit, 1, seed = 1)$sim_1
  observed <- !simulate_fit$missing
  expect_identical(dim(own), dim(simulate_fit$completed))
  expect_identical(own[observed], simulate_fit$completed[observed])
})

test_that("resamples that cannot be fitted are drawn again", {
  # row 2 is observed in one observation only, so about a third of the
  # resamples never observe it and cannot be fitted
  x <- simulate_matrix_normal(12, matrix(0, 2, 2), diag(2), diag(2))
  x[2, , -1] <- NA
  fit <- suppressWarnings(mpem_fit(x, ridge = 1))
  warning <- expect_warning(completed <- simulate(fit, 10, seed = 8),
                            class = "tulvane_bootstrap_warning")
  expect_length(completed, 10)
  for (drawn in completed) {
    expect_true(all(is.finite(drawn)))
    expect_identical(drawn[!is.na(x)], x[!is.na(x)])
  }
  redrawn <- attr(completed, "redrawn")
  expect_identical(redrawn[["no_maximum"]], 0L)
  expect_gt(redrawn[["too_sparse"]], 0)
  expect_match(conditionMessage(warning), sprintf(
    "^%d of %d bootstrap resamples were drawn again \\(%d had too little observed to fit\\)",
    redrawn[["too_sparse"]], redrawn[["too_sparse"]] + 10L,
    redrawn[["too_sparse"]]))
})

test_that("bootstrap refits run to convergence, and resamples without a maximum are counted", {
  # ten 2 x 3 observations with gaps: the likelihood has a maximum, but that
  # of many resamples (about six distinct observations) has none
  set.seed(14)
  x <- hide_entries(simulate_matrix_normal(
    10, matrix(0, 2, 3), matrix(c(1, 0.6, 0.6, 1), 2),
    0.5^abs(outer(1:3, 1:3, "-"))), 0.3)
  fit <- mpem_fit(x)
  # the first resample drawn after set.seed(5) has a maximum, which its
  # refit reaches as a fit from the usual start does; that after
  # set.seed(7) has none: fitted on its own it stops with the singular-fit
  # error, and the refit draws another
  resample <- function(seed) {
    set.seed(seed)
    sample.int(10, 10, replace = TRUE)
  }
  direct <- mpem_fit(x[, , resample(5)])
  set.seed(5)
  refit <- Tulvane:::bootstrap_refit(fit)
  expect_identical(refit$redrawn, c(no_maximum = 0L, too_sparse = 0L))
  expect_true(refit$value$converged)
  # a change of the log-likelihood below 1e-10 per entry leaves the
  # estimates of two fits about 1e-5 apart
  expect_equal(fit_cov(refit$value), fit_cov(direct), tolerance = 1e-4)
  expect_equal(refit$value$mean, direct$mean, tolerance = 1e-4)
  expect_error(mpem_fit(x[, , resample(7)]), class = "tulvane_fit_error",
               regexp = "becoming singular")
  set.seed(7)
  expect_identical(Tulvane:::bootstrap_refit(fit)$redrawn,
                   c(no_maximum = 1L, too_sparse = 0L))

  warning <- expect_warning(completed <- simulate(fit, 5, seed = 1),
                            class = "tulvane_bootstrap_warning")
  redrawn <- attr(completed, "redrawn")
  expect_gt(redrawn[["no_maximum"]], 0)
  expect_match(conditionMessage(warning), sprintf(
    "^%d of %d bootstrap resamples were drawn again \\(%d found no maximum",
    sum(redrawn), sum(redrawn) + 5L, redrawn[["no_maximum"]]))
  expect_identical(attr(simulate(fit, 5, seed = 1, parameters = "fixed"),
                        "redrawn"), c(no_maximum = 0L, too_sparse = 0L))
})

test_that("bootstrap refits carry the weights along", {
  # an observation of weight 0 far from the rest must not move any refit
  x <- simulate_matrix_normal(20, matrix(0, 2, 3), diag(2), diag(3))
  x[, , 1] <- 1000
  x <- hide_entries(x, 0.3)
  fit <- mpem_fit(x, weights = c(0, rep(1, 19)))
  for (drawn in simulate(fit, 5, seed = 4)) {
    expect_lt(max(abs(drawn[, , -1])), 10)
  }
})

test_that("rows in units far apart give exactly rescaled draws, normal and t", {
  set.seed(22)
  x <- hide_entries(simulate_matrix_normal(
    30, matrix(1:12, 3), 0.5^abs(outer(1:3, 1:3, "-")), diag(4)), 0.2)
  for (family in list(list(), list(family = "t", df = 5))) {
    reference <- do.call(mpem_fit, c(list(x), family))
    expected <- simulate(reference, 2, seed = 4, parameters = "fixed")
    imputed <- mpem_impute(reference, 2, seed = 4, parameters = "fixed")
    for (ratio in c(1e-10, 1e5, 1e10, 1e20)) {
      scaled <- x
      scaled[1, , ] <- ratio * x[1, , ]
      fit <- do.call(mpem_fit, c(list(scaled), family))
      # the t's distances were once taken in the data's units, where a
      # covariance 1e20 apart in its rows cannot be solved
      back <- function(draws) {
        lapply(draws, function(d) {
          d[1, , ] <- d[1, , ] / ratio
          d
        })
      }
      label <- paste(family$family %||% "normal", ratio)
      drawn <- simulate(fit, 2, seed = 4, parameters = "fixed")
      expect_equal(back(drawn), expected, tolerance = 1e-8, label = label,
                   ignore_attr = TRUE)
      expect_equal(back(mpem_impute(fit, 2, seed = 4,
                                    parameters = "fixed")$completed),
                   imputed$completed, tolerance = 1e-8, label = label)
    }
  }
})

test_that("a bootstrap asks for a fit that converged, in every method that runs one", {
  unconverged <- suppressWarnings(mpem_fit(simulate_fit$data$rows, nrow = 2,
                                           max_iter = 2))
  refusals <- list(
    function() simulate(unconverged, 1, seed = 1),
    function() mpem_impute(unconverged, m = 2, seed = 1),
    function() confint(unconverged, "cov", R = 5),
    function() anova(mpem_fit(simulate_fit$data$rows, nrow = 2,
                              col_structure = "ar1"),
                     unconverged, test = "bootstrap", R = 5))
  for (refused in refusals) {
    error <- expect_error(refused(), class = "tulvane_argument_error")
    expect_match(conditionMessage(error), "a fit that converged for a bootstrap",
                 fixed = TRUE)
  }
  expect_true(all(is.finite(simulate(unconverged, 1, seed = 1,
                                     parameters = "fixed")$sim_1)))
})

test_that("bad nsim and parameters are refused by name", {
  expect_error(simulate(simulate_fit, 0), class = "tulvane_argument_error",
               regexp = "^`nsim` must be a single whole number from 1")
  expect_error(simulate(simulate_fit, parameters = "proper"), fixed = TRUE,
               class = "tulvane_argument_error",
               '`parameters` must be "bootstrap" or "fixed", not "proper".')
  expect_error(simulate(simulate_fit, newdata = array(0, c(3, 2, 1))),
               class = "tulvane_argument_error", regexp = "^`newdata` must be")
})

test_that("a seed is NULL or a whole number that R's integers hold", {
  refused <- list(list(NA, "NA"), list("a", '"a"'), list(Inf, "Inf"),
                  list(2^40, "1.099512e+12"), list(2.5, "2.5"),
                  list(c(1, 2), "a numeric vector of length 2"),
                  list(TRUE, "TRUE"))
  for (case in refused) {
    expect_error(simulate(simulate_fit, seed = case[[1]]), fixed = TRUE,
                 class = "tulvane_argument_error", paste0(
                   "`seed` must be NULL or a single whole number from ",
                   "-2147483647 to 2147483647, not ", case[[2]], "."))
  }
  # the largest seeds, given as doubles, are set.seed()'s integers
  for (seed in c(-2147483647, 2147483647)) {
    expect_identical(
      simulate(simulate_fit, seed = seed, parameters = "fixed")$sim_1,
      simulate(simulate_fit, seed = as.integer(seed),
               parameters = "fixed")$sim_1)
  }
})

test_that("pooled intervals from bootstrap imputations reach their coverage; fixed ones do not do better", {
  set.seed(2024)
  coverage <- imputation_coverage(60, m = 5, n = 25)
  expect_gt(coverage[["bootstrap"]], 0.88)
  expect_lte(coverage[["fixed"]], coverage[["bootstrap"]])
})
