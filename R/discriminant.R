#' Discriminant analysis of matrix-variate observations with missing entries
#'
#' Fits the matrix-normal (or matrix-t) model of each class of labelled
#' observations with gaps, with a covariance shared by the classes (linear
#' discriminant analysis, as [MASS::lda()]) or one per class (quadratic, as
#' [MASS::qda()]), for classifying new observations with their own gaps by
#' [predict.mpem_da()].
#'
#' With `covariance = "shared"` the model is one [mpem_fit()] whose mean has
#' a coefficient matrix per class (`mean = ~ 0 + class`, plus the terms of
#' `mean`, whose coefficients the classes share); with `"separate"` it is one
#' [mpem_fit()] per class, each with the mean `mean`. Both are
#' maximum-likelihood fits of the observed entries, missing at random, by
#' the exact EM algorithm of [mpem_fit()], whose arguments (structures,
#' `ridge`, `family`, `threads`, ...) pass through `...`.
#'
#' An observation's posterior probability of class \eqn{k} is proportional
#' to \eqn{\pi_k f_k(x_O)}{pi_k f_k(x_O)}: the prior times the density of
#' its observed entries \eqn{x_O} under the class's fit, exact whatever
#' entries are missing. An observation with nothing observed gets the prior.
#'
#' @param x Labelled observations in any form that [mpem_fit()] takes: an
#'   `nrow` x `ncol` x `n` array, an `n` x (`nrow` * `ncol`) matrix or a
#'   list of matrices; entries that are not finite are missing. For
#'   `print()`, a model from `mpem_da()`.
#' @param groups The class of each observation: a factor, character,
#'   logical or whole-number vector of length `n`, without `NA`. Classes are
#'   the levels with observations, at least two.
#' @param nrow,ncol As in [mpem_fit()], when `x` is a matrix.
#' @param covariance `"shared"` for one covariance of all classes (linear
#'   boundaries), `"separate"` for one per class (quadratic boundaries).
#' @param prior `NULL` for the classes' proportions in the data (weights
#'   counted), or the prior probabilities of the classes, in the order of
#'   the levels or named after them, summing to 1.
#' @param mean A one-sided formula of covariates in `data` (`~ 1`, the
#'   default, for none). With `"shared"`, their coefficients are common to
#'   the classes, which differ by a mean matrix each; with `"separate"`,
#'   each class has its own.
#' @param data A data frame with one row per observation in which `mean` is
#'   evaluated; `NULL` (the default) when `mean` has no covariates.
#' @param weights `NULL`, or observation weights as in [mpem_fit()].
#' @param ... Further arguments of [mpem_fit()]: `row_structure`,
#'   `col_structure`, `ridge`, `family`, `df`, `threads`, `cl`, `max_iter`,
#'   `tol`, `separable`, `row_design`, `col_design`. `start` is not taken
#'   (each fit starts from its data).
#'
#' @return An object of class `"mpem_da"`, a list with
#' \describe{
#'   \item{`fits`}{The fits by [mpem_fit()]: one, named `"shared"`, or one
#'     per class, named after it.}
#'   \item{`classes`, `counts`, `prior`}{The classes, their numbers of
#'     observations (weights counted) and the prior.}
#'   \item{`means`}{The classes' means, an `nrow` x `ncol` x `K` array: with
#'     covariates, the average of the class's observations' means.}
#'   \item{`covariance`, `groups`, `weights`, `call`}{As given.}
#' }
#' The remaining elements serve [predict.mpem_da()] and [mpem_da_cv()].
#'
#' @seealso [predict.mpem_da()] to classify, [mpem_da_cv()] for the
#'   cross-validated error; [mpem_mixture()] for unlabelled observations.
#' @export
#' @examples
#' # Iris flowers as 2 x 2 matrices (sepal, petal x length, width), with
#' # 20% of the measurements hidden
#' set.seed(1)
#' measured <- as.matrix(datasets::iris[, 1:4])
#' x <- array(t(measured), c(2, 2, 150),
#'            dimnames = list(c("Length", "Width"), c("Sepal", "Petal"), NULL))
#' x[sample(length(x), 0.2 * length(x))] <- NA
#' model <- mpem_da(x, datasets::iris$Species)
#' model
#' predicted <- predict(model)
#' table(predicted$class, datasets::iris$Species)
#' # a flower whose petal width alone was measured
#' flower <- matrix(c(NA, NA, NA, 1.8), 2, 2,
#'                  dimnames = list(c("Length", "Width"), c("Sepal", "Petal")))
#' round(predict(model, list(flower))$posterior, 3)
mpem_da <- function(x, groups, nrow = NULL, ncol = NULL,
                    covariance = c("shared", "separate"), prior = NULL,
                    mean = ~ 1, data = NULL, weights = NULL, ...) {
  call <- sys.call()
  covariance <- check_choice(covariance, "covariance", c("shared", "separate"),
                             call)
  observations <- observation_rows(x, nrow, ncol, call)
  n <- observations$n
  groups <- check_groups(groups, n, call)
  weights <- check_weights(weights %||% 1, n, call, positive_sum = TRUE)
  if (!inherits(mean, "formula") || length(mean) != 2) {
    abort_argument("mean", "a one-sided formula such as ~ 1 or ~ age",
                   describe(mean), call)
  }
  # the classes' fits take their rows of the covariates from `data`
  if ((has_terms(mean) || !is.null(data)) &&
      !(is.data.frame(data) && nrow(data) == n)) {
    abort_argument("data", sprintf(paste(
      "a data frame with the variables of `mean` and one row per",
      "observation (%d rows)%s"), n, if (!has_terms(mean)) ", or NULL" else ""),
      describe(data), call)
  }
  # a mean without terms keeps no frame alive in the model
  if (!has_terms(mean)) environment(mean) <- baseenv()
  settings <- check_fit_arguments(list(...), c(
    "x", "nrow", "ncol", "weights", "start", "mean", "data", "keep_cov"),
    call)
  counts <- vapply(split(weights, groups), sum, numeric(1))
  model <- structure(list(
    covariance = covariance, classes = levels(groups), groups = groups,
    counts = counts, prior_given = !is.null(prior),
    prior = if (is.null(prior)) counts / sum(counts) else
      check_prior(prior, levels(groups), call),
    data = observations, covariate_frame = data, mean = mean,
    class_variable = if ("class" %in% names(data)) ".class" else "class",
    weights = weights, settings = settings, call = call), class = "mpem_da")
  model$fits <- fit_classes(model, seq_len(n), NULL, "", call)
  model$means <- class_means(model)
  model
}

# The fits of the model's classes on observations `keep`, started from
# `start` (fits like the model's own, or NULL); `label` says in errors
# which part of the data they are (a fold), `call` is the user's.
fit_classes <- function(model, keep, start, label, call) {
  data <- model$data
  groups <- model$groups[keep]
  frame <- if (!is.null(model$covariate_frame)) {
    model$covariate_frame[keep, , drop = FALSE]
  }
  common <- c(list(nrow = data$a, ncol = data$b), model$settings)
  if (model$covariance == "shared") {
    fit <- within_group(paste0(label, "The shared fit"), call, fit_group(c(
      list(x = observations_of(data, keep), weights = model$weights[keep],
           mean = shared_formula(model),
           data = class_frame(model, frame, groups, length(keep)),
           start = start$shared),
      common)))
    return(list(shared = fit))
  }
  fits <- lapply(model$classes, function(k) {
    members <- groups == k
    # without terms, mpem_fit()'s own intercept, which needs no model frame
    mean <- if (has_terms(model$mean)) {
      list(mean = model$mean, data = frame[members, , drop = FALSE])
    }
    within_group(sprintf('%sClass "%s"', label, k), call, fit_group(c(
      list(x = observations_of(data, keep[members]),
           weights = model$weights[keep][members], start = start[[k]]),
      mean, common)))
  })
  stats::setNames(fits, model$classes)
}

# The mean of the shared fit: a mean matrix per class, and the coefficients
# of the terms of the user's `mean`, common to the classes.
shared_formula <- function(model) {
  terms <- attr(stats::terms(model$mean), "term.labels")
  formula <- stats::reformulate(c(model$class_variable, terms),
                                intercept = FALSE)
  environment(formula) <- environment(model$mean)
  formula
}

# The covariates `frame` (NULL for none) of n observations with their
# classes `classes` as the shared fit's factor.
class_frame <- function(model, frame, classes, n) {
  if (is.null(frame)) frame <- data.frame(row.names = seq_len(n))
  frame[[model$class_variable]] <- factor(classes, levels = model$classes)
  frame
}

# The n x K log-likelihoods of the observed entries of `rows` under each
# class, with the covariates `frame` (NULL without).
class_loglik <- function(model, rows, frame, call) {
  n <- nrow(rows)
  loglik <- vapply(model$classes, function(k) {
    if (model$covariance == "shared") {
      fit <- model$fits$shared
      covariates <- new_covariates(fit$mean_model,
                                   class_frame(model, frame, rep(k, n), n), n,
                                   call)
    } else {
      fit <- model$fits[[k]]
      covariates <- new_covariates(fit$mean_model, frame, n, call)
    }
    fit_moments(fit, rows, covariates = covariates)$loglik
  }, numeric(n))
  matrix(loglik, n, length(model$classes))
}

# Each class's mean: the weighted average of the means of its observations.
class_means <- function(model) {
  data <- model$data
  fits <- model$fits
  means <- vapply(model$classes, function(k) {
    members <- model$groups == k
    fit <- fits$shared %||% fits[[k]]
    covariates <- if (model$covariance == "shared") {
      fit$mean_model$covariates[members, , drop = FALSE]
    } else fit$mean_model$covariates
    weights <- model$weights[members]
    drop(crossprod(weights, observation_means_of(fit, covariates))) /
      sum(weights)
  }, numeric(data$a * data$b))
  array(means, c(data$a, data$b, length(model$classes)),
        c(entry_dimnames(data) %||% list(NULL, NULL), list(model$classes)))
}

check_groups <- function(groups, n, call) {
  expected <- sprintf(paste(
    "a factor, character, logical or whole-number vector with the class of",
    "each observation (%d), without NA, of at least two classes"), n)
  plain <- plain_copy(groups)
  kind_ok <- is.factor(plain) || is.character(plain) || is.logical(plain) ||
    (is.numeric(plain) && all(plain == round(plain), na.rm = TRUE))
  if (!kind_ok || !is.null(dim(plain)) || length(plain) != n) {
    abort_argument("groups", expected, describe(groups), call)
  }
  if (anyNA(plain)) {
    abort_argument("groups", expected, sprintf(
      "classes with NA at observation %d", which(is.na(plain))[1]), call)
  }
  groups <- droplevels(as.factor(plain))
  if (nlevels(groups) < 2) {
    abort_argument("groups", expected, sprintf("the single class \"%s\"",
                                               levels(groups)), call)
  }
  groups
}

check_prior <- function(prior, classes, call) {
  expected <- sprintf(paste(
    "NULL or the prior probabilities of the %d classes (%s), in that order",
    "or named after them, non-negative and summing to 1"), length(classes),
    paste(classes, collapse = ", "))
  prior <- plain_copy(prior)
  if (!is.numeric(prior) || !is.null(dim(prior)) ||
      length(prior) != length(classes) || any(!is.finite(prior)) ||
      any(prior < 0) || abs(sum(prior) - 1) > 1e-6) {
    abort_argument("prior", expected, if (is.numeric(prior) &&
                                           length(prior) == length(classes)) {
      sprintf("probabilities %s", paste(format(prior), collapse = ", "))
    } else describe(prior), call)
  }
  if (!is.null(names(prior))) {
    if (!setequal(names(prior), classes)) {
      abort_argument("prior", expected, sprintf(
        "probabilities named %s", paste(names(prior), collapse = ", ")), call)
    }
    prior <- prior[classes]
  }
  stats::setNames(as.double(prior) / sum(prior), classes)
}

#' Classify observations with missing entries
#'
#' Posterior class probabilities and the most probable class of new
#' observations (by default those the model was fitted to), each from the
#' exact density of its own observed entries under each class's fit, as
#' [MASS::predict.lda()] gives them.
#'
#' @param object A model from [mpem_da()].
#' @param newdata Observations of the model's shape in any form that
#'   [predict.mpem_fit()] takes; entries that are not finite are missing.
#'   Left out, the observations of the model.
#' @param prior The prior probabilities of the classes, as in [mpem_da()];
#'   the model's by default.
#' @param covariates With `newdata`, when the model's `mean` has
#'   covariates: a data frame with them, one row per new observation.
#' @param ... Unused.
#'
#' @return A list with
#' \describe{
#'   \item{`class`}{A factor of the most probable classes (the first of
#'     ties), with the model's classes as levels.}
#'   \item{`posterior`}{The n x K matrix of posterior probabilities, one
#'     column per class.}
#' }
#' @seealso [mpem_da_cv()] for classifications of observations left out of
#'   the fit.
#' @export
#' @examples
#' x <- array(t(as.matrix(datasets::iris[, 1:4])), c(2, 2, 150))
#' model <- mpem_da(x, datasets::iris$Species, covariance = "separate")
#' x[2, 1, 1:5] <- NA  # hide the petal lengths of five flowers
#' predict(model, x[, , 1:5], prior = c(0.8, 0.1, 0.1))
predict.mpem_da <- function(object, newdata, prior = object$prior,
                            covariates = NULL, ...) {
  call <- sys.call()
  prior <- check_prior(prior, object$classes, call)
  own <- missing(newdata)
  fit <- object$fits[[1]]
  data <- if (own) object$data else newdata_rows(fit, newdata, call)
  frame <- if (own) object$covariate_frame else
    check_da_covariates(object, covariates, data$n, call)
  if (own && !is.null(covariates)) {
    abort_argument("covariates", paste(
      "NULL when `newdata` is left out (the model's own observations keep",
      "their covariates)"), describe(covariates), call)
  }
  posterior <- group_posterior(class_loglik(object, data$rows, frame, call),
                               log(prior))$posterior
  dimnames(posterior) <- list(observation_labels(data), object$classes)
  list(class = factor(object$classes[most_probable(posterior)],
                      levels = object$classes),
       posterior = posterior)
}

# The covariates of new observations: a data frame when the model's mean
# has terms, NULL otherwise.
check_da_covariates <- function(model, covariates, n, call) {
  if (!has_terms(model$mean)) {
    if (!is.null(covariates)) {
      abort_argument("covariates", "NULL: the model's mean has no covariates",
                     describe(covariates), call)
    }
    return(NULL)
  }
  if (!(is.data.frame(covariates) && nrow(covariates) == n)) {
    abort_argument("covariates", sprintf(paste(
      "a data frame with the variables of the model's `mean` and one row",
      "per new observation (%d)"), n), describe(covariates), call)
  }
  covariates
}

has_terms <- function(formula) {
  length(attr(stats::terms(formula), "term.labels")) > 0
}

# Names of observations: the third dimnames of an array, the row names of a
# matrix.
observation_labels <- function(data) {
  if (length(data$dim) == 3) data$dimnames[[3]] else data$dimnames[[1]]
}

#' @rdname mpem_da
#' @param digits Significant digits for printing.
#' @export
print.mpem_da <- function(x, digits = 4, ...) {
  fits <- x$fits
  cat(sprintf(paste(
    "Matrix-%s discriminant analysis (%s covariance): %d observations of",
    "%d x %d in %d classes, %d of %d entries missing\n"),
    if (fits[[1]]$family == "t") "t" else "normal", x$covariance,
    x$data$n, x$data$a, x$data$b, length(x$classes),
    sum(!is.finite(x$data$rows)), length(x$data$rows)))
  cat(sprintf("Row covariance: %s; column covariance: %s\n",
              fits[[1]]$row_structure$type, fits[[1]]$col_structure$type))
  cat("\nClasses (observations, prior):\n")
  cat(sprintf("  %s: %s, %s\n", x$classes, format(x$counts, digits = digits),
              format(x$prior, digits = digits)), sep = "")
  loglik <- vapply(fits, function(fit) as.numeric(logLik(fit)), numeric(1))
  if (length(fits) == 1) {
    cat(sprintf("\nLog-likelihood of the shared fit: %s\n",
                format(loglik, digits = digits)))
  } else {
    cat("\nLog-likelihood of each class's fit:\n")
    print(loglik, digits = digits)
  }
  invisible(x)
}
