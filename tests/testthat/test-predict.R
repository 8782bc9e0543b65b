# A 3 x 4 fit with correlated rows and columns, and new observations with
# gaps of every kind: a few entries, all but one, none, all.
set.seed(11)
predict_truth <- list(mean = matrix(seq(-3, 8, length.out = 12), 3, 4),
                      row_cov = matrix(c(2, 0.8, 0.3, 0.8, 1, 0.5, 0.3, 0.5, 1.5), 3),
                      col_cov = 0.7^abs(outer(1:4, 1:4, "-")))
predict_fit <- mpem_fit(hide_entries(
  simulate_matrix_normal(40, predict_truth$mean, predict_truth$row_cov,
                         predict_truth$col_cov), 0.3), keep_cov = TRUE)
predict_new <- simulate_matrix_normal(5, predict_truth$mean,
                                      predict_truth$row_cov,
                                      predict_truth$col_cov)
predict_new[c(1, 5, 6, 12)] <- NA
predict_new[, , 2][-7] <- NA
predict_new[, , 4] <- NA
predict_new[2, 3, 5] <- NA

test_that("predictions are the exact conditional moments of direct Gaussian conditioning", {
  fit <- predict_fit
  predicted <- predict(fit, predict_new, se.fit = TRUE)
  sigma <- fit_cov(fit)
  for (i in 1:5) {
    hidden <- is.na(predict_new[, , i])
    if (all(hidden)) {
      reference <- list(mean = as.vector(fit$mean), cov = sigma)
    } else if (any(hidden)) {
      reference <- direct_conditional(predict_new, i, fit$mean, fit$row_cov,
                                      fit$col_cov, fit$scale)
    } else {
      expect_identical(dim(predicted$cov[[i]]), c(0L, 0L))
      next
    }
    expect_equal(predicted$fit[, , i][hidden], reference$mean, tolerance = 1e-10)
    expect_equal(predicted$cov[[i]], reference$cov, tolerance = 1e-10)
    expect_equal(predicted$se.fit[, , i][hidden], sqrt(diag(reference$cov)),
                 tolerance = 1e-10)
  }
  observed <- !is.na(predict_new)
  expect_identical(predicted$fit[observed], predict_new[observed])
  expect_identical(predicted$se.fit[observed], rep(0, sum(observed)))
  expect_identical(predict(fit, predict_new), predicted$fit)
})

test_that("without newdata the fit's data are completed as the fit completed them", {
  predicted <- predict(predict_fit, se.fit = TRUE)
  expect_equal(predicted$fit, predict_fit$completed, tolerance = 1e-12)
  expect_equal(predicted$se.fit, predict_fit$conditional_sd, tolerance = 1e-12)
  expect_equal(predicted$cov, predict_fit$conditional_cov, tolerance = 1e-12)
})

test_that("newdata as a matrix or a list comes back in its own shape", {
  from_array <- predict(predict_fit, predict_new, se.fit = TRUE)
  rows <- t(matrix(predict_new, 12))
  from_matrix <- predict(predict_fit, rows, se.fit = TRUE)
  expect_identical(from_matrix$fit, t(matrix(from_array$fit, 12)))
  expect_identical(from_matrix$se.fit, t(matrix(from_array$se.fit, 12)))
  listed <- lapply(1:5, function(i) predict_new[, , i])
  expect_identical(predict(predict_fit, listed), from_array$fit)
})

test_that("names of newdata must be the fit's", {
  x <- array(as.vector(predict_fit$completed), dim(predict_fit$completed),
             dimnames = list(c("u", "v", "w"), paste0("t", 1:4), NULL))
  x[1, 1, 1] <- NA
  fit <- suppressWarnings(mpem_fit(x, max_iter = 5))
  week <- x[, , 1:2]
  expect_identical(dimnames(predict(fit, week)), dimnames(week))
  expect_identical(predict(fit, unname(week))[2, 2, 1], week[2, 2, 1])
  dimnames(week)[[2]] <- paste0("s", 1:4)
  expect_error(predict(fit, week), class = "tulvane_argument_error",
               regexp = paste("`newdata` must be observations whose column names",
                              "are the fit's \\(t1, t2, t3, t4\\), not the array",
                              "with columns named s1, s2, s3, s4."))
})

test_that("newdata of another shape, and a bad se.fit, are refused by name", {
  cases <- list(
    wrong_array = array(0, c(4, 3, 2)),
    wrong_columns = matrix(0, 2, 10),
    wrong_list = list(matrix(0, 3, 3)),
    text = "a",
    vector = 1:12
  )
  for (newdata in cases) {
    expect_error(predict(predict_fit, newdata), class = "tulvane_argument_error",
                 regexp = "^`newdata` must be observations of 3 x 4 like the fit's")
  }
  expect_error(predict(predict_fit, array(0, c(4, 3, 2))), fixed = TRUE,
               paste("`newdata` must be observations of 3 x 4 like the fit's:",
                     "a 3 x 4 x n array, an n x 12 matrix or a list of 3 x 4",
                     "matrices, not a 4 x 3 x 2 numeric array."))
  expect_error(predict(predict_fit, predict_new, se.fit = NA),
               class = "tulvane_argument_error", regexp = "^`se.fit` must be TRUE or FALSE")
})

test_that("covariances that need more memory than there is are refused, saying how much", {
  skip_if_not(file.exists("/proc/meminfo"), "reads the memory available")
  set.seed(12)
  fit <- mpem_fit(array(rnorm(3000 * 4), c(50, 60, 4)),
                  row_structure = "identity", col_structure = "identity")
  # 1,000 observations, each with all but a different entry missing: their
  # covariances would take 72 GB
  newdata <- matrix(NA_real_, 1000, 3000)
  newdata[cbind(1:1000, 1:1000)] <- 1
  error <- expect_error(predict(fit, newdata, se.fit = TRUE),
                        class = "tulvane_memory_error")
  expect_match(conditionMessage(error), paste(
    "^The conditional covariances of 1000 observations with up to 2999",
    "missing entries need 72 GB \\(72000008000 bytes\\) of memory, but about"))
})
