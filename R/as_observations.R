#' Matrix-variate observations from a long data frame
#'
#' Turns data in long form, one row per entry, into the `nrow` x `ncol` x `n`
#' array that [mpem_fit()] takes: entry (`row`, `col`) of observation `id`
#' holds `value`.
#'
#' The rows, columns and observations of the array are named and ordered by
#' the levels of the `row`, `col` and `id` columns when these are factors
#' (unused levels included), and by their sorted unique values otherwise,
#' named as they print (dates and times included; numbers that differ get
#' as many digits as it takes to tell them apart).
#' Combinations absent from `data` are missing (`NA`), as are `NA` values.
#'
#' @param data A data frame with one row per entry.
#' @param id,row,col,value Names of the columns of `data` that hold the
#'   observation, the row and the column of each entry, and its value
#'   (numeric). `id`, `row` and `col` may not hold `NA`. `row` (`col`) may
#'   be left `NULL` when the observations have a single row (column).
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
as_observations <- function(data, id, row = NULL, col = NULL, value) {
  call <- sys.call()
  if (!is.data.frame(data)) {
    abort_argument("data", "a data frame", describe(data), call)
  }
  columns <- list(id = id, row = row, col = col, value = value)
  for (argument in names(columns)) {
    name <- columns[[argument]]
    if (is.null(name) && argument %in% c("row", "col")) next
    if (!(is.character(name) && length(name) == 1 && !is.na(name) &&
          name %in% names(data))) {
      abort_argument(argument, sprintf("the name of a column of `data`%s",
                                       if (argument %in% c("row", "col")) {
                                         " (or NULL for a single one)"
                                       } else ""),
                     describe(name), call)
    }
  }
  if (!is.numeric(data[[value]])) {
    abort_argument("value", "the name of a numeric column of `data`",
                   sprintf("a %s column", class(data[[value]])[1]), call)
  }
  keys <- lapply(c(row = "row", col = "col", id = "id"), function(argument) {
    name <- columns[[argument]]
    if (is.null(name)) return(entry_key(rep(1L, nrow(data)), NULL))
    key <- data[[name]]
    if (anyNA(key)) {
      abort_argument(argument, "a column of `data` without missing values",
                     sprintf("one with %d", sum(is.na(key))), call)
    }
    entry_key(key, name)
  })
  index <- do.call(cbind, lapply(keys, `[[`, "index"))
  levels <- lapply(keys, `[[`, "labels")
  extent <- vapply(keys, function(key) {
    if (is.null(key$labels)) 1L else length(key$labels)
  }, integer(1))
  cell <- index[, 1] + extent[1] * ((index[, 2] - 1) +
                                      extent[2] * (index[, 3] - 1))
  repeated <- duplicated(cell)
  if (any(repeated)) {
    first <- which(repeated)[1]
    given <- Filter(Negate(is.null), columns[c("id", "row", "col")])
    where <- vapply(names(given), function(side) {
      sprintf("%s = %s", given[[side]], levels[[side]][index[first, side]])
    }, "")
    quoted <- paste0("`", unlist(given), "`")
    abort_argument("data", sprintf(
      "a data frame with one row per combination of %s and %s",
      paste(quoted[-length(quoted)], collapse = ", "), quoted[length(quoted)]),
      sprintf("one with %d rows for %s", sum(cell == cell[first]),
              paste(where, collapse = ", ")), call)
  }
  x <- array(NA_real_, unname(extent))
  dimnames(x) <- stats::setNames(list(levels$row, levels$col, levels$id),
                                 c(row %||% "", col %||% "", id))
  x[cell] <- as.double(data[[value]])
  x
}

# The positions of a key's values among its levels and the levels' labels:
# a factor's levels (unused ones included), or the sorted distinct values,
# labelled so that values that differ get labels that differ (dates and
# times as they print; numbers with as many digits as it takes). A side
# given no column (`name` NULL) has one unlabelled position.
entry_key <- function(key, name) {
  if (is.null(name)) return(list(index = key, labels = NULL))
  if (is.factor(key)) {
    return(list(index = as.integer(key), labels = levels(key)))
  }
  distinct <- sort(unique(key))
  labels <- as.character(distinct)
  if (anyDuplicated(labels) && is.numeric(distinct)) {
    labels <- formatC(distinct, digits = 17, format = "g")
  }
  list(index = match(key, distinct), labels = make.unique(labels))
}

# The numbers that the labels of a side stand for, or NULL. Labels that all
# read as numbers in increasing order are what `entry_key()` makes of a
# numeric column; numbers in another order are the levels of a factor,
# whose order would be lost.
label_values <- function(labels) {
  if (is.null(labels)) return(NULL)
  values <- suppressWarnings(as.numeric(labels))
  if (length(values) == 0 || !all(is.finite(values)) ||
      is.unsorted(values, strictly = TRUE)) {
    return(NULL)
  }
  values
}
