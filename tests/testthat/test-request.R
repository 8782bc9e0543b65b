test_that("each check reports its own message, and the first failing check wins", {
  cases <- list(
    list(valid_request(x = matrix(0, 2, 5)), "x and completed must have compatible dimensions."),
    list(valid_request(completed = matrix(0, 3, 6)), "x and completed must have compatible dimensions."),
    list(valid_request(mean = matrix(0, 3, 2)), "mean has incompatible dimensions."),
    list(valid_request(row_precision = diag(3)), "precision matrices have incompatible dimensions."),
    list(valid_request(col_precision = diag(2)), "precision matrices have incompatible dimensions."),
    list(valid_request(weights = 1:3), "weights must have one value per observation."),
    list(valid_request(conditional_cov = list(NULL)), "conditional_cov must have one element per observation."),
    list(valid_request(conditional_cov = NULL), "conditional_cov must have one element per observation."),
    list(valid_request(sweeps = 0L), "sweeps must be positive when moments are updated."),
    list(valid_request(sweeps = NA_integer_), "sweeps must be positive when moments are updated."),
    list(valid_request(sweeps = 0L, update_moments = NA), "sweeps must be positive when moments are updated."),
    list(valid_request(precision_multiplier = 0), "precision_multiplier must be positive."),
    # first failing check wins
    list(valid_request(mean = matrix(0, 3, 2), weights = 1), "mean has incompatible dimensions."),
    list(valid_request(x = matrix(0, 2, 5), mean = matrix(0, 1, 1), sweeps = 0L,
                       precision_multiplier = -1), "x and completed must have compatible dimensions."),
    # counts are compared as 32-bit patterns: (2^32 - 2) * (2^32 - 3) wraps to 6
    list(valid_request(nrow = -2L, ncol = -3L), "mean has incompatible dimensions."),
    list(valid_request(nrow = -1L, ncol = -1L), "x and completed must have compatible dimensions.")
  )
  for (case in cases) {
    err <- request_error(case[[1]])
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  }
})

test_that("precision_multiplier must be finite and positive", {
  for (bad in list(NA_real_, NaN, Inf, -Inf, 0, -0, -1, NA)) {
    err <- request_error(valid_request(precision_multiplier = bad))
    expect_identical(conditionMessage(err), "precision_multiplier must be positive.")
  }
  expect_type(call_request(valid_request(precision_multiplier = 5e-324)), "list")
})

test_that("conversion errors carry the conversion's class and come first", {
  not_compatible <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  cases <- list(
    list(valid_request(x = data.frame(a = 1:2)), "Rcpp::not_compatible", not_compatible("list", "double")),
    list(valid_request(x = c(1, 2, 3)), "Rcpp::not_a_matrix", "Not a matrix."),
    list(valid_request(x = array(0, c(2, 6, 1))), "Rcpp::not_a_matrix", "Not a matrix."),
    list(valid_request(mean = letters), "Rcpp::not_compatible", not_compatible("character", "double")),
    list(valid_request(weights = c("1", "1")), "Rcpp::not_compatible", not_compatible("character", "double")),
    list(valid_request(nrow = c(2, 3)), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(valid_request(nrow = integer()), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(valid_request(nrow = "2"), "Rcpp::not_compatible", not_compatible("character", "integer")),
    list(valid_request(blend = list(1)), "Rcpp::not_compatible", not_compatible("list", "double")),
    list(valid_request(update_moments = "yes"), "Rcpp::not_compatible", not_compatible("character", "logical")),
    # with two wrong arguments, the one converted first is reported
    list(valid_request(x = c(1, 2), nrow = "a"), "Rcpp::not_a_matrix", "Not a matrix."),
    list(valid_request(update_moments = "yes", nrow = 1:2), "Rcpp::not_compatible", not_compatible("character", "logical")),
    list(valid_request(completed = 1, weights = "a"), "Rcpp::not_a_matrix", "Not a matrix."),
    # a conversion error comes before any check
    list(valid_request(x = matrix(0, 2, 5), ncol = NULL), "Rcpp::not_compatible", "Expecting a single value: [extent=0].")
  )
  for (case in cases) {
    err <- request_error(case[[1]])
    expect_identical(conditionMessage(err), case[[3]])
    expect_identical(class(err), c(case[[2]], "C++Error", "error", "condition"))
  }
})

test_that("arguments of other storage types are coerced as R coerces them", {
  base <- call_request(valid_request())
  # integer x: NA becomes a missing entry
  x_int <- rbind(c(1L, NA, 3L, 4L, NA, 6L), 1:6)
  expect_identical(call_request(valid_request(x = x_int)), base)
  # 2.7 truncates to 2; logical TRUE is 1
  expect_identical(call_request(valid_request(nrow = 2.7, sweeps = TRUE)), base)
  expect_identical(call_request(valid_request(weights = c(TRUE, TRUE))), base)
  # a logical NA asks for updates, like TRUE
  expect_identical(call_request(valid_request(update_moments = NA)), base)
  # sweeps is not looked at when nothing is updated
  fixed <- call_request(valid_request(update_moments = FALSE))
  expect_identical(call_request(valid_request(update_moments = FALSE, sweeps = NA)), fixed)
  expect_identical(call_request(valid_request(update_moments = FALSE, sweeps = -5)), fixed)
})

test_that("conditional_cov that is not a list goes through as.list()", {
  # as.list(NULL) is an empty list: fine without observations
  empty <- valid_request(x = matrix(0, 0, 6), completed = matrix(0, 0, 6),
                         weights = numeric(), conditional_cov = NULL)
  expect_identical(call_request(empty)$conditional_cov, list())
  # an R error inside as.list() reaches the caller as that error
  assign("as.list.tulvane_no_list", function(x, ...) stop("cannot be a list"),
         envir = globalenv())
  on.exit(rm("as.list.tulvane_no_list", envir = globalenv()))
  err <- request_error(valid_request(conditional_cov = structure(1, class = "tulvane_no_list")))
  expect_identical(conditionMessage(err), "cannot be a list")
  expect_false(inherits(err, "C++Error"))
})

test_that("warm starts are parsed element by element", {
  # observation 2 has no missing entries: its element comes back as parsed
  returned <- function(element) {
    call_request(valid_request(conditional_cov = list(NULL, element)))$conditional_cov[[2]]
  }
  expect_identical(returned(NULL), matrix(numeric(), 0, 0))
  expect_identical(returned(matrix(1:6, 2)), matrix(as.double(1:6), 2))
  expect_identical(returned(matrix(c(TRUE, NA), 1)), matrix(c(1, NA), 1))
  expect_identical(returned(matrix(c(NaN, Inf, 2, 3), 2)), matrix(c(NaN, Inf, 2, 3), 2))

  not_compatible <- function(type) {
    sprintf("Not compatible with requested type: [type=%s; target=double].", type)
  }
  cases <- list(
    list(c(1, 2, 3, 4), "Rcpp::not_a_matrix", "Not a matrix."),
    list(data.frame(a = 1:2, b = 3:4), "Rcpp::not_a_matrix", "Not a matrix."),
    list(array(0, c(1, 1, 1)), "Rcpp::not_a_matrix", "Not a matrix."),
    list(matrix("a", 2, 2), "Rcpp::not_compatible", not_compatible("character")),
    list(matrix(list(1, 2, 3, 4), 2), "Rcpp::not_compatible", not_compatible("list"))
  )
  for (case in cases) {
    err <- request_error(valid_request(conditional_cov = list(NULL, case[[1]])))
    expect_identical(conditionMessage(err), case[[3]])
    expect_identical(class(err), c(case[[2]], "C++Error", "error", "condition"))
  }
  # the first offending element ends the request
  err <- request_error(valid_request(conditional_cov = list(1:4, matrix("a"))))
  expect_identical(conditionMessage(err), "Not a matrix.")
})

test_that("an entry is missing exactly when its value in x is not finite", {
  xmax <- .Machine$double.xmax
  x <- matrix(c(NA, NaN, Inf, -Inf, xmax, 5e-324), 1)
  completed <- matrix(c(1, 2, 3, 4, xmax, 5e-324), 1)
  args <- valid_request(x = x, completed = completed, conditional_cov = list(NULL),
                        weights = 1, update_moments = FALSE,
                        row_precision = diag(c(2, 4)), col_precision = diag(c(1, 2, 5)))
  cov <- call_request(args)$conditional_cov[[1]]
  # four missing entries, at (1,1), (2,1), (1,2), (2,2): the diagonal start
  expect_identical(cov, diag(1 / c(2, 4, 4, 8)))

  # missing entries come from x alone: a NaN in completed is just a value
  args <- valid_request(update_moments = FALSE)
  args$completed[2, 1] <- NaN
  result <- call_request(args)
  expect_identical(result$completed, args$completed)
  expect_identical(dim(result$conditional_cov[[2]]), c(0L, 0L))

  # a row with every entry missing
  args <- valid_request(x = matrix(NA_real_, 1, 6), completed = matrix(0, 1, 6),
                        conditional_cov = list(NULL), weights = 1, update_moments = FALSE)
  expect_identical(dim(call_request(args)$conditional_cov[[1]]), c(6L, 6L))
})

test_that("the result list has exactly the documented form", {
  args <- valid_request(conditional_cov = list(NULL, matrix(1:4, 2)))
  result <- call_request(args)
  expect_identical(names(attributes(result)), "names")
  expect_identical(names(result), c("completed", "conditional_cov", "row_correction",
                                    "col_correction", "scale_correction"))
  expect_null(attributes(result$conditional_cov))
  matrices <- c(list(result$completed, result$row_correction, result$col_correction),
                result$conditional_cov)
  for (m in matrices) {
    expect_type(m, "double")
    expect_identical(names(attributes(m)), "dim")
    expect_type(dim(m), "integer")
  }
  expect_identical(dim(result$completed), c(2L, 6L))
  expect_identical(dim(result$row_correction), c(2L, 2L))
  expect_identical(dim(result$col_correction), c(3L, 3L))
  expect_identical(dim(result$conditional_cov[[1]]), c(2L, 2L))
  expect_type(result$scale_correction, "double")
  expect_length(result$scale_correction, 1)
  expect_null(attributes(result$scale_correction))
})

test_that("requests without observations or with empty observations", {
  none <- call_request(valid_request(x = matrix(0, 0, 6), completed = matrix(0, 0, 6),
                                     weights = numeric(), conditional_cov = list()))
  expect_identical(none, list(completed = matrix(0, 0, 6), conditional_cov = list(),
                              row_correction = matrix(0, 2, 2),
                              col_correction = matrix(0, 3, 3), scale_correction = 0))

  covs <- list(NULL, matrix(c(1, NaN), 1))
  flat <- call_request(valid_request(x = matrix(0, 2, 0), completed = matrix(0, 2, 0),
                                     nrow = 0L, mean = matrix(0, 0, 3),
                                     row_precision = matrix(0, 0, 0),
                                     conditional_cov = covs))
  expect_identical(flat, list(completed = matrix(0, 2, 0),
                              conditional_cov = list(matrix(0, 0, 0), matrix(c(1, NaN), 1)),
                              row_correction = matrix(0, 0, 0),
                              col_correction = matrix(0, 3, 3), scale_correction = 0))
})

test_that("the caller's objects are never modified", {
  args <- valid_request(
    x = rbind(c(1L, NA, 3L, 4L, NA, 6L), c(NA, 2L, 3L, 4L, 5L, NA)),
    completed = rbind(c(1, 0, 3, 4, 0, 6), c(0, 2, 3, 4, 5, 0)),
    conditional_cov = list(diag(2), matrix(c(1, 0.5, 0.2, 2), 2)),
    mean = matrix(1:6, 2), sweeps = 5L, blend = 0.5
  )
  before <- unserialize(serialize(args, NULL))
  call_request(args)
  expect_identical(args, before)
  args$update_moments <- FALSE
  call_request(args)
  before$update_moments <- FALSE
  expect_identical(args, before)
})

test_that("arguments behind ALTREP wrappers keep what the wrappers know of them", {
  # Every argument of a valid request, wrapped as what it is stored as, with
  # the claims (sorted, free of NA) that its values allow.
  args <- valid_request(conditional_cov = list(diag(2), diag(2) * 1L))
  expected <- call_request(args)
  wrap <- function(v) {
    if (is.list(v)) return(lapply(v, wrap))
    honest <- !anyNA(v) && !is.unsorted(v)
    w <- .Internal(wrap_meta(as.vector(v), if (honest) 1L else 0L, as.integer(!anyNA(v))))
    dim(w) <- dim(v)
    w
  }
  for (name in names(args)) {
    wrapped <- args
    wrapped[[name]] <- wrap(args[[name]])
    before <- serialize(wrapped[[name]], NULL)
    expect_identical(call_request(wrapped), expected, label = name)
    expect_identical(serialize(wrapped[[name]], NULL), before, label = name)
  }
})

test_that("a shape that cannot fit is found before the values are reached", {
  # 20000 x 20000 compact sequences: expanding one would take 3.2 GB of R's
  # heap, which the largest heap use seen during the call would show.
  huge <- compact_matrix(20000L, 20000L)
  heap_peak_megabytes <- function(code) {
    gc(reset = TRUE)
    force(code)
    sum(gc()[, "max used"] * c(56, 8)) / 2^20
  }
  not_compatible <- "Not compatible with requested type: [type=character; target=integer]."
  cases <- list(
    list(list(mean = huge), "mean has incompatible dimensions."),
    list(list(row_precision = huge), "precision matrices have incompatible dimensions."),
    list(list(col_precision = huge), "precision matrices have incompatible dimensions."),
    # still after the conversions and the checks before them
    list(list(mean = huge, nrow = "2"), not_compatible),
    list(list(row_precision = huge, mean = matrix(0, 1, 1)), "mean has incompatible dimensions."),
    list(list(mean = huge, conditional_cov = list(huge)), "mean has incompatible dimensions.")
  )
  for (case in cases) {
    args <- valid_request()
    args[names(case[[1]])] <- case[[1]]
    peak <- heap_peak_megabytes(err <- request_error(args))
    expect_identical(conditionMessage(err), case[[2]])
    expect_lt(peak, 200)
  }

  # A warm start that is not m x m for an observation with m missing entries
  # is ignored unread.
  args <- valid_request(sweeps = 3L, conditional_cov = list(huge, NULL))
  peak <- heap_peak_megabytes(result <- call_request(args))
  expect_identical(result, call_request(valid_request(sweeps = 3L)))
  expect_lt(peak, 200)
})
