observation_list <- function() {
  set.seed(301)
  x <- hide_entries(simulate_matrix_normal(8, matrix(1:6, 2), diag(2),
                                           0.5^abs(outer(1:3, 1:3, "-"))), 0.2)
  dimnames(x) <- list(c("height", "weight"), c("t1", "t2", "t3"), NULL)
  stats::setNames(lapply(seq_len(8), function(i) x[, , i]),
                  paste0("subject", 1:8))
}

test_that("a list of matrices fits as the array made from them", {
  matrices <- observation_list()
  x <- array(unlist(matrices), c(2, 3, 8),
             list(c("height", "weight"), c("t1", "t2", "t3"), names(matrices)))
  from_list <- mpem_fit(matrices)
  from_array <- mpem_fit(x)
  from_list$call <- from_array$call <- NULL
  from_list$timing <- from_array$timing <- NULL
  expect_identical(from_list, from_array)
  expect_identical(dimnames(from_list$completed)[[3]], names(matrices))
  expect_identical(dimnames(from_list$mean),
                   list(c("height", "weight"), c("t1", "t2", "t3")))
})

test_that("a list without names gives an array without observation names", {
  matrices <- lapply(observation_list(), unname)
  names(matrices) <- NULL
  rows <- observation_rows(matrices, NULL, NULL, quote(f()))
  expect_null(rows$dimnames)
  expect_identical(rows$dim, c(2L, 3L, 8L))
  expect_identical(rows$rows[3, ], as.vector(matrices[[3]]))
})

test_that("lists of matrices that do not make an array are refused", {
  matrices <- observation_list()
  cases <- list(
    list(list(), "a list of length 0"),
    list(c(matrices[1:2], list(matrix(1, 3, 2))),
         "a list whose element 1 is 2 x 3 and element 3 is 3 x 2"),
    list(c(matrices[1], list(letters[1:6])),
         "a list whose element 2 is a character vector of length 6"),
    list(c(matrices[1], list(matrix("a", 2, 3))),
         "a list whose element 2 is a 2 x 3 character matrix"),
    list(c(matrices[1], list(1:6)),
         "a list whose element 2 is a numeric vector of length 6")
  )
  for (case in cases) {
    error <- expect_error(mpem_fit(case[[1]]), class = "tulvane_argument_error")
    expect_identical(error$argument, "x")
    expect_identical(conditionMessage(error), paste0(
      "`x` must be a list of numeric matrices of one size, one per ",
      "observation, not ", case[[2]], "."))
  }
})

test_that("matrices of a list are matched by their row and column names, whichever is permuted", {
  matrices <- observation_list()
  reference <- mpem_fit(matrices)
  fit <- mpem_fit(matrices[-1])
  week <- matrices[[1]]
  expected <- predict(fit, list(week))
  for (k in c(1, 5)) {
    permuted <- matrices
    permuted[[k]] <- permuted[[k]][2:1, c(3, 1, 2)]
    # in the order of the first matrix
    again <- mpem_fit(permuted)
    rows <- rownames(reference$mean)
    cols <- colnames(reference$mean)
    expect_equal(again$mean[rows, cols], reference$mean, tolerance = 1e-12,
                 info = k)
    expect_equal(again$row_cov[rows, rows], reference$row_cov,
                 tolerance = 1e-12, info = k)
    expect_equal(again$col_cov[cols, cols], reference$col_cov,
                 tolerance = 1e-12, info = k)
  }
  flipped <- week[2:1, c(3, 1, 2)]
  expect_identical(predict(fit, list(flipped)), expected)
  expect_identical(predict(fit, list(week, flipped))[, , 2], expected[, , 1])
  # names that are not the others' say which element
  renamed <- matrices
  rownames(renamed[[3]]) <- c("height", "age")
  error <- expect_error(mpem_fit(renamed), class = "tulvane_argument_error")
  expect_match(conditionMessage(error),
               "row names are the others. \\(height, weight\\), not element 3 of the list with rows named height, age")
  error <- expect_error(predict(fit, list(renamed[[3]])),
                        class = "tulvane_argument_error")
  expect_identical(error$argument, "newdata")
})

test_that("a matrix without nrow or ncol gets both readings and the way to keep an array's dimensions", {
  x <- array(co2[1:468], c(1, 12, 39))
  error <- expect_error(mpem_fit(x[, , 1:30]), class = "tulvane_argument_error")
  expect_match(conditionMessage(error), "read as 12 observations")
  expect_match(conditionMessage(error), "drop = FALSE", fixed = TRUE)
})
