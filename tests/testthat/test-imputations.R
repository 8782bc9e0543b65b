# Weekly 3 x 4 observations with named dimensions, a few entries missing,
# and their imputations.
named_imputations <- function(m = 3, ...) {
  set.seed(701)
  x <- hide_entries(simulate_matrix_normal(10, matrix(1:12, 3), diag(3),
                                           0.5^abs(outer(1:4, 1:4, "-"))), 0.2)
  dimnames(x) <- list(variable = c("a", "b", "c"),
                      day = c("Mon", "Tue", "Wed", "Thu"),
                      week = paste0("w", 1:10))
  list(x = x, imputations = mpem_impute(mpem_fit(x), m = m, seed = 7, ...))
}

test_that("the long form is the inverse of as_observations() and marks the imputed entries", {
  made <- named_imputations()
  x <- made$x
  imputations <- made$imputations
  long <- as.data.frame(imputations)
  expect_identical(names(long), c(".imp", ".id", "week", "variable", "day",
                                  "value", "imputed"))
  expect_identical(nrow(long), 3L * length(x))
  for (copy in 1:3) {
    one <- long[long$.imp == copy, ]
    expect_identical(one$.id, seq_along(x))
    back <- as_observations(one, id = "week", row = "variable", col = "day",
                            value = "value")
    expect_identical(unname(back), unname(imputations$completed[[copy]]))
    expect_identical(dimnames(back), dimnames(x)[c(1, 2, 3)])
    expect_identical(one$imputed, as.vector(is.na(x)))
    expect_identical(one$value[!one$imputed], x[!is.na(x)])
  }
  # the data as they were, first
  with_data <- as.data.frame(imputations, include = TRUE)
  original <- with_data[with_data$.imp == 0, ]
  expect_identical(original$value, as.vector(x))
  expect_identical(nrow(with_data), 4L * length(x))
})

test_that("every form holds the same completed values", {
  made <- named_imputations()
  completed <- made$imputations$completed[[2]]
  # each form's values, rebuilt into the a x b x n array
  forms <- list(
    wide = function(frame) {
      array(t(as.matrix(frame[-(1:3)])), dim(completed))
    },
    columns = function(frame) {
      values <- as.matrix(frame[c("a", "b", "c")])
      aperm(array(values, c(4, 10, 3)), c(3, 1, 2))
    },
    rows = function(frame) {
      values <- as.matrix(frame[c("Mon", "Tue", "Wed", "Thu")])
      aperm(array(values, c(3, 10, 4)), c(1, 3, 2))
    })
  keys <- list(wide = "week", columns = c("week", "day"),
               rows = c("week", "variable"))
  for (form in names(forms)) {
    frame <- as.data.frame(made$imputations, form = form)
    frame <- frame[frame$.imp == 2, ]
    expect_identical(names(frame)[3:(2 + length(keys[[form]]))], keys[[form]])
    expect_identical(unname(forms[[form]](frame)), unname(completed))
  }
  wide <- as.data.frame(made$imputations, form = "wide")
  expect_identical(names(wide)[4:6], c("a_Mon", "b_Mon", "c_Mon"))
  expect_identical(levels(wide$week), paste0("w", 1:10))
})

test_that("data without dimnames get numbered keys and named entries", {
  set.seed(702)
  rows <- hide_entries(simulate_matrix_normal(8, matrix(0, 2, 3), diag(2),
                                              diag(3)), 0.2)
  rows <- t(matrix(rows, 6))
  imputations <- mpem_impute(mpem_fit(rows, nrow = 2), m = 2, seed = 1,
                             parameters = "fixed")
  long <- as.data.frame(imputations)
  expect_identical(names(long), c(".imp", ".id", "observation", "row", "col",
                                  "value", "imputed"))
  expect_identical(long$observation[1:7], c(rep(1L, 6), 2L))
  expect_identical(long$value[long$.imp == 1],
                   as.vector(t(imputations$completed[[1]])))
  expect_identical(names(as.data.frame(imputations, form = "wide"))[4:6],
                   c("row1_col1", "row2_col1", "row1_col2"))
  expect_identical(names(as.data.frame(imputations, form = "columns"))[5:6],
                   c("row1", "row2"))
})

test_that("keys come back as the data named them: numbers as numbers", {
  # days as as_observations() names a numeric column, the same days as the
  # levels of a factor out of order, names, and none
  days <- c(0, 1, 2, 4, 7, 10, 14, 21)
  cases <- list(
    numeric = list(labels = as.character(days), expected = days),
    unordered = list(labels = as.character(rev(days)),
                     expected = factor(rev(days), levels = rev(days))),
    character = list(labels = paste0("d", days),
                     expected = factor(paste0("d", days),
                                       levels = paste0("d", days))),
    none = list(labels = NULL, expected = seq_along(days)))
  set.seed(703)
  x <- hide_entries(simulate_matrix_normal(15, matrix(0, 2, 8), diag(2),
                                           0.6^abs(outer(days, days, "-"))),
                    0.2)
  for (kind in names(cases)) {
    case <- cases[[kind]]
    dimnames(x) <- list(c("a", "b"), case$labels, NULL)
    imputations <- mpem_impute(mpem_fit(x), m = 2, seed = 1,
                               parameters = "fixed")
    keys <- with(imputations, col, form = "columns")[[2]]
    expect_identical(keys, rep(case$expected, 15), label = kind)
    long <- as.data.frame(imputations, form = "long")
    expect_identical(long$col[long$.imp == 1], rep(case$expected, each = 2,
                                                   times = 15), label = kind)
  }
  # numeric days go back through as_observations() to the same array
  frame <- data.frame(id = rep(1:3, each = 8), day = rep(days, 3),
                      value = rnorm(24))
  frame$value[c(2, 11)] <- NA
  chicks <- as_observations(frame, id = "id", col = "day", value = "value")
  imputations <- mpem_impute(mpem_fit(chicks, col_structure = "ar1"), m = 1,
                             seed = 2, parameters = "fixed")
  long <- as.data.frame(imputations)
  expect_identical(long$day[1:8], days)
  expect_identical(long$id[c(1, 24)], c(1, 3))
  back <- as_observations(long, id = "id", col = "day", value = "value")
  expect_identical(back, imputations$completed[[1]])
})

test_that("covariates are carried on every row of their observation", {
  covariates <- data.frame(season = rep(c("spring", "summer"), each = 5),
                           rain = seq(0, 9))
  made <- named_imputations(m = 2, covariates = covariates)
  for (form in c("long", "wide", "columns", "rows")) {
    frame <- as.data.frame(made$imputations, form = form, include = TRUE)
    week <- as.integer(frame$week)
    expect_identical(frame$rain, covariates$rain[week])
    expect_identical(frame$season, covariates$season[week])
  }
  clash <- named_imputations(m = 2, covariates = data.frame(day = 1:10))
  expect_error(as.data.frame(clash$imputations, form = "columns"),
               "two columns named `day`", class = "tulvane_argument_error")
})

test_that("with() runs an analysis on every completed copy, and its models pool", {
  made <- named_imputations(m = 4)
  imputations <- made$imputations
  offset <- 10  # from the caller's environment
  models <- with(imputations, lm(I(a + offset) ~ b), form = "columns")
  expect_length(models, 4)
  for (copy in 1:4) {
    completed <- imputations$completed[[copy]]
    by_hand <- lm(as.vector(completed["a", , ]) + 10 ~
                    as.vector(completed["b", , ]))
    expect_equal(unname(coef(models[[copy]])), unname(coef(by_hand)))
  }
  pooled <- mpem_pool(models)
  expect_identical(pooled$df_complete, 38)
  expect_equal(pooled$estimate,
               colMeans(t(sapply(models, coef))))
  expect_identical(unlist(with(imputations, nrow(data.frame(a_Mon)))),
                   rep(10L, 4))
})

test_that("imputations of new observations and of fixed parameters follow simulate()", {
  made <- named_imputations()
  fit <- mpem_fit(made$x)
  newdata <- made$x[, , 1:3]
  imputations <- mpem_impute(fit, m = 2, seed = 3, parameters = "fixed",
                             newdata = newdata)
  drawn <- simulate(fit, nsim = 2, seed = 3, parameters = "fixed",
                    newdata = newdata)
  expect_identical(imputations$completed, lapply(unname(drawn), identity))
  expect_identical(imputations$seed, attr(drawn, "seed"))
  expect_identical(imputations$missing, is.na(newdata))
  expect_output(print(imputations),
                sprintf("2 imputations of %d missing entries in 3 observations of 3 x 4",
                        sum(is.na(newdata))))
})

test_that("bad arguments are named", {
  made <- named_imputations()
  fit <- mpem_fit(made$x)
  cases <- list(
    list("fit", quote(mpem_impute(made$x))),
    list("m", quote(mpem_impute(fit, m = 0))),
    list("covariates", quote(mpem_impute(fit, covariates = data.frame(z = 1:3)))),
    list("covariates", quote(mpem_impute(fit, covariates = 1:10))),
    list("form", quote(as.data.frame(made$imputations, form = "tall"))),
    list("include", quote(as.data.frame(made$imputations, include = NA))),
    list("form", quote(with(made$imputations, 1, form = 2))),
    list("x", quote(as_mids(made$x))),
    list("seed", quote(mpem_impute(fit, seed = 2^40))),
    list("seed", quote(mpem_impute(fit, seed = "a")))
  )
  for (case in cases) {
    error <- expect_error(eval(case[[2]]), class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
})

test_that("imputations become a mice mids object that mice completes and pools as we do", {
  skip_if_not_installed("mice")
  made <- named_imputations(m = 5)
  imputations <- made$imputations
  days <- as_mids(imputations, form = "columns")
  expect_s3_class(days, "mids")
  expect_equal(days$m, 5)
  ours <- as.data.frame(imputations, form = "columns")
  for (copy in c(1, 5)) {
    theirs <- mice::complete(days, copy)
    expect_equal(theirs$a, ours$a[ours$.imp == copy])
    expect_equal(theirs$week, ours$week[ours$.imp == copy])
  }
  expect_identical(sum(days$where), sum(is.na(made$x)))
  pooled_by_mice <- summary(mice::pool(with(days, lm(a ~ b))))
  pooled <- mpem_pool(with(imputations, lm(a ~ b), form = "columns"))
  expect_equal(pooled_by_mice$estimate, unname(pooled$estimate))
  expect_equal(pooled_by_mice$std.error, unname(pooled$se))
  expect_equal(pooled_by_mice$df, unname(pooled$df))
})

test_that("as_mids() gives mice's own mids, and keeps names that are not syntactic", {
  skip_if_not_installed("mice")
  made <- named_imputations(m = 3)
  imputations <- made$imputations
  for (form in c("wide", "columns", "long")) {
    ours <- as_mids(imputations, form = form)
    theirs <- mice::as.mids(as.data.frame(imputations, form = form,
                                          include = TRUE))
    for (part in c("data", "imp", "m", "where", "nmis", "method",
                   "predictorMatrix", "visitSequence")) {
      expect_identical(ours[[part]], theirs[[part]])
    }
  }

  # days named with spaces, as in ?mpem_fit
  x <- made$x
  dimnames(x)$day <- paste("day", 1:4)
  spaced <- mpem_impute(mpem_fit(x), m = 3, seed = 7)
  mids <- as_mids(spaced)
  wide <- as.data.frame(spaced, form = "wide")
  expect_true("a_day 1" %in% names(mids$data))
  for (copy in 1:3) {
    completed <- wide[wide$.imp == copy, -(1:2)]
    rownames(completed) <- NULL
    expect_identical(mice::complete(mids, copy), completed)
  }
  pooled_by_mice <- summary(mice::pool(with(mids, lm(`a_day 1` ~ `b_day 2`))))
  pooled <- mpem_pool(with(spaced, lm(`a_day 1` ~ `b_day 2`)))
  expect_equal(pooled_by_mice$estimate, unname(pooled$estimate))
  expect_equal(pooled_by_mice$std.error, unname(pooled$se))

  # entries each constant where observed, and each missing somewhere:
  # mice::as.mids() would drop them all from every model, and then refuse
  # the data for want of predictors
  x[] <- ifelse(is.na(x), NA, slice.index(x, 1) + 10 * slice.index(x, 2))
  x[, , 1] <- NA
  constant <- mpem_impute(mpem_fit(x, ridge = 1), m = 2, seed = 7,
                          parameters = "fixed")
  wide <- as.data.frame(constant, form = "wide")
  expect_identical(mice::complete(as_mids(constant), 2)$`a_day 1`,
                   wide$`a_day 1`[wide$.imp == 2])
})
