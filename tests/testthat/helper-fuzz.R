# Random calls of the native routine, and the verdict on each: the call must
# return a well-formed result list or fail with one of the routine's own errors,
# and leave every argument exactly as it was. Used by the tests and by the long
# run in tools/fuzz.R, which sources this file after helper-random.R,
# helper-request.R and helper-malformed.R.

# Quoted, so that a symbol or a call given as an argument arrives as itself.
call_routine <- function(args) {
  do.call(Tulvane:::mpem_moments_cpp, args, quote = TRUE)
}

# A request that passes every check: n observations of a x b, with the entries
# at the linear positions `missing` of `x` missing.
sized_request <- function(n, a, b, missing = integer()) {
  x <- matrix(sin(seq_len(n * a * b)), n, a * b)
  x[missing] <- NA
  completed <- x
  completed[is.na(completed)] <- 0
  list(x = x, nrow = a, ncol = b, mean = matrix(0.25, a, b),
       row_precision = diag(a) + 0.25, col_precision = diag(b) + 0.25,
       precision_multiplier = 1, completed = completed,
       conditional_cov = vector("list", n), weights = rep(1, n), sweeps = 5L,
       blend = 0.5, update_moments = TRUE)
}

# ---------------------------------------------------------------------------
# Verdict on one call

# The errors the routine raises itself: first class, and the message.
routine_errors <- list(
  not_a_matrix = list("Rcpp::not_a_matrix", "^Not a matrix\\.$"),
  not_compatible = list("Rcpp::not_compatible", paste0(
    "^Not compatible with requested type: \\[type=[[:alnum:]]+; ",
    "target=(double|integer|logical)\\]\\.$")),
  not_single = list("Rcpp::not_compatible",
                    "^Expecting a single value: \\[extent=[0-9]+\\]\\.$"),
  check_dimensions = list("Rcpp::exception",
    "^x and completed must have compatible dimensions\\.$"),
  check_mean = list("Rcpp::exception", "^mean has incompatible dimensions\\.$"),
  check_precisions = list("Rcpp::exception",
    "^precision matrices have incompatible dimensions\\.$"),
  check_weights = list("Rcpp::exception",
    "^weights must have one value per observation\\.$"),
  check_conditional_cov = list("Rcpp::exception",
    "^conditional_cov must have one element per observation\\.$"),
  check_sweeps = list("Rcpp::exception",
    "^sweeps must be positive when moments are updated\\.$"),
  check_precision_multiplier = list("Rcpp::exception",
    "^precision_multiplier must be positive\\.$"),
  size = list("std::logic_error", paste0(
    "^Mat::init\\(\\): requested size is too large; ",
    "suggest to enable ARMA_64BIT_WORD$"))
)

# R errors that pass through the routine unchanged: a failing as.list method
# of `conditional_cov`, and a coercion warning turned into an error.
refused_as_list <- "as.list refused on purpose"
registerS3method("as.list", "refuses_as_list",
                 function(x, ...) stop(refused_as_list), envir = baseenv())
passed_through_errors <- list(
  as_list = paste0("^", refused_as_list, "$"),
  converted_warning = "^\\(converted from warning\\) "
)

# The kind of a failure, or NA when no known error fits it.
error_kind <- function(error) {
  message <- conditionMessage(error)
  for (kind in names(routine_errors)) {
    expected <- routine_errors[[kind]]
    if (grepl(expected[[2]], message) &&
        identical(class(error), c(expected[[1]], "C++Error", "error",
                                  "condition"))) {
      return(kind)
    }
  }
  for (kind in names(passed_through_errors)) {
    if (grepl(passed_through_errors[[kind]], message) &&
        !inherits(error, "C++Error")) {
      return(kind)
    }
  }
  NA_character_
}

is_plain_matrix <- function(value, rows, cols) {
  is.double(value) && identical(names(attributes(value)), "dim") &&
    identical(dim(value), c(as.integer(rows), as.integer(cols)))
}

# How the value of a matrix argument reads once stored as double.
as_double_matrix <- function(value) {
  array(suppressWarnings(as.double(unclass(value))), dim(value))
}

# What is wrong with a result returned for `args` (character(0) if nothing).
result_problems <- function(result, args) {
  if (!is.list(result) || !identical(names(attributes(result)), "names") ||
      !identical(names(result), c("completed", "conditional_cov",
                                  "row_correction", "col_correction",
                                  "scale_correction"))) {
    return("the result is not the list of five named elements")
  }
  x <- as_double_matrix(args$x)
  n <- nrow(x)
  a <- nrow(args$row_precision)
  b <- nrow(args$col_precision)
  missing_counts <- rowSums(!is.finite(x))
  problems <- c(
    if (!is_plain_matrix(result$completed, n, a * b)) "completed has the wrong form",
    if (!is_plain_matrix(result$row_correction, a, a)) "row_correction has the wrong form",
    if (!is_plain_matrix(result$col_correction, b, b)) "col_correction has the wrong form",
    if (!is.double(result$scale_correction) || length(result$scale_correction) != 1L ||
        !is.null(attributes(result$scale_correction))) "scale_correction has the wrong form",
    if (!is.list(result$conditional_cov) || !is.null(attributes(result$conditional_cov)) ||
        length(result$conditional_cov) != n) "conditional_cov has the wrong form")
  if (length(problems)) return(problems)

  observed <- is.finite(x)
  completed <- as_double_matrix(args$completed)
  if (!identical(result$completed[observed], completed[observed])) {
    problems <- "completed changed at observed positions"
  }
  if (isFALSE(suppressWarnings(as.logical(unclass(args$update_moments)))) &&
      !identical(result$completed, completed)) {
    problems <- c(problems, "completed changed without an update")
  }
  for (i in seq_len(n)) {
    cov <- result$conditional_cov[[i]]
    given <- as.list(args$conditional_cov)[[i]]
    m <- missing_counts[[i]]
    if (m > 0 && !is_plain_matrix(cov, m, m)) {
      problems <- c(problems, sprintf("conditional_cov[[%d]] is not %d x %d", i, m, m))
    }
    if (m == 0 && !identical(cov, if (is.null(given)) matrix(0, 0, 0) else as_double_matrix(given))) {
      problems <- c(problems, sprintf("conditional_cov[[%d]] was not returned as given", i))
    }
  }
  problems
}

# Runs one call of `args` and returns its outcome kind ("result" or the kind of
# error) with whatever went wrong. `warn` is the warn option during the call.
judge_call <- function(args, warn = 0L) {
  # Serialized as R saves them by default, which keeps a compact sequence
  # compact: its values are not written out, but its description is.
  before <- lapply(args, serialize, connection = NULL)
  old <- options(warn = warn)
  outcome <- tryCatch(
    if (warn >= 2L) call_routine(args) else suppressWarnings(call_routine(args)),
    error = identity)
  options(old)
  after <- lapply(args, serialize, connection = NULL)
  changed <- names(args)[!mapply(identical, before, after)]
  problems <- if (length(changed)) {
    paste("changed argument:", paste(changed, collapse = ", "))
  }
  if (inherits(outcome, "error")) {
    kind <- error_kind(outcome)
    if (is.na(kind)) {
      problems <- c(problems, paste0("unexpected error: ",
                                     paste(class(outcome), collapse = "/"),
                                     ": ", conditionMessage(outcome)))
    }
  } else {
    kind <- "result"
    problems <- c(problems, result_problems(outcome, args))
  }
  list(kind = kind, problems = problems)
}

# ---------------------------------------------------------------------------
# Random requests

retyped <- function(value, mode) {
  storage.mode(value) <- mode
  value
}

special_doubles <- c(NA, NaN, Inf, -Inf, -0, 4.9e-324, -4.9e-324, 1e-310,
                     .Machine$double.xmax, -1e308, .Machine$integer.max,
                     -.Machine$integer.max, 2^31, -2^31)

# `v` as `mode`, behind an ALTREP wrapper that records what is known of its
# values: sorted or not, and free of NA or not, each claim true or left
# unknown. A matrix gets its "dim" on the wrapper itself. The wrapper forgets
# its claims when asked for writable values, which changes the caller's
# object: the routine must only read.
wrapped <- function(v, mode) {
  dims <- dim(v)
  v <- suppressWarnings(as.vector(v, mode))
  sorted <- if (anyNA(v)) NA_integer_ else if (is.unsorted(v)) 0L else 1L
  no_na <- as.integer(!anyNA(v))
  w <- .Internal(wrap_meta(v, pick(list(sorted, NA_integer_)), pick(list(no_na, 0L))))
  if (!is.null(dims)) dim(w) <- dims
  w
}

# Other storage types and classes of the same content, and values that are no
# vector at all. (Making raw or integer copies of doubles warns: the
# generator's warning, not the routine's, so it is silenced here.)
odd_types <- list(
  null = function(v) NULL,
  character = function(v) retyped(v, "character"),
  list = function(v) retyped(v, "list"),
  data_frame = function(v) as.data.frame(v),
  complex = function(v) retyped(v, "complex"),
  imaginary = function(v) v + 1i,
  raw = function(v) suppressWarnings(retyped(v, "raw")),
  logical = function(v) retyped(v, "logical"),
  integer = function(v) suppressWarnings(retyped(v, "integer")),
  factor = function(v) factor(v),
  function_ = function(v) function() v,
  environment = function(v) list2env(list(v = v)),
  symbol = function(v) as.name("v"),
  pairlist = function(v) as.pairlist(as.list(v)),
  wrapped_double = function(v) wrapped(v, "double"),
  wrapped_integer = function(v) wrapped(v, "integer"),
  wrapped_logical = function(v) wrapped(v, "logical")
)

with_special_values <- function(v) {
  v <- as.double(v) + 0 * v
  if (length(v)) {
    at <- sample.int(length(v), sample.int(length(v), 1L))
    v[at] <- sample(special_doubles, length(at), replace = TRUE)
  }
  v
}

odd_matrices <- c(odd_types, list(
  special_values = with_special_values,
  without_dim = function(v) as.vector(v),
  empty = function(v) numeric(0),
  zero_by_zero = function(v) matrix(0, 0, 0),
  transposed = function(v) t(v),
  extra_row = function(v) rbind(v, rep(0.5, ncol(v))),
  extra_column = function(v) cbind(v, rep(0.5, nrow(v))),
  one_row_less = function(v) v[-1L, , drop = FALSE],
  array_3d = function(v) array(v, c(dim(v), 2L)),
  array_1d = function(v) array(v, length(v)),
  too_long = function(v) with_raw_dim(c(as.double(v), 1, 2, 3), dim(v)),
  too_short = function(v) with_raw_dim(as.double(v)[-1L], dim(v)),
  negative_dim = function(v) with_raw_dim(as.double(v), -dim(v)),
  na_dim = function(v) with_raw_dim(as.double(v), c(NA, dim(v)[2L])),
  double_dim = function(v) with_raw_dim(as.double(v), as.double(dim(v))),
  wrapping_dim = function(v) with_raw_dim(numeric(0), c(65536L, 65536L)),
  compact = function(v) compact_matrix(max(nrow(v), 1L), max(ncol(v), 1L))
))

odd_scalars <- c(odd_types, list(
  special_value = function(v) pick(special_doubles),
  count = function(v) pick(list(-1L, 0L, -5, 2.7, NA_integer_,
                                .Machine$integer.max, 1e9)),
  two_values = function(v) c(v, v),
  empty = function(v) v[0],
  matrix = function(v) matrix(v, 1L, 1L),
  small_raw = function(v) as.raw(sample(0:3, 1L)),
  complex_value = function(v) complex(real = pick(special_doubles), imaginary = 0),
  flag = function(v) pick(list(NA, TRUE, FALSE))
))

odd_vectors <- c(odd_types, list(
  special_values = with_special_values,
  one_more = function(v) c(v, 1),
  one_less = function(v) v[-1L],
  empty = function(v) numeric(0),
  as_matrix = function(v) matrix(v, 1L),
  malformed = function(v) with_raw_dim(as.double(v), c(2L, length(v)))
))

odd_warm_starts <- c(odd_matrices, list(
  wrong_size = function(v) diag(nrow(v) + 1L),
  not_square = function(v) matrix(1, nrow(v), nrow(v) + 1L),
  non_finite = function(v) v * pick(list(NaN, Inf, -Inf, NA)),
  tiny_diagonal = function(v) v * 1e-12,
  negative_diagonal = function(v) -v,
  asymmetric = function(v) v + upper.tri(v),
  nested_list = function(v) list(v),
  five_by_five_with_400_values = function(v) with_raw_dim(rep(1, 400), c(5L, 5L)),
  too_large = function(v) compact_matrix(65536L, 65537L)
))

odd_lists <- list(
  null = function(v) NULL,
  one_less = function(v) v[-1L],
  one_more = function(v) c(v, list(NULL)),
  data_frame = function(v) as.data.frame(matrix(1, 1L, length(v))),
  character = function(v) rep("cov", length(v)),
  numeric = function(v) rep(1, length(v)),
  pairlist = function(v) as.pairlist(v),
  expression = function(v) as.expression(v),
  environment = function(v) list2env(list(cov = v)),
  function_ = function(v) function() v,
  refuses_as_list = function(v) structure(0, class = "refuses_as_list"),
  odd_element = function(v) {
    if (length(v)) {
      i <- sample.int(length(v), 1L)
      start <- if (is.null(v[[i]])) diag(2) else v[[i]]
      v[i] <- list(pick(odd_warm_starts)(start))
    }
    v
  }
)

argument_roles <- list(
  x = odd_matrices, nrow = odd_scalars, ncol = odd_scalars,
  mean = odd_matrices, row_precision = odd_matrices,
  col_precision = odd_matrices, precision_multiplier = odd_scalars,
  completed = odd_matrices, conditional_cov = odd_lists,
  weights = odd_vectors, sweeps = odd_scalars, blend = odd_scalars,
  update_moments = odd_scalars
)

# A request with random sizes, values and warm starts, usually valid.
random_valid_request <- function() {
  n <- sample(0:5, 1L)
  a <- sample(0:4, 1L)
  b <- sample(0:4, 1L)
  values <- n * a * b
  missing <- which(runif(values) < runif(1L))
  args <- sized_request(n, a, b, missing)
  args$x[missing] <- sample(c(NA, NaN, Inf, -Inf), length(missing), replace = TRUE)
  args$completed[missing] <- rnorm(length(missing))
  args$mean[] <- rnorm(a * b)
  args$row_precision <- random_spd(a)
  args$col_precision <- random_spd(b)
  args$precision_multiplier <- runif(1L, 0.1, 3)
  args$weights <- runif(n)
  args$sweeps <- sample(1:4, 1L)
  args$blend <- runif(1L, -0.5, 1.5)
  args$update_moments <- runif(1L) < 0.7
  for (i in seq_len(n)) {
    m <- sum(!is.finite(args$x[i, ]))
    if (m > 0 && runif(1L) < 0.5) args$conditional_cov[[i]] <- random_spd(m)
  }
  args
}

# One observation with 65,536 missing entries: its covariance is too large for
# a matrix with 32-bit element counts.
too_many_missing_request <- function() {
  args <- sized_request(1L, 256L, 256L, missing = seq_len(65536L))
  args$update_moments <- runif(1L) < 0.5
  args
}

# An absurd sweep count would make a call that passes the checks run for
# hours: such counts are tried without updates, where they are not used.
keep_short <- function(args) {
  sweeps <- suppressWarnings(tryCatch(as.double(Re(unlist(args$sweeps)))[1L],
                                      error = function(e) NA))
  if (!is.na(sweeps) && sweeps > 1000) args$update_moments <- FALSE
  args
}

# The arguments of a random call and the warn option to make it under.
random_case <- function() {
  if (runif(1L) < 0.01) {
    return(list(args = too_many_missing_request(), warn = 0L))
  }
  args <- random_valid_request()
  for (name in sample(names(argument_roles), sample(c(0L, 1L, 1L, 2L, 3L), 1L))) {
    args[name] <- list(pick(argument_roles[[name]])(args[[name]]))
  }
  list(args = keep_short(args), warn = if (runif(1L) < 0.2) 2L else 0L)
}

# Case `seed` of a fuzz run: the same seed always gives the same case.
fuzz_case <- function(seed) with_seed(seed, random_case())

# The verdict on case `seed`: list(kind, problems).
fuzz_verdict <- function(seed) {
  case <- fuzz_case(seed)
  judge_call(case$args, case$warn)
}

run_fuzz <- function(calls, seed = 1L) {
  run_cases(seed + seq_len(calls) - 1L, fuzz_verdict)
}
