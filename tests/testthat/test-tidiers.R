tidy_fixture <- function() {
  set.seed(801)
  x <- hide_entries(simulate_matrix_normal(15, matrix(1:6, 2), diag(2),
                                           0.5^abs(outer(1:3, 1:3, "-"))), 0.2)
  dimnames(x) <- list(c("u", "v"), c("p", "q", "r"), NULL)
  mpem_fit(x)
}

test_that("tidy() of a fit gives its estimates with their standard errors and intervals", {
  skip_if_not_installed("generics")
  fit <- tidy_fixture()
  mean <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(mean), c("term", "row", "col", "estimate",
                                  "std.error", "conf.low", "conf.high"))
  expect_identical(mean$term, rownames(vcov(fit)))
  expect_identical(mean$row, rep(c("u", "v"), 3))
  expect_identical(mean$col, rep(c("p", "q", "r"), each = 2))
  expect_identical(mean$estimate, as.vector(coef(fit)))
  expect_identical(mean$std.error, unname(sqrt(diag(vcov(fit)))))
  interval <- confint(fit, level = 0.9)
  expect_identical(mean$conf.low, unname(interval[, 1]))
  expect_identical(mean$conf.high, unname(interval[, 2]))
  expect_identical(names(generics::tidy(fit)),
                   c("term", "row", "col", "estimate", "std.error"))

  covariance <- generics::tidy(fit, parameters = "cov")
  expect_identical(covariance$term, c("row_cor[u,v]", "col_cor[p,q]",
                                      "col_cor[p,r]", "col_cor[q,r]",
                                      sprintf("var[%s,%s]", c("u", "v"),
                                              rep(c("p", "q", "r"), each = 2))))
  expect_equal(covariance$estimate[1], cov2cor(fit$row_cov)[1, 2])
  expect_equal(covariance$estimate[5],
               fit$scale * fit$row_cov[1, 1] * fit$col_cov[1, 1])
  set.seed(1)
  with_intervals <- generics::tidy(fit, parameters = "cov", conf.int = TRUE,
                                   R = 20)
  set.seed(1)
  bootstrap <- confint(fit, "cov", R = 20)
  expect_identical(with_intervals$conf.low, unname(bootstrap[, 1]))

  error <- expect_error(generics::tidy(fit, parameters = "scale"),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "parameters")
})

test_that("tidy(), coef(), vcov() and confint() of a fit with covariates or designs pair up", {
  skip_if_not_installed("generics")
  set.seed(802)
  n <- 18
  data <- data.frame(year = seq_len(n), law = rep(0:1, c(10, 8)))
  x <- hide_entries(simulate_matrix_normal(n, matrix(0, 2, 3), diag(2), diag(3)), 0.2)
  x <- x + outer(outer(1:2, 1:3), 0.1 * data$year)
  dimnames(x) <- list(c("front", "rear"), c("Jan", "Feb", "Mar"), NULL)
  fits <- list(covariates = mpem_fit(x, mean = ~ year + law, data = data),
               designs = mpem_fit(x, mean = ~ law, data = data,
                                  col_design = cbind(level = 1, slope = 1:3)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    coefficients <- coef(fit)
    covariance <- vcov(fit)
    tidied <- generics::tidy(fit, conf.int = TRUE)
    # one row per coefficient, in the order of as.vector(coef()), as for a
    # multivariate lm(); the names say both entry and covariate
    expect_identical(anyDuplicated(tidied$term), 0L, label = name)
    expect_identical(tidied$term, rownames(covariance), label = name)
    expect_identical(tidied$estimate, as.vector(coefficients), label = name)
    expect_identical(tidied$term, paste(tidied$response, tidied$covariate, sep = ":"))
    expect_identical(tidied$estimate,
                     coefficients[cbind(tidied$covariate, tidied$response)])
    expect_identical(tidied$std.error, unname(sqrt(diag(covariance))))
    expect_identical(tidied$conf.low, unname(confint(fit)[, 1]))
    expect_identical(names(tidied)[1:5], c("term", "response", "covariate", "row", "col"))
  }
  tidied <- generics::tidy(fits$covariates)
  expect_identical(tidied$term[1:4], c("front,Jan:(Intercept)", "front,Jan:year",
                                       "front,Jan:law", "rear,Jan:(Intercept)"))
  expect_identical(unique(tidied$row), c("front", "rear"))
  expect_identical(generics::tidy(fits$designs)$col[1:4],
                   c("level", "level", "level", "level"))

  # a contrast by hand, as car and multcomp form it from coef() and vcov()
  fit <- fits$covariates
  contrast <- as.numeric(rownames(vcov(fit)) %in% c("front,Jan:law", "rear,Jan:law")) / 2
  estimate <- sum(contrast * as.vector(coef(fit)))
  expect_equal(estimate, mean(coef(fit)["law", c("front,Jan", "rear,Jan")]))
  skip_if_not_installed("multcomp")
  tested <- summary(multcomp::glht(fit, linfct = rbind(average = contrast),
                                   coef. = function(m) stats::setNames(
                                     as.vector(coef(m)), rownames(vcov(m)))))
  expect_equal(unname(tested$test$coefficients), estimate)
  expect_equal(unname(tested$test$sigma),
               sqrt(drop(contrast %*% vcov(fit) %*% contrast)))
})

test_that("glance() of a fit gives its figures of fit", {
  skip_if_not_installed("generics")
  fit <- tidy_fixture()
  glanced <- generics::glance(fit)
  expect_identical(nrow(glanced), 1L)
  expect_identical(glanced$logLik, as.numeric(logLik(fit)))
  expect_identical(glanced$AIC, AIC(fit))
  expect_identical(glanced$BIC, BIC(fit))
  expect_identical(glanced$nobs, nobs(fit))
  expect_identical(glanced$converged, fit$converged)
})

test_that("tidy() and glance() of a pooled result agree with its print() and confint()", {
  skip_if_not_installed("generics")
  pooled <- mpem_pool(cbind(a = c(1.0, 1.2, 1.4), b = c(2, 2.5, 2.2)),
                      cbind(c(0.04, 0.05, 0.06), c(0.1, 0.1, 0.2)),
                      df_complete = 10)
  tidied <- generics::tidy(pooled, conf.int = TRUE, conf.level = 0.8)
  expect_identical(tidied$term, c("a", "b"))
  expect_identical(tidied$estimate, unname(pooled$estimate))
  expect_identical(tidied$std.error, unname(pooled$se))
  expect_identical(tidied$df, unname(pooled$df))
  expect_identical(tidied$fmi, unname(pooled$fmi))
  expect_equal(tidied$statistic, unname(pooled$estimate / pooled$se))
  expect_equal(tidied$p.value,
               unname(2 * pt(-abs(pooled$estimate / pooled$se), pooled$df)))
  expect_identical(tidied$conf.high,
                   unname(confint(pooled, level = 0.8)[, 2]))
  expect_identical(generics::glance(pooled),
                   data.frame(m = 3L, df_complete = 10))
})

test_that("broom users get the methods", {
  skip_if_not_installed("broom")
  fit <- tidy_fixture()
  expect_identical(broom::tidy(fit), generics::tidy(fit))
  expect_identical(broom::glance(fit), generics::glance(fit))
})
