set.seed(71)
t_x <- hide_entries(simulate_matrix_t(
  60, matrix(1:6, 2), matrix(c(1, 0.5, 0.5, 1), 2),
  0.6^abs(outer(1:3, 1:3, "-")), nu = 4), 0.25)
t_fit <- mpem_fit(t_x, family = "t")

test_that("the t's log-likelihood is the direct one, and its degrees of freedom maximise it", {
  expect_true(t_fit$converged)
  expect_identical(t_fit$family, "t")
  expect_true(t_fit$t_df_estimated)
  expect_equal(as.numeric(logLik(t_fit)),
               direct_t_loglik(t_x, t_fit$mean, t_fit$row_cov, t_fit$col_cov,
                               t_fit$scale, t_fit$t_df), tolerance = 1e-10)
  expect_identical(attr(logLik(t_fit), "df"), mpem_fit(t_x)$df + 1)
  expect_true(all(diff(t_fit$loglik) > -1e-9))
  # the fit with the degrees of freedom fixed at the estimate is the same
  # fit; fixed elsewhere, its likelihood is lower
  fixed <- mpem_fit(t_x, family = "t", df = t_fit$t_df)
  expect_false(fixed$t_df_estimated)
  expect_identical(fixed$df, t_fit$df - 1)
  expect_equal(as.numeric(logLik(fixed)), as.numeric(logLik(t_fit)),
               tolerance = 1e-8)
  for (nu in t_fit$t_df * c(0.7, 1.4)) {
    expect_lt(as.numeric(logLik(mpem_fit(t_x, family = "t", df = nu))),
              as.numeric(logLik(t_fit)))
  }
  # heavy-tailed data are better fitted by the t
  expect_gt(as.numeric(logLik(t_fit)), as.numeric(logLik(mpem_fit(t_x))))
})

test_that("the t's estimates solve its likelihood equations", {
  # complete data and an unstructured covariance of the whole observation:
  # mean and covariance are the weighted ones, with weights
  # u_i = (nu + p) / (nu + delta_i)
  set.seed(72)
  x <- simulate_matrix_t(40, matrix(1:4, 2), diag(2), diag(2), nu = 5)
  nu <- 6
  fit <- mpem_fit(x, family = "t", df = nu, separable = FALSE, tol = 1e-14)
  rows <- t(matrix(x, 4))
  sigma <- fit$scale * kronecker(fit$col_cov, fit$row_cov)
  residuals <- sweep(rows, 2, as.vector(fit$mean))
  delta <- rowSums((residuals %*% solve(sigma)) * residuals)
  u <- (nu + 4) / (nu + delta)
  expect_equal(as.vector(fit$mean), colSums(u * rows) / sum(u),
               tolerance = 1e-6)
  expect_equal(unname(sigma), crossprod(sqrt(u) * residuals) / 40,
               tolerance = 1e-6)
})

test_that("predictions, variances and draws follow the t's conditional distribution", {
  nu <- t_fit$t_df
  sigma <- fit_cov(t_fit)
  predicted <- predict(t_fit, se.fit = TRUE)
  normal <- t_fit
  normal$t_df <- Inf
  for (i in which(apply(is.na(t_x), 3, any))[1:5]) {
    exact <- direct_conditional(t_x, i, t_fit$mean, t_fit$row_cov,
                                t_fit$col_cov, t_fit$scale)
    values <- as.vector(t_x[, , i])
    o <- which(!is.na(values))
    r <- values[o] - as.vector(t_fit$mean)[o]
    delta <- sum(r * solve(sigma[o, o], r))
    factor <- (nu + delta) / (nu + length(o) - 2)
    hidden <- is.na(t_x[, , i])
    expect_equal(predicted$fit[, , i][hidden], exact$mean)
    expect_equal(predicted$cov[[i]], factor * exact$cov)
    expect_equal(predicted$se.fit[, , i][hidden], sqrt(factor * diag(exact$cov)))
    expect_identical(predicted$df[i], nu + length(o))
  }
  expect_identical(predict(mpem_fit(t_x), se.fit = TRUE)$df, rep(Inf, 60))

  # the information about the mean: each observation's normal information
  # times (nu + p_i) / (nu + p_i + 2)
  information <- 0
  for (i in seq_len(60)) {
    o <- which(!is.na(as.vector(t_x[, , i])))
    block <- matrix(0, 6, 6)
    block[o, o] <- solve(sigma[o, o])
    information <- information + (nu + length(o)) / (nu + length(o) + 2) * block
  }
  expect_equal(unname(vcov(t_fit)), solve(information), tolerance = 1e-8)

  # draws: the missing entries of an observation with gaps, many times
  i <- which(apply(is.na(t_x), 3, sum) == 2)[1]
  hidden <- is.na(t_x[, , i])
  draws <- t(vapply(simulate(t_fit, 4000, seed = 9, parameters = "fixed"),
                    function(x) x[, , i][hidden], numeric(2)))
  cov <- predicted$cov[[i]]
  # a t's sample moments vary more than a normal's: 5 standard errors of a
  # normal sample's mean, and 15% of the covariance
  expect_true(all(abs(colMeans(draws) - predicted$fit[, , i][hidden]) <
                    5 * sqrt(diag(cov) / 4000)))
  expect_equal(cov(draws), cov, tolerance = 0.15)
})

test_that("the normal is nested in the t, on the edge of its degrees of freedom", {
  normal <- mpem_fit(t_x)
  table <- anova(normal, t_fit)
  statistic <- 2 * (as.numeric(logLik(t_fit)) - as.numeric(logLik(normal)))
  expect_equal(table$Chisq[2], statistic)
  expect_equal(table$`Pr(>Chisq)`[2],
               pchisq(statistic, 1, lower.tail = FALSE) / 2)
  expect_lt(AIC(t_fit), AIC(normal))
  # AR(1) against unstructured columns and the t at once: 4 + 1 parameters,
  # an equal mixture of chi-squared with 5 and 4 df
  ar1 <- mpem_fit(t_x, col_structure = "ar1")
  both <- anova(ar1, t_fit)
  expect_identical(both$`Chi Df`[2], 5)
  expect_equal(both$`Pr(>Chisq)`[2],
               (pchisq(both$Chisq[2], 5, lower.tail = FALSE) +
                  pchisq(both$Chisq[2], 4, lower.tail = FALSE)) / 2)
  expect_match(attr(table, "heading")[2], "t with [0-9.]+ degrees of freedom")
  # the normal and a t of fixed degrees of freedom are not nested
  expect_error(anova(normal, mpem_fit(t_x, family = "t", df = 4)),
               class = "tulvane_argument_error", regexp = "not nested")
})

test_that("the t fit changes with the units as the normal does", {
  scaled <- mpem_fit(1000 * t_x, family = "t")
  expect_equal(scaled$t_df, t_fit$t_df, tolerance = 1e-6)
  expect_equal(scaled$mean, 1000 * t_fit$mean, tolerance = 1e-6)
  expect_equal(scaled$row_cov, t_fit$row_cov, tolerance = 1e-6)
  expect_equal(scaled$scale, 1e6 * t_fit$scale, tolerance = 1e-6)
  expect_equal(as.numeric(logLik(scaled)),
               as.numeric(logLik(t_fit)) - sum(!is.na(t_x)) * log(1000),
               tolerance = 1e-8)
})

test_that("bad families and degrees of freedom are refused by name", {
  cases <- list(list("family", list(family = "cauchy")),
                list("df", list(df = 4)),
                list("df", list(family = "t", df = 0)),
                list("df", list(family = "t", df = 1e-6)),
                list("df", list(family = "t", df = 0.999)),
                list("df", list(family = "t", df = 1001)),
                list("df", list(family = "t", df = Inf)),
                list("df", list(family = "t", df = NA_real_)),
                list("df", list(family = "t", df = c(3, 4))))
  for (case in cases) {
    error <- expect_error(do.call(mpem_fit, c(list(t_x), case[[2]])),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
  expect_match(conditionMessage(error), "a single number from 1 to 1000")
  # the ends of the range are the t's own
  for (nu in c(1, 1000)) {
    expect_identical(mpem_fit(t_x, family = "t", df = nu)$t_df, nu)
  }
})

test_that("draws stay finite at the heaviest tails a fit takes", {
  # fixed below 1 degree of freedom, the mixing weights of observations
  # with nothing observed underflowed, and draws came out infinite
  fit <- mpem_fit(t_x, family = "t", df = 1)
  newdata <- t_x[, , 1:3]
  newdata[, , 1] <- NA
  draws <- simulate(fit, 500, seed = 2, newdata = newdata,
                    parameters = "fixed")
  expect_true(all(vapply(draws, function(x) all(is.finite(x)), TRUE)))
  set.seed(3)
  expect_true(all(is.finite(Tulvane:::simulate_observations(fit)[!is.na(
    t(matrix(t_x, 6)))])))
})

test_that("degrees of freedom estimated at an end of their range warn", {
  set.seed(73)
  # one gross error among normal data sends them to 1, many normal
  # observations to 1000
  x <- array(rnorm(3 * 4 * 20), c(3, 4, 20))
  x[1, 1, 1] <- 1e6
  ends <- list(list(x, "at 1, the lower end of the range searched \\(1 to 1000\\)"),
               list(array(rnorm(2 * 2 * 400), c(2, 2, 400)),
                    "at 1000, the upper end .* `family = \"normal\"`"))
  for (end in ends) {
    expect_warning(fit <- mpem_fit(end[[1]], family = "t"), end[[2]],
                   class = "tulvane_fit_warning")
    expect_true(fit$converged)
  }
  # fixed degrees of freedom are not estimated, and do not warn
  expect_silent(mpem_fit(x, family = "t", df = 1))
})

test_that("a gross outlier is down-weighted by the t, however gross", {
  set.seed(74)
  x <- array(rnorm(3 * 4 * 20), c(3, 4, 20))
  reference <- mpem_fit(x[, , -1], family = "t", df = 4)
  for (size in c(1e4, 1e8, 1e15)) {
    x[1, 1, 1] <- size
    # the outlier once made the variance of its entry look collapsed next
    # to the data's pooled variance, which it dominates
    fit <- mpem_fit(x, family = "t", df = 4)
    expect_true(fit$converged, label = format(size))
    # the other 19 observations carry the estimates, as without it
    expect_equal(fit$mean, reference$mean, tolerance = 0.1,
                 label = format(size))
    expect_equal(fit_cov(fit), fit_cov(reference), tolerance = 0.25,
                 label = format(size))
  }
})

test_that("data the t's likelihood has no maximum for get a classed error that says why", {
  # a row that takes one value in most observations: the t weighs those
  # ever more, and their variances collapse (the normal's do not); named
  set.seed(75)
  x <- array(rnorm(3 * 4 * 30), c(3, 4, 30),
             dimnames = list(c("a", "b", "c"), c("w", "x", "y", "z"), NULL))
  x[2, , 1:25] <- 5
  expect_error(mpem_fit(x, family = "t", df = 4, row_structure = "diagonal"),
               "^The variance of entry b,[wxyz] is collapsing",
               class = "tulvane_fit_error")
  expect_true(mpem_fit(x, row_structure = "diagonal")$converged)
  # few observations of many entries: with the mean through one of them,
  # the t's scale shrinks without bound below 12 / 4 = 3 degrees of freedom
  y <- array(rnorm(3 * 4 * 5), c(3, 4, 5))
  error <- expect_error(mpem_fit(y, family = "t", df = 1.5),
                        class = "tulvane_fit_error")
  expect_match(conditionMessage(error), paste(
    "^The t's scale is collapsing .* With 5 observations of 12 entries and",
    "a mean that can pass through 1 of them exactly, that happens for",
    "degrees of freedom below 3: fix `df` above that"))
  expect_true(mpem_fit(y, family = "t", df = 6)$converged)
})

test_that("yearly road casualties by month get the t's reason, and a t fit where it exists", {
  # 16 years of 4 x 12 log casualties, a trend and the seat-belt law in the
  # mean: it can pass through 3 years exactly, and for a t below
  # 3 * 48 / 13 degrees of freedom the log-likelihood has no maximum. The
  # fit once blamed an entry that "barely varies" (its sd is 0.2)
  belts <- datasets::Seatbelts
  years <- floor(time(belts))
  series <- c("DriversKilled", "front", "rear", "VanKilled")
  x <- array(t(log(belts[, series])), c(4, 12, 16),
             dimnames = list(series, month.abb, unique(years)))
  covariates <- data.frame(year = unique(years) - 1976,
                           law = tapply(belts[, "law"], years, mean))
  error <- expect_error(mpem_fit(x, mean = ~ year + law, data = covariates,
                                 family = "t"),
                        class = "tulvane_fit_error")
  expect_match(conditionMessage(error), paste(
    "With 16 observations of 48 entries and a mean that can pass through 3",
    "of them exactly, that happens for degrees of freedom below 11.1"))
  fit <- mpem_fit(x, mean = ~ year + law, data = covariates, family = "t",
                  df = 12)
  expect_true(fit$converged)
  expect_gt(as.numeric(logLik(fit)),
            as.numeric(logLik(mpem_fit(x, mean = ~ year + law,
                                       data = covariates))))
})

test_that("bootstrap refits, null data and cluster fits keep the t", {
  set.seed(4)
  refit <- Tulvane:::bootstrap_refit(t_fit)$value
  expect_identical(refit$family, "t")
  expect_true(refit$t_df_estimated)
  fixed <- mpem_fit(t_x, family = "t", df = 5)
  set.seed(4)
  expect_identical(Tulvane:::bootstrap_refit(fixed)$value$t_df, 5)
  # null data from a t: each observation a normal draw over the square
  # root of a gamma weight, drawn first
  set.seed(8)
  drawn <- Tulvane:::simulate_observations(fixed)
  set.seed(8)
  noise <- matrix(rnorm(360), 60) %*% chol(fit_cov(fixed))
  u <- rgamma(60, 2.5, 2.5)
  expected <- noise / sqrt(u) + rep(as.vector(fixed$mean), each = 60)
  expected[is.na(t(matrix(t_x, 6)))] <- NA
  expect_equal(drawn, expected)
  on_cluster <- with_workers_paying(mpem_fit(t_x, family = "t", cl = 2))
  # workers sum their blocks in another order; the profile of the df is flat
  # at its maximum, so that rounding moves the maximiser by about 1e-7
  expect_equal(on_cluster$t_df, t_fit$t_df, tolerance = 1e-6)
  expect_equal(as.numeric(logLik(on_cluster)), as.numeric(logLik(t_fit)),
               tolerance = 1e-10)
})

test_that("the t takes covariates in the mean", {
  groups <- data.frame(group = factor(rep(c("a", "b"), 30)))
  x <- t_x
  x[, , groups$group == "b"] <- x[, , groups$group == "b"] + 2
  fit <- mpem_fit(x, mean = ~ group, data = groups, family = "t")
  expect_true(fit$converged)
  expect_equal(unname(fit$coefficients[2, ]), rep(2, 6), tolerance = 0.3)
  means <- cbind(1, groups$group == "b") %*% fit$coefficients
  expect_equal(as.numeric(logLik(fit)), sum(vapply(1:60, function(i) {
    direct_t_loglik(x[, , i, drop = FALSE], means[i, ], fit$row_cov,
                    fit$col_cov, fit$scale, fit$t_df)
  }, 0)), tolerance = 1e-10)
  expect_identical(dim(vcov(fit)), c(12L, 12L))
  drawn <- simulate(fit, 2, seed = 1, parameters = "fixed")$sim_1
  expect_identical(drawn[!is.na(x)], x[!is.na(x)])
})
