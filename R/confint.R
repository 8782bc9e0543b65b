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
    cl <- check_cluster(cl, call)
    replicates <- bootstrap_covariances(object, R, cl)
    interval <- t(apply(replicates, 2, stats::quantile,
                        probs = probabilities, names = FALSE))
    rownames(interval) <- covariance_quantity_names(object)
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
    estimate <- stats::setNames(as.vector(t(object$coefficients)),
                                names)[parm]
    half_width <- stats::qnorm(probabilities[2]) * sqrt(diag(covariance)[parm])
    interval <- cbind(estimate - half_width, estimate + half_width)
    rownames(interval) <- parm
  }
  colnames(interval) <- percent_labels(probabilities)
  interval
}

# The quantities of the covariance that confint(parm = "cov") bounds: the
# row correlations and the column correlations (each pair once, in the order
# of the lower triangle) and the variances of the entries, in vec order.
covariance_quantities <- function(fit) {
  lower_triangle <- function(cov) {
    correlations <- stats::cov2cor(cov)
    correlations[lower.tri(correlations)]
  }
  c(lower_triangle(fit$row_cov), lower_triangle(fit$col_cov),
    fit$scale * outer(diag(fit$row_cov), diag(fit$col_cov)))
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
    sprintf("var[%s,%s]", rep(rows, b), rep(cols, each = a)))
}

# An R x (number of quantities) matrix of covariance_quantities() of refits
# on R resamples, run on the workers of `cl` when given, whose random
# numbers are then seeded from the session's generator.
bootstrap_covariances <- function(fit, R, cl) {
  if (is.null(cl)) {
    replicates <- lapply_with_progress(seq_len(R), bootstrap_covariance_replicate,
                                       fit = fit, name = "bootstrap")
  } else {
    parallel::clusterSetRNGStream(cl, sample.int(.Machine$integer.max, 1))
    replicates <- raise_worker_error(parallel_lapply_with_progress(
      cl, seq_len(R), worker_call, bootstrap_covariance_replicate, fit = fit,
      name = "bootstrap"))
  }
  do.call(rbind, replicates)
}

# One replicate; a namespace function, so a worker that runs it loads
# Tulvane.
bootstrap_covariance_replicate <- function(replicate, fit) {
  covariance_quantities(bootstrap_refit(fit))
}
