# Three imputations of one quantity, worked by hand:
#   Q = 1.0, 1.2, 1.4 and U = 0.04, 0.05, 0.06, so
#   Qbar = 1.2, W = 1/20, B = (0.2^2 + 0 + 0.2^2) / 2 = 1/25,
#   T = W + (4/3) B = 31/300, r = (4/3) B / W = 16/15,
#   lambda = (4/3) B / T = 16/31, Rubin's df = (m - 1) / lambda^2 = 961/128.
hand_q <- c(1.0, 1.2, 1.4)
hand_u <- c(0.04, 0.05, 0.06)

test_that("pooling reproduces Rubin's rules worked by hand", {
  pooled <- mpem_pool(hand_q, hand_u)
  expect_s3_class(pooled, "mpem_pool")
  expect_equal(unname(pooled$estimate), 1.2)
  expect_equal(unname(pooled$within), 1 / 20)
  expect_equal(unname(pooled$between), 1 / 25)
  expect_equal(unname(pooled$total), 31 / 300)
  expect_equal(unname(pooled$se), sqrt(31 / 300))
  expect_equal(unname(pooled$riv), 16 / 15)
  expect_equal(unname(pooled$lambda), 16 / 31)
  expect_equal(unname(pooled$df), 961 / 128)
  expect_equal(unname(pooled$fmi), (16 / 15 + 2 / (961 / 128 + 3)) / (31 / 15))
  expect_identical(names(pooled$estimate), "estimate")
  expect_null(pooled$total_cov)
})

test_that("finite complete-data df give Barnard and Rubin's small-sample df", {
  # nu_obs = (nu_com + 1) / (nu_com + 3) * nu_com * (1 - lambda), lambda = 16/31
  observed <- 11 / 13 * 10 * 15 / 31
  small_sample <- 1 / (128 / 961 + 1 / observed)
  pooled <- mpem_pool(hand_q, hand_u, df_complete = 10)
  expect_equal(unname(pooled$df), small_sample)
  expect_lt(pooled$df, 961 / 128)
  expect_equal(unname(pooled$fmi),
               (16 / 15 + 2 / (small_sample + 3)) / (31 / 15))
  # a very large complete sample is Rubin's df again
  expect_equal(mpem_pool(hand_q, hand_u, df_complete = 1e12)$df,
               mpem_pool(hand_q, hand_u)$df, tolerance = 1e-9)
})

test_that("equal estimates add no variance and leave the complete-data df", {
  cases <- list(
    list(df_complete = Inf, df = Inf),
    list(df_complete = 20, df = 21 / 23 * 20)
  )
  for (case in cases) {
    pooled <- mpem_pool(c(2, 2, 2, 2), c(0.1, 0.3, 0.2, 0.2),
                        df_complete = case$df_complete)
    expect_equal(unname(pooled$between), 0)
    expect_equal(unname(pooled$total), 0.2)
    expect_equal(unname(pooled$riv), 0)
    expect_equal(unname(pooled$lambda), 0)
    expect_equal(unname(pooled$df), case$df)
    expect_equal(unname(pooled$fmi), 2 / (case$df + 3))
  }
})

test_that("the vector forms pool each quantity as the scalar form does", {
  set.seed(201)
  estimates <- cbind(slope = rnorm(5), level = rnorm(5, 10))
  variances <- cbind(slope = runif(5, 0.1, 0.2), level = runif(5, 1, 2))
  covariances <- lapply(seq_len(5), function(j) {
    s <- sqrt(variances[j, ])
    outer(s, s) * matrix(c(1, 0.3, 0.3, 1), 2)
  })
  by_matrix <- mpem_pool(estimates, variances, df_complete = 30)
  by_list <- mpem_pool(estimates, covariances, df_complete = 30)
  fields <- c("estimate", "within", "between", "total", "se", "riv", "lambda",
              "df", "fmi")
  for (quantity in colnames(estimates)) {
    alone <- mpem_pool(estimates[, quantity], variances[, quantity],
                       df_complete = 30)
    for (field in fields) {
      expect_equal(by_matrix[[field]][[quantity]], alone[[field]][[1]])
      expect_equal(by_list[[field]][[quantity]], alone[[field]][[1]])
    }
  }
  expect_identical(names(by_matrix$df), c("slope", "level"))
  expect_equal(by_list$within_cov, Reduce(`+`, covariances) / 5,
               ignore_attr = TRUE)
  expect_equal(by_list$between_cov, cov(estimates))
  expect_equal(by_list$total_cov, by_list$within_cov + 1.2 * cov(estimates))
})

test_that("intervals and the printed table use the t distribution", {
  pooled <- mpem_pool(hand_q, hand_u, df_complete = 10)
  df <- unname(pooled$df)
  interval <- confint(pooled)
  expect_identical(dimnames(interval), list("estimate", c("2.5 %", "97.5 %")))
  expect_equal(as.vector(interval),
               1.2 + c(-1, 1) * qt(0.975, df) * sqrt(31 / 300))
  expect_equal(as.vector(confint(pooled, level = 0.8)),
               1.2 + c(-1, 1) * qt(0.9, df) * sqrt(31 / 300))
  expect_identical(colnames(confint(pooled, level = 0.8)), c("10 %", "90 %"))
  printed <- capture.output(result <- print(pooled, digits = 3))
  expect_identical(result, pooled)
  expect_identical(printed[1],
                   "Pooled by Rubin's rules from 3 imputations (complete-data df 10)")
  expect_match(printed[2], "estimate +se +df +2.5 % +97.5 % +p.value +fmi")
  values <- strsplit(trimws(printed[3]), " +")[[1]]
  expect_identical(values[1:3], c("estimate", "1.2", "0.321"))
  expect_identical(values[7],
                   format(signif(2 * pt(-1.2 / sqrt(31 / 300), df), 3)))
  two <- mpem_pool(cbind(a = hand_q, b = hand_q + 1), cbind(hand_u, hand_u))
  expect_identical(rownames(confint(two, "b")), "b")
  expect_identical(rownames(confint(two, 1)), "a")
})

test_that("bad arguments are named", {
  cases <- list(
    list("estimates", list(estimates = 1)),
    list("estimates", list(estimates = "a")),
    list("estimates", list(estimates = c(1, NA))),
    list("estimates", list(estimates = array(1, c(2, 2, 2)))),
    list("variances", list(variances = c(0.1, 0.2))),
    list("variances", list(variances = c(0.1, -0.2, 0.3))),
    list("variances", list(variances = c(0.1, NA, 0.3))),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = hand_u)),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = list(diag(2), diag(2)))),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = list(diag(2), diag(3), diag(2)))),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = list(diag(2), diag(2), matrix(1:4, 2)))),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = list(diag(2), diag(2), -diag(2)))),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = list(diag(2), diag(2),
                                            matrix(c(1, NA, NA, 1), 2)))),
    list("variances", list(estimates = cbind(hand_q, hand_q),
                           variances = list(diag(2), diag(2),
                                            matrix(c(1, 2, 2, 1), 2)))),
    list("variances", list(variances = NULL)),
    list("variances", list(variances = c(0, 0, 0), df_complete = 10)),
    list("df_complete", list(df_complete = 0)),
    list("df_complete", list(df_complete = c(5, 6)))
  )
  for (case in cases) {
    arguments <- utils::modifyList(list(estimates = hand_q, variances = hand_u),
                                   case[[2]])
    error <- expect_error(do.call(mpem_pool, arguments),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
  expect_error(mpem_pool(hand_q, c(0.1, -0.2, 0.3)),
               "^`variances` must be finite and non-negative, not a value of -0.2.$")
  expect_error(mpem_pool(1, 1), "^`estimates` must be .* at least 2 imputations")
  pooled <- mpem_pool(hand_q, hand_u)
  for (level in list(0, 1, "0.9", c(0.9, 0.95))) {
    expect_error(confint(pooled, level = level), class = "tulvane_argument_error")
  }
  expect_error(confint(pooled, "slope"), "^`parm` must be names or positions")
})

test_that("a within variance of 0 is refused only where it would leave no degrees of freedom", {
  # the estimates vary, so with finite df_complete Barnard and Rubin's df
  # would be 0 and the intervals NaN
  expect_error(mpem_pool(hand_q, c(0, 0, 0), df_complete = 10),
               "within-imputation variance of 0 for `estimate`",
               class = "tulvane_argument_error")
  # large samples: Rubin's df, all information missing
  rubin <- mpem_pool(hand_q, c(0, 0, 0))
  expect_equal(unname(rubin$df), 2)
  expect_equal(unname(rubin$fmi), 1)
  expect_true(all(is.finite(confint(rubin))))
  # estimates that agree add nothing, whatever their variance
  constant <- mpem_pool(c(2, 2, 2), c(0, 0, 0), df_complete = 10)
  expect_equal(as.vector(confint(constant)), c(2, 2))
  # a within variance far below the between one keeps a positive df and
  # intervals that say how little is known, never NaN
  tiny <- mpem_pool(hand_q, c(1e-300, 1e-300, 1e-300), df_complete = 10)
  expect_gt(unname(tiny$df), 0)
  expect_false(anyNA(confint(tiny)))
})

test_that("a list of fitted models is pooled from their coef(), vcov() and df.residual()", {
  set.seed(202)
  models <- lapply(1:4, function(j) {
    days <- data.frame(x = rnorm(30), group = gl(2, 15))
    days$y <- 1 + 2 * days$x + rnorm(30)
    lm(y ~ x + group, data = days)
  })
  pooled <- mpem_pool(models)
  by_hand <- mpem_pool(t(sapply(models, coef)), lapply(models, vcov),
                       df_complete = 27)
  expect_identical(pooled$df_complete, 27)
  for (field in c("estimate", "se", "df", "fmi", "total_cov")) {
    expect_equal(pooled[[field]], by_hand[[field]])
  }
  expect_identical(names(pooled$estimate), c("(Intercept)", "x", "group2"))
  expect_identical(mpem_pool(models, df_complete = Inf)$df_complete, Inf)
  # models without residual degrees of freedom pool as large samples
  no_df <- lapply(models, function(model) {
    structure(list(coef = coef(model), vcov = vcov(model)), class = "bare_model")
  })
  local({
    coef.bare_model <- function(object, ...) object$coef
    vcov.bare_model <- function(object, ...) object$vcov
    registerS3method("coef", "bare_model", coef.bare_model)
    registerS3method("vcov", "bare_model", vcov.bare_model)
    expect_identical(mpem_pool(no_df)$df_complete, Inf)
  })
})

test_that("multivariate models pool as.vector(coef()) under vcov()'s names", {
  set.seed(205)
  models <- lapply(1:3, function(j) {
    days <- data.frame(x = rnorm(25))
    days$y1 <- 1 + days$x + rnorm(25)
    days$y2 <- 2 - days$x + rnorm(25)
    lm(cbind(y1, y2) ~ x, data = days)
  })
  pooled <- mpem_pool(models)
  expect_identical(names(pooled$estimate),
                   c("y1:(Intercept)", "y1:x", "y2:(Intercept)", "y2:x"))
  by_hand <- mpem_pool(t(sapply(models, function(m) as.vector(coef(m)))),
                       lapply(models, vcov), df_complete = 23)
  expect_equal(unname(pooled$estimate), unname(by_hand$estimate))
  expect_equal(unname(pooled$se), unname(by_hand$se))
})

test_that("lists that are not fitted models are named", {
  set.seed(203)
  days <- data.frame(x = rnorm(20), y = rnorm(20), z = rnorm(20))
  one <- lm(y ~ x, data = days)
  other <- lm(y ~ z, data = days)
  aliased <- lm(y ~ x + I(2 * x), data = days)
  cases <- list(
    list(estimates = list(one), variances = NULL, given = "a list of length 1"),
    list(estimates = list(one, "a"), variances = NULL,
         given = "element 2 has no coefficients"),
    list(estimates = list(one, other), variances = NULL,
         given = "models 1 and 2 have different coefficients"),
    list(estimates = list(aliased, aliased), variances = NULL,
         given = "model 1 leaves `I(2 * x)` NA")
  )
  for (case in cases) {
    error <- expect_error(mpem_pool(case$estimates, case$variances),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, "estimates")
    expect_match(conditionMessage(error), case$given, fixed = TRUE)
  }
  error <- expect_error(mpem_pool(list(one, one), c(1, 2)),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "variances")
})
