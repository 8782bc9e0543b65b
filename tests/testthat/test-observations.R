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
