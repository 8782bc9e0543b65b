# What the data must hold for the fit to exist, checked before it starts.

# Every row and every column of the observation matrices must be observed
# somewhere: the variance of one that never is has no information in the data.
# A single entry never observed, its row and column observed elsewhere, keeps
# an identified variance but not a mean, so it is only warned about.
# `seen` marks the entries observed in an observation of positive weight.
check_identified <- function(seen, data, call) {
  a <- data$a
  b <- data$b
  if (!any(seen)) {
    abort_argument("x", "data with at least one observed entry",
                   "data whose entries are all missing", call)
  }
  seen <- matrix(seen, a, b)
  names <- entry_dimnames(data)
  for (side in c("row", "column")) {
    never <- which(if (side == "row") rowSums(seen) == 0 else colSums(seen) == 0)
    if (length(never) > 0) {
      label <- (if (side == "row") names[[1]] else names[[2]])[never[1]]
      abort_argument("x", sprintf(
        "data with every %s of the observation matrices observed somewhere", side),
        sprintf("%s %d%s missing in every observation (its variance is not identified)",
                side, never[1],
                if (is.null(label)) "" else sprintf(" (\"%s\")", label)), call)
    }
  }
  if (any(!seen)) {
    entries <- entry_names(matrix(0, a, b, dimnames = names))[!seen]
    warn_classed("tulvane_fit_warning", paste(
      "Entries missing in every observation, whose means are not identified",
      "and stay at their starting values:", paste(entries, collapse = ", ")),
      call)
  }
}

# An unstructured a x b fit (in the layout of `setup`) needs more observations than max(a / b, b / a)
# for its maximum-likelihood estimate to exist, and is poorly determined below
# a / b + b / a + 1. Structures and a ridge relax this; gaps can tighten it,
# which the fit itself then reports.
check_enough_observations <- function(n, setup, call) {
  if (setup$ridge > 0 || setup$row_structure$type != "unstructured" ||
      setup$col_structure$type != "unstructured") return(invisible())
  a <- setup$a
  b <- setup$b
  needed <- floor(max(a / b, b / a)) + 1
  if (n < needed) {
    abort_argument("x", sprintf(paste(
      "data with at least %d observations for an unstructured %d x %d fit",
      "(or use `ridge` > 0 or a structured `row_structure`/`col_structure`)"),
      needed, a, b), sprintf("%d %s", n,
                             if (n == 1) "observation" else "observations"),
      call)
  }
  if (n < a / b + b / a + 1) {
    warn_classed("tulvane_fit_warning", sprintf(paste(
      "%d observations are barely enough for an unstructured %d x %d fit: its",
      "covariance estimates are poorly determined; consider `ridge` > 0 or a",
      "structure."), n, a, b), call)
  }
}
