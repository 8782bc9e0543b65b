# The shapes in which users give observations (a list of matrices becomes the
# array), and the one the compiled routines take: an n x (a * b) matrix whose
# row i holds observation i column by column, so that entry (r, c) of an
# observation is column r + (c - 1) * a.

# Checks `x` with `nrow` and `ncol` and returns its rows with the shape needed
# to give results back in the form of `x`. `mean_dim`, when known, supplies a
# and b for a matrix `x` given without `nrow` and `ncol`.
observation_rows <- function(x, nrow, ncol, call, mean_dim = NULL) {
  if (!is.null(nrow)) nrow <- check_whole_number(nrow, "nrow", 1, call)
  if (!is.null(ncol)) ncol <- check_whole_number(ncol, "ncol", 1, call)
  if (is.list(x) && !is.data.frame(x)) x <- array_from_list(x, call)
  x <- plain_copy(x)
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
    rows <- matrix(as.double(aperm(x, c(3, 1, 2))), dim[3], a * b)
  } else {
    entries <- dim[2]
    if (entries < 1) {
      abort_argument("x", "a matrix with at least one column", describe(x), call)
    }
    if (is.null(nrow) && is.null(ncol)) {
      if (is.null(mean_dim)) {
        abort_argument("nrow", "given, or `ncol`, when `x` is a matrix with one observation per row",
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
# first matrix's dimnames and the list's names.
array_from_list <- function(x, call) {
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
  names <- c(dimnames(x[[1]]) %||% list(NULL, NULL), list(names(x)))
  array(as.double(unlist(x, use.names = FALSE)), c(size, length(x)),
        if (!all(vapply(names, is.null, logical(1)))) names)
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
    # the transpose is a fresh object: shaped in place, not copied again
    shaped <- t(rows)
    dim(shaped) <- c(data$a, data$b, data$n)
    dimnames(shaped) <- data$dimnames
    return(shaped)
  }
  dimnames(rows) <- data$dimnames
  rows
}

# Names of the rows and columns of one observation, when `x` carries them.
entry_dimnames <- function(data) {
  if (length(data$dim) == 3 && !is.null(data$dimnames)) {
    return(data$dimnames[1:2])
  }
  NULL
}
