set.seed(61)
lr_x <- hide_entries(simulate_matrix_normal(
  12, matrix(1:6, 2), matrix(c(1, 0.5, 0.5, 1), 2),
  0.6^abs(outer(1:3, 1:3, "-"))), 0.2)
lr_smaller <- mpem_fit(lr_x, col_structure = "ar1")
lr_larger <- mpem_fit(lr_x)

test_that("bootstrap p-values rank the statistic among those of data drawn from the smaller fit", {
  R <- 15
  set.seed(5)
  table <- anova(lr_smaller, lr_larger, test = "bootstrap", R = R)
  # the same null data sets, drawn directly and fitted from the usual start
  set.seed(5)
  sigma <- lr_smaller$scale * kronecker(lr_smaller$col_cov, lr_smaller$row_cov)
  null <- replicate(R, {
    rows <- matrix(rnorm(12 * 6), 12) %*% chol(sigma) +
      rep(as.vector(lr_smaller$mean), each = 12)
    x <- array(t(rows), c(2, 3, 12))
    x[is.na(lr_x)] <- NA
    2 * (as.numeric(logLik(mpem_fit(x))) -
           as.numeric(logLik(mpem_fit(x, col_structure = "ar1"))))
  })
  statistic <- table$Chisq[2]
  expect_equal(statistic, 2 * (as.numeric(logLik(lr_larger)) -
                                 as.numeric(logLik(lr_smaller))))
  expect_identical(table$`Pr(boot)`[2], (1 + sum(null >= statistic)) / (R + 1))
  expect_equal(table$`Pr(Bartlett)`[2],
               pchisq(statistic * 4 / mean(null), 4, lower.tail = FALSE),
               tolerance = 1e-5)
  expect_identical(unclass(table)[1:7], unclass(anova(lr_smaller, lr_larger))[1:7])
  expect_true(is.na(table$`Pr(boot)`[1]))
})

test_that("a bootstrap on a cluster is reproducible, and bad arguments are named", {
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  set.seed(3)
  first <- anova(lr_smaller, lr_larger, test = "bootstrap", R = 4, cl = cl)
  set.seed(3)
  expect_identical(anova(lr_smaller, lr_larger, test = "bootstrap", R = 4,
                         cl = cl), first)
  cases <- list(list("test", list(test = "F")),
                list("test", list(test = c("bootstrap", "Chisq"))),
                list("R", list(test = "bootstrap", R = 0)),
                list("cl", list(test = "bootstrap", cl = "two")))
  for (case in cases) {
    error <- expect_error(do.call(anova, c(list(lr_smaller, lr_larger),
                                          case[[2]])),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
})
