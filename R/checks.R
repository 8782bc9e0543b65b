# Argument checks of the exported functions. Each failure is an error of
# class "tulvane_argument_error" whose message names the argument and says
# what was expected, and whose call is the user's call.

# `given` describes what the user passed (see describe()).
abort_argument <- function(argument, expected, given, call) {
  message <- sprintf("`%s` must be %s, not %s.", argument, expected, given)
  stop(structure(
    class = c("tulvane_argument_error", "error", "condition"),
    list(message = message, call = call, argument = argument)
  ))
}

# A short description of what the user gave, for error messages.
describe <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.data.frame(value)) return("a data frame")
  if (is.function(value)) return("a function")
  if (is.list(value) && !is.array(value)) {
    return(sprintf("a list of length %d", length(value)))
  }
  dim <- dim(value)
  type <- if (is.numeric(value)) "numeric" else typeof(value)
  if (length(dim) >= 2) {
    return(sprintf("a %s %s", paste(dim, collapse = " x "),
                   if (length(dim) == 2) paste(type, "matrix") else
                     paste(type, "array")))
  }
  if (length(value) == 1 && is.atomic(value)) {
    return(if (is.character(value)) encodeString(value, quote = "\"") else
      format(value))
  }
  sprintf("a %s vector of length %d", type, length(value))
}

# A warning of the package's own `class`, raised in the user's `call`.
warn_classed <- function(class, message, call) {
  warning(structure(class = c(class, "warning", "condition"),
                    list(message = message, call = call)))
}

# A message of the package's own `class`, for the user's `call`.
inform_classed <- function(class, message, call) {
  message(structure(class = c(class, "message", "condition"),
                    list(message = paste0(message, "\n"), call = call)))
}

`%||%` <- function(value, default) if (is.null(value)) default else value

# A plain copy of a user's vector or array, made by reading it only. R's own
# comparisons, rep(), matrix() and aperm() ask a wrapped (ALTREP) vector for
# writable values, which makes it forget what it knows of them (sorted, free
# of NA): the checks and conversions work on this copy instead.
plain_copy <- function(value) {
  if (!is.atomic(value) || is.null(value)) return(value)
  copy <- value[seq_along(value)]
  attributes(copy) <- attributes(value)
  copy
}

is_single_number <- function(value) {
  is.numeric(value) && length(value) == 1 && is.null(dim(value)) &&
    !is.na(value)
}

# Whole numbers are passed on as R integers, so they stop at R's largest.
is_whole_number <- function(value, minimum) {
  is_single_number(value) && is.finite(value) && value == round(value) &&
    value >= minimum && value <= .Machine$integer.max
}

check_whole_number <- function(value, argument, minimum, call) {
  if (!is_whole_number(value, minimum)) {
    abort_argument(argument, sprintf(
      "a single whole number from %d to %d", minimum, .Machine$integer.max),
      describe(value), call)
  }
  as.integer(value)
}

# A seed of set.seed(): NULL, or a whole number that R's integers hold
# (set.seed() would cut a fraction off, and refuses larger numbers with a
# message of its own).
check_seed <- function(seed, call) {
  if (is.null(seed) || is_whole_number(seed, -.Machine$integer.max)) {
    return(seed)
  }
  abort_argument("seed", sprintf(
    "NULL or a single whole number from %d to %d", -.Machine$integer.max,
    .Machine$integer.max), describe(seed), call)
}

# One of `choices`; the first when left at the default, all of them, as
# match.arg() does.
check_choice <- function(value, argument, choices, call) {
  if (identical(value, choices)) return(choices[1])
  if (!(is.character(value) && length(value) == 1 && value %in% choices)) {
    abort_argument(argument, paste0('"', choices, '"', collapse = " or "),
                   describe(value), call)
  }
  value
}

check_flag <- function(value, argument, call) {
  if (!(is.logical(value) && length(value) == 1 && !is.na(value))) {
    abort_argument(argument, "TRUE or FALSE", describe(value), call)
  }
  value
}

# Non-negative finite observation weights: one per observation, or one value
# for all of them.
check_weights <- function(weights, n, call, positive_sum = FALSE) {
  weights <- plain_copy(weights)
  expected <- if (n == 1) {
    sprintf("a single finite %s number (the weight of the one observation)",
            if (positive_sum) "positive" else "non-negative")
  } else {
    sprintf("a numeric vector of length 1 or %d (one per observation) with finite, non-negative values and a finite sum%s",
            n, if (positive_sum) " that are not all zero" else "")
  }
  if (!is.numeric(weights) || !is.null(dim(weights)) ||
      !(length(weights) %in% c(1, n))) {
    abort_argument("weights", expected, describe(weights), call)
  }
  problem <- if (anyNA(weights)) {
    sprintf("weights with %d NA value%s, the first at position %d",
            sum(is.na(weights)), if (sum(is.na(weights)) > 1) "s" else "",
            which(is.na(weights))[1])
  } else if (any(!is.finite(weights))) {
    sprintf("weights with a value of %s at position %d",
            format(weights[!is.finite(weights)][1]), which(!is.finite(weights))[1])
  } else if (any(weights < 0)) {
    sprintf("weights with a negative value, %s at position %d",
            format(weights[weights < 0][1]), which(weights < 0)[1])
  } else if (!is.finite(sum(weights))) {
    "weights whose sum overflows"
  } else if (positive_sum && !(sum(weights) > 0)) {
    "weights that are all zero"
  }
  if (!is.null(problem)) {
    abort_argument("weights", expected,
                   if (n == 1) describe(weights) else problem, call)
  }
  rep_len(as.double(weights), n)
}

# A finite numeric matrix of the given shape; returns it as a plain double
# matrix (no dimnames).
check_matrix <- function(value, argument, rows, cols, call, what = "") {
  value <- plain_copy(value)
  expected <- sprintf("a finite%s numeric %d x %d matrix", what, rows, cols)
  if (!is.numeric(value) || !identical(as.integer(dim(value)),
                                       as.integer(c(rows, cols)))) {
    abort_argument(argument, expected, describe(value), call)
  }
  if (any(!is.finite(value))) {
    abort_argument(argument, expected, "a matrix with entries that are not finite",
                   call)
  }
  matrix(as.double(value), rows, cols)
}

# Symmetric up to rounding relative to the matrix's largest entry, so that
# the test does not depend on the units.
is_nearly_symmetric <- function(value) {
  max(abs(value - t(value))) <= 100 * .Machine$double.eps * max(abs(value))
}

is_positive_definite <- function(value) {
  all(is.finite(value)) && is_nearly_symmetric(value) &&
    !inherits(try(chol(value), silent = TRUE), "try-error")
}

# A symmetric positive definite matrix of the given order.
check_precision <- function(value, argument, order, call) {
  value <- check_matrix(value, argument, order, order, call,
                        " symmetric positive definite")
  symmetric <- is_nearly_symmetric(value)
  if (!symmetric || inherits(try(chol(value), silent = TRUE), "try-error")) {
    abort_argument(argument, sprintf(
      "a finite symmetric positive definite numeric %d x %d matrix", order,
      order), if (symmetric) "a matrix that is not positive definite" else
        "an asymmetric matrix", call)
  }
  value
}

# A confidence level of confint().
check_level <- function(level, call) {
  if (!(is_single_number(level) && level > 0 && level < 1)) {
    abort_argument("level", "a single number between 0 and 1", describe(level),
                   call)
  }
  level
}

# confint()'s `parm` as names among `names`: all of them when missing, and
# positions turned into names; `expected` says what it may be.
check_parm <- function(parm, names, expected, call) {
  if (is.null(parm)) return(names)
  given <- parm
  if (is.numeric(parm)) {
    outside <- !(parm %in% seq_along(names))
    if (any(outside)) {
      abort_argument("parm", expected, sprintf(
        "position %s (there are %d)", format(parm[outside][1]), length(names)),
        call)
    }
    parm <- names[parm]
  }
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% names)) {
    unknown <- if (is.character(parm)) parm[!(parm %in% names)] else NULL
    abort_argument("parm", expected, if (length(unknown) > 0) {
      encodeString(unknown[1], quote = "\"")
    } else describe(given), call)
  }
  parm
}

# Column labels of intervals, as stats::confint() writes them: "2.5 %".
percent_labels <- function(probabilities) {
  paste(format(100 * probabilities, trim = TRUE, scientific = FALSE,
               digits = 3), "%")
}
