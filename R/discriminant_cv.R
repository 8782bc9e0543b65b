#' Cross-validated error of a discriminant analysis
#'
#' Refits a model from [mpem_da()] without each fold of its observations and
#' classifies the fold's observations, with their gaps, under that fit: the
#' error to expect on new observations, which the error on the model's own
#' observations understates.
#'
#' The folds are drawn at random within each class, so that every class is
#' spread evenly over them; with `folds = "loo"` each observation is a fold
#' (leave-one-out, as `MASS::lda(CV = TRUE)`). Each refit has the model's
#' covariance, structures, family, ridge and covariates and starts from the
#' model's estimates. The prior is the model's when it was given, and
#' otherwise the classes' proportions among the fold's training
#' observations.
#'
#' @param model A model from [mpem_da()].
#' @param folds The number of folds, from 2 to the number of observations,
#'   or `"loo"` for leave-one-out.
#' @param seed `NULL`, or an integer for [set.seed()] before the folds are
#'   drawn, after which the random number generator's state is restored, as
#'   in [stats::simulate()].
#'
#' @return An object of class `"mpem_da_cv"`, a list with
#' \describe{
#'   \item{`error`}{The share of observations classified wrongly (weights
#'     counted).}
#'   \item{`class`, `posterior`}{Each observation's class and posterior
#'     probabilities from the fit without its fold, as [predict.mpem_da()]
#'     gives them.}
#'   \item{`confusion`}{The table of true (rows) against predicted
#'     classes.}
#'   \item{`folds`}{The fold of each observation.}
#' }
#' with the attribute `"seed"` as [stats::simulate()] gives it. Its
#' `print()` method shows the error and the confusion table.
#' @seealso [predict.mpem_da()].
#' @export
#' @examples
#' x <- array(t(as.matrix(datasets::iris[, 1:4])), c(2, 2, 150))
#' x[1, 2, seq(1, 150, by = 3)] <- NA  # no sepal width for a third
#' model <- mpem_da(x, datasets::iris$Species)
#' mpem_da_cv(model, folds = 5, seed = 1)
mpem_da_cv <- function(model, folds = 10, seed = NULL) {
  call <- sys.call()
  if (!inherits(model, "mpem_da")) {
    abort_argument("model", "a model from mpem_da()", describe(model), call)
  }
  n <- model$data$n
  if (identical(folds, "loo")) folds <- n
  folds <- check_whole_number(folds, "folds", 2, call)
  if (folds > n) {
    abort_argument("folds", sprintf(
      'a number of folds from 2 to the number of observations (%d), or "loo"',
      n), describe(folds), call)
  }
  check_classes_for_folds(model, call)
  result <- with_simulation_seed(seed, function() {
    list(fold = stratified_folds(model$groups, folds))
  })
  fold <- result$fold
  posterior <- matrix(NA_real_, n, length(model$classes),
                      dimnames = list(observation_labels(model$data),
                                      model$classes))
  held_out <- lapply_with_progress(seq_len(folds), function(f) {
    training <- which(fold != f)
    testing <- which(fold == f)
    refitted <- model
    refitted$fits <- fit_classes(model, training, model$fits,
                                 sprintf("Fold %d of %d, ", f, folds), call)
    prior <- if (model$prior_given) model$prior else {
      counts <- vapply(split(model$weights[training], model$groups[training]),
                       sum, numeric(1))
      counts / sum(counts)
    }
    frame <- if (!is.null(model$covariate_frame)) {
      model$covariate_frame[testing, , drop = FALSE]
    }
    group_posterior(class_loglik(refitted,
                                 model$data$rows[testing, , drop = FALSE],
                                 frame, call), log(prior))$posterior
  }, name = "mpem_da_cv()")
  for (f in seq_len(folds)) posterior[fold == f, ] <- held_out[[f]]
  predicted <- factor(model$classes[most_probable(posterior)],
                      levels = model$classes)
  wrong <- predicted != model$groups
  structure(list(
    error = sum(model$weights[wrong]) / sum(model$weights),
    class = predicted, posterior = posterior,
    confusion = table(class = model$groups, predicted = predicted),
    folds = fold), seed = attr(result, "seed"), class = "mpem_da_cv")
}

# Folds drawn within each class: its observations in random order dealt to
# the folds in turn, continuing where the previous class stopped, so that
# folds and classes stay balanced.
stratified_folds <- function(groups, folds) {
  fold <- integer(length(groups))
  dealt <- 0L
  for (k in levels(groups)) {
    members <- which(groups == k)
    members <- members[sample.int(length(members))]
    fold[members] <- (dealt + seq_along(members) - 1L) %% folds + 1L
    dealt <- dealt + length(members)
  }
  fold
}

# A class with a single observation has none left to fit when its fold is
# held out.
check_classes_for_folds <- function(model, call) {
  sizes <- table(model$groups)
  single <- names(sizes)[sizes < 2]
  if (length(single) > 0) {
    abort_argument("model", paste(
      "a model whose classes have at least two observations each, so that",
      "every class keeps one to fit when a fold is left out"),
      sprintf('a model whose class "%s" has one observation', single[1]),
      call)
  }
}

#' @rdname mpem_da_cv
#' @param x A cross-validation from `mpem_da_cv()`.
#' @param digits Significant digits for printing.
#' @param ... Unused.
#' @export
print.mpem_da_cv <- function(x, digits = 3, ...) {
  folds <- max(x$folds)
  cat(sprintf("Cross-validated error (%s): %s\n\n",
              if (folds == length(x$folds)) "leave-one-out" else
                sprintf("%d folds", folds),
              format(x$error, digits = digits)))
  print(x$confusion)
  invisible(x)
}
