# A limit of setTimeLimit() that passes stops a computation with R's ordinary
# error, raised wherever R last looked at the clock: at an interrupt check of
# a compiled pass, or anywhere in the R code of the EM loop. It is passed on
# in the user's call, so that it reads "Error in mpem_fit(x)" rather than
# naming one of the package's internal functions.

# Whether `condition` is R's error for a time limit that has passed.
is_time_limit <- function(condition) {
  conditionMessage(condition) %in% gettext(c(
    "reached elapsed time limit", "reached CPU time limit",
    "reached session elapsed time limit", "reached session CPU time limit"),
    domain = "R")
}

# Raises R's time-limit error again, in the user's call.
abort_time_limit <- function(condition) {
  condition$call <- user_call()
  stop(condition)
}

# `expr`, whose time-limit error, if one comes, is raised in the user's call.
time_limit_in_user_call <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (is_time_limit(e)) abort_time_limit(e)
  })
}

# The call through which the user entered the package: that of the outermost
# frame running one of its functions.
user_call <- function() {
  namespace <- environment(user_call)
  for (frame in seq_len(sys.nframe())) {
    if (identical(environment(sys.function(frame)), namespace)) {
      return(sys.call(frame))
    }
  }
  NULL
}

# A tryCatch() handler that gives `value` in place of an error, except for a
# time limit, which R lifts once it has passed: a search that falls back on
# `value` when a step fails must not go on without it.
value_on_error <- function(value) {
  function(e) {
    if (is_time_limit(e)) abort_time_limit(e)
    value
  }
}
