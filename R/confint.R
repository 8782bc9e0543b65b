#' @rdname vcov.mpem_fit
#' @importFrom stats confint
#' @export
confint.mpem_fit <- function(object, parm, level = 0.95, R = 200, cl = NULL,
                             ...) {
  call <- sys.call()
  level <- check_level(level, call)
  probabilities <- c((1 - level) / 2, (1 + level) / 2)
  if (!missing(parm) && identical(parm, "cov")) {
    R <- check_whole_number(R, "R", 2, call)
    check_converged(object, "object", call)
    user_cluster <- inherits(cl, "cluster")
    cl <- check_cluster(cl, call)
    replicates <- on_cluster(bootstrap_covariances(object, R, cl),
                             user_cluster, "confint()")
    redrawn <- attr(replicates, "redrawn")
    warn_redrawn(redrawn, R, call)
    interval <- basic_intervals(covariance_quantities(object), replicates,
                                probabilities)
    rownames(interval) <- covariance_quantity_names(object)
    attr(interval, "redrawn") <- redrawn
  } else if (!missing(parm) &&
             !is.null(correlations <- correlation_parm(object, parm))) {
    interval <- t(vapply(correlations, profile_interval, numeric(2),
                         fit = object, level = level))
    rownames(interval) <- correlations
  } else {
    covariance <- vcov(object)
    names <- rownames(covariance)
    correlations <- correlation_parameters(object)
    parm <- check_parm(if (!missing(parm)) parm, names, paste0(
      "\"cov\", ", if (length(correlations) > 0) {
        paste0("correlation parameters (",
               paste0('"', correlations, '"', collapse = ", "), "), ")
      }, "or names or positions of entries of the mean (names as in ",
      "rownames(vcov(object)))"), call)
    estimate <- stats::setNames(as.vector(object$coefficients), names)[parm]
    df <- stats::setNames(mean_df(object), names)[parm]
    half_width <- stats::qt(probabilities[2], df) * sqrt(diag(covariance)[parm])
    interval <- cbind(estimate - half_width, estimate + half_width)
    rownames(interval) <- parm
  }
  colnames(interval) <- percent_labels(probabilities)
  interval
}

# The degrees of freedom of the t quantiles of the mean's coefficients, in
# the order of as.vector(coef): the effective number of observations in which
# the coefficient's entry (with designs, any entry of its design term) is
# observed, by Kish's (sum w)^2 / sum w^2 (their count under equal weights),
# less the number of covariates, and at least 1. For the plain mean of
# complete data that is n - 1, which makes up for the ML covariance
# dividing by n and for its sampling error; with gaps the ML variance of an
# entry's mean is biased further down (its covariance estimate comes from
# fewer values, and the mean's estimate depends on it), which the observed
# count tracks where the fraction of missing information about the mean,
# after the other entries have lent their strength, does not:
# tools/mean-interval-coverage.R.
mean_df <- function(fit) {
  model <- fit$mean_model
  rows <- fit$data$rows
  observed <- is.finite(rows)
  if (!has_free_designs(model)) {
    observed <- observed %*% (mean_basis(model) != 0) > 0
  }
  observed <- observed & fit$weights > 0
  # relative to the largest, which no size of weights can underflow when
  # squared
  weights <- fit$weights / max(fit$weights) * observed
  effective <- colSums(weights)^2 / colSums(weights^2)
  covariates <- ncol(model$covariates)
  pmax(rep(effective, each = covariates) - covariates, 1)
}

# The quantities of the covariance that confint(parm = "cov") bounds: the
# row correlations and the column correlations (each pair once, in the order
# of the lower triangle), the variances of the entries, in vec order, and
# the t's degrees of freedom when estimated. Each has its scale on which the
# bootstrap's intervals are formed (see basic_intervals()): Fisher's z for a
# correlation, the log for the others.
covariance_quantities <- function(fit) {
  lower_triangle <- function(cov) {
    correlations <- stats::cov2cor(cov)
    correlations[lower.tri(correlations)]
  }
  correlations <- c(lower_triangle(fit$row_cov), lower_triangle(fit$col_cov))
  positive <- c(fit$scale * t_variance_factor(fit$t_df) *
                  outer(diag(fit$row_cov), diag(fit$col_cov)),
                if (fit$t_df_estimated) fit$t_df)
  structure(c(correlations, positive),
            scales = rep(c("z", "log"), c(length(correlations),
                                          length(positive))))
}

covariance_quantity_names <- function(fit) {
  pairs <- function(names, label) {
    first <- outer(names, names, function(i, j) i)
    second <- outer(names, names, function(i, j) j)
    below <- lower.tri(first)
    sprintf("%s[%s,%s]", label, second[below], first[below])
  }
  a <- nrow(fit$mean)
  b <- ncol(fit$mean)
  rows <- rownames(fit$mean) %||% seq_len(a)
  cols <- colnames(fit$mean) %||% seq_len(b)
  # a fit of the whole observation's covariance has its entries as rows
  side_names <- function(cov) rownames(cov) %||% seq_len(nrow(cov))
  c(pairs(side_names(fit$row_cov), "row_cor"),
    pairs(side_names(fit$col_cov), "col_cor"),
    sprintf("var[%s,%s]", rep(rows, b), rep(cols, each = a)),
    if (fit$t_df_estimated) "df")
}

# Basic bootstrap intervals on the scale of each quantity: with g that
# scale's transform, g(estimate) - q for the quantiles q of
# g(replicate) - g(estimate) at `probabilities` in reverse, taken back. On
# these scales the quantities' sampling distributions barely depend on where
# they are, so that the spread of the refits about the estimate stands for
# that of the estimate about the truth, its bias included: the intervals of
# a variance reach above the refits' quantiles, as the ML variance is low.
basic_intervals <- function(estimate, replicates, probabilities) {
  transforms <- list(z = list(to = atanh, back = tanh),
                     log = list(to = log, back = exp))
  scales <- attr(estimate, "scales")
  interval <- matrix(NA_real_, length(estimate), 2)
  for (k in seq_along(estimate)) {
    transform <- transforms[[scales[k]]]
    centre <- transform$to(estimate[k])
    shifts <- stats::quantile(transform$to(replicates[, k]) - centre,
                              rev(probabilities), names = FALSE)
    interval[k, ] <- transform$back(centre - shifts)
  }
  interval
}

# An R x (number of quantities) matrix of covariance_quantities() of refits
# to R data sets drawn from the fit with its pattern of missing entries, run
# on the workers of `cl` when given, with the attribute "redrawn".
bootstrap_covariances <- function(fit, R, cl) {
  replicates <- bootstrap_replicates(R, bootstrap_covariance_replicate, cl,
                                     fit = fit, name = "bootstrap")
  structure(do.call(rbind, lapply(replicates, `[[`, "quantities")),
            redrawn = total_redrawn(replicates))
}

bootstrap_covariance_replicate <- function(replicate, fit) {
  refit <- redraw_until_fitted(function() {
    refit_model(fit, seq_len(fit$data$n), simulate_observations(fit))
  })
  list(quantities = as.vector(covariance_quantities(refit$value)),
       redrawn = refit$redrawn)
}
