#' Matrix-variate observations from a long data frame
#'
#' Turns data in long form, one row per entry, into the `nrow` x `ncol` x `n`
#' array that [mpem_fit()] takes: entry (`row`, `col`) of observation `id`
#' holds `value`.
#'
#' The rows, columns and observations of the array are named and ordered by
#' the levels of the `row`, `col` and `id` columns when these are factors
#' (unused levels included), and by their sorted unique values otherwise.
#' Combinations absent from `data` are missing (`NA`), as are `NA` values.
#'
#' @param data A data frame with one row per entry.
#' @param id,row,col,value Names of the columns of `data` that hold the
#'   observation, the row and the column of each entry, and its value
#'   (numeric). `id`, `row` and `col` may not hold `NA`.
#'
#' @return A numeric array of dimensions `nrow` x `ncol` x `n` whose dimnames
#'   are the levels of `row`, `col` and `id`, named after those columns.
#' @seealso [mpem_fit()], which also takes a list of matrices, one per
#'   observation.
#' @export
#' @examples
#' # airquality as one row per day and variable, then weekly matrices
#' aq <- datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")]
#' long <- data.frame(
#'   week = rep((0:146) %/% 7 + 1, times = 4),
#'   day = rep((0:146) %% 7 + 1, times = 4),
#'   variable = rep(names(aq), each = 147),
#'   value = unlist(aq, use.names = FALSE)
#' )
#' x <- as_observations(long, id = "week", row = "variable", col = "day",
#'                      value = "value")
#' dim(x)
#' x[, , 1]
as_observations <- function(data, id, row, col, value) {
  call <- sys.call()
  if (!is.data.frame(data)) {
    abort_argument("data", "a data frame", describe(data), call)
  }
  columns <- list(id = id, row = row, col = col, value = value)
  for (argument in names(columns)) {
    name <- columns[[argument]]
    if (!(is.character(name) && length(name) == 1 && !is.na(name) &&
          name %in% names(data))) {
      abort_argument(argument, "the name of a column of `data`",
                     describe(name), call)
    }
  }
  if (!is.numeric(data[[value]])) {
    abort_argument("value", "the name of a numeric column of `data`",
                   sprintf("a %s column", class(data[[value]])[1]), call)
  }
  positions <- lapply(c(row = "row", col = "col", id = "id"), function(argument) {
    key <- data[[columns[[argument]]]]
    if (anyNA(key)) {
      abort_argument(argument, "a column of `data` without missing values",
                     sprintf("one with %d", sum(is.na(key))), call)
    }
    factor(key, levels = if (is.factor(key)) levels(key) else
      sort(unique(key)))
  })
  index <- do.call(cbind, lapply(positions, as.integer))
  levels <- lapply(positions, levels)
  extent <- unname(lengths(levels))
  cell <- index[, 1] + extent[1] * ((index[, 2] - 1) +
                                      extent[2] * (index[, 3] - 1))
  repeated <- duplicated(cell)
  if (any(repeated)) {
    first <- which(repeated)[1]
    abort_argument("data", sprintf(
      "a data frame with one row per combination of `%s`, `%s` and `%s`", id,
      row, col), sprintf("one with %d rows for %s = %s, %s = %s, %s = %s",
                         sum(cell == cell[first]), id,
                         levels$id[index[first, 3]], row,
                         levels$row[index[first, 1]], col,
                         levels$col[index[first, 2]]), call)
  }
  x <- array(NA_real_, extent, stats::setNames(levels, c(row, col, id)))
  x[cell] <- as.double(data[[value]])
  x
}
