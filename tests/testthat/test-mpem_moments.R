# A small request: three observations of a 2 x 3 matrix with holes.
moments_case <- function() {
  x <- array(c(1.5, NA, 2, 4, NA, NA,
               NA, 0.5, 3, NA, 1, 2,
               1, 2, 3, 4, 5, 6), c(2, 3, 3))
  row_cov <- matrix(c(2, 0.6, 0.6, 1), 2)
  col_cov <- matrix(c(1, 0.5, 0.2, 0.5, 1.5, 0.4, 0.2, 0.4, 1), 3)
  list(x = x, mean = matrix(c(1, 2, 2, 3, 4, 5), 2),
       row_cov = row_cov, col_cov = col_cov,
       row_precision = solve(row_cov), col_precision = solve(col_cov))
}

as_rows <- function(x) t(matrix(x, prod(dim(x)[1:2])))

test_that("the array and matrix forms give the routine's result in the shape of x, up to the rounding of a change of units", {
  case <- moments_case()
  x <- case$x
  rows <- as_rows(x)
  start <- rows
  start[is.na(rows)] <- matrix(case$mean, 3, 6, byrow = TRUE)[is.na(rows)]
  expected <- mpem_moments_cpp(rows, 2, 3, case$mean, case$row_precision,
                               case$col_precision, 1, start, list(NULL, NULL, NULL),
                               c(1, 1, 1), 1, 1, TRUE)

  from_array <- mpem_moments(x, case$mean, case$row_precision, case$col_precision)
  expect_equal(dim(from_array$completed), c(2, 3, 3))
  expect_equal(as_rows(from_array$completed), expected$completed,
               tolerance = 1e-13)
  expect_identical(as_rows(from_array$completed)[!is.na(rows)], rows[!is.na(rows)])
  expect_equal(from_array[-1], expected[-1], tolerance = 1e-13)

  from_matrix <- mpem_moments(rows, case$mean, case$row_precision,
                              case$col_precision)
  expect_identical(from_matrix$completed, as_rows(from_array$completed))
  expect_identical(from_matrix[-1], from_array[-1])
  expect_identical(mpem_moments(rows, case$mean, case$row_precision,
                                case$col_precision, ncol = 3), from_matrix)
  expect_identical(mpem_moments(rows, case$mean, case$row_precision,
                                case$col_precision, nrow = 2), from_matrix)
})

test_that("observed entries keep their values and the input is unchanged", {
  case <- moments_case()
  x <- case$x
  copy <- x
  result <- mpem_moments(x, case$mean, case$row_precision, case$col_precision)
  expect_identical(x, copy)
  expect_identical(result$completed[!is.na(x)], x[!is.na(x)])
  expect_true(all(is.finite(result$completed)))
  expect_identical(result$conditional_cov[[3]], matrix(0, 0, 0))
})

test_that("enough sweeps give the exact conditional means and covariances", {
  case <- moments_case()
  result <- mpem_moments(case$x, case$mean, case$row_precision,
                         case$col_precision, precision_multiplier = 0.5,
                         sweeps = 200)
  for (i in 1:2) {
    exact <- direct_conditional(case$x, i, case$mean, case$row_cov,
                                case$col_cov, scale = 2)
    expect_equal(result$completed[, , i][is.na(case$x[, , i])], exact$mean,
                 tolerance = 1e-12)
    expect_equal(result$conditional_cov[[i]], exact$cov, tolerance = 1e-12)
  }
})

test_that("passing a result back in continues its sweeps", {
  case <- moments_case()
  once <- mpem_moments(case$x, case$mean, case$row_precision,
                       case$col_precision, sweeps = 1)
  twice <- mpem_moments(case$x, case$mean, case$row_precision,
                        case$col_precision, completed = once$completed,
                        conditional_cov = once$conditional_cov, sweeps = 1)
  together <- mpem_moments(case$x, case$mean, case$row_precision,
                           case$col_precision, sweeps = 2)
  expect_equal(twice, together, tolerance = 1e-14)
})

test_that("only the missing entries of `completed` are used", {
  case <- moments_case()
  start <- case$x
  start[is.na(start)] <- c(9, 8, 7, 6, 5)
  start[!is.na(case$x)] <- -100
  result <- mpem_moments(case$x, case$mean, case$row_precision,
                         case$col_precision, completed = start,
                         update_moments = FALSE)
  expected <- case$x
  expected[is.na(expected)] <- c(9, 8, 7, 6, 5)
  expect_identical(result$completed, expected)
})

test_that("corrections are the expected cross-products of the missing entries' deviations", {
  case <- moments_case()
  covariances <- list(matrix(c(1.5, 0.2, 0.1, 0.2, 1, 0.3, 0.1, 0.3, 0.8), 3),
                      matrix(c(1, 0.3, 0.3, 2), 2),
                      NULL)
  weights <- c(0.5, 2, 1)
  result <- mpem_moments(case$x, case$mean, case$row_precision,
                         case$col_precision, conditional_cov = covariances,
                         weights = weights, update_moments = FALSE)
  expect_equal(result$conditional_cov[1:2], covariances[1:2], tolerance = 1e-15)
  # E[e e'] as a 6 x 6 matrix over vec(X); the corrections contract it with
  # the precisions entry by entry
  row_correction <- matrix(0, 2, 2)
  col_correction <- matrix(0, 3, 3)
  scale_correction <- 0
  for (i in 1:2) {
    missing <- which(is.na(case$x[, , i]))
    second_moment <- matrix(0, 6, 6)
    second_moment[missing, missing] <- covariances[[i]]
    for (k in 1:6) for (j in 1:6) {
      r <- (k - 1) %% 2 + 1; c <- (k - 1) %/% 2 + 1
      r2 <- (j - 1) %% 2 + 1; c2 <- (j - 1) %/% 2 + 1
      v <- weights[i] * second_moment[k, j]
      row_correction[r, r2] <- row_correction[r, r2] + case$col_precision[c, c2] * v
      col_correction[c, c2] <- col_correction[c, c2] + case$row_precision[r, r2] * v
      scale_correction <- scale_correction +
        case$row_precision[r, r2] * case$col_precision[c, c2] * v
    }
  }
  expect_equal(result$row_correction, row_correction, tolerance = 1e-14)
  expect_equal(result$col_correction, col_correction, tolerance = 1e-14)
  expect_equal(result$scale_correction, scale_correction, tolerance = 1e-14)
})

test_that("no observations give an empty result", {
  case <- moments_case()
  result <- mpem_moments(array(0, c(2, 3, 0)), case$mean, case$row_precision,
                         case$col_precision)
  expect_equal(dim(result$completed), c(2, 3, 0))
  expect_identical(result$conditional_cov, list())
  expect_identical(result$row_correction, matrix(0, 2, 2))
  expect_identical(result$scale_correction, 0)
})

test_that("argument errors name the argument", {
  case <- moments_case()
  rows <- as_rows(case$x)
  call_with <- function(...) {
    arguments <- utils::modifyList(
      list(x = case$x, mean = case$mean, row_precision = case$row_precision,
           col_precision = case$col_precision), list(...))
    do.call(mpem_moments, arguments)
  }
  cases <- list(
    list("x", list(x = "a")),
    list("x", list(x = data.frame(a = 1))),
    list("x", list(x = 1:6)),
    list("x", list(x = rows, nrow = 4)),
    list("nrow", list(x = case$x, nrow = 3)),
    list("nrow", list(x = rows, mean = 1:6)),
    list("ncol", list(ncol = 0)),
    list("mean", list(mean = matrix(0, 3, 2))),
    list("mean", list(mean = matrix(NA_real_, 2, 3))),
    list("row_precision", list(row_precision = diag(3))),
    list("row_precision", list(row_precision = matrix(c(1, 0.5, 0, 1), 2))),
    list("col_precision", list(col_precision = -diag(3))),
    list("precision_multiplier", list(precision_multiplier = 0)),
    list("precision_multiplier", list(precision_multiplier = c(1, 2))),
    list("completed", list(completed = rows)),
    list("completed", list(completed = array(NA_real_, c(2, 3, 3)))),
    list("conditional_cov", list(conditional_cov = list(NULL))),
    list("conditional_cov", list(conditional_cov = list(NULL, "a", NULL))),
    list("weights", list(weights = c(1, 2))),
    list("weights", list(weights = -1)),
    list("weights", list(weights = NA_real_)),
    list("sweeps", list(sweeps = 0)),
    list("sweeps", list(sweeps = 1.5)),
    list("blend", list(blend = 2)),
    list("blend", list(blend = NA_real_)),
    list("update_moments", list(update_moments = NA)),
    list("update_moments", list(update_moments = "yes"))
  )
  for (case_of in cases) {
    error <- expect_error(do.call(call_with, case_of[[2]]),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case_of[[1]])
    expect_match(conditionMessage(error), paste0("^`", case_of[[1]], "` must "))
  }
})

test_that("argument error messages say what was expected and what was given", {
  case <- moments_case()
  expect_error(
    mpem_moments(case$x, matrix(0, 3, 2), case$row_precision, case$col_precision),
    "`mean` must be a finite numeric 2 x 3 matrix, not a 3 x 2 numeric matrix.",
    fixed = TRUE)
  expect_error(
    mpem_moments(case$x, case$mean, case$row_precision, case$col_precision,
                 sweeps = 0),
    "`sweeps` must be a single whole number from 1 to 2147483647, not 0.", fixed = TRUE)
  error <- expect_error(mpem_moments(case$x, case$mean, case$row_precision,
                                     case$col_precision, blend = 2))
  expect_identical(conditionCall(error)[[1]], quote(mpem_moments))
})
