# The shapes in which users give observations (a list of matrices becomes the
# array), and the one the compiled routines take: an n x (a * b) matrix whose
# row i holds observation i column by column, so that entry (r, c) of an
# observation is column r + (c - 1) * a.

# Checks `x` with `nrow` and `ncol` and returns its rows with the shape needed
# to give results back in the form of `x`. `mean_dim`, when known, supplies a
# and b for a matrix `x` given without `nrow` and `ncol`; `reference`, the
# row and column names that named observations are matched to; `argument`,
# the name of `x` in errors about names.
observation_rows <- function(x, nrow, ncol, call, mean_dim = NULL,
                             reference = NULL, argument = "x") {
  if (!is.null(nrow)) nrow <- check_whole_number(nrow, "nrow", 1, call)
  if (!is.null(ncol)) ncol <- check_whole_number(ncol, "ncol", 1, call)
  if (is.list(x) && !is.data.frame(x)) x <- array_from_list(x, call, reference, argument)
  # the compiled layout below reads a double array without writing to it;
  # anything else is copied first, so that no conversion writes through a
  # wrapped object
  if (!(is.double(x) && length(dim(x)) == 3)) x <- plain_copy(x)
  if (length(dim(x)) == 3 && !is.null(reference)) {
    x <- align_by_names(x, reference, "the array", argument, call)
  }
  dim <- dim(x)
  if (!is.numeric(x) || !(length(dim) %in% c(2, 3))) {
    abort_argument("x", paste("a numeric nrow x ncol x n array or a numeric",
                              "n x (nrow * ncol) matrix"), describe(x), call)
  }
  if (length(dim) == 3) {
    check_array_extent(nrow, "nrow", dim[1], 1, call)
    check_array_extent(ncol, "ncol", dim[2], 2, call)
    if (dim[1] < 1 || dim[2] < 1) {
      abort_argument("x", "an array with at least one row and one column per observation",
                     describe(x), call)
    }
    a <- dim[1]
    b <- dim[2]
    if (!is.double(x)) storage.mode(x) <- "double"
    rows <- .Call(`_TulvaneFit_array_rows`, x)
  } else {
    entries <- dim[2]
    if (entries < 1) {
      abort_argument("x", "a matrix with at least one column", describe(x), call)
    }
    if (is.null(nrow) && is.null(ncol)) {
      if (is.null(mean_dim)) {
        abort_argument("nrow", sprintf(paste(
          "given, or `ncol`, when `x` is a matrix: a %d x %d matrix is read",
          "as %d observations, its rows, of `nrow` x `ncol` = %d entries",
          "each. If it is what is left of an array of observations after a",
          "subset dropped a dimension of extent 1 (such as `y[, , 1:30]` of",
          "a 1 x 12 x 39 array `y`), keep the array's dimensions with",
          "`drop = FALSE` (`y[, , 1:30, drop = FALSE]`); one %d x %d",
          "observation is `array(x, c(%d, %d, 1))`"), dim[1], dim[2], dim[1],
          dim[2], dim[1], dim[2], dim[1], dim[2]),
          "NULL", call)
      }
      nrow <- mean_dim[1]
      ncol <- mean_dim[2]
    }
    if (is.null(nrow) || is.null(ncol)) {
      given <- if (is.null(ncol)) "nrow" else "ncol"
      extent <- nrow %||% ncol
      if (entries %% extent != 0) {
        abort_argument("x", sprintf(
          "a matrix whose number of columns is a multiple of %s = %d",
          given, extent), describe(x), call)
      }
      nrow <- nrow %||% (entries %/% ncol)
      ncol <- ncol %||% (entries %/% nrow)
    }
    if (nrow * ncol != entries) {
      abort_argument("x", sprintf(
        "a matrix with nrow * ncol = %d * %d = %d columns", nrow, ncol,
        nrow * ncol), describe(x), call)
    }
    a <- nrow
    b <- ncol
    rows <- matrix(as.double(x), dim[1], entries)
  }
  list(rows = rows, a = as.integer(a), b = as.integer(b),
       n = nrow(rows), dim = dim, dimnames = dimnames(x))
}

# The a x b x n array of a list of n numeric a x b matrices, named after the
# list's names and `reference` (the row and column names to match), or else
# the first names each side carries. Elements that name their rows
# (columns) are put in the reference's order: the names say which is which.
array_from_list <- function(x, call, reference = NULL, argument = "x") {
  expected <- "a list of numeric matrices of one size, one per observation"
  if (length(x) == 0) abort_argument("x", expected, describe(x), call)
  is_matrix <- vapply(x, function(element) {
    is.numeric(element) && length(dim(element)) == 2
  }, logical(1))
  if (!all(is_matrix)) {
    wrong <- which(!is_matrix)[1]
    abort_argument("x", expected, sprintf("a list whose element %d is %s",
                                          wrong, describe(x[[wrong]])), call)
  }
  size <- dim(x[[1]])
  same_size <- vapply(x, function(element) identical(dim(element), size),
                      logical(1))
  if (!all(same_size)) {
    wrong <- which(!same_size)[1]
    abort_argument("x", expected, sprintf(
      "a list whose element 1 is %d x %d and element %d is %d x %d", size[1],
      size[2], wrong, nrow(x[[wrong]]), ncol(x[[wrong]])), call)
  }
  reference <- reference %||% list(NULL, NULL)
  for (side in 1:2) {
    if (is.null(reference[[side]])) {
      named <- Filter(Negate(is.null), lapply(x, function(m) dimnames(m)[[side]]))
      if (length(named) > 0) reference[[side]] <- named[[1]]
    }
  }
  aligned <- lapply(seq_along(x), function(k) {
    align_by_names(plain_copy(x[[k]]), reference,
                   sprintf("element %d of the list", k), argument, call)
  })
  names <- c(reference, list(names(x)))
  array(as.double(unlist(aligned, use.names = FALSE)), c(size, length(x)),
        if (!all(vapply(names, is.null, logical(1)))) names)
}

# `x` (a matrix, or an array of observations along its third dimension) with
# its rows and columns in the order of the names in `reference`, where both
# name them; names that differ from the reference's as a set are an error
# that names `what`.
align_by_names <- function(x, reference, what, argument, call) {
  own <- dimnames(x)
  for (side in 1:2) {
    wanted <- reference[[side]]
    given <- own[[side]]
    if (is.null(wanted) || is.null(given) || identical(wanted, given)) next
    label <- c("rows", "columns")[side]
    if (anyDuplicated(given) || !setequal(given, wanted) ||
        length(given) != length(wanted)) {
      abort_argument(argument, sprintf(
        "observations whose %s names are %s (%s)", c("row", "column")[side],
        if (argument == "x") "the others'" else "the fit's",
        paste(wanted, collapse = ", ")),
        sprintf("%s with %s named %s", what, label,
                paste(given, collapse = ", ")), call)
    }
    order <- match(wanted, given)
    x <- if (side == 1) {
      if (length(dim(x)) == 3) x[order, , , drop = FALSE] else x[order, , drop = FALSE]
    } else {
      if (length(dim(x)) == 3) x[, order, , drop = FALSE] else x[, order, drop = FALSE]
    }
  }
  x
}

check_array_extent <- function(value, argument, extent, position, call) {
  if (!is.null(value) && value != extent) {
    abort_argument(argument, sprintf("NULL or dim(x)[%d] = %d when `x` is an array",
                                     position, extent), describe(value), call)
  }
}

# Rows in the shape of the `x` that `data` came from.
shape_like_x <- function(rows, data) {
  if (length(data$dim) == 3) {
    shaped <- .Call(`_TulvaneFit_rows_array`, rows, data$a, data$b)
    # a fresh object: named in place, not copied again
    dimnames(shaped) <- data$dimnames
    return(shaped)
  }
  dimnames(rows) <- data$dimnames
  rows
}

# list(missing, count): which entries of the observations in `data` are
# missing (not finite), in the shape of `x`, and how many each observation
# misses.
missing_entries <- function(data) {
  .Call(`_TulvaneFit_missing_entries`, data$rows, as.integer(data$dim),
        data$dimnames)
}

# Names of the rows and columns of one observation, when `x` carries them.
entry_dimnames <- function(data) {
  if (length(data$dim) == 3 && !is.null(data$dimnames)) {
    return(data$dimnames[1:2])
  }
  NULL
}
