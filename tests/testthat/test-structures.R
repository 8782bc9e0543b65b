structure_of <- function(value, order) {
  Tulvane:::check_structure(value, "row_structure", order, NULL)
}

# f(A) = -(count / 2) log|A| - tr(A^-1 S) / 2, the M-step's objective
m_step_objective <- function(cov, statistic, count) {
  -count / 2 * as.numeric(determinant(cov)$modulus) -
    sum(diag(solve(cov, statistic))) / 2
}


mean_3x4 <- matrix(1:12, 3)
row_cov_3 <- matrix(c(2, 0.8, 0.3, 0.8, 1, 0.4, 0.3, 0.4, 1.5), 3)
col_cov_4 <- ar1_cov(1, 0.6, 4)

# Each structure's covariances from unconstrained parameters, written
# independently of the package, for optim() to search.
parametrised <- function(type, k, fixed) {
  if (k == 1) return(list(size = 1, cov = function(p) matrix(exp(p))))
  switch(type,
    unstructured = list(size = k * (k + 1) / 2, cov = function(p) {
      factor <- matrix(0, k, k)
      factor[lower.tri(factor, diag = TRUE)] <- p
      diag(factor) <- exp(diag(factor))
      tcrossprod(factor)
    }),
    diagonal = list(size = k, cov = function(p) diag(exp(p))),
    identity = list(size = 1, cov = function(p) exp(p) * diag(k)),
    cs = list(size = 2, cov = function(p) {
      cs_cov(exp(p[1]), -1 / (k - 1) + k / (k - 1) * plogis(p[2]), k)
    }),
    ar1 = list(size = 2, cov = function(p) ar1_cov(exp(p[1]), tanh(p[2]), k)),
    csh = list(size = k + 1, cov = function(p) {
      sd <- exp(p[-1] / 2)
      cs_cov(1, -1 / (k - 1) + k / (k - 1) * plogis(p[1]), k) * outer(sd, sd)
    }),
    ar1h = list(size = k + 1, cov = function(p) {
      sd <- exp(p[-1] / 2)
      ar1_cov(1, tanh(p[1]), k) * outer(sd, sd)
    }),
    # any symmetric Toeplitz matrix; the objective is -Inf where it is not
    # positive definite
    toeplitz = list(size = k, cov = function(p) {
      exp(p[1]) * toeplitz(c(1, p[-1]))
    }),
    fixed = list(size = 1, cov = function(p) exp(p) * fixed)
  )
}

test_that("structure_update() maximises the M-step objective within each structure", {
  set.seed(201)
  types <- c("unstructured", "diagonal", "identity", "cs", "ar1", "csh",
             "ar1h", "toeplitz", "fixed")
  for (k in c(1, 2, 3, 6)) {
    for (type in types) {
      draws <- matrix(rnorm(3 * k * (k + 2)), ncol = k) %*%
        chol(ar1_cov(1, 0.5, k) + diag(k))
      statistic <- crossprod(draws)
      count <- runif(1, 0.5, 2) * nrow(draws)
      fixed <- crossprod(matrix(rnorm(k * (k + 1)), ncol = k))
      structure <- structure_of(if (type == "fixed") fixed else type, k)
      update <- Tulvane:::structure_update(statistic, count, structure)

      family <- parametrised(type, k, fixed)
      negative <- function(p) {
        cov <- family$cov(p)
        if (min(eigen(cov, symmetric = TRUE, only.values = TRUE)$values) <= 0) {
          return(Inf)
        }
        -m_step_objective(cov, statistic, count)
      }
      best <- optim(rep(0, family$size), negative, method = "BFGS",
                    control = list(fnscale = count, reltol = 1e-14,
                                   maxit = 10000))
      label <- sprintf("%s of order %d", type, k)
      expect_gte(m_step_objective(update, statistic, count),
                 -best$value - 1e-10 * abs(best$value))
      expect_equal(update, family$cov(best$par), tolerance = 1e-4,
                   label = label)
    }
  }
})

test_that("structure_update() recovers the parameters behind a complete-data statistic", {
  set.seed(202)
  n <- 4000
  k <- 5
  fixed <- crossprod(matrix(rnorm(k * 8), ncol = k)) / 8
  cases <- list(
    list("unstructured", cs_cov(2, 0.3, k) + diag(1:k) / 5, numeric(0)),
    list("diagonal", diag(c(1, 2, 0.5, 3, 1)), numeric(0)),
    list("identity", 3 * diag(k), numeric(0)),
    list("cs", cs_cov(2, 0.4, k), c(correlation = 0.4)),
    list("cs", cs_cov(1, -0.2, k), c(correlation = -0.2)),
    list("ar1", ar1_cov(2, 0.7, k), c(rho = 0.7)),
    list("ar1", ar1_cov(0.5, -0.5, k), c(rho = -0.5)),
    list("ar1h", ar1_cov(1, 0.6, k) * outer(1:k, 1:k, function(i, j) sqrt(i * j)),
         c(rho = 0.6)),
    list("csh", cs_cov(1, 0.3, k) * outer(1:k, 1:k, function(i, j) sqrt(i * j)),
         c(correlation = 0.3)),
    list("toeplitz", 2 * toeplitz(c(1, 0.5, 0.1, -0.2, 0)),
         c(lag1 = 0.5, lag2 = 0.1, lag3 = -0.2, lag4 = 0)),
    list(fixed, 2 * fixed, numeric(0))
  )
  for (case in cases) {
    truth <- case[[2]]
    draws <- matrix(rnorm(n * k), n) %*% chol(truth)
    structure <- structure_of(case[[1]], k)
    update <- Tulvane:::structure_update(crossprod(draws), n, structure)
    label <- structure$type
    # sampling error of a covariance entry from n draws
    se <- sqrt((outer(diag(truth), diag(truth)) + truth^2) / n)
    expect_lt(max(abs(update - truth) / se), 4, label = label)
    expect_equal(Tulvane:::structure_parameters(update, structure), case[[3]],
                 tolerance = 0.05, label = label)
  }
})

test_that("the Toeplitz search's objective and gradient are those of its correlation", {
  set.seed(208)
  # partial autocorrelations tanh(theta): moderate, and within 1e-3 of +-1
  # (nearer, solve() is no reference)
  cases <- list(c(0.3), c(-2, 0.5), c(0.4, -0.3, 0.2, 1, -0.7),
                c(3.5, -3.5, 0.5), c(-3.5, 2, 3.5, -1.5, 0.1))
  for (theta in cases) {
    k <- length(theta) + 1
    statistic <- crossprod(matrix(rnorm(k * (k + 2)), ncol = k))
    profile <- Tulvane:::toeplitz_profile(theta, statistic)
    correlation <- toeplitz_of(tanh(theta))
    trace <- sum(diag(solve(correlation, statistic)))
    label <- paste(theta, collapse = ", ")
    expect_equal(profile$trace, trace, tolerance = 1e-8, label = label)
    expect_equal(profile$value, k * log(trace) +
                   as.numeric(determinant(correlation)$modulus),
                 tolerance = 1e-10, label = label)
    differences <- vapply(seq_along(theta), function(m) {
      step <- replace(0 * theta, m, 1e-6)
      (Tulvane:::toeplitz_profile(theta + step, statistic)$value -
         Tulvane:::toeplitz_profile(theta - step, statistic)$value) / 2e-6
    }, 0)
    expect_equal(profile$gradient, differences, tolerance = 1e-6, label = label)
  }
})

test_that("the Toeplitz M-step never ends below the covariance it starts from", {
  set.seed(209)
  structure <- structure_of("toeplitz", 5)
  # the M-step objective of the statistic crossprod(draws) at the best
  # multiple of `cov`, through triangular solves, which keep their accuracy
  # where solve() and determinant() of a near singular matrix do not
  at_best_size <- function(cov, draws, count) {
    factor <- chol(cov)
    trace <- sum(backsolve(factor, t(draws), transpose = TRUE)^2)
    -count / 2 * (2 * sum(log(diag(factor))) +
                    nrow(cov) * log(trace / (nrow(cov) * count)) + nrow(cov))
  }
  near_singular <- toeplitz_of(c(-0.9999, 0.99, -0.95, 0.999))
  # a maximum within 1e-5 of the edge, which an earlier search from the
  # statistic's own lags fell far short of
  edge <- toeplitz_of(c(0.99999, -0.9999, 0.99995, 0.9))
  draws <- list(
    moderate = matrix(rnorm(60), ncol = 5),
    # fewer vectors than the order: a maximum on the boundary, if any
    deficient = matrix(rnorm(15), ncol = 5),
    near_singular = matrix(rnorm(40), ncol = 5) %*% chol(near_singular),
    edge = matrix(rnorm(30), ncol = 5) %*% chol(edge))
  for (name in names(draws)) {
    statistic <- crossprod(draws[[name]])
    currents <- list(near_singular, edge, toeplitz(c(1, 0.5, 0.2, 0.1, 0)),
                     Tulvane:::structure_update(statistic, 8, structure))
    for (current in currents) {
      update <- Tulvane:::structure_update(statistic, 8, structure, current)
      expect_false(anyNA(update))
      start <- at_best_size(current, draws[[name]], 8)
      expect_gte(at_best_size(update, draws[[name]], 8),
                 start - 1e-10 * abs(start), label = name)
    }
  }
})

test_that("Toeplitz fits near the boundary climb, and stop where rounding rules", {
  # columns whose partial autocorrelations are 0.9995 in size: an earlier
  # search from the statistic's own lags left covariances that were not
  # positive definite there, or lost the log-likelihood step after step
  columns <- toeplitz_of(c(0.9995, -0.999, 0.9995, 0.9))
  for (seed in 1:3) {
    set.seed(seed)
    x <- simulate_by_sides(6, diag(3) + 0.3, columns)
    fit <- suppressWarnings(mpem_fit(x, col_structure = "toeplitz",
                                     max_iter = 100))
    # near singular, the E-step rounds the log-likelihood at about 1e-7
    expect_true(all(diff(fit$loglik) >= -1e-6 * abs(fit$loglik[-1])),
                label = sprintf("seed %d", seed))
  }
  # both sides near singular: the covariance of an observation, their
  # product, is past what the E-step can compute, though neither side is
  set.seed(1)
  x <- simulate_by_sides(5, toeplitz_of(c(0.995, -0.995, 0.995)),
                         toeplitz_of(c(0.995, -0.995, 0.995, 0.9)))
  expect_error(mpem_fit(x, row_structure = "toeplitz",
                        col_structure = "toeplitz"),
               "covariance of the observations is becoming singular",
               class = "tulvane_fit_error")
})

test_that("a single row or column has one parameter whatever its structure", {
  for (value in list("unstructured", "diagonal", "identity", "cs", "ar1",
                     "csh", "ar1h", "toeplitz", matrix(3))) {
    structure <- structure_of(value, 1)
    expect_identical(Tulvane:::structure_update(matrix(6), 2, structure),
                     matrix(3))
    expect_identical(Tulvane:::structure_df(structure), 1)
    expect_identical(Tulvane:::structure_parameters(matrix(3), structure),
                     numeric(0))
  }
})

test_that("a degenerate statistic gives a singular covariance, not NaN", {
  cases <- list(
    list("diagonal", diag(c(1, 0, 2))),
    list("cs", matrix(1, 3, 3)),
    list("ar1", matrix(0, 3, 3)),
    list("ar1", tcrossprod(c(1, -1, 1))),
    list("identity", matrix(0, 3, 3)),
    list("ar1h", diag(c(1, 0, 2))),
    list("csh", diag(c(1, 2, 0))),
    list("ar1h", tcrossprod(c(1, -1, 1))),
    list("csh", matrix(1, 3, 3)),
    list("toeplitz", matrix(0, 3, 3))
  )
  for (case in cases) {
    update <- expect_silent(
      Tulvane:::structure_update(case[[2]], 3, structure_of(case[[1]], 3)))
    expect_false(anyNA(update))
    expect_lt(min(eigen(update, symmetric = TRUE)$values), 1e-8)
  }
  x <- simulate_matrix_normal(10, mean_3x4, row_cov_3, col_cov_4)
  x[2, , ] <- 5
  expect_error(mpem_fit(x, row_structure = "diagonal"),
               class = "tulvane_fit_error")
})

test_that("structures are named in full or in part, and a fixed one is normalised", {
  names <- c(un = "unstructured", diag = "diagonal", i = "identity",
             cs = "cs", ar = NA, ar1 = "ar1", ar1h = "ar1h", csh = "csh",
             toep = "toeplitz", AR1 = NA)
  for (given in names(names)) {
    if (is.na(names[[given]])) {
      expect_error(structure_of(given, 3), class = "tulvane_argument_error")
    } else {
      expect_identical(structure_of(given, 3)$type, names[[given]])
    }
  }
  fixed <- structure_of(diag(c(2, 4, 6)), 3)
  expect_identical(fixed$type, "fixed")
  expect_identical(fixed$fixed, diag(c(0.5, 1, 1.5)))
  expect_identical(
    vapply(list("unstructured", "diagonal", "identity", "cs", "ar1", "csh",
                "ar1h", "toeplitz", diag(4)),
           function(value) Tulvane:::structure_df(structure_of(value, 4)), 0),
    c(10, 4, 1, 2, 2, 5, 5, 4, 1))
})

test_that("structures are described with their correlation parameter", {
  k <- 4
  cases <- list(
    list("ar1", ar1_cov(2, 0.617, k), "AR(1), rho = 0.617"),
    list("ar1", ar1_cov(1, -0.25, k), "AR(1), rho = -0.25"),
    list("cs", cs_cov(3, 0.2, k), "compound symmetry, correlation = 0.2"),
    list("ar1h", ar1_cov(1, 0.5, k) * sqrt(outer(1:k, 1:k)),
         "AR(1) with a variance each, rho = 0.5"),
    list("csh", cs_cov(1, 0.25, k) * sqrt(outer(1:k, 1:k)),
         "compound symmetry with a variance each, correlation = 0.25"),
    list("toeplitz", toeplitz(c(1, 0.5, 0.25, 0.125)),
         "Toeplitz, correlations by lag 0.500, 0.250, 0.125"),
    list("unstructured", cs_cov(3, 0.2, k), "unstructured"),
    list("diagonal", diag(k), "diagonal"),
    list("identity", diag(k), "identity"),
    list(diag(k) + 1, diag(k) + 1, "fixed (known up to the scale)")
  )
  for (case in cases) {
    expect_identical(Tulvane:::format_structure(structure_of(case[[1]], k),
                                                case[[2]], digits = 3),
                     case[[3]])
  }
})

test_that("on complete data a fit with identity columns has the closed-form estimates", {
  set.seed(203)
  n <- 30
  x <- simulate_matrix_normal(n, mean_3x4, row_cov_3, diag(4))
  residual <- sweep(x, 1:2, apply(x, 1:2, mean))
  cases <- list(
    list("unstructured", Reduce(`+`, lapply(seq_len(n), function(i)
      tcrossprod(residual[, , i]))) / (4 * n)),
    list("diagonal", diag(apply(residual^2, 1, mean))),
    list("identity", mean(residual^2) * diag(3))
  )
  for (case in cases) {
    fit <- mpem_fit(x, row_structure = case[[1]], col_structure = "identity",
                    tol = 1e-14)
    expect_identical(fit$col_cov, diag(4))
    expect_equal(fit$scale * fit$row_cov, case[[2]], tolerance = 1e-10,
                 label = case[[1]])
  }
})

test_that("fits recover each structure's parameters and never beat the unstructured fit", {
  set.seed(204)
  n <- 120
  a <- 4
  b <- 5
  row_fixed <- crossprod(matrix(rnorm(a * 6), ncol = a)) / 6
  col_fixed <- crossprod(matrix(rnorm(b * 7), ncol = b)) / 7
  cases <- list(
    list("diagonal", diag(c(1, 3, 0.5, 2)), diag(c(2, 1, 1, 0.5, 3))),
    list("identity", diag(a), diag(b)),
    list("cs", cs_cov(1, 0.4, a), cs_cov(1, -0.15, b)),
    list("ar1", ar1_cov(1, 0.6, a), ar1_cov(1, -0.4, b)),
    list("ar1h", ar1_cov(1, 0.6, a) * sqrt(outer(1:a, 1:a)),
         ar1_cov(1, -0.4, b) * sqrt(outer(b:1, b:1))),
    list("csh", cs_cov(1, 0.4, a) * sqrt(outer(1:a, 1:a)),
         cs_cov(1, -0.15, b) * sqrt(outer(b:1, b:1))),
    list("fixed", row_fixed, col_fixed)
  )
  for (case in cases) {
    type <- case[[1]]
    truth <- list(row = case[[2]], col = case[[3]])
    x <- hide_entries(simulate_matrix_normal(n, matrix(0, a, b), truth$row,
                                             truth$col, scale = 2), 0.1)
    structures <- if (type == "fixed") truth else list(row = type, col = type)
    fit <- mpem_fit(x, row_structure = structures$row,
                    col_structure = structures$col, tol = 1e-12)
    unstructured <- mpem_fit(x, tol = 1e-12)

    expect_true(fit$converged, label = type)
    expect_true(all(diff(fit$loglik) >= -1e-10 * abs(fit$loglik[-1])),
                label = type)
    expect_lte(as.numeric(logLik(fit)), as.numeric(logLik(unstructured)))
    sigma <- 2 * kronecker(truth$col, truth$row)
    cov_z <- (fit_cov(fit) - sigma) /
      sqrt((outer(diag(sigma), diag(sigma)) + sigma^2) / n)
    expect_lt(max(abs(cov_z)), 4, label = type)

    # the rows' parameter from n * b vectors of order a, and the columns'
    # from n * a vectors of order b
    for (side in c("row", "col")) {
      k <- nrow(truth[[side]])
      vectors <- n * (a * b / k)
      correlation <- cov2cor(truth[[side]])[1, 2]
      se <- switch(type,
        ar1 = , ar1h = sqrt((1 - correlation^2) / (vectors * (k - 1))),
        cs = , csh = sqrt(2 * (1 - correlation)^2 * (1 + (k - 1) * correlation)^2 /
                    (k * (k - 1) * vectors)),
        NA)
      estimate <- Tulvane:::structure_parameters(
        fit[[paste0(side, "_cov")]], fit[[paste0(side, "_structure")]])
      if (!is.na(se)) {
        expect_lt(abs(estimate - correlation) / se, 4,
                  label = paste(type, side))
      } else {
        expect_length(estimate, 0)
      }
    }
  }
})

test_that("a fixed or identity structure is kept exactly", {
  set.seed(205)
  x <- hide_entries(simulate_matrix_normal(15, mean_3x4, row_cov_3,
                                           col_cov_4), 0.2)
  fixed <- 5 * col_cov_4
  fit <- mpem_fit(x, row_structure = "identity", col_structure = fixed)
  expect_identical(fit$row_cov, diag(3))
  expect_equal(fit$col_cov, col_cov_4, tolerance = 1e-14)
  expect_identical(fit$row_structure$type, "identity")
  expect_identical(fit$col_structure$fixed, col_cov_4)
  expect_identical(fit$df, 12 + 1 + 1 - 1)
})

test_that("anova() tests an AR(1) fit against the unstructured one", {
  set.seed(206)
  x <- hide_entries(simulate_matrix_normal(40, mean_3x4, row_cov_3,
                                           col_cov_4), 0.15)
  fit_ar1 <- mpem_fit(x, col_structure = "ar1")
  fit_unstructured <- mpem_fit(x)
  df_ar1 <- 12 + 6 + 2 - 1
  expect_identical(fit_ar1$df, df_ar1)
  loglik_ar1 <- fit_ar1$loglik[fit_ar1$iterations]
  expect_equal(AIC(fit_ar1), -2 * loglik_ar1 + 2 * df_ar1)
  expect_equal(BIC(fit_ar1), -2 * loglik_ar1 + log(40) * df_ar1)

  table <- anova(fit_unstructured, fit_ar1)
  expect_s3_class(table, c("anova", "data.frame"), exact = TRUE)
  expect_identical(rownames(table), c("fit_ar1", "fit_unstructured"))
  expect_identical(names(table), c("Df", "logLik", "AIC", "BIC", "Chisq",
                                   "Chi Df", "Pr(>Chisq)"))
  expect_identical(table$Df, c(df_ar1, 27))
  expect_identical(table$`Chi Df`, c(NA, 27 - df_ar1))
  chisq <- 2 * (fit_unstructured$loglik[fit_unstructured$iterations] -
                  loglik_ar1)
  expect_equal(table$Chisq, c(NA, chisq))
  expect_equal(table$`Pr(>Chisq)`,
               c(NA, pchisq(chisq, 27 - df_ar1, lower.tail = FALSE)))
  expect_equal(table$AIC, c(AIC(fit_ar1), AIC(fit_unstructured)))
  printed <- capture.output(print(table))
  expect_match(printed, "fit_ar1: rows unstructured; columns AR\\(1\\), rho = ",
               all = FALSE)

  # the same data given as a matrix, one observation per row
  rows <- t(matrix(x, 12))
  fit_rows <- mpem_fit(rows, nrow = 3, col_structure = "identity")
  expect_identical(anova(fit_ar1, fit_rows)$Df, c(12 + 6 + 1 - 1, df_ar1))
})

test_that("anova() refuses fits of other data and objects that are not fits", {
  set.seed(207)
  x <- hide_entries(simulate_matrix_normal(12, mean_3x4, row_cov_3,
                                           col_cov_4), 0.1)
  fit <- mpem_fit(x, col_structure = "ar1")
  changed_value <- x
  changed_value[which(!is.na(x))[5]] <- 0
  changed_pattern <- x
  changed_pattern[which(!is.na(x))[5]] <- NA
  others <- list(
    list("...", list(mpem_fit(changed_value))),
    list("...", list(mpem_fit(changed_pattern))),
    list("...", list(mpem_fit(x[, , -1]))),
    list("...", list(mpem_fit(x, weights = c(2, rep(1, 11))))),
    list("...", list(mpem_fit(aperm(x, c(2, 1, 3))))),
    list("...", list(fit, lm(dist ~ speed, datasets::cars))),
    list("...", list()),
    list("object", list(list(), fit), Tulvane:::anova.mpem_fit)
  )
  for (case in others) {
    fun <- if (length(case) == 3) case[[3]] else function(...) anova(fit, ...)
    error <- expect_error(do.call(fun, case[[2]]),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
  expect_error(anova(fit, mpem_fit(changed_value)),
               "^`...` must be fits of the same data as `object`, not a fit of other data\\.$")
})

test_that("structure errors name the argument", {
  x <- simulate_matrix_normal(6, mean_3x4, row_cov_3, col_cov_4)
  names <- paste('"unstructured", "diagonal", "identity", "cs", "ar1",',
                 '"csh", "ar1h", "toeplitz"')
  cases <- list(
    list("row_structure", "ar2", sprintf(
      "one of %s, or a finite symmetric positive definite numeric 3 x 3 matrix, not \"ar2\"",
      names)),
    list("row_structure", "", NULL),
    list("row_structure", NA_character_, NULL),
    list("row_structure", c("ar1", "cs"), NULL),
    list("row_structure", 0.5, NULL),
    list("row_structure", list("ar1"), NULL),
    list("row_structure", diag(4), sprintf(
      "a finite symmetric positive definite numeric 3 x 3 matrix, not a 4 x 4 numeric matrix")),
    list("row_structure", matrix(1:9, 3), "not an asymmetric matrix"),
    list("row_structure", diag(c(1, 1, -1)), "not a matrix that is not positive definite"),
    list("row_structure", diag(c(1, Inf, 1)), "not a matrix with entries that are not finite"),
    list("col_structure", "unknown", "numeric 4 x 4 matrix, not \"unknown\""),
    list("col_structure", row_cov_3, "numeric 4 x 4 matrix, not a 3 x 3 numeric matrix")
  )
  for (case in cases) {
    arguments <- list(x = x)
    arguments[[case[[1]]]] <- case[[2]]
    error <- expect_error(do.call(mpem_fit, arguments),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
    expect_match(conditionMessage(error), paste0("^`", case[[1]], "` must "))
    if (!is.null(case[[3]])) {
      expect_true(grepl(case[[3]], conditionMessage(error), fixed = TRUE),
                  label = conditionMessage(error))
    }
  }
})
