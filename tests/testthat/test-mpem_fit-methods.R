small_fit <- function() {
  set.seed(501)
  x <- hide_entries(simulate_matrix_normal(12, matrix(1:6, 2), diag(c(1, 2)),
                                           0.5^abs(outer(1:3, 1:3, "-"))), 0.2)
  dimnames(x) <- list(c("DriversKilled", "front"), c("a", "b", "c"), NULL)
  mpem_fit(x)
}

test_that("coef, fitted and residuals give the mean and the completed data in the shape of x", {
  fit <- small_fit()
  x <- ifelse(fit$missing, NA, fit$completed)
  by_matrix <- mpem_fit(t(matrix(x, 6)), nrow = 2)
  for (form in list(fit, by_matrix)) {
    expect_identical(coef(form), form$mean)
    expect_identical(fitted(form), form$completed)
    expect_identical(dim(residuals(form)), dim(form$completed))
  }
  expect_identical(dimnames(residuals(fit)), dimnames(fit$completed))
  for (i in 1:12) {
    expect_equal(residuals(fit)[, , i], fit$completed[, , i] - fit$mean)
    expect_equal(residuals(by_matrix)[i, ],
                 by_matrix$completed[i, ] - as.vector(by_matrix$mean))
  }
})

# The significant digits of each number with a decimal point or an exponent
# in printed lines; trailing zeros of column alignment do not count.
printed_significant_digits <- function(lines) {
  numbers <- unlist(regmatches(lines, gregexpr(
    "[0-9]*\\.[0-9]+(e[-+][0-9]+)?|[0-9]+e[-+][0-9]+", lines)))
  mantissas <- sub("e.*", "", numbers)
  digits <- gsub("^0+|\\.|0+$", "", sub("^0*\\.0*", "", mantissas))
  nchar(gsub("\\.", "", digits))
}

test_that("print and summary give every number with the digits asked for", {
  fit <- small_fit()
  for (digits in c(2, 3, 6)) {
    printed <- capture.output(print(fit, digits = digits))
    summarised <- capture.output(print(summary(fit), digits = digits))
    expect_lte(max(printed_significant_digits(printed)), digits)
    expect_lte(max(printed_significant_digits(summarised)), digits)
    loglik <- format(fit$loglik[fit$iterations], digits = digits)
    expect_match(printed[2], paste0("log-likelihood ", loglik, " \\(df"))
    expect_match(printed[3], paste0("^Scale: ", format(fit$scale, digits = digits), " "))
    expect_match(grep("^AIC", summarised, value = TRUE), paste0("^AIC ", format(AIC(fit), digits = digits),
                                       ", BIC ", format(BIC(fit), digits = digits), "$"))
    correlations <- summarised[which(summarised == "Row correlations:") + 2]
    expect_identical(
      strsplit(trimws(correlations), " +")[[1]],
      c("DriversKilled", unname(format(signif(cov2cor(fit$row_cov)[1, ], digits),
                                       digits = digits, trim = TRUE))))
  }
  # at 6 digits some number is printed with more than 3
  expect_gt(max(printed_significant_digits(capture.output(print(fit, digits = 6)))), 3)
})

test_that("weighted observations print as the sum of their weights", {
  fit <- small_fit()
  x <- ifelse(fit$missing, NA, fit$completed)
  weighted <- mpem_fit(x, weights = c(0.25, rep(1, 11)))
  for (printed in list(capture.output(print(weighted)),
                       capture.output(print(summary(weighted))))) {
    expect_match(printed[1], "^Matrix-normal fit by EM: 11.25 observations of 2 x 3, ")
  }
})

test_that("a fit without the optional elements prints", {
  fit <- small_fit()
  fit$sweeps <- NULL
  printed <- capture.output(print(fit))
  expect_match(printed[2], "^Converged after [0-9]+ iterations; log-likelihood")
  fit$timing <- NULL
  expect_no_error(capture.output(print(summary(fit))))
})
