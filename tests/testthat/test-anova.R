structure_of <- function(value, order) {
  Tulvane:::check_structure(value, "row_structure", order, NULL)
}

test_that("structures nest as families of covariances", {
  within <- function(inner, outer, k = 4) {
    Tulvane:::structure_within(structure_of(inner, k), structure_of(outer, k))
  }
  nested <- list(
    c("identity", "diagonal"), c("identity", "cs"), c("identity", "ar1"),
    c("identity", "toeplitz"), c("identity", "csh"), c("diagonal", "ar1h"),
    c("diagonal", "csh"), c("ar1", "ar1h"), c("ar1", "toeplitz"),
    c("cs", "csh"), c("cs", "toeplitz"), c("ar1h", "unstructured"),
    c("csh", "unstructured"), c("toeplitz", "unstructured"),
    c("diagonal", "unstructured"), c("ar1", "ar1"))
  for (pair in nested) {
    expect_true(within(pair[1], pair[2]), label = paste(pair, collapse = " in "))
  }
  not_nested <- list(
    c("diagonal", "identity"), c("cs", "diagonal"), c("ar1", "cs"),
    c("cs", "ar1"), c("ar1h", "csh"), c("diagonal", "toeplitz"),
    c("unstructured", "ar1h"), c("csh", "cs"), c("toeplitz", "ar1h"))
  for (pair in not_nested) {
    expect_false(within(pair[1], pair[2]),
                 label = paste(pair, collapse = " in "))
  }
  # of order 2, AR(1), Toeplitz and compound symmetry are one family, and
  # their heterogeneous forms are unstructured
  expect_true(within("ar1", "cs", 2))
  expect_true(within("unstructured", "ar1h", 2))
  expect_true(within("cs", "diagonal", 1))

  # a fixed matrix belongs to the families that contain it
  fixed_cases <- list(
    list(diag(c(1, 2, 3, 4)), "diagonal", TRUE),
    list(diag(c(1, 2, 3, 4)), "identity", FALSE),
    list(0.5^abs(outer(1:4, 1:4, "-")), "ar1", TRUE),
    list(0.5^abs(outer(1:4, 1:4, "-")), "toeplitz", TRUE),
    list(0.5^abs(outer(1:4, 1:4, "-")) * sqrt(outer(1:4, 1:4)), "ar1h", TRUE),
    list(0.5^abs(outer(1:4, 1:4, "-")), "cs", FALSE),
    list(toeplitz(c(2, 1, 0.5, 0.2)), "unstructured", TRUE))
  for (case in fixed_cases) {
    expect_identical(within(case[[1]], case[[2]]), case[[3]],
                     label = case[[2]])
  }
  expect_true(within("identity", 3 * diag(4)))
  expect_false(within("identity", diag(c(1, 2, 3, 4))))
  expect_false(within("diagonal", diag(c(1, 2, 3, 4))))
})

test_that("anova() tests nested structures and refuses pairs that are not nested", {
  set.seed(301)
  x <- hide_entries(simulate_matrix_normal(
    40, matrix(0, 3, 5), diag(3), ar1_cov(1, 0.5, 5) * sqrt(outer(1:5, 1:5))),
    0.1)
  fits <- list(
    ar1 = mpem_fit(x, col_structure = "ar1"),
    ar1h = mpem_fit(x, col_structure = "ar1h"),
    cs = mpem_fit(x, col_structure = "cs"),
    diagonal = mpem_fit(x, col_structure = "diagonal"),
    unstructured = mpem_fit(x),
    ridge = mpem_fit(x, ridge = 1)
  )
  table <- anova(fits$ar1, fits$unstructured, fits$ar1h)
  expect_identical(rownames(table), c("fits$ar1", "fits$ar1h",
                                      "fits$unstructured"))
  loglik <- vapply(fits[c("ar1", "ar1h", "unstructured")],
                   function(fit) as.numeric(logLik(fit)), 0)
  expect_equal(table$Chisq, unname(c(NA, 2 * diff(loglik))))
  expect_identical(table$`Chi Df`, c(NA, 4, 15 - 6))
  expect_equal(table$`Pr(>Chisq)`,
               unname(c(NA, pchisq(2 * diff(loglik), c(4, 9), lower.tail = FALSE))))
  expect_true(all(table$Chisq[-1] >= -1e-6))
  expect_match(capture.output(print(table)),
               "AR\\(1\\) with a variance each, rho = ", all = FALSE)

  refused <- list(
    list(fits$cs, fits$diagonal, "whose models are not nested"),
    list(fits$ar1, fits$cs, "whose models are not nested"),
    list(fits$ar1, mpem_fit(x, col_structure = "ar1", accelerate = FALSE),
         "two fits of the same model"),
    list(fits$ar1, fits$ar1, "two fits of the same model"),
    list(fits$cs, fits$ar1h, "whose models are not nested"),
    list(fits$ar1, fits$ridge, "a fit with a ridge"))
  for (case in refused) {
    error <- expect_error(anova(case[[1]], case[[2]]),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, "...")
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
  }
  expect_error(anova(fits$ar1, fits$ar1h, fits$cs),
               "`fits$ar1` and `fits$cs`, whose models are not nested",
               fixed = TRUE, class = "tulvane_argument_error")
})

test_that("fits of weighted observations are compared when their data are the same, and only then", {
  set.seed(303)
  x <- simulate_matrix_normal(12, matrix(0, 2, 3), diag(2), diag(3))
  # 0.105 observations' worth of weight
  weights <- c(0.5, 0, rep(1, 10)) / 100
  smaller <- mpem_fit(x, weights = weights, col_structure = "diagonal")
  larger <- mpem_fit(x, weights = weights)
  table <- anova(smaller, larger)
  expect_equal(table$Chisq[2],
               2 * as.numeric(logLik(larger) - logLik(smaller)))
  # the last entry of the last observation differs
  other <- x
  other[2, 3, 12] <- other[2, 3, 12] + 1
  expect_error(anova(smaller, mpem_fit(other, weights = weights)),
               "not a fit of other data", class = "tulvane_argument_error")
})

test_that("the likelihood-ratio comparison of a nested pair is one function", {
  set.seed(302)
  x <- simulate_matrix_normal(30, matrix(0, 2, 3), diag(2), ar1_cov(1, 0.3, 3))
  smaller <- mpem_fit(x, col_structure = "ar1")
  larger <- mpem_fit(x)
  test <- Tulvane:::likelihood_ratio(smaller, larger)
  statistic <- 2 * (direct_loglik(x, larger$mean, larger$row_cov,
                                  larger$col_cov, larger$scale) -
                      direct_loglik(x, smaller$mean, smaller$row_cov,
                                    smaller$col_cov, smaller$scale))
  expect_equal(test$statistic, statistic, tolerance = 1e-8)
  expect_identical(test$df, 4)
  expect_equal(test$p_value, pchisq(statistic, 4, lower.tail = FALSE),
               tolerance = 1e-8)
})
