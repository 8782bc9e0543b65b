# Observations of a x b whose means depend on a group and a numeric
# covariate, with an AR(1) column covariance.
covariate_data <- function(n, a = 2, b = 3, seed) {
  set.seed(seed)
  data <- data.frame(group = factor(rep(c("p", "q", "r"), length.out = n)),
                     dose = round(runif(n, 0, 2), 2))
  z <- model.matrix(~ group + dose, data)
  coefficients <- matrix(rnorm(4 * a * b, sd = 2), 4)
  noise <- simulate_matrix_normal(n, matrix(0, a, b), cs_cov(1, 0.4, a),
                                  ar1_cov(1, 0.5, b))
  x <- noise + array(t(z %*% coefficients), c(a, b, n))
  list(x = x, data = data, z = z)
}

# vec(M_i) = D t(coefficients) z_i for every observation, as an array.
fitted_means <- function(fit, z, design = diag(length(fit$mean))) {
  means <- z %*% fit$coefficients %*% t(design)
  array(t(means), c(dim(fit$mean), nrow(z)))
}

test_that("with free designs and complete data the coefficients are least squares, entry by entry", {
  case <- covariate_data(40, seed = 601)
  fit <- mpem_fit(case$x, mean = ~ group + dose, data = case$data,
                  col_structure = "ar1", tol = 1e-13)
  rows <- t(matrix(case$x, 6))
  least_squares <- qr.coef(qr(case$z), rows)
  expect_equal(unname(fit$coefficients), unname(least_squares),
               tolerance = 1e-9)
  expect_identical(dimnames(fit$coefficients)[[1]],
                   c("(Intercept)", "groupq", "groupr", "dose"))
  expect_identical(dimnames(fit$coefficients)[[2]][1:3],
                   c("[1,1]", "[2,1]", "[1,2]"))
  expect_identical(coef(fit), fit$coefficients)
  expect_identical(fit$df, 4 * 6 + 3 + 2 - 1)
  means <- fitted_means(fit, case$z)
  expect_equal(as.numeric(logLik(fit)),
               direct_loglik_means(case$x, means, fit_cov(fit)),
               tolerance = 1e-10)
  expect_equal(residuals(fit), case$x - means, tolerance = 1e-10)
  expect_identical(fitted(fit), fit$completed)
})

test_that("with designs along rows and columns the coefficients are generalised least squares", {
  case <- covariate_data(50, a = 3, b = 4, seed = 602)
  times <- c(0, 1, 2, 4)
  col_design <- cbind(intercept = 1, slope = times)
  row_design <- matrix(1, 3, 1, dimnames = list(NULL, "level"))
  x <- case$x
  x[sample(length(x), 40)] <- NA
  fit <- mpem_fit(x, mean = ~ group, data = case$data, col_design = col_design,
                  row_design = row_design, tol = 1e-13)
  expect_identical(dim(fit$coefficients), c(3L, 2L))
  expect_identical(colnames(fit$coefficients),
                   c("level,intercept", "level,slope"))
  expect_identical(fit$df, 3 * 2 + 6 + 10 - 1)

  # at the maximum the coefficients solve the normal equations of
  # generalised least squares under the fitted covariance, written on the
  # whole vectors with their observed entries
  design <- kronecker(col_design, row_design)
  z <- model.matrix(~ group, case$data)
  sigma <- fit_cov(fit)
  information <- 0
  score <- 0
  for (i in seq_len(50)) {
    values <- as.vector(x[, , i])
    o <- !is.na(values)
    regressors <- kronecker(design, t(z[i, ]))[o, , drop = FALSE]
    precision <- solve(sigma[o, o])
    information <- information + t(regressors) %*% precision %*% regressors
    score <- score + t(regressors) %*% precision %*% values[o]
  }
  gls <- solve(information, score)
  expect_equal(as.vector(fit$coefficients), as.vector(gls),
               tolerance = 1e-6)

  # vcov() inverts that information; the mean is the observations' average
  expect_equal(unname(vcov(fit)), unname(solve(information)), tolerance = 1e-6)
  expect_identical(rownames(vcov(fit))[1:4],
                   c("level,intercept:(Intercept)", "level,intercept:groupq",
                     "level,intercept:groupr", "level,slope:(Intercept)"))
  expect_equal(as.vector(fit$mean),
               as.vector(rowMeans(matrix(fitted_means(fit, z, design), 12))),
               tolerance = 1e-10)
})

test_that("with missing entries the fit maximises the exact observed log-likelihood", {
  set.seed(603)
  n <- 14
  data <- data.frame(dose = seq(-1, 1, length.out = n))
  x <- simulate_matrix_normal(n, matrix(0, 2, 2), diag(2), diag(2)) +
    array(rep(c(1, 2, 0, 1), n) + outer(c(1, 0, -1, 2), data$dose), c(2, 2, n))
  x[sample(length(x), 10)] <- NA
  fit <- mpem_fit(x, mean = ~ dose, data = data, row_structure = "cs",
                  col_structure = "identity", tol = 1e-14)
  z <- cbind(1, data$dose)
  negative <- function(p) {
    coefficients <- matrix(p[1:8], 2)
    rho <- tanh(p[10])
    sigma <- exp(p[9]) * kronecker(diag(2), cs_cov(1, rho, 2))
    means <- array(t(z %*% coefficients), c(2, 2, n))
    -direct_loglik_means(x, means, sigma)
  }
  start <- c(as.vector(fit$coefficients) + 0.05, log(fit$scale) + 0.1,
             atanh(cov2cor(fit$row_cov)[1, 2]) - 0.1)
  best <- optim(start, negative, method = "BFGS",
                control = list(reltol = 1e-15, maxit = 5000))
  expect_gte(as.numeric(logLik(fit)), -best$value - 1e-7)
  expect_equal(as.vector(fit$coefficients), best$par[1:8], tolerance = 1e-4)
})

test_that("vcov() of the coefficients is the inverse of the negative Hessian of the log-likelihood", {
  case <- covariate_data(30, seed = 604)
  x <- case$x
  x[sample(length(x), 30)] <- NA
  fit <- mpem_fit(x, mean = ~ dose, data = case$data, col_structure = "ar1")
  z <- model.matrix(~ dose, case$data)
  sigma <- fit_cov(fit)
  loglik <- function(theta) {
    coefficients <- matrix(theta, 2)
    direct_loglik_means(x, array(t(z %*% coefficients), c(2, 3, 30)), sigma)
  }
  theta <- as.vector(fit$coefficients)
  h <- 1e-3
  hessian <- matrix(0, 12, 12)
  for (j in 1:12) for (k in 1:12) {
    e_j <- h * (seq_len(12) == j)
    e_k <- h * (seq_len(12) == k)
    hessian[j, k] <- (loglik(theta + e_j + e_k) - loglik(theta + e_j - e_k) -
                        loglik(theta - e_j + e_k) + loglik(theta - e_j - e_k)) /
      (4 * h^2)
  }
  expect_equal(unname(vcov(fit)), solve(-hessian), tolerance = 1e-6)
})

test_that("predict() and simulate() take the new observations' covariates", {
  case <- covariate_data(30, seed = 605)
  fit <- mpem_fit(case$x, mean = ~ group + dose, data = case$data)
  new <- case$x[, , 1:2]
  new[1, 2, ] <- NA
  covariates <- data.frame(group = factor(c("r", "p"), levels = c("p", "q", "r")),
                           dose = c(0.5, 1.5))
  predicted <- predict(fit, new, covariates = covariates, se.fit = TRUE)
  z <- model.matrix(~ group + dose, covariates)
  means <- fitted_means(fit, z)
  sigma <- fit_cov(fit)
  for (i in 1:2) {
    reference <- direct_conditional(new, i, means[, , i], fit$row_cov,
                                    fit$col_cov, fit$scale)
    expect_equal(predicted$fit[1, 2, i], reference$mean, tolerance = 1e-10)
    expect_equal(predicted$se.fit[1, 2, i], sqrt(reference$cov[1, 1]),
                 tolerance = 1e-10)
  }
  drawn <- simulate(fit, 2, seed = 1, newdata = new, covariates = covariates,
                    parameters = "fixed")
  expect_identical(drawn$sim_1[!is.na(new)], new[!is.na(new)])
  expect_identical(dim(simulate(fit, 1, seed = 2)$sim_1), dim(case$x))

  # a factor level the fit has not seen, missing or wrong covariates
  refused <- list(
    list(covariates = NULL),
    list(covariates = covariates[1, ]),
    list(covariates = transform(covariates, dose = c(NA, 1))),
    list(covariates = transform(covariates, group = c("r", "s"))),
    list(covariates = transform(covariates, dose = c(Inf, 1))))
  for (arguments in refused) {
    error <- expect_error(
      do.call(predict, c(list(fit, new), arguments)),
      class = "tulvane_argument_error")
    expect_identical(error$argument, "covariates")
  }
  expect_error(simulate(fit, 1, newdata = new,
                        covariates = transform(covariates, dose = c(1, NaN))),
               class = "tulvane_argument_error")
  # covariates that would be ignored are refused: without newdata, or for a
  # fit whose mean has none
  ignored <- list(list(object = fit),
                  list(object = mpem_fit(case$x), newdata = new))
  for (arguments in ignored) {
    for (method in list(predict, simulate)) {
      error <- expect_error(do.call(method, c(arguments, list(covariates = covariates))),
                            class = "tulvane_argument_error")
      expect_identical(error$argument, "covariates")
    }
  }
})

test_that("covariates that cannot be used stop with an error that names them", {
  case <- covariate_data(12, seed = 606)
  data <- case$data
  data$dose[5] <- NA
  cases <- list(
    list(list(mean = ~ dose, data = data), "data",
         "NA in `dose` for observation 5"),
    list(list(mean = ~ dose, data = case$data[1:10, ]), "data",
         "a data frame with 10 rows"),
    list(list(mean = ~ group + I(2 * dose) + dose, data = case$data), "mean",
         "linearly independent"),
    list(list(mean = "dose", data = case$data), "mean", "one-sided formula"),
    list(list(mean = ~ dose, data = case$data, col_design = diag(2)),
         "col_design", "3 rows"),
    list(list(mean = ~ dose, data = case$data,
              row_design = cbind(1:2, 2 * (1:2))), "row_design", "rank 1"),
    list(list(mean = ~ dose, data = transform(case$data, dose = replace(dose, 3, Inf))),
         "data", "Inf in `dose` for observation 3"),
    list(list(mean = ~ dose + offset(dose), data = case$data), "mean",
         "without offset() terms"),
    list(list(mean = ~ 0, data = case$data), "mean", "(no coefficients)"),
    list(list(mean = ~ one, data = transform(case$data, one = "a")), "data",
         "`one` with the single level \"a\""),
    list(list(mean = ~ one, data = transform(case$data, one = factor("a", levels = c("a", "b")))),
         "data", "`one` with the single level \"a\""),
    list(list(mean = ~ z, data = transform(case$data, z = complex(real = dose))),
         "data", "`z` of type complex"),
    list(list(mean = ~ ., data = NULL), "mean", "'.' in formula"))
  for (case_arguments in cases) {
    error <- expect_error(do.call(mpem_fit, c(list(case$x), case_arguments[[1]])),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case_arguments[[2]])
    expect_match(conditionMessage(error), case_arguments[[3]], fixed = TRUE)
  }
})

test_that("an unused factor level is dropped as lm() drops it", {
  case <- covariate_data(30, seed = 611)
  unused <- transform(case$data, group = factor(group, levels = c("p", "q", "r", "s")))
  fit <- mpem_fit(case$x, mean = ~ group + dose, data = unused)
  expect_identical(fit$coefficients, mpem_fit(case$x, mean = ~ group + dose,
                                              data = case$data)$coefficients)
  expect_identical(rownames(coef(fit)), c("(Intercept)", "groupq", "groupr", "dose"))
  # the dropped level cannot be predicted, as in predict.lm()
  error <- expect_error(predict(fit, case$x[, , 1:2], covariates = unused[c(1, 1), ][1:2, ] |>
                                  transform(group = factor(c("s", "p"), levels = levels(unused$group)))),
                        class = "tulvane_argument_error")
  expect_match(conditionMessage(error), "the level \"s\"", fixed = TRUE)
})

test_that("coefficients the observed entries cannot determine stop the fit, naming them", {
  case <- covariate_data(24, a = 2, b = 3, seed = 612)
  x <- case$x
  dimnames(x) <- list(c("front", "rear"), c("Jan", "Feb", "Mar"), NULL)
  level_q <- case$data$group == "q"
  x["front", "Feb", level_q] <- NA
  error <- expect_error(mpem_fit(x, mean = ~ group + dose, data = case$data),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "mean")
  expect_match(conditionMessage(error), "`groupq` of entry front,Feb", fixed = TRUE)
  # one observation of the level with the entry identifies it again
  x["front", "Feb", which(level_q)[1]] <- case$x[1, 2, which(level_q)[1]]
  expect_true(all(is.finite(vcov(mpem_fit(x, mean = ~ group + dose, data = case$data)))))

  # an entry missing everywhere: its mean is free unless a design ties it
  x <- case$x
  x[2, 3, ] <- NA
  cases <- list(list(), list(mean = ~ group, data = case$data))
  for (arguments in cases) {
    error <- expect_error(do.call(mpem_fit, c(list(x), arguments)),
                          class = "tulvane_argument_error")
    expect_match(conditionMessage(error), "entry [2,3] is missing in every observation",
                 fixed = TRUE)
  }
  tied <- mpem_fit(x, mean = ~ group, data = case$data, col_design = cbind(1, 1:3))
  expect_true(all(is.finite(vcov(tied))))

  # with designs: a slope along the columns for a level observed in one
  # column only
  x <- case$x
  x[, 2:3, level_q] <- NA
  error <- expect_error(mpem_fit(x, mean = ~ group, data = case$data,
                                 col_design = cbind(level = 1, slope = 1:3)),
                        class = "tulvane_argument_error")
  expect_match(conditionMessage(error),
               "coefficients `\\[[12],level\\]:groupq`, `\\[[12],slope\\]:groupq` no")
})

test_that("covariates and designs in any units give the same fit, the coefficients rescaled", {
  case <- covariate_data(20, a = 3, b = 4, seed = 613)
  x <- case$x
  x[sample(length(x), 60)] <- NA
  dose <- case$data$dose
  reference <- mpem_fit(x, mean = ~ group + dose, data = case$data, tol = 1e-12)
  reference_vcov <- vcov(reference)
  # dates move the origin too: the intercepts then differ, the slopes not
  units <- list(list(dose * 1e8, 1e8), list(dose * 1e-8, 1e-8),
                list(dose * 1e200, 1e200),
                list(as.Date("2024-03-01") + dose, 1),
                list(as.POSIXct("2024-03-01", tz = "UTC") + 86400 * dose, 86400))
  slopes <- grepl(":dose$", rownames(reference_vcov))
  for (unit in units) {
    data <- transform(case$data, dose = unit[[1]])
    fit <- mpem_fit(x, mean = ~ group + dose, data = data, tol = 1e-12)
    label <- class(unit[[1]])[1]
    expect_identical(fit$iterations, reference$iterations, label = label)
    expect_equal(fit$loglik, reference$loglik, tolerance = 1e-12, label = label)
    slope <- coef(fit)["dose", ] * unit[[2]]
    expect_equal(slope, coef(reference)["dose", ], tolerance = 1e-10, label = label)
    expect_equal(fit$completed, reference$completed, tolerance = 1e-10)
    factor <- ifelse(slopes, 1 / unit[[2]], 1)
    covariance <- reference_vcov * outer(factor, factor)
    kept <- if (is.numeric(unit[[1]])) TRUE else slopes
    expect_equal(unname(vcov(fit)[kept, kept]), unname(covariance[kept, kept]),
                 tolerance = 1e-8, label = label)
  }

  days <- c(0, 1, 2, 4)
  growth <- mpem_fit(x, col_design = cbind(1, days), tol = 1e-12)
  for (unit in c(1e12, 1e-12)) {
    rescaled <- mpem_fit(x, col_design = cbind(1, days * unit), tol = 1e-12)
    expect_identical(rescaled$iterations, growth$iterations)
    expect_equal(rescaled$coefficients * rep(c(1, unit), each = 3),
                 growth$coefficients, tolerance = 1e-10, ignore_attr = TRUE)
    factor <- rep(c(1, 1 / unit), each = 3)
    expect_equal(unname(vcov(rescaled)), unname(vcov(growth) * outer(factor, factor)),
                 tolerance = 1e-8)
  }
})

test_that("anova() tests the covariates of fits that differ only in their mean", {
  case <- covariate_data(40, seed = 607)
  x <- case$x
  x[sample(length(x), 20)] <- NA
  fits <- list(
    plain = mpem_fit(x, col_structure = "ar1"),
    dose = mpem_fit(x, mean = ~ dose, data = case$data, col_structure = "ar1"),
    both = mpem_fit(x, mean = ~ group + dose, data = case$data,
                    col_structure = "ar1"),
    group = mpem_fit(x, mean = ~ group, data = case$data,
                     col_structure = "ar1"),
    trend = mpem_fit(x, mean = ~ dose, data = case$data, col_structure = "ar1",
                     col_design = cbind(1, 1:3)))
  table <- anova(fits$plain, fits$both, fits$dose)
  expect_identical(table$`Chi Df`, c(NA, 6, 12))
  expect_equal(table$Chisq[3], 2 * as.numeric(logLik(fits$both) -
                                                 logLik(fits$dose)))
  expect_identical(anova(fits$trend, fits$dose)$`Chi Df`, c(NA, 4))
  expect_error(anova(fits$dose, fits$group), "not nested",
               class = "tulvane_argument_error")
  expect_error(anova(fits$trend, fits$group), "not nested",
               class = "tulvane_argument_error")
})

test_that("a change of units rescales the coefficients and keeps the iterations", {
  case <- covariate_data(30, seed = 608)
  x <- case$x
  x[sample(length(x), 25)] <- NA
  fit <- mpem_fit(x, mean = ~ group + dose, data = case$data)
  rescaled <- mpem_fit(1000 * x - 7, mean = ~ group + dose, data = case$data)
  shift <- matrix(0, 4, 6)
  shift[1, ] <- -7
  expect_equal(rescaled$coefficients, 1000 * fit$coefficients + shift,
               tolerance = 1e-8)
  expect_identical(rescaled$iterations, fit$iterations)
  # each row and column in its own unit: free designs follow entry by entry
  scales <- outer(c(1e-3, 10), c(1, 1e4, 0.5))
  per_entry <- mpem_fit(sweep(x, 1:2, scales, "*"), mean = ~ group + dose,
                        data = case$data)
  expect_equal(per_entry$coefficients,
               sweep(fit$coefficients, 2, as.vector(scales), "*"),
               tolerance = 1e-8)
  expect_identical(per_entry$iterations, fit$iterations)
  # a mean without a constant has nothing to absorb a shift of location
  through_origin <- mpem_fit(x, mean = ~ 0 + dose, data = case$data)
  expect_equal(mpem_fit(1000 * x, mean = ~ 0 + dose,
                        data = case$data)$coefficients,
               1000 * through_origin$coefficients, tolerance = 1e-8)
})

test_that("the default mean's model, kept for the session, is that of its formula", {
  default_model <- function(n, mean = ~ 1) {
    Tulvane:::new_mean_model(mean, NULL, NULL, NULL, n, 2, 3, NULL)
  }
  for (n in c(1, 7, 7)) {
    expect_identical(default_model(n), Tulvane:::new_mean_model(
      stats::as.formula("~ 1", env = baseenv()), NULL, NULL, NULL, n, 2, 3,
      NULL))
  }
})

test_that("the mean may be given as a matrix of covariates", {
  case <- covariate_data(20, seed = 609)
  by_formula <- mpem_fit(case$x, mean = ~ group + dose, data = case$data)
  by_matrix <- mpem_fit(case$x, mean = case$z)
  expect_equal(by_matrix$coefficients, by_formula$coefficients)
  expect_equal(predict(by_matrix, case$x[, , 1:2],
                       covariates = case$z[1:2, ]), case$x[, , 1:2])
})

test_that("mpem_choose_ridge() keeps each observation's covariates with it", {
  case <- covariate_data(24, seed = 610)
  # whichever value is chosen, at an end of this short grid
  choose <- function(...) {
    set.seed(1)
    suppressWarnings(mpem_choose_ridge(case$x, ridge = c(0, 1), folds = 3, ...),
                     classes = "tulvane_fit_warning")
  }
  chosen <- choose(mean = ~ group, data = case$data)
  expect_identical(chosen$table$failed, c(0, 0))
  plain <- choose()
  # the group means explain much of the data
  expect_gt(chosen$table$heldout_loglik[1], plain$table$heldout_loglik[1])
})

test_that("a fit with covariates on a two-worker cluster is the serial fit", {
  case <- covariate_data(40, seed = 611)
  x <- case$x
  x[sample(length(x), 40)] <- NA
  cl <- Tulvane:::local_cluster(2)
  on.exit(Tulvane:::stop_local_cluster(cl))
  serial <- mpem_fit(x, mean = ~ group + dose, data = case$data)
  clustered <- with_workers_paying(
    mpem_fit(x, mean = ~ group + dose, data = case$data, cl = cl))
  expect_identical(clustered$iterations, serial$iterations)
  expect_equal(clustered$coefficients, serial$coefficients, tolerance = 1e-10)
  expect_equal(clustered$completed, serial$completed, tolerance = 1e-10)
})
