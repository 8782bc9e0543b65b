#' Multiple imputations of a fit's missing entries, as data
#'
#' Draws `m` completed copies of the data of a fit by [mpem_fit()] (or of
#' `newdata`) with [simulate.mpem_fit()], and keeps them in a form that the
#' usual analysis tools take: data frames in long or wide form, an analysis
#' run on each completed copy with [with()], and a `mice` `"mids"` object.
#'
#' Each completed copy takes one of four forms as a data frame:
#' \describe{
#'   \item{`"long"`}{One row per entry of each observation: the observation,
#'     the row and the column of the entry, its `value`, and `imputed`,
#'     whether it was missing. It is the inverse of [as_observations()]:
#'     `as_observations(subset(long, .imp == 1), id = "observation", row =
#'     "row", col = "col", value = "value")` gives back the first completed
#'     array (with the key columns named as in the data, see below).}
#'   \item{`"wide"`}{One row per observation, one column per entry, named
#'     `<row>_<column>`, the entries in the order of `vec()`.}
#'   \item{`"columns"`}{One row per column of each observation, with the
#'     observation's rows as variables: for variables x time data, one row
#'     per time point with a column per variable.}
#'   \item{`"rows"`}{One row per row of each observation, with its columns as
#'     variables.}
#' }
#' The key columns (the observation, and the row or column where a form has
#' one) are named after the names of the data's dimnames (`dimnames(x)` of
#' an array such as [as_observations()] makes), and otherwise
#' `"observation"`, `"row"` and `"col"`. A key is numeric where the dimnames
#' are numbers in increasing order (as [as_observations()] names the levels
#' of a numeric column, days or years), a factor of the dimnames in their
#' order otherwise, and whole numbers where the data have no dimnames. Entries
#' without names are called `row1`, `col1`, and so on. `covariates`, one row
#' per observation, are repeated on every row of their observation, after
#' the keys.
#'
#' @param fit A fit from [mpem_fit()].
#' @param m The number of completed copies.
#' @param seed,parameters,newdata As in [simulate.mpem_fit()]: by default
#'   each copy is drawn under parameters refitted on a bootstrap resample
#'   (proper imputations), from the fit's data.
#' @param covariates `NULL`, or a data frame with one row per observation
#'   (of `newdata` when it is given) whose columns each form carries.
#'
#' @return An object of class `"mpem_imputations"`: a list with `completed`,
#'   the `m` completed copies in the shape of the data (as
#'   [simulate.mpem_fit()] gives them), `missing`, which entries were
#'   missing, in the same shape, `covariates`, and `seed`, the seed
#'   attribute of the draws.
#' @seealso [mpem_pool()] to pool the analyses; [as_mids()] for the `mice`
#'   package.
#' @export
#' @examples
#' # Weekly 4 x 7 matrices (variables x days) of New York air quality
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(variable = colnames(aq),
#'                            day = c("Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon"),
#'                            week = 1:21))
#' fit <- mpem_fit(x)
#' imputations <- mpem_impute(fit, m = 5, seed = 1)
#' imputations
#' head(as.data.frame(imputations))
#' head(as.data.frame(imputations, form = "columns"))
#'
#' # The slope of ozone on temperature over the days, on each completed copy,
#' # pooled by Rubin's rules
#' models <- with(imputations, lm(Ozone ~ Temp), form = "columns")
#' mpem_pool(models)
mpem_impute <- function(fit, m = 5, seed = NULL,
                        parameters = c("bootstrap", "fixed"), newdata = NULL,
                        covariates = NULL) {
  call <- sys.call()
  if (!inherits(fit, "mpem_fit")) {
    abort_argument("fit", "a fit from mpem_fit()", describe(fit), call)
  }
  m <- check_whole_number(m, "m", 1, call)
  seed <- check_seed(seed, call)
  data <- if (is.null(newdata)) fit$data else newdata_rows(fit, newdata, call)
  if (!is.null(covariates) &&
      !(is.data.frame(covariates) && nrow(covariates) == data$n)) {
    abort_argument("covariates", sprintf(
      "NULL or a data frame with one row per observation (%d)", data$n),
      describe(covariates), call)
  }
  completed <- simulate(fit, nsim = m, seed = seed, newdata = newdata,
                        parameters = parameters)
  structure(list(
    completed = strip_attributes(completed),
    missing = missing_entries(data)$missing,
    covariates = covariates,
    seed = attr(completed, "seed"),
    data = data
  ), class = "mpem_imputations")
}

#' @export
print.mpem_imputations <- function(x, ...) {
  data <- x$data
  cat(sprintf(
    "%d imputations of %d missing entries in %d observations of %d x %d\n",
    length(x$completed), sum(x$missing), data$n, data$a, data$b))
  cat("Completed data: as.data.frame(x, form = \"long\", \"wide\", \"columns\" or \"rows\")\n")
  cat("Analyses of each copy: with(x, <analysis>), pooled by mpem_pool()\n")
  invisible(x)
}

#' @rdname mpem_impute
#' @param x,data Imputations from `mpem_impute()`.
#' @param form The form of each completed copy: `"long"`, `"wide"`,
#'   `"columns"` or `"rows"` (see Details).
#' @param include `TRUE` to put the data as they were, with `NA` for the
#'   missing entries, first, as imputation 0.
#' @param row.names,optional Unused, for the generic.
#' @param ... Unused.
#' @return `as.data.frame()`: the completed copies stacked, with `.imp`, the
#'   number of the copy, and `.id`, the row within the copy, first.
#' @export
as.data.frame.mpem_imputations <- function(x, row.names = NULL,
                                           optional = FALSE, form = "long",
                                           include = FALSE, ...) {
  call <- sys.call()
  form <- check_form(form, call)
  include <- check_flag(include, "include", call)
  copies <- c(if (include) 0L, seq_along(x$completed))
  frames <- lapply(copies, function(copy) {
    frame <- completed_frame(x, copy, form, call)
    cbind(.imp = rep(copy, nrow(frame)), .id = seq_len(nrow(frame)), frame)
  })
  frame <- do.call(rbind, frames)
  rownames(frame) <- NULL
  frame
}

#' @rdname mpem_impute
#' @param expr An expression, such as a model fit, evaluated in each
#'   completed copy as a data frame of the given `form`.
#' @return `with()`: a list of the `m` values of `expr`, which
#'   [mpem_pool()] pools when they are fitted models.
#' @export
with.mpem_imputations <- function(data, expr, form = "wide", ...) {
  call <- sys.call()
  form <- check_form(form, call)
  expr <- substitute(expr)
  caller <- parent.frame()
  lapply(seq_along(data$completed), function(copy) {
    eval(expr, completed_frame(data, copy, form, call), caller)
  })
}

#' Imputations as a mice "mids" object
#'
#' Converts imputations from [mpem_impute()] into the multiply imputed data
#' set of the `mice` package, so that `mice::complete()`, `mice::pool()` and
#' the plots of `mice` work on them. Needs `mice`.
#'
#' Column names that are not syntactic, such as `"Ozone_day 1"` from
#' dimnames `paste("day", 1:7)`, are kept as they are: analyses name them in
#' backticks, as in `` with(mids, lm(`Ozone_day 1` ~ `Temp_day 1`)) ``.
#'
#' @param x Imputations from [mpem_impute()].
#' @param form The form of the completed data, as in
#'   [as.data.frame.mpem_imputations()]; `"wide"`, one row per observation,
#'   is the one `mice` expects.
#'
#' @return An object of class `"mids"`: that of `mice::as.mids()` of the
#'   stacked copies (`as.data.frame(x, form = form, include = TRUE)`), with
#'   the imputation model of each variable given as a formula in all the
#'   others (none left out as constant or collinear: the imputations are
#'   this package's, made before).
#' @export
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(variable = colnames(aq), day = 1:7, week = 1:21))
#' imputations <- mpem_impute(mpem_fit(x), m = 5, seed = 1)
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   days <- as_mids(imputations, form = "columns")
#'   summary(mice::pool(with(days, lm(Ozone ~ Temp))))
#' }
as_mids <- function(x, form = "wide") {
  call <- sys.call()
  if (!inherits(x, "mpem_imputations")) {
    abort_argument("x", "imputations from mpem_impute()", describe(x), call)
  }
  form <- check_form(form, call)
  if (!requireNamespace("mice", quietly = TRUE)) {
    stop(structure(class = c("tulvane_package_error", "error", "condition"),
                   list(message = paste(
                     "as_mids() needs the mice package:",
                     "install.packages(\"mice\")."), call = call)))
  }
  mids_of_copies(as.data.frame(x, form = form, include = TRUE),
                 length(x$completed))
}

# The "mids" object of `m` completed copies stacked as in
# as.data.frame(include = TRUE), as mice::as.mids() makes it: mice's set-up
# of the data as they were, whose imputations are then the copies' values
# at the missing entries. mice::as.mids() leaves mice to write each
# variable's imputation model as a formula pasted from the names, which
# names that are not syntactic break; here the formulas are built from the
# names as symbols, the same models for names of any kind. Nor are
# variables that are constant where observed left out, which leaves mice
# none to set up when every variable is.
mids_of_copies <- function(copies, m) {
  data <- copies[copies$.imp == 0, -(1:2), drop = FALSE]
  rownames(data) <- NULL
  where <- is.na(data)
  variables <- names(data)
  formulas <- lapply(variables, function(variable) {
    others <- lapply(setdiff(variables, variable), as.name)
    predictors <- if (length(others) == 0) 0 else {
      Reduce(function(sum, term) call("+", sum, term), others)
    }
    eval(call("~", as.name(variable), predictors), baseenv())
  })
  names(formulas) <- variables
  # mice never imputes here: no variable is to be left out of its models
  mids <- mice::mice(data, m = m, where = where, maxit = 0,
                     remove.constant = FALSE, remove.collinear = FALSE,
                     allow.na = TRUE, formulas = formulas, printFlag = FALSE)
  rownames(mids$data) <- copies$.id[copies$.imp == 0]
  for (variable in names(mids$imp)) {
    for (copy in seq_len(m)) {
      values <- copies[copies$.imp == copy, variable]
      mids$imp[[variable]][copy] <- values[where[, variable]]
    }
  }
  mids
}

check_form <- function(form, call) {
  forms <- c("long", "wide", "columns", "rows")
  if (!(is.character(form) && length(form) == 1 && form %in% forms)) {
    abort_argument("form", '"long", "wide", "columns" or "rows"',
                   describe(form), call)
  }
  form
}

# Completed copy `copy` (0 for the data with NA at the missing entries) as a
# data frame of the given form: keys, covariates, values.
completed_frame <- function(imputations, copy, form, call) {
  data <- imputations$data
  a <- data$a
  b <- data$b
  n <- data$n
  missing <- !is.finite(data$rows)
  rows <- if (copy == 0) {
    replace(data$rows, missing, NA_real_)
  } else {
    observation_rows(imputations$completed[[copy]], a, b, NULL)$rows
  }
  keys <- observation_keys(data)
  labels <- keys$labels
  # entries in vec order within an observation, observations one after the
  # other
  entries <- array(t(rows), c(a, b, n))
  shaped <- switch(form,
    long = list(
      records = a * b,
      keys = list(row = rep(keys$row, b), col = rep(keys$col, each = a)),
      values = data.frame(value = as.vector(entries),
                          imputed = as.vector(t(missing)))),
    wide = list(
      records = 1,
      keys = list(),
      values = matrix(rows, n, dimnames = list(NULL, entry_labels(labels)))),
    columns = list(
      records = b,
      keys = list(col = keys$col),
      values = matrix(aperm(entries, c(2, 3, 1)), b * n,
                      dimnames = list(NULL, labels$row))),
    rows = list(
      records = a,
      keys = list(row = keys$row),
      values = matrix(aperm(entries, c(1, 3, 2)), a * n,
                      dimnames = list(NULL, labels$col))))
  observation <- rep(seq_len(n), each = shaped$records)
  key_columns <- c(list(observation = keys$observation[observation]),
                   lapply(shaped$keys, rep, times = n))
  names(key_columns) <- keys$names[names(key_columns)]
  covariates <- imputations$covariates
  parts <- c(list(as.data.frame(key_columns, optional = TRUE)),
             if (!is.null(covariates)) {
               list(covariates[observation, , drop = FALSE])
             },
             list(as.data.frame(shaped$values, optional = TRUE)))
  frame <- do.call(cbind, parts)
  rownames(frame) <- NULL
  check_frame_names(names(frame), form, call)
  frame
}

# The observation, row and column keys of the data: the numbers their names
# stand for, factors of their names, or whole numbers; with the names of
# their columns and the labels of the rows and columns as variables.
observation_keys <- function(data) {
  names <- if (length(data$dim) == 3) {
    data$dimnames
  } else {
    list(NULL, NULL, data$dimnames[[1]])
  }
  extents <- c(data$a, data$b, data$n)
  key <- function(side) {
    labels <- names[[side]]
    if (is.null(labels)) return(seq_len(extents[side]))
    label_values(labels) %||% factor(labels, levels = unique(labels))
  }
  defaults <- c(row = "row", col = "col", observation = "observation")
  given <- names(names) %||% rep("", 3)
  reserved <- c(".imp", ".id", "value", "imputed")
  usable <- !is.na(given) & nzchar(given) & !duplicated(given) &
    !(given %in% reserved)
  key_names <- ifelse(usable, given, defaults)
  list(row = key(1), col = key(2), observation = key(3),
       names = stats::setNames(key_names, names(defaults)),
       labels = list(row = names[[1]] %||% paste0("row", seq_len(data$a)),
                     col = names[[2]] %||% paste0("col", seq_len(data$b))))
}

# `<row>_<column>` for each entry, in vec order.
entry_labels <- function(labels) {
  make.unique(paste(rep(labels$row, length(labels$col)),
                    rep(labels$col, each = length(labels$row)), sep = "_"))
}

# Columns of one name would be silently merged or renamed by most tools.
check_frame_names <- function(names, form, call) {
  clash <- unique(names[duplicated(names)])
  if (length(clash) > 0) {
    abort_argument("form", "a form whose columns have distinct names",
                   sprintf(paste(
                     "\"%s\", which has two columns named `%s` (rename the",
                     "covariate or the dimnames that repeat it)"), form,
                     clash[1]), call)
  }
}

# The draws as a plain list: simulate() names them and attaches its seed.
strip_attributes <- function(values) {
  attributes(values) <- NULL
  values
}
