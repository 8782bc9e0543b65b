# What discriminant analysis and mixtures share: each group of observations
# (a class, a component) has a fit by mpem_fit(), and an observation's
# probability of each group comes from its observed-data log-likelihood under
# each, so that every observation is judged on its own observed entries.

# The observations `keep` of `data` (from observation_rows()) in a form that
# mpem_fit() takes back, with their row, column and observation names: an
# array when `x` was one, the n x (a b) matrix otherwise (give `nrow`).
observations_of <- function(data, keep = seq_len(data$n)) {
  rows <- data$rows[keep, , drop = FALSE]
  if (length(data$dim) != 3) return(rows)
  names <- data$dimnames
  if (!is.null(names)) names[3] <- list(names[[3]][keep])
  shape_like_x(rows, list(dim = c(data$a, data$b, length(keep)), a = data$a,
                          b = data$b, dimnames = names))
}

# The posterior probabilities of the groups, n x G, from the observations'
# log-likelihoods under each group (n x G) and the groups' log prior
# probabilities; `density` is each observation's log-density under the
# mixture. Normalised on the log scale, so that an observation far from
# every group keeps its probabilities; one with nothing observed (a
# log-likelihood of 0 under every group) keeps the prior.
group_posterior <- function(loglik, log_prior) {
  joint <- sweep(loglik, 2, log_prior, "+")
  top <- joint[cbind(seq_len(nrow(joint)), max.col(joint, "first"))]
  scaled <- exp(joint - top)
  total <- rowSums(scaled)
  list(posterior = scaled / total, density = top + log(total))
}

# The group of largest posterior probability, the first of ties.
most_probable <- function(posterior) max.col(posterior, "first")

# A condition of a fit raised again in the user's call.
in_call <- function(condition, call) {
  condition$call <- call
  condition
}

# The arguments of mpem_fit() that a group's fit sets from its part of the
# data: an error about them is about that part.
group_arguments <- c("x", "weights", "mean", "data")

# Evaluates `expr`, the fit of one group, so that its errors and warnings
# about the data say which group they are about (`label`, such as
# 'Class "a"') and come from the user's `call`.
within_group <- function(label, call, expr) {
  relabel <- function(condition) {
    condition$message <- sprintf("%s: %s", label, conditionMessage(condition))
    condition$call <- call
    condition
  }
  withCallingHandlers(
    expr,
    tulvane_argument_error = function(e) {
      if (!(e$argument %in% group_arguments)) stop(in_call(e, call))
      stop(relabel(e))
    },
    tulvane_fit_error = function(e) stop(relabel(e)),
    warning = function(w) {
      warning(relabel(w))
      invokeRestart("muffleWarning")
    })
}

# The arguments of mpem_fit() that a function on groups passes through its
# `...`: named, and none of those it sets itself for each group.
check_fit_arguments <- function(arguments, own, call) {
  names <- names(arguments) %||% rep("", length(arguments))
  fit_arguments <- setdiff(names(formals(mpem_fit)), own)
  unknown <- names[!(names %in% fit_arguments)]
  if (length(unknown) > 0) {
    abort_argument("...", sprintf(
      "named arguments of mpem_fit() other than %s",
      paste0("`", own, "`", collapse = ", ")),
      if (nzchar(unknown[1])) sprintf("`%s`", unknown[1]) else
        "an unnamed argument", call)
  }
  arguments
}

# mpem_fit() with `arguments`, a named list, called by their names so that
# the fit's call and its conditions show names rather than the data.
fit_group <- function(arguments) {
  frame <- list2env(arguments, parent = environment(mpem_fit))
  eval(as.call(c(quote(mpem_fit),
                 sapply(names(arguments), as.name, simplify = FALSE))), frame)
}
