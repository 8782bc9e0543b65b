set.seed(30)
da_data <- hide_entries(grouped_observations(c(25, 20, 30), separation = 1.2,
                                             spread = 1.5), 0.25)
da_groups <- attr(da_data, "groups")
attr(da_data, "groups") <- NULL
da_new <- hide_entries(grouped_observations(c(4, 4, 4), separation = 1.2,
                                            spread = 1.5), 0.4)
attr(da_new, "groups") <- NULL
da_new[, , 1] <- NA  # nothing observed: the prior

# The classes' means, covariances and degrees of freedom of a model.
da_parameters <- function(model) {
  fits <- model$fits
  k <- length(model$classes)
  if (model$covariance == "shared") {
    fit <- fits$shared
    return(list(means = lapply(seq_len(k), function(j) {
      matrix(fit$coefficients[j, ], nrow(fit$mean))
    }), sigmas = rep(list(fit_cov(fit)), k), nus = rep(fit$t_df, k)))
  }
  list(means = lapply(fits, `[[`, "mean"), sigmas = lapply(fits, fit_cov),
       nus = vapply(fits, `[[`, numeric(1), "t_df"))
}

test_that("posterior probabilities are those of the densities of the observed entries", {
  cases <- expand.grid(covariance = c("shared", "separate"),
                       family = c("normal", "t"),
                       structure = c("unstructured", "ar1", "diagonal"),
                       stringsAsFactors = FALSE)
  for (case in seq_len(nrow(cases))) {
    with(cases[case, ], {
      model <- suppressWarnings(
        mpem_da(da_data, da_groups, covariance = covariance, family = family,
                row_structure = structure,
                df = if (family == "t") 6))
      parameters <- da_parameters(model)
      prior <- c(a = 0.5, b = 0.2, c = 0.3)
      predicted <- predict(model, da_new, prior = prior)
      expected <- direct_posterior(da_new, parameters$means,
                                   parameters$sigmas, parameters$nus, prior)
      expect_equal(unname(predicted$posterior), expected, tolerance = 1e-8,
                   label = paste(covariance, family, structure))
      expect_identical(levels(predicted$class), c("a", "b", "c"))
      expect_identical(as.integer(predicted$class), max.col(expected, "first"))
      expect_equal(predicted$posterior[1, ], prior)
    })
  }
})

test_that("the shared-covariance model is the fit with a mean per class", {
  model <- mpem_da(da_data, da_groups)
  direct <- mpem_fit(da_data, mean = ~ 0 + class,
                     data = data.frame(class = da_groups))
  expect_equal(model$fits$shared$coefficients, direct$coefficients,
               tolerance = 1e-8)
  expect_equal(logLik(model$fits$shared), logLik(direct), tolerance = 1e-10)
  expect_equal(model$prior, c(a = 25, b = 20, c = 30) / 75)
  expect_equal(unname(model$means[, , "b"]),
               matrix(direct$coefficients["classb", ], 3), tolerance = 1e-8)
  # the separate model is one fit per class
  separate <- mpem_da(da_data, da_groups, covariance = "separate")
  expect_equal(logLik(separate$fits$b),
               logLik(mpem_fit(da_data[, , da_groups == "b"])),
               tolerance = 1e-10)
})

test_that("covariates of the mean are shared by the classes and needed to predict", {
  frame <- data.frame(age = seq(-1, 1, length.out = 75))
  shifted <- da_data + outer(matrix(1, 3, 4), frame$age)
  model <- mpem_da(shifted, da_groups, mean = ~ age, data = frame)
  expect_identical(rownames(model$fits$shared$coefficients),
                   c("classa", "classb", "classc", "age"))
  new_age <- data.frame(age = rep(0.5, 12))
  predicted <- predict(model, da_new + 0.5, covariates = new_age)
  fit <- model$fits$shared
  coefficients <- fit$coefficients
  means <- lapply(1:3, function(j) {
    matrix(coefficients[j, ] + 0.5 * coefficients["age", ], 3)
  })
  expected <- direct_posterior(da_new + 0.5, means,
                               rep(list(fit_cov(fit)), 3), rep(Inf, 3),
                               model$prior)
  expect_equal(unname(predicted$posterior), expected, tolerance = 1e-8)
  expect_error(predict(model, da_new), class = "tulvane_argument_error")
  age <- frame$age
  expect_error(mpem_da(shifted, da_groups, mean = ~ age),
               "^`data` must be a data frame with the variables of `mean`",
               class = "tulvane_argument_error")
})

test_that("rescaled data give the same classes and posterior probabilities", {
  units <- c(1e-3, 1, 1e4)
  for (covariance in c("shared", "separate")) {
    model <- mpem_da(da_data, da_groups, covariance = covariance)
    rescaled <- mpem_da(da_data * units, da_groups, covariance = covariance)
    expect_equal(predict(rescaled, da_new * units)$posterior,
                 predict(model, da_new)$posterior, tolerance = 1e-6)
  }
})

test_that("cross-validation classifies each fold under the fit without it", {
  model <- mpem_da(da_data, da_groups, covariance = "separate",
                   row_structure = "ar1", col_structure = "cs")
  cv <- mpem_da_cv(model, folds = 4, seed = 2)
  expect_identical(attr(cv, "seed"), structure(2, kind = as.list(RNGkind())))
  expect_identical(mpem_da_cv(model, folds = 4, seed = 2)$posterior,
                   cv$posterior)
  # every class spread over the folds
  expect_true(all(table(da_groups, cv$folds) >= 4))
  held_out <- cv$folds == 3
  without <- mpem_da(da_data[, , !held_out], da_groups[!held_out],
                     covariance = "separate", row_structure = "ar1",
                     col_structure = "cs")
  expect_equal(cv$posterior[held_out, ],
               predict(without, da_data[, , held_out])$posterior,
               tolerance = 1e-4, ignore_attr = TRUE)
  expect_equal(cv$error, mean(cv$class != da_groups))
  expect_output(print(cv), "Cross-validated error \\(4 folds\\)")
  loo <- mpem_da_cv(mpem_da(da_data[, , 1:30], da_groups[1:30]), "loo")
  expect_identical(loo$folds[order(loo$folds)], 1:30)
})

test_that("misuse is refused with errors that say what was expected", {
  expect_error(mpem_da(da_data, da_groups[-1]), "`groups` must be",
               class = "tulvane_argument_error")
  expect_error(mpem_da(da_data, replace(da_groups, 7, NA)),
               "NA at observation 7", class = "tulvane_argument_error")
  expect_error(mpem_da(da_data, rep("a", 75)), "the single class \"a\"",
               class = "tulvane_argument_error")
  expect_error(mpem_da(da_data, da_groups, prior = c(0.5, 0.5, 0.5)),
               "`prior` must be", class = "tulvane_argument_error")
  expect_error(mpem_da(da_data, da_groups, start = NULL), "`...` must be",
               class = "tulvane_argument_error")
  expect_error(mpem_da(da_data, da_groups, mean = y ~ age),
               "`mean` must be", class = "tulvane_argument_error")
  model <- mpem_da(da_data, da_groups)
  expect_error(predict(model, da_new, covariates = data.frame(age = 1:12)),
               "`covariates` must be NULL", class = "tulvane_argument_error")
  expect_error(predict(model, da_data[1:2, , ]), "`newdata` must be",
               class = "tulvane_argument_error")
  expect_error(mpem_da_cv(model, folds = 1), "`folds` must be",
               class = "tulvane_argument_error")
  # a class too small for its own unstructured covariance is named
  few <- da_groups
  few[1] <- "b"
  levels(few) <- c("a", "b", "c", "d")
  few[2] <- "d"
  expect_error(mpem_da(da_data, few, covariance = "separate"),
               "^Class \"d\": ", class = "tulvane_argument_error")
  expect_error(mpem_da_cv(mpem_da(da_data, replace(da_groups, 1, "b"),
                                  prior = NULL), folds = 3), NA)
})
