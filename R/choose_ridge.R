#' Choose the ridge of a fit by cross-validation over observations
#'
#' Splits the observations into `folds` groups at random; for each group
#' and each value of `ridge`, fits the model to the other observations and
#' scores the fit by the observed-data log-likelihood of the held-out
#' observations (their observed entries under the fit's estimates). The
#' ridge with the largest total held-out log-likelihood is chosen. Set a seed
#' with [set.seed()] beforehand for reproducible folds.
#'
#' @param x The data, in any form [mpem_fit()] takes.
#' @param ridge The values to try: non-negative numbers.
#' @param folds The number of groups, from 2 to the number of observations.
#' @param ... Further arguments of [mpem_fit()] (`nrow`, `ncol`,
#'   `row_structure`, `col_structure`, `max_iter`, `tol`, ...), used for every
#'   fit. Weights are not supported here.
#'
#' @return An object of class `"mpem_ridge_cv"`: a list with `ridge` (the
#'   chosen value), `table` (a data frame with each `ridge`, its held-out
#'   log-likelihood `heldout_loglik` summed over the folds, its standard error
#'   across folds `se`, and the number of folds whose fit failed `failed`),
#'   and `folds` (the fold of each observation). A value whose fit fails on
#'   some fold (too few observations for it, say) scores `-Inf`. Arguments
#'   that no fit can take stop at the first fit, as they would in
#'   [mpem_fit()]; a choice at the largest value tried (or the smallest,
#'   unless it is 0) warns that the best may lie beyond the grid.
#' @seealso [mpem_fit()] for what the ridge does.
#' @export
#' @examples
#' # Seatbelts: 4 series by 12 months, one observation per year (16 years):
#' # too few years for an unstructured fit to be reliable
#' belts <- log(datasets::Seatbelts[, c("DriversKilled", "drivers", "front", "rear")])
#' x <- array(t(belts[1:192, ]), c(4, 12, 16),
#'            dimnames = list(colnames(belts), month.abb, 1969:1984))
#' set.seed(1)
#' choice <- mpem_choose_ridge(x, ridge = c(0.3, 1, 3, 10), folds = 4)
#' choice
#' fit <- mpem_fit(x, ridge = choice$ridge)
mpem_choose_ridge <- function(x, ridge = c(0, 0.1, 0.3, 1, 3, 10), folds = 5,
                              ...) {
  call <- sys.call()
  arguments <- list(...)
  data <- observation_rows(x, arguments$nrow, arguments$ncol, call)
  if (!is.null(arguments$weights)) {
    abort_argument("...", "arguments of mpem_fit() other than `weights`",
                   "`weights`", call)
  }
  if (!(is.numeric(ridge) && length(ridge) >= 1 && all(is.finite(ridge)) &&
        all(ridge >= 0))) {
    abort_argument("ridge", "a vector of non-negative finite numbers",
                   describe(ridge), call)
  }
  n <- data$n
  folds <- check_whole_number(folds, "folds", 2, call)
  if (folds > n) {
    abort_argument("folds", sprintf("at most the number of observations, %d", n),
                   describe(folds), call)
  }
  fold_of <- sample(rep_len(seq_len(folds), n))
  rows <- data$rows
  # the covariates of the mean, made once, go with their observations
  covariates <- new_mean_model(arguments$mean %||% ~ 1, arguments$data, NULL,
                               NULL, n, data$a, data$b, call)$covariates
  arguments$mean <- arguments$data <- NULL
  arguments$nrow <- data$a
  arguments$ncol <- data$b
  bar <- start_progress("mpem_choose_ridge()", total = length(ridge) * folds)
  scores <- vapply(ridge, function(value) {
    vapply(seq_len(folds), function(fold) {
      on.exit(update_progress(bar))
      train <- fold_of != fold
      fit <- tryCatch(
        suppressWarnings(without_progress(do.call(mpem_fit, c(list(
          rows[train, , drop = FALSE], ridge = value,
          mean = covariates[train, , drop = FALSE]), arguments)))),
        # a fold too small for the fit (or whose covariates miss a level)
        # scores -Inf; a wrong argument is wrong on every fold, and is
        # reported at once as the user's own
        tulvane_argument_error = function(e) {
          if (e$argument %in% c("x", "mean")) return(NULL)
          e$call <- call
          stop(e)
        },
        tulvane_fit_error = function(e) NULL)
      if (is.null(fit)) return(-Inf)
      sum(fit_moments(fit, rows[!train, , drop = FALSE],
                      covariates = covariates[!train, , drop = FALSE])$loglik)
    }, numeric(1))
  }, numeric(folds))
  scores <- matrix(scores, folds)
  table <- data.frame(
    ridge = ridge,
    heldout_loglik = colSums(scores),
    se = apply(scores, 2, function(s) {
      if (all(is.finite(s))) stats::sd(s) * sqrt(folds) else NA_real_
    }),
    failed = colSums(!is.finite(scores)))
  best <- which.max(table$heldout_loglik)
  if (length(best) == 0 || !is.finite(table$heldout_loglik[best])) {
    abort_fit("No value of `ridge` gave a fit on every fold.")
  }
  warn_grid_edge(ridge, best, call)
  structure(list(ridge = ridge[best], table = table, folds = fold_of),
            class = "mpem_ridge_cv")
}

# A choice at the end of the grid may be short of the best value, which lies
# beyond it; 0, the maximum-likelihood fit, is an end of every grid.
warn_grid_edge <- function(ridge, best, call) {
  chosen <- ridge[best]
  if (length(unique(ridge)) < 2 || chosen == 0) return(invisible())
  edge <- if (chosen == max(ridge)) "largest" else if (chosen == min(ridge)) "smallest"
  if (is.null(edge)) return(invisible())
  warn_classed("tulvane_fit_warning", sprintf(paste(
    "The chosen ridge, %s, is the %s value tried: the best may lie beyond",
    "it. Try a grid that reaches further."), format(chosen), edge), call)
}

#' @export
print.mpem_ridge_cv <- function(x, digits = 4, ...) {
  cat(sprintf("Ridge chosen by %d-fold cross-validation: %s\n",
              max(x$folds), format(x$ridge, digits = digits)))
  print(x$table, digits = digits, row.names = FALSE)
  invisible(x)
}
