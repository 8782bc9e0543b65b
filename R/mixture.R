#' Mixtures of matrix-normal or matrix-t models for observations with gaps
#'
#' Clusters matrix-variate observations with missing entries by a mixture of
#' `G` matrix-normal (or matrix-t) components, fitted by maximum likelihood
#' with an EM algorithm over the memberships; with several `G` or
#' structures, the models are compared by BIC and ICL and the best is kept.
#'
#' Each iteration computes every observation's posterior probability of
#' each component from the exact density of its observed entries (the
#' E-step over the memberships), and then refits each component by
#' [mpem_fit()] with those probabilities, times the observation weights, as
#' weights, started from the component's previous fit. A weighted fit
#' maximises the weighted observed-data log-likelihood, so this M-step is
#' exact: the mixture's log-likelihood never decreases. With `covariance =
#' "shared"` the components share their covariance, and the M-step is one
#' fit of the data taken `G` times, with the component as covariate of the
#' mean and the weights of each (observation, component) pair: its weighted
#' log-likelihood is again the quantity that the M-step maximises, so it is
#' exact too. Missing entries are assumed missing at random. With `ridge` >
#' 0 each component's fit shrinks its covariances in the units of its own
#' members' data, which move with the memberships: the fit is then a fixed
#' point of these iterations, and its log-likelihood need not rise at each.
#'
#' The fit is started from the partition of k-means on the completed data
#' of a one-component fit (standardised entry by entry), or from `start`,
#' and from `random_starts` random partitions (k-means and the random
#' partitions draw from R's random number generator: [set.seed()] makes them
#' reproducible); the start of largest log-likelihood is kept, and all are
#' reported in `starts`. A start whose
#' fit has a degenerate component is reported and skipped; when all are,
#' the error of the first stops the fit.
#'
#' A component with too few members for its covariance (fewer
#' observations' worth of membership than an unstructured fit of its shape
#' needs, or less than one observation's worth), or whose fit has no
#' maximum (its covariance estimate becoming singular as it closes in on a
#' few observations), stops the fit with an error of class
#' `"tulvane_degenerate_component"` (and `"tulvane_fit_error"`) that names
#' the component and the remedies: `ridge` > 0, a structure, or a smaller
#' `G` (for an empty component, a smaller `G` or other starts). When several models are compared, such a model is left out of the
#' choice, and the table says why.
#'
#' BIC and ICL are in the sense of [stats::BIC()], smaller is better
#' (mclust reports minus them): \eqn{-2 \ell + d \log n}{-2 l + d log n},
#' with \eqn{d} the free parameters (those of each component's fit, or of
#' the shared fit, and `G` - 1 proportions) and \eqn{n} the observations;
#' ICL adds \eqn{-2 \sum_i \log z_{i c_i}}{-2 sum_i log z_ic_i}, \eqn{c_i}
#' the most probable component of observation \eqn{i}, which penalises
#' components that overlap.
#'
#' @param x Observations in any form that [mpem_fit()] takes: an `nrow` x
#'   `ncol` x `n` array, an `n` x (`nrow` * `ncol`) matrix or a list of
#'   matrices; entries that are not finite are missing.
#' @param G The number of components, or several numbers to compare.
#' @param nrow,ncol As in [mpem_fit()], when `x` is a matrix.
#' @param covariance `"separate"` for a covariance per component,
#'   `"shared"` for one covariance of all components.
#' @param row_structure,col_structure The structures of the components' row
#'   and column covariances, as in [mpem_fit()]; several names (such as
#'   `c("unstructured", "ar1")`) to compare every combination by BIC.
#' @param start `NULL`, or a partition to start from: the component (1 to
#'   `G`) of each observation, or an `n` x `G` matrix of membership
#'   probabilities. Only with a single `G`.
#' @param random_starts The number of random partitions to start from as
#'   well.
#' @param weights `NULL`, or observation weights as in [mpem_fit()].
#' @param max_iter The largest number of iterations of each start.
#' @param tol Convergence tolerance on the change of the mixture's
#'   log-likelihood per observed entry.
#' @param verbose `TRUE` to print one line per iteration.
#' @param ... Further arguments of [mpem_fit()] for the components: `ridge`,
#'   `family` and `df` (per component, or shared with the covariance),
#'   `threads`, `separable`, `accelerate`.
#'
#' @return An object of class `"mpem_mixture"`, a list with
#' \describe{
#'   \item{`G`, `proportions`}{The number of components and their
#'     proportions.}
#'   \item{`means`}{The components' means, an `nrow` x `ncol` x `G` array.}
#'   \item{`fits`}{The components' fits by [mpem_fit()] (one, named
#'     `"shared"`, with the components as covariate of the mean, for a
#'     shared covariance): their covariances, scales and degrees of
#'     freedom.}
#'   \item{`memberships`}{The `n` x `G` posterior probabilities of the
#'     components.}
#'   \item{`classification`}{The most probable component of each
#'     observation.}
#'   \item{`completed`, `conditional_sd`}{The data in the shape of `x` with
#'     each missing entry replaced by its conditional mean under the
#'     mixture, the components' conditional means weighted by the
#'     observation's memberships, and the conditional standard deviations
#'     of the mixture (law of total variance), 0 at observed entries.}
#'   \item{`loglik`}{The mixture's observed-data log-likelihood after each
#'     iteration.}
#'   \item{`df`, `nobs`, `bic`, `icl`}{Free parameters, observations (the
#'     weights of those with observed entries), BIC and ICL.}
#'   \item{`iterations`, `converged`}{Of the start kept.}
#'   \item{`starts`}{A data frame of the starts: their log-likelihoods,
#'     iterations, whether they converged, and why a start failed.}
#'   \item{`comparison`}{With several `G` or structures, a data frame of the
#'     models compared: `G`, the structures, log-likelihood, `df`, `BIC`,
#'     `ICL`, and why a model could not be fitted; `NULL` otherwise.}
#' }
#' [predict.mpem_mixture()] classifies and completes new observations, and
#' [mpem_mixture-methods] lists the other methods.
#'
#' @seealso [mpem_da()] when the classes of the observations are known.
#' @export
#' @examples
#' # Iris flowers as 2 x 2 matrices (sepal, petal x length, width), a fifth
#' # of the measurements hidden, clustered without their species
#' set.seed(1)
#' x <- array(t(as.matrix(datasets::iris[, 1:4])), c(2, 2, 150),
#'            dimnames = list(c("Length", "Width"), c("Sepal", "Petal"), NULL))
#' x[sample(length(x), 0.2 * length(x))] <- NA
#' mixture <- mpem_mixture(x, G = 1:3)
#' mixture$comparison
#' table(mixture$classification, datasets::iris$Species)
mpem_mixture <- function(x, G, nrow = NULL, ncol = NULL,
                         covariance = c("separate", "shared"),
                         row_structure = "unstructured",
                         col_structure = "unstructured", start = NULL,
                         random_starts = 2, weights = NULL, max_iter = 1000,
                         tol = 1e-8, verbose = FALSE, ...) {
  call <- sys.call()
  covariance <- check_choice(covariance, "covariance", c("separate", "shared"),
                             call)
  data <- observation_rows(x, nrow, ncol, call)
  n <- data$n
  if (!(is.numeric(G) && length(G) >= 1 &&
        all(vapply(G, is_whole_number, logical(1), minimum = 1)))) {
    abort_argument("G", "one or more whole numbers of components from 1",
                   describe(G), call)
  }
  G <- sort(unique(as.integer(G)))
  weights <- check_weights(weights %||% 1, n, call, positive_sum = TRUE)
  random_starts <- check_whole_number(random_starts, "random_starts", 0, call)
  max_iter <- check_whole_number(max_iter, "max_iter", 1, call)
  if (!(is_single_number(tol) && is.finite(tol) && tol >= 0)) {
    abort_argument("tol", "a single non-negative number", describe(tol), call)
  }
  verbose <- check_flag(verbose, "verbose", call)
  settings <- check_fit_arguments(list(...), c(
    "x", "nrow", "ncol", "weights", "start", "mean", "data", "keep_cov",
    "row_structure", "col_structure", "max_iter", "tol", "verbose", "cl"),
    call)
  start <- check_partition(start, G, n, call)
  rows <- structure_choices(row_structure)
  cols <- structure_choices(col_structure)
  models <- expand.grid(G = G, row = seq_along(rows), col = seq_along(cols))
  observed <- rowSums(is.finite(data$rows))
  problem <- list(
    data = data, x = observations_of(data), weights = weights,
    counting = weights > 0 & observed > 0,
    observed_weight = sum(weights * observed), covariance = covariance,
    settings = settings, max_iter = max_iter, tol = tol, verbose = verbose,
    call = call)
  fitted <- lapply(seq_len(nrow(models)), function(m) {
    problem$settings <- c(settings, list(row_structure = rows[[models$row[m]]],
                                         col_structure = cols[[models$col[m]]]))
    if (nrow(models) == 1) {
      return(mixture_from_starts(problem, models$G[m], start, random_starts))
    }
    tryCatch(mixture_from_starts(problem, models$G[m], start, random_starts),
             tulvane_fit_error = function(e) e)
  })
  if (nrow(models) == 1) return(with_warnings(fitted[[1]], call))
  comparison <- data.frame(
    G = models$G,
    row_structure = vapply(rows, structure_label, "")[models$row],
    col_structure = vapply(cols, structure_label, "")[models$col],
    loglik = value_or_na(fitted, function(f) f$loglik[f$iterations]),
    df = value_or_na(fitted, function(f) f$df),
    BIC = value_or_na(fitted, function(f) f$bic),
    ICL = value_or_na(fitted, function(f) f$icl),
    problem = vapply(fitted, function(f) {
      if (inherits(f, "condition")) conditionMessage(f) else NA_character_
    }, ""),
    stringsAsFactors = FALSE)
  if (all(is.na(comparison$BIC))) stop(fitted[[1]])
  best <- fitted[[which.min(comparison$BIC)]]
  best$comparison <- comparison
  with_warnings(best, call)
}

value_or_na <- function(fitted, value) {
  vapply(fitted, function(f) {
    if (inherits(f, "condition")) NA_real_ else as.double(value(f))
  }, numeric(1))
}

# The structures to compare: each name of a character vector, or the one
# structure given otherwise (a matrix, say).
structure_choices <- function(value) {
  if (is.character(value) && length(value) > 1) as.list(value) else
    list(value)
}

structure_label <- function(value) {
  if (is.character(value)) value else if (is.matrix(value)) "fixed" else
    value$type %||% "given"
}

# The user's starting partition: NULL, the component of each observation or
# an n x G matrix of membership probabilities; as an n x G matrix.
check_partition <- function(start, G, n, call) {
  if (is.null(start)) return(NULL)
  if (length(G) > 1) {
    abort_argument("start", "NULL when several `G` are compared",
                   describe(start), call)
  }
  expected <- sprintf(paste(
    "NULL, the component (1 to %d) of each of the %d observations, or an",
    "%d x %d matrix of membership probabilities whose rows sum to 1"), G, n,
    n, G)
  start <- plain_copy(start)
  if (is.matrix(start)) {
    if (!(is.numeric(start) && identical(dim(start), c(n, G)) &&
          all(is.finite(start)) && all(start >= 0) &&
          all(abs(rowSums(start) - 1) < 1e-8))) {
      abort_argument("start", expected, describe(start), call)
    }
    return(unname(start))
  }
  if (is.factor(start)) start <- as.integer(start)
  if (!(is.numeric(start) && length(start) == n && !anyNA(start) &&
        all(start %in% seq_len(G)))) {
    abort_argument("start", expected, describe(start), call)
  }
  hard_memberships(start, G)
}

# Memberships that give every component a little of every observation
# (1e-6), so that the first fit of a component from a partition sees every
# entry that the data observe, however its members' gaps fall; their sizes
# stay those of the partition.
with_every_component <- function(memberships) {
  (memberships + 1e-6) / (1 + 1e-6 * ncol(memberships))
}

hard_memberships <- function(components, G) {
  memberships <- matrix(0, length(components), G)
  memberships[cbind(seq_along(components), components)] <- 1
  memberships
}

# The fit of G components from each start: the user's partition or that of
# k-means, and `random_starts` random ones; the best kept, with the table
# of all.
mixture_from_starts <- function(problem, G, start, random_starts) {
  starts <- if (G == 1) {
    list(`one component` = function() matrix(1, problem$data$n, 1))
  } else {
    c(if (is.null(start)) list(`k-means` = function() kmeans_partition(problem, G))
      else list(given = function() start),
      stats::setNames(rep(list(function() {
        hard_memberships(sample(rep_len(seq_len(G), problem$data$n)), G)
      }), random_starts), sprintf("random %d", seq_len(random_starts))))
  }
  runs <- lapply(names(starts), function(name) {
    tryCatch(mixture_em(problem, with_every_component(starts[[name]]()), G),
             tulvane_fit_error = function(e) e)
  })
  failed <- vapply(runs, inherits, logical(1), "condition")
  if (all(failed)) stop(in_call(runs[[1]], problem$call))
  table <- data.frame(
    start = names(starts),
    loglik = value_or_na(runs, function(r) r$loglik[r$iterations]),
    iterations = value_or_na(runs, function(r) r$iterations),
    converged = vapply(runs, function(r) !inherits(r, "condition") &&
                         r$converged, logical(1)),
    problem = vapply(runs, function(r) {
      if (inherits(r, "condition")) conditionMessage(r) else NA_character_
    }, ""), stringsAsFactors = FALSE)
  best <- runs[[which.max(table$loglik)]]
  mixture <- new_mpem_mixture(problem, best, table, G)
  attr(mixture, "warnings") <- run_warnings(best, problem)
  mixture
}

# The warnings of a run, to be raised for the model kept: those of the
# last fits of its components, and its own if it did not converge.
run_warnings <- function(run, problem) {
  label <- if (problem$covariance == "shared") "The shared fit" else
    sprintf("Component %d", seq_along(run$warnings))
  warnings <- lapply(seq_along(run$warnings), function(k) {
    lapply(run$warnings[[k]], function(message) {
      list(class = "tulvane_fit_warning",
           message = sprintf("%s: %s", label[k], message))
    })
  })
  warnings <- unlist(warnings, recursive = FALSE)
  if (!run$converged) {
    warnings <- c(warnings, list(list(
      class = "tulvane_convergence_warning", message = sprintf(paste(
        "mpem_mixture() did not converge in %d iterations (last change of",
        "the log-likelihood per observed entry %.3g, tol %.3g): give a",
        "larger `max_iter`."), problem$max_iter, run$change, problem$tol))))
  }
  warnings
}

# The mixture kept, its warnings raised in the user's call.
with_warnings <- function(mixture, call) {
  for (warning in attr(mixture, "warnings")) {
    warn_classed(warning$class, warning$message, call)
  }
  attr(mixture, "warnings") <- NULL
  mixture
}

# A partition by k-means (10 starts) on the completed data of a
# one-component fit, each entry standardised.
kmeans_partition <- function(problem, G) {
  single <- mixture_em(problem, matrix(1, problem$data$n, 1), 1)
  completed <- fit_moments(single$fits[[1]], problem$data$rows)$completed
  spread <- apply(completed, 2, stats::sd)
  standardised <- scale(completed, scale = ifelse(spread > 0, spread, 1))
  distinct <- nrow(unique(standardised))
  if (distinct < G) {
    abort_degenerate(NULL, G, sprintf(
      "cannot be started: the observations have %d distinct values", distinct))
  }
  hard_memberships(stats::kmeans(standardised, G, nstart = 10)$cluster, G)
}

# EM over the memberships from `memberships` (n x G): each M-step refits
# the components with the memberships as weights, each E-step gives the
# memberships and the mixture's log-likelihood under the new fits.
mixture_em <- function(problem, memberships, G) {
  weights <- problem$weights
  counting <- problem$counting
  rows <- problem$data$rows
  loglik <- numeric(problem$max_iter)
  fits <- NULL
  converged <- FALSE
  change <- NA_real_
  bar <- start_progress("mpem_mixture()")
  for (iteration in seq_len(problem$max_iter)) {
    sizes <- colSums(weights[counting] * memberships[counting, , drop = FALSE])
    proportions <- sizes / sum(sizes)
    step <- fit_components(problem, memberships, sizes, fits, G)
    fits <- step$fits
    posterior <- group_posterior(
      component_loglik(step$components, rows, problem$settings$threads),
      log(proportions))
    memberships <- posterior$posterior
    loglik[iteration] <- sum(weights[counting] * posterior$density[counting])
    if (iteration > 1) {
      change <- (loglik[iteration] - loglik[iteration - 1]) /
        problem$observed_weight
      update_progress(bar, iteration_status(iteration, change, problem$tol))
      if (problem$verbose) {
        message(sprintf(
          "G = %d, iteration %4d  log-likelihood %.10g  change per observed entry %10.3e",
          G, iteration, loglik[iteration], change))
      }
      if (abs(change) <= problem$tol) {
        converged <- TRUE
        break
      }
    }
  }
  # the proportions and fits of the last E-step, under which the
  # memberships and the log-likelihood are what they are
  list(fits = fits, components = step$components, warnings = step$warnings,
       memberships = memberships, proportions = proportions,
       loglik = loglik[seq_len(iteration)], iterations = iteration,
       converged = converged, change = change)
}

# The M-step: the components' fits with the observations' weights times
# their memberships, each started from its previous fit (`fits`, NULL at
# first). Returns the fits, the components as (fit, covariates) pairs and
# the warnings of the fits.
fit_components <- function(problem, memberships, sizes, fits, G) {
  check_component_sizes(problem, sizes, G)
  n <- problem$data$n
  common <- c(list(nrow = problem$data$a, ncol = problem$data$b),
              problem$settings)
  if (problem$covariance == "shared") {
    # the data G times, observation i of component g at row (g - 1) n + i
    stacked <- if (G == 1) problem$x else
      observations_of(problem$data, rep(seq_len(n), G))
    indicators <- diag(G)
    colnames(indicators) <- sprintf("component %d", seq_len(G))
    fitted <- quietly_fitted(NULL, G, c(list(
      x = stacked, weights = problem$weights * as.vector(memberships),
      mean = indicators[rep(seq_len(G), each = n), , drop = FALSE],
      start = fits$shared), common), problem$call)
    return(list(fits = list(shared = fitted$fit),
                components = lapply(seq_len(G), function(g) {
                  list(fit = fitted$fit,
                       covariates = indicators[g, , drop = FALSE])
                }),
                warnings = list(fitted$warnings)))
  }
  fitted <- lapply(seq_len(G), function(g) {
    quietly_fitted(g, G, c(list(
      x = problem$x, weights = problem$weights * memberships[, g],
      start = fits[[g]]), common), problem$call)
  })
  fits <- lapply(fitted, `[[`, "fit")
  list(fits = fits,
       components = lapply(fits, function(fit) {
         list(fit = fit, covariates = matrix(1, 1, 1))
       }),
       warnings = lapply(fitted, `[[`, "warnings"))
}

# A component's fit (`component` NULL for the shared fit) whose failures
# are degenerate components, except errors in the user's own arguments
# (raised in the user's `call`); its warnings are kept, not raised, since
# only those of the last M-step matter, and a fit that stops short of
# converging still raises the mixture's log-likelihood.
quietly_fitted <- function(component, G, arguments, call) {
  warnings <- character(0)
  fit <- withCallingHandlers(
    tryCatch(fit_group(arguments), tulvane_fit_error = function(e) {
      abort_degenerate(component, G, paste("cannot be fitted:",
                                           sub("[.]$", "", conditionMessage(e))))
    }, tulvane_argument_error = function(e) {
      if (!(e$argument %in% group_arguments)) stop(in_call(e, call))
      abort_degenerate(component, G, paste("cannot be fitted:",
                                           sub("[.]$", "", conditionMessage(e))))
    }),
    warning = function(w) {
      if (!inherits(w, "tulvane_convergence_warning")) {
        warnings <<- c(warnings, conditionMessage(w))
      }
      invokeRestart("muffleWarning")
    })
  list(fit = fit, warnings = unique(warnings))
}

# The n x G log-likelihoods of the observed entries of `rows` under each
# component, on `threads` threads.
component_loglik <- function(components, rows, threads = NULL) {
  matrix(vapply(components, function(component) {
    fit_moments(component$fit, rows, covariates = component$covariates,
                threads = threads %||% default_threads())$loglik
  }, numeric(nrow(rows))), nrow(rows))
}

# Components need some members: an unstructured covariance without ridge as
# many observations' worth of membership as its fit of one population
# needs, any component at least one.
check_component_sizes <- function(problem, sizes, G) {
  settings <- problem$settings
  a <- problem$data$a
  b <- problem$data$b
  if (isFALSE(settings$separable)) {
    a <- a * b
    b <- 1
  }
  free <- identical(settings$row_structure, "unstructured") &&
    identical(settings$col_structure, "unstructured") &&
    !isTRUE(settings$ridge > 0) && problem$covariance == "separate"
  needed <- if (free) floor(max(a / b, b / a)) + 1 else 1
  small <- which(sizes < needed)
  if (length(small) == 0) return(invisible())
  g <- small[1]
  if (!free) {
    abort_degenerate(g, G, sprintf(paste(
      "has %.3g observations' worth of membership, less than one: it is",
      "empty"), sizes[g]), paste(
        "A smaller `G`, or other starts (`start`, `random_starts`), give",
        "components that all have members."))
  }
  abort_degenerate(g, G, sprintf(paste(
    "has %.3g observations' worth of membership, too few for its",
    "unstructured %d x %d covariance, which needs at least %d"), sizes[g],
    problem$data$a, problem$data$b, needed))
}

# `remedies`: what to say to do about it, by default a ridge (a larger
# one when the fit has one), a structure or fewer components.
abort_degenerate <- function(component, G, reason,
                             remedies = default_remedies) {
  message <- sprintf("%s %s. %s",
    if (is.null(component)) sprintf("The fit of %d components", G) else
      sprintf("Component %d of %d", component, G), reason, remedies)
  stop(structure(
    class = c("tulvane_degenerate_component", "tulvane_fit_error", "error",
              "condition"),
    list(message = message, call = NULL, component = component)))
}

default_remedies <- paste(
  "Give `ridge` > 0 (or a larger one), a `row_structure` or `col_structure`",
  "with fewer parameters, or a smaller `G`.")
