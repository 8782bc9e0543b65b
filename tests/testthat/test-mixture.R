set.seed(31)
mixture_data <- hide_entries(grouped_observations(c(30, 25, 35), separation = 2,
                                                  spread = 1.3), 0.2)
mixture_groups <- attr(mixture_data, "groups")
attr(mixture_data, "groups") <- NULL

# Each component's mean, covariance and degrees of freedom.
mixture_parameters <- function(mixture) {
  G <- mixture$G
  means <- lapply(seq_len(G), function(g) mixture$means[, , g])
  fits <- if (mixture$covariance == "shared") rep(mixture$fits, G) else
    mixture$fits
  list(means = means, sigmas = lapply(fits, fit_cov),
       nus = vapply(fits, `[[`, numeric(1), "t_df"))
}

test_that("memberships are the posterior probabilities of the observed entries' densities, and EM never lowers the log-likelihood", {
  cases <- expand.grid(covariance = c("separate", "shared"),
                       family = c("normal", "t"),
                       structure = c("unstructured", "ar1"),
                       stringsAsFactors = FALSE)
  for (case in seq_len(nrow(cases))) {
    with(cases[case, ], {
      label <- paste(covariance, family, structure)
      mixture <- mpem_mixture(mixture_data, G = 3, covariance = covariance,
                              family = family, row_structure = structure,
                              df = if (family == "t") 8,
                              start = as.integer(mixture_groups),
                              random_starts = 0)
      parameters <- mixture_parameters(mixture)
      expected <- direct_posterior(mixture_data, parameters$means,
                                   parameters$sigmas, parameters$nus,
                                   mixture$proportions)
      expect_equal(unname(mixture$memberships), expected, tolerance = 1e-8,
                   label = label)
      expect_equal(unname(predict(mixture, mixture_data[, , 1:5])$posterior),
                   expected[1:5, ], tolerance = 1e-8, label = label)
      # the log-likelihood is that of the mixture's density
      density <- vapply(seq_len(dim(mixture_data)[3]), function(i) {
        log(sum(mixture$proportions * exp(vapply(1:3, function(g) {
          observed_log_density(as.vector(mixture_data[, , i]),
                               as.vector(parameters$means[[g]]),
                               parameters$sigmas[[g]], parameters$nus[g])
        }, numeric(1)))))
      }, numeric(1))
      expect_equal(as.numeric(logLik(mixture)), sum(density),
                   tolerance = 1e-8, label = label)
      steps <- diff(mixture$loglik)
      expect_true(all(steps >= -1e-9 * abs(mixture$loglik[-1])), label = label)
      expect_true(mixture$converged, label = label)
      expect_equal(sum(mixture$proportions), 1)
    })
  }
})

test_that("one component is the fit of one population", {
  for (family in c("normal", "t")) {
    mixture <- mpem_mixture(mixture_data, G = 1, family = family,
                            col_structure = "cs")
    fit <- mpem_fit(mixture_data, family = family, col_structure = "cs")
    expect_equal(as.numeric(logLik(mixture)), as.numeric(logLik(fit)),
                 tolerance = 1e-8)
    expect_equal(mixture$means[, , 1], fit$mean, tolerance = 1e-6,
                 ignore_attr = TRUE)
    expect_equal(mixture$completed, fit$completed, tolerance = 1e-6)
    expect_equal(mixture$conditional_sd, fit$conditional_sd, tolerance = 1e-6)
    expect_identical(mixture$df, as.double(fit$df))
    expect_equal(BIC(mixture), BIC(fit))
  }
})

test_that("the mixture's completed data mix the components' conditional moments", {
  mixture <- mpem_mixture(mixture_data, G = 3, random_starts = 0)
  parameters <- mixture_parameters(mixture)
  gaps <- which(apply(is.na(mixture_data), 3, any))[1:4]
  for (i in gaps) {
    parts <- lapply(1:3, function(g) {
      direct_conditional(mixture_data, i, parameters$means[[g]],
                         parameters$sigmas[[g]], 1, 1)
    })
    z <- mixture$memberships[i, ]
    mean <- Reduce(`+`, Map(function(p, w) w * p$mean, parts, z))
    variance <- Reduce(`+`, Map(function(p, w) {
      w * (diag(p$cov) + (p$mean - mean)^2)
    }, parts, z))
    missing <- is.na(mixture_data[, , i])
    expect_equal(mixture$completed[, , i][missing], mean, tolerance = 1e-8)
    expect_equal(mixture$conditional_sd[, , i][missing], sqrt(variance),
                 tolerance = 1e-8)
    expect_identical(mixture$completed[, , i][!missing],
                     mixture_data[, , i][!missing])
    expect_true(all(mixture$conditional_sd[, , i][!missing] == 0))
  }
  # the components' own completions, and BIC and ICL as defined
  predicted <- predict(mixture)
  expect_equal(predicted$components[[2]]$fit[, , gaps[1]][is.na(mixture_data[, , gaps[1]])],
               direct_conditional(mixture_data, gaps[1], parameters$means[[2]],
                                  parameters$sigmas[[2]], 1, 1)$mean,
               tolerance = 1e-8)
  chosen <- apply(mixture$memberships, 1, max)
  expect_equal(mixture$icl, BIC(mixture) - 2 * sum(log(chosen)))
  expect_identical(nobs(mixture), 90)
})

test_that("rescaled data give the same clusters, with rescaled means", {
  units <- c(1e-4, 1, 1e3)
  for (covariance in c("separate", "shared")) {
    start <- as.integer(mixture_groups)
    mixture <- mpem_mixture(mixture_data, G = 3, covariance = covariance,
                            start = start, random_starts = 0)
    rescaled <- mpem_mixture(mixture_data * units, G = 3,
                             covariance = covariance, start = start,
                             random_starts = 0)
    expect_equal(rescaled$memberships, mixture$memberships, tolerance = 1e-5)
    expect_equal(rescaled$means, mixture$means * units, tolerance = 1e-5)
    expect_equal(rescaled$conditional_sd, mixture$conditional_sd * units,
                 tolerance = 1e-5)
  }
})

test_that("G and structures are compared by BIC, with the models that fail in the table", {
  small <- mixture_data[, , c(1:6, 31:36, 61:66)]
  mixtures <- suppressWarnings(
    mpem_mixture(small, G = c(1, 2, 6), row_structure = c("unstructured", "ar1"),
                 random_starts = 1))
  comparison <- mixtures$comparison
  expect_identical(nrow(comparison), 6L)
  expect_identical(comparison$row_structure,
                   rep(c("unstructured", "ar1"), each = 3))
  expect_equal(mixtures$bic, min(comparison$BIC, na.rm = TRUE))
  six <- comparison[comparison$G == 6 & comparison$row_structure == "unstructured", ]
  expect_true(is.na(six$BIC))
  expect_match(six$problem, "^Component [0-9] of 6 .*`ridge` > 0")
  expect_output(print(mixtures), "Models compared")
})

test_that("a component too small for its covariance stops with an error that names it", {
  complete <- which(!apply(is.na(mixture_data), 3, any))
  small <- mixture_data[, , c(1:11, complete[1])]
  start <- c(rep(1, 11), 2)
  error <- tryCatch(mpem_mixture(small, G = 2, start = start,
                                 random_starts = 0), error = identity)
  expect_s3_class(error, "tulvane_degenerate_component")
  expect_s3_class(error, "tulvane_fit_error")
  expect_identical(error$component, 2L)
  expect_match(conditionMessage(error), paste(
    "^Component 2 of 2 has 1 observations' worth of membership, too few for",
    "its unstructured 3 x 4 covariance"))
  expect_match(conditionMessage(error), "`ridge` > 0.*smaller `G`")
  expect_identical(deparse(error$call[[1]]), "mpem_mixture")
  # an empty component, whose remedy is fewer components
  expect_error(mpem_mixture(small, G = 3, start = c(rep(1, 6), rep(2, 6)),
                            covariance = "shared", random_starts = 0),
               paste("^Component 3 of 3 has [0-9.e-]+ observations' worth of",
                     "membership, less than one: it is empty. A smaller `G`"),
               class = "tulvane_degenerate_component")
  # a component whose members leave an entry unobserved
  gappy <- mixture_data[, , 1:12]
  gappy[1, 1, 12] <- NA
  expect_error(mpem_mixture(gappy, G = 2, start = start, random_starts = 0,
                            row_structure = "diagonal",
                            col_structure = "diagonal"),
               "^Component 2 of 2 cannot be fitted: .*entry \\[1,1\\]",
               class = "tulvane_degenerate_component")
})

test_that("draws of the missing entries keep the observed ones and the seed conventions", {
  mixture <- mpem_mixture(mixture_data, G = 3, random_starts = 0)
  before <- .Random.seed
  drawn <- simulate(mixture, nsim = 2, seed = 4)
  expect_identical(.Random.seed, before)
  expect_identical(attr(drawn, "seed"), structure(4, kind = as.list(RNGkind())))
  expect_identical(names(drawn), c("sim_1", "sim_2"))
  observed <- !is.na(mixture_data)
  expect_identical(drawn$sim_1[observed], mixture_data[observed])
  expect_true(all(is.finite(drawn$sim_2)))
  expect_false(identical(drawn$sim_1, drawn$sim_2))
  expect_identical(simulate(mixture, nsim = 2, seed = 4), drawn)
  # draws average to the mixture's conditional means
  many <- simulate(mixture, nsim = 400, seed = 5,
                   newdata = mixture_data[, , 1:3, drop = FALSE])
  average <- Reduce(`+`, many) / 400
  expect_equal(average, mixture$completed[, , 1:3],
               tolerance = 0.25, ignore_attr = TRUE)
  expect_silent(plot(mixture))
  expect_output(print(mixture), "Mixture of 3 matrix-normal components")
})

test_that("misuse of mpem_mixture() is refused with errors that say what was expected", {
  expect_error(mpem_mixture(mixture_data, G = 0), "`G` must be",
               class = "tulvane_argument_error")
  expect_error(mpem_mixture(mixture_data, G = 1:2, start = rep(1, 90)),
               "`start` must be NULL when several `G`",
               class = "tulvane_argument_error")
  expect_error(mpem_mixture(mixture_data, G = 2, start = rep(3, 90)),
               "`start` must be", class = "tulvane_argument_error")
  expect_error(mpem_mixture(mixture_data, G = 2, mean = ~ 1),
               "`...` must be", class = "tulvane_argument_error")
  expect_error(mpem_mixture(mixture_data, G = 2, random_starts = -1),
               "`random_starts` must be", class = "tulvane_argument_error")
  mixture <- mpem_mixture(mixture_data, G = 2, random_starts = 0)
  expect_error(predict(mixture, mixture_data[1:2, , ]), "`newdata` must be",
               class = "tulvane_argument_error")
  expect_error(plot(mixture, which = 5), "`which` must be",
               class = "tulvane_argument_error")
})

test_that("the number of threads does not change the mixture", {
  set.seed(5)
  one <- mpem_mixture(mixture_data, G = 2, random_starts = 1, threads = 1)
  set.seed(5)
  two <- mpem_mixture(mixture_data, G = 2, random_starts = 1, threads = 2)
  expect_identical(two$memberships, one$memberships)
  expect_identical(two$loglik, one$loglik)
})

test_that("errors in the arguments passed to the components' fits are the user's", {
  expect_error(mpem_mixture(mixture_data, G = 2, family = "cauchy"),
               "^`family` must be", class = "tulvane_argument_error")
  expect_error(mpem_da(mixture_data, mixture_groups, covariance = "separate",
                       ridge = -1),
               "^`ridge` must be", class = "tulvane_argument_error")
})

test_that("a weight of 2 counts as the observation given twice", {
  weights <- rep(c(2, 1), c(10, 80))
  doubled <- mixture_data[, , c(1:10, 1:90)]
  start <- as.integer(mixture_groups)
  weighted <- mpem_mixture(mixture_data, G = 3, weights = weights,
                           start = start, random_starts = 0)
  repeated <- mpem_mixture(doubled, G = 3, start = start[c(1:10, 1:90)],
                           random_starts = 0)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(repeated)),
               tolerance = 1e-8)
  expect_identical(nobs(weighted), 100)
  expect_equal(weighted$means, repeated$means, tolerance = 1e-6)
  expect_equal(weighted$proportions, repeated$proportions, tolerance = 1e-6)
})
