# A fitted mixture from its best run, and what its methods share: the
# components' conditional moments of any observations, mixed by their
# memberships.

new_mpem_mixture <- function(problem, run, starts, G) {
  data <- problem$data
  weights <- problem$weights
  counting <- problem$counting
  memberships <- run$memberships
  labels <- sprintf("%d", seq_len(G))
  dimnames(memberships) <- list(observation_labels(data), labels)
  classification <- most_probable(memberships)
  moments <- mixture_moments(run$components, data$rows, memberships)
  loglik <- run$loglik[run$iterations]
  nobs <- sum(weights[counting])
  df <- sum(vapply(run$fits, function(fit) as.double(fit$df), 0)) + G - 1
  bic <- -2 * loglik + df * log(nobs)
  chosen <- memberships[cbind(seq_len(data$n), classification)]
  structure(list(
    G = G,
    proportions = stats::setNames(run$proportions, labels),
    means = component_means(run$components, data, labels),
    fits = if (problem$covariance == "shared") run$fits else
      stats::setNames(run$fits, labels),
    memberships = memberships,
    classification = classification,
    completed = shape_like_x(moments$completed, data),
    conditional_sd = shape_like_x(moments$conditional_sd, data),
    loglik = run$loglik,
    iterations = run$iterations,
    converged = run$converged,
    df = df,
    nobs = nobs,
    bic = bic,
    icl = bic - 2 * sum(weights[counting] * log(chosen[counting])),
    starts = starts,
    comparison = NULL,
    covariance = problem$covariance,
    components = run$components,
    data = data,
    weights = weights,
    call = problem$call
  ), class = "mpem_mixture")
}

# The components' means, an a x b x G array.
component_means <- function(components, data, labels) {
  means <- vapply(components, function(component) {
    drop(observation_means_of(component$fit, component$covariates))
  }, numeric(data$a * data$b))
  array(means, c(data$a, data$b, length(components)),
        c(entry_dimnames(data) %||% list(NULL, NULL), list(labels)))
}

# The mixture's conditional moments of the missing entries of `rows` given
# their observed entries, from the components' (`parts`, as fit_moments()
# gives them) and the observations' memberships: the mean
# m = sum_g z_g m_g, the variance sum_g z_g (s_g^2 + (m_g - m)^2).
mixture_moments <- function(components, rows, memberships) {
  parts <- lapply(components, function(component) {
    fit_moments(component$fit, rows, covariates = component$covariates)
  })
  mixed <- 0
  for (g in seq_along(parts)) {
    mixed <- mixed + memberships[, g] * parts[[g]]$completed
  }
  variance <- 0
  for (g in seq_along(parts)) {
    variance <- variance + memberships[, g] *
      (parts[[g]]$conditional_sd^2 + (parts[[g]]$completed - mixed)^2)
  }
  observed <- is.finite(rows)
  mixed[observed] <- rows[observed]
  sd <- sqrt(variance)
  sd[observed] <- 0
  list(completed = mixed, conditional_sd = sd, parts = parts)
}

# The memberships of the observations `rows` under the mixture.
mixture_memberships <- function(object, rows) {
  group_posterior(component_loglik(object$components, rows),
                  log(object$proportions))$posterior
}

#' Classify and complete observations under a mixture
#'
#' The posterior probabilities of the components of a mixture from
#' [mpem_mixture()] for new observations with their own gaps (by default the
#' observations of the fit), their most probable components, and their
#' missing entries completed under the mixture and under each component.
#'
#' @param object A mixture from [mpem_mixture()].
#' @param newdata Observations of the mixture's shape in any form that
#'   [predict.mpem_fit()] takes; entries that are not finite are missing.
#'   Left out, the observations of the fit.
#' @param ... Unused.
#'
#' @return A list with
#' \describe{
#'   \item{`class`}{The most probable component of each observation.}
#'   \item{`posterior`}{The n x G posterior probabilities of the
#'     components.}
#'   \item{`fit`, `se.fit`}{`newdata` in its shape with each missing entry
#'     replaced by its conditional mean under the mixture, and the
#'     conditional standard deviations (0 at observed entries).}
#'   \item{`components`}{For each component, a list with its own `fit` and
#'     `se.fit`: the conditional means and standard deviations given that
#'     the observation belongs to it.}
#' }
#' @export
#' @examples
#' x <- array(t(as.matrix(datasets::iris[, 1:4])), c(2, 2, 150))
#' mixture <- mpem_mixture(x, G = 3, random_starts = 0)
#' flower <- x[, , 51, drop = FALSE]
#' flower[2, , 1] <- NA  # petal unknown
#' predicted <- predict(mixture, flower)
#' round(predicted$posterior, 3)
#' rbind(measured = x[2, , 51], imputed = predicted$fit[2, , 1],
#'       sd = predicted$se.fit[2, , 1])
predict.mpem_mixture <- function(object, newdata, ...) {
  call <- sys.call()
  data <- if (missing(newdata)) object$data else
    newdata_rows(object$fits[[1]], newdata, call)
  posterior <- mixture_memberships(object, data$rows)
  dimnames(posterior) <- list(observation_labels(data),
                              names(object$proportions))
  moments <- mixture_moments(object$components, data$rows, posterior)
  list(class = most_probable(posterior), posterior = posterior,
       fit = shape_like_x(moments$completed, data),
       se.fit = shape_like_x(moments$conditional_sd, data),
       components = lapply(moments$parts, function(part) {
         list(fit = shape_like_x(part$completed, data),
              se.fit = shape_like_x(part$conditional_sd, data))
       }))
}

#' Methods for mixtures of matrix-normal models
#'
#' Printing a mixture from [mpem_mixture()], its log-likelihood, its
#' completed data, and draws of its missing entries.
#'
#' `logLik()` gives the mixture's observed-data log-likelihood with the
#' number of free parameters as `"df"` and the number of observations as
#' `"nobs"`, so that `AIC()` and `BIC()` apply. `fitted()` gives the
#' completed data.
#'
#' `simulate()` draws completed copies of the data (or of `newdata`): for
#' each observation a component from its posterior probabilities, and then
#' its missing entries from that component's conditional distribution given
#' the observed entries, as [simulate.mpem_fit()] draws them with
#' `parameters = "fixed"`. The observed entries are copied.
#'
#' @param object,x A mixture from [mpem_mixture()].
#' @param nsim The number of completed data sets.
#' @param seed As in [stats::simulate()].
#' @param newdata `NULL` for the data of the fit, or observations of its
#'   shape as [predict.mpem_mixture()] takes them.
#' @param digits Significant digits for printing.
#' @param which The panels of `plot()`: any of 1, the log-likelihood after
#'   each iteration; 2, the components' means, entry by entry; 3, the
#'   memberships, one bar per observation.
#' @param layout `TRUE` to draw the panels side by side in one figure (the
#'   graphical parameters are restored afterwards), `FALSE` to draw each
#'   into the next frame of the current layout.
#' @param ... Unused.
#'
#' @return `print()` and `plot()` return their argument invisibly;
#'   `logLik()` an object of class `"logLik"`; `nobs()` the number of
#'   observations; `fitted()` the completed data; `simulate()` a list of
#'   `nsim` completed data sets named `sim_1`, ..., with the attribute
#'   `"seed"` as [stats::simulate()] gives it.
#' @name mpem_mixture-methods
#' @examples
#' set.seed(2)
#' x <- array(t(as.matrix(datasets::iris[, 1:4])), c(2, 2, 150))
#' x[sample(600, 60)] <- NA
#' mixture <- mpem_mixture(x, G = 2, row_structure = c("unstructured", "cs"))
#' mixture
#' BIC(mixture)
#' plot(mixture)
#' drawn <- simulate(mixture, nsim = 2, seed = 1)
NULL

#' @rdname mpem_mixture-methods
#' @export
print.mpem_mixture <- function(x, digits = 4, ...) {
  data <- x$data
  fit <- x$fits[[1]]
  cat(sprintf(paste(
    "Mixture of %d matrix-%s components (%s covariance) by EM: %s",
    "observations of %d x %d, %d of %d entries missing\n"), x$G,
    if (fit$family == "t") "t" else "normal", x$covariance,
    format(x$nobs), data$a, data$b, sum(!is.finite(data$rows)),
    length(data$rows)))
  cat(sprintf(paste(
    "%s after %d iterations; log-likelihood %s (df %s), BIC %s, ICL %s\n"),
    if (x$converged) "Converged" else "Not converged", x$iterations,
    format(x$loglik[x$iterations], digits = digits), format(x$df),
    format(x$bic, digits = digits), format(x$icl, digits = digits)))
  cat(sprintf("Row covariance: %s; column covariance: %s\n",
              fit$row_structure$type, fit$col_structure$type))
  cat("\nComponents: proportion, members (of largest membership)\n")
  cat(sprintf("  %d: %s, %d\n", seq_len(x$G),
              format(x$proportions, digits = digits),
              tabulate(x$classification, x$G)), sep = "")
  if (nrow(x$starts) > 1) {
    cat("\nStarts:\n")
    print(x$starts, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$comparison)) {
    cat("\nModels compared (smaller BIC and ICL are better):\n")
    print(x$comparison, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname mpem_mixture-methods
#' @export
logLik.mpem_mixture <- function(object, ...) {
  structure(object$loglik[object$iterations], df = object$df,
            nobs = object$nobs, class = "logLik")
}

#' @rdname mpem_mixture-methods
#' @export
nobs.mpem_mixture <- function(object, ...) object$nobs

#' @rdname mpem_mixture-methods
#' @export
fitted.mpem_mixture <- function(object, ...) object$completed

#' @rdname mpem_mixture-methods
#' @export
simulate.mpem_mixture <- function(object, nsim = 1, seed = NULL,
                                  newdata = NULL, ...) {
  call <- sys.call()
  nsim <- check_whole_number(nsim, "nsim", 1, call)
  data <- if (is.null(newdata)) object$data else
    newdata_rows(object$fits[[1]], newdata, call)
  memberships <- mixture_memberships(object, data$rows)
  with_simulation_seed(seed, function() {
    samplers <- lapply(object$components, function(component) {
      imputation_sampler(component$fit, data$rows, component$covariates)
    })
    draws <- lapply(seq_len(nsim), function(k) {
      chosen <- draw_components(memberships)
      completed <- data$rows
      for (g in unique(chosen)) {
        members <- chosen == g
        completed[members, ] <- samplers[[g]]()[members, , drop = FALSE]
      }
      shape_like_x(completed, data)
    })
    stats::setNames(draws, paste0("sim_", seq_len(nsim)))
  })
}

# A component for each observation, drawn from its memberships.
draw_components <- function(memberships) {
  G <- ncol(memberships)
  cumulative <- memberships %*% upper.tri(diag(G), diag = TRUE)
  1L + rowSums(stats::runif(nrow(memberships)) >
                 cumulative[, -G, drop = FALSE])
}

#' @rdname mpem_mixture-methods
#' @export
plot.mpem_mixture <- function(x, which = 1:3, layout = TRUE, ...) {
  call <- sys.call()
  if (!is.numeric(which) || length(which) == 0 || !all(which %in% 1:3)) {
    abort_argument("which", "panel numbers among 1, 2 and 3",
                   describe(which), call)
  }
  which <- sort(unique(as.integer(which)))
  if (check_flag(layout, "layout", call)) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old))
  }
  if (1 %in% which) loglik_trace(x$loglik)
  if (2 %in% which) component_profiles(x)
  if (3 %in% which) membership_bars(x)
  invisible(x)
}

# Each component's mean along the entries, in the order of vec(X).
component_profiles <- function(mixture) {
  means <- matrix(mixture$means, ncol = mixture$G)
  names <- dimnames(mixture$means)
  labels <- if (!is.null(names[[1]]) && !is.null(names[[2]])) {
    as.vector(outer(names[[1]], names[[2]], paste, sep = ","))
  } else {
    as.vector(outer(seq_len(dim(mixture$means)[1]),
                    seq_len(dim(mixture$means)[2]), paste, sep = ","))
  }
  colours <- grDevices::hcl.colors(max(mixture$G, 2), "Dark 3")
  graphics::matplot(means, type = "b", pch = 19, lty = 1, col = colours,
                    xaxt = "n", xlab = "entry", ylab = "mean",
                    main = "Component means")
  graphics::axis(1, at = seq_along(labels), labels = labels, las = 2,
                 cex.axis = 0.7)
  graphics::legend("topleft", legend = sprintf("%d", seq_len(mixture$G)),
                   col = colours, lty = 1, pch = 19, bty = "n",
                   title = "component")
}

# The memberships as stacked bars, the observations ordered by their most
# probable component and then by its probability.
membership_bars <- function(mixture) {
  memberships <- mixture$memberships
  chosen <- memberships[cbind(seq_len(nrow(memberships)),
                              mixture$classification)]
  order <- order(mixture$classification, -chosen)
  colours <- grDevices::hcl.colors(max(mixture$G, 2), "Dark 3")
  graphics::barplot(t(memberships[order, , drop = FALSE]), col = colours,
                    border = NA, space = 0, xlab = "observation",
                    ylab = "membership", main = "Memberships")
}
