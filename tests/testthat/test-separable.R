# The maximum-likelihood estimates of a multivariate normal with missing
# entries by plain EM on the vectors, written directly.
direct_em <- function(rows, iterations = 5000, tol = 1e-13) {
  p <- ncol(rows)
  mu <- colMeans(rows, na.rm = TRUE)
  sigma <- diag(apply(rows, 2, var, na.rm = TRUE))
  for (iteration in seq_len(iterations)) {
    sums <- 0
    products <- 0
    for (i in seq_len(nrow(rows))) {
      o <- !is.na(rows[i, ])
      m <- !o
      value <- rows[i, ]
      cov <- matrix(0, p, p)
      if (any(m)) {
        gain <- sigma[m, o, drop = FALSE] %*% solve(sigma[o, o])
        value[m] <- mu[m] + gain %*% (rows[i, o] - mu[o])
        cov[m, m] <- sigma[m, m] - gain %*% sigma[o, m, drop = FALSE]
      }
      sums <- sums + value
      products <- products + tcrossprod(value) + cov
    }
    new_mu <- sums / nrow(rows)
    new_sigma <- products / nrow(rows) - tcrossprod(new_mu)
    done <- max(abs(new_sigma - sigma)) < tol
    mu <- new_mu
    sigma <- new_sigma
    if (done) break
  }
  list(mean = mu, cov = sigma)
}

test_that("separable = FALSE fits the unstructured covariance of the whole observation", {
  set.seed(401)
  truth <- crossprod(matrix(rnorm(16), 4)) + diag(4)
  x <- array(t(t(chol(truth)) %*% matrix(rnorm(160), 4) + 1:4), c(2, 2, 40),
             dimnames = list(c("length", "width"), c("sepal", "petal"), NULL))
  x[sample(length(x), 25)] <- NA
  fit <- mpem_fit(x, separable = FALSE, tol = 1e-14)
  reference <- direct_em(t(matrix(x, 4)))

  expect_false(fit$separable)
  expect_equal(as.vector(fit$mean), reference$mean, tolerance = 1e-7)
  expect_equal(unname(fit_cov(fit)), reference$cov, tolerance = 1e-7)
  expect_identical(dim(fit$mean), c(2L, 2L))
  expect_identical(rownames(fit$row_cov), c("length,sepal", "width,sepal",
                                            "length,petal", "width,petal"))
  expect_identical(fit$df, 4 + 10)
  expect_equal(as.numeric(logLik(fit)),
               direct_loglik(x, fit$mean, fit_cov(fit), matrix(1), 1),
               tolerance = 1e-10)

  # the same model as a 4 x 1 or 1 x 4 fit of the same observations
  for (layout in list(c(4, 1), c(1, 4))) {
    other <- mpem_fit(array(x, c(layout, 40)), tol = 1e-14)
    expect_equal(as.numeric(logLik(other)), as.numeric(logLik(fit)),
                 tolerance = 1e-10)
  }

  # the methods answer in the observations' shape
  expect_identical(dim(predict(fit)), dim(x))
  expect_identical(dim(simulate(fit, 1, seed = 1, parameters = "fixed")$sim_1),
                   dim(x))
  expect_identical(dim(simulate(fit, 1, seed = 1)$sim_1), dim(x))
  expect_identical(dim(residuals(fit)), dim(x))
  expect_identical(dim(vcov(fit)), c(4L, 4L))
  expect_identical(dim(summary(fit)$sd), c(2L, 2L))
  expect_match(capture.output(print(fit)), "Covariance of vec\\(X\\)",
               all = FALSE)
  expect_lte(mpem_fit(x, separable = FALSE, start = fit)$iterations, 2)
  ridge <- mpem_fit(x, separable = FALSE, ridge = 1)
  expect_gt(min(eigen(ridge$row_cov)$values), 0)
})

test_that("anova() tests separability, across layouts of the same observations", {
  set.seed(402)
  x <- hide_entries(simulate_matrix_normal(60, matrix(0, 2, 3),
                                           cs_cov(1, 0.5, 2),
                                           ar1_cov(1, 0.6, 3)), 0.1)
  separable <- mpem_fit(x)
  ar1 <- mpem_fit(x, col_structure = "ar1")
  full <- mpem_fit(x, separable = FALSE)
  as_vectors <- mpem_fit(array(x, c(6, 1, 60)))
  table <- anova(separable, full, ar1)
  expect_identical(rownames(table), c("ar1", "separable", "full"))
  expect_identical(table$`Chi Df`, c(NA, 14 - 10, 27 - 14))
  expect_equal(table$Chisq[3], 2 * (as.numeric(logLik(full)) -
                                      as.numeric(logLik(separable))))
  expect_equal(anova(separable, as_vectors)$Chisq, table$Chisq[c(1, 3)],
               tolerance = 1e-6)
  expect_match(capture.output(print(table)),
               "full: unstructured covariance of the whole observation",
               all = FALSE)

  # other layouts are comparable only with the whole observation's covariance
  transposed_layout <- mpem_fit(array(x, c(3, 2, 60)))
  expect_error(anova(separable, transposed_layout),
               "whose models are not nested", class = "tulvane_argument_error")
  expect_error(anova(full, as_vectors), "two fits of the same model",
               class = "tulvane_argument_error")
})

test_that("separable = FALSE refuses structures and needs enough observations", {
  x <- simulate_matrix_normal(6, matrix(0, 2, 3), diag(2), diag(3))
  for (side in c("row_structure", "col_structure")) {
    arguments <- list(x, separable = FALSE)
    arguments[[side]] <- "ar1"
    error <- expect_error(do.call(mpem_fit, arguments),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, side)
  }
  expect_error(mpem_fit(x, separable = NA), class = "tulvane_argument_error")
  expect_error(mpem_fit(x, separable = FALSE),
               "at least 7 observations for an unstructured 6 x 1 fit",
               class = "tulvane_argument_error")
  expect_s3_class(mpem_fit(x, separable = FALSE, ridge = 1), "mpem_fit")
})
