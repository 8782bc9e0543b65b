long_form <- function(x) {
  cells <- arrayInd(seq_along(x), dim(x))
  data.frame(subject = dimnames(x)[[3]][cells[, 3]],
             measure = dimnames(x)[[1]][cells[, 1]],
             visit = dimnames(x)[[2]][cells[, 2]],
             value = as.vector(x))
}

test_that("an array survives the round trip through long form", {
  set.seed(401)
  x <- array(round(rnorm(2 * 3 * 4), 2), c(2, 3, 4),
             list(measure = c("a", "b"), visit = c("v1", "v2", "v3"),
                  subject = c("s1", "s2", "s3", "s4")))
  x[2, 3, 1] <- NA
  long <- long_form(x)
  shuffled <- long[sample(nrow(long)), ]
  expect_identical(as_observations(shuffled, "subject", "measure", "visit",
                                   "value"), x)
  # absent rows are missing entries like NA values
  expect_identical(as_observations(long[!is.na(long$value), ], "subject",
                                   "measure", "visit", "value"), x)
})

test_that("levels order and name the array, absent combinations are missing", {
  data <- data.frame(
    id = c(10, 2, 2),
    row = factor(c("low", "high", "low"), levels = c("low", "mid", "high")),
    col = c("y", "x", "y"),
    value = 1:3
  )
  x <- as_observations(data, "id", "row", "col", "value")
  expected <- array(NA_real_, c(3, 2, 2),
                    list(row = c("low", "mid", "high"), col = c("x", "y"),
                         id = c("2", "10")))
  expected["low", "y", "10"] <- 1
  expected["high", "x", "2"] <- 2
  expected["low", "y", "2"] <- 3
  expect_identical(x, expected)
})

test_that("bad columns and repeated entries are refused, naming the argument", {
  data <- data.frame(id = c(1, 1, 2), row = c("a", "a", "a"),
                     col = c("p", "p", "q"), value = c(1, 2, 3),
                     label = c("u", "v", "w"))
  arguments <- list(data = data, id = "id", row = "row", col = "col",
                    value = "value")
  cases <- list(
    list("data", list(data = as.matrix(data)), "a 3 x 5 character matrix"),
    list("id", list(id = "subject"), "\"subject\""),
    list("row", list(row = 2), "2"),
    list("col", list(col = c("col", "row")),
         "a character vector of length 2"),
    list("value", list(value = "label"), "a character column"),
    list("data", list(), "one with 2 rows for id = 1, row = a, col = p")
  )
  for (case in cases) {
    error <- expect_error(
      do.call(as_observations, utils::modifyList(arguments, case[[2]])),
      class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
    expect_match(conditionMessage(error), paste0(", not ", case[[3]], ".$"),
                 fixed = FALSE)
  }
  arguments$data$row[2] <- NA
  expect_error(do.call(as_observations, arguments),
               "^`row` must be a column of `data` without missing values, not one with 1.$")
})

test_that("dates, times and close numbers are keys, and one row or column needs no key", {
  keys <- list(as.Date("2024-03-01") + c(0, 0, 1, 1),
               as.POSIXct("2024-03-01 08:00", tz = "UTC") + c(0, 0, 3600, 3600),
               c(1, 1, 1 + 1e-12, 1 + 1e-12))
  for (key in keys) {
    data <- data.frame(v = c("a", "b", "a", "b"), value = c(1, 2, 3, 4))
    data$obs <- key
    x <- as_observations(data, "obs", "v", value = "value")
    expect_identical(dim(x), c(2L, 1L, 2L))
    expect_identical(as.vector(x), c(1, 2, 3, 4))
    expect_identical(anyDuplicated(dimnames(x)$obs), 0L)
  }
  expect_identical(dimnames(x)$obs[1], "1")
  data <- data.frame(id = c(1, 1, 2, 2), when = c(1, 2, 1, 2), y = c(5, 6, 7, 8))
  x <- as_observations(data, "id", col = "when", value = "y")
  expect_identical(dim(x), c(1L, 2L, 2L))
  expect_identical(x[1, , "2"], c(`1` = 7, `2` = 8))
})
