#' Methods for matrix-normal fits
#'
#' Printing, summarising and plotting a fit from [mpem_fit()], and its
#' log-likelihood.
#'
#' `logLik()` gives the observed-data log-likelihood at the estimates, with
#' the number of free parameters as its `"df"`: `nrow * ncol` for the mean,
#' `nrow * (nrow + 1) / 2 + ncol * (ncol + 1) / 2 - 1` for the covariance
#' (the Kronecker product determines the row and column covariances up to
#' one factor). Its `"nobs"` is the number of observations, so `AIC()` and
#' `BIC()` work on fits.
#'
#' `plot()` draws, with base graphics, the log-likelihood trace and heat maps
#' of the row and column correlation matrices.
#'
#' @param object,x A fit from [mpem_fit()] (for `print()`, a summary from
#'   `summary()`).
#' @param digits Significant digits for printing.
#' @param which Which panels to draw: 1, the log-likelihood trace; 2, the row
#'   correlations; 3, the column correlations.
#' @param layout `TRUE` to put the panels side by side in one figure (the
#'   graphical parameters are restored afterwards); `FALSE` to draw each
#'   panel into the next frame of the current layout.
#' @param ... Unused.
#'
#' @return `print()` returns its argument invisibly; `summary()` an object
#'   of class `"summary.mpem_fit"`; `logLik()` an object of class
#'   `"logLik"`; `nobs()` the number of observations; `plot()` returns
#'   `NULL` invisibly.
#' @name mpem_fit-methods
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' print(fit)
#' summary(fit)
#' logLik(fit)
#' BIC(fit)
#' plot(fit)
NULL

#' @rdname mpem_fit-methods
#' @export
print.mpem_fit <- function(x, digits = 4, ...) {
  cat(fit_header(fit_facts(x), digits), sep = "\n")
  cat("\nMean:\n")
  print_rounded(x$mean, digits)
  cat("\nRow covariance (diagonal averaging 1):\n")
  print_rounded(x$row_cov, digits)
  cat("\nColumn covariance (diagonal averaging 1):\n")
  print_rounded(x$col_cov, digits)
  invisible(x)
}

# signif() alone would let print() show up to 7 digits in a column that
# mixes sizes.
print_rounded <- function(matrix, digits) {
  print(signif(matrix, digits), digits = digits)
}

# What the header says about a fit, kept by summary() so that its print()
# can format the numbers with the digits asked for then.
fit_facts <- function(fit) {
  list(nobs = fit$nobs, a = nrow(fit$mean), b = ncol(fit$mean),
       missing = sum(fit$missing), entries = length(fit$missing),
       converged = fit$converged, iterations = fit$iterations,
       sweeps = fit$sweeps, loglik = fit$loglik[fit$iterations],
       df = fit$df, scale = fit$scale)
}

fit_header <- function(facts, digits) {
  number <- function(value) format(value, digits = digits)
  sweeps <- if (is.null(facts$sweeps)) "" else
    sprintf(" (%d sweeps per E-step)", facts$sweeps)
  c(sprintf("Matrix-normal fit by EM: %d observations of %d x %d, %d of %d entries missing (%s%%)",
            facts$nobs, facts$a, facts$b, facts$missing, facts$entries,
            number(100 * facts$missing / max(1, facts$entries))),
    sprintf("%s after %d iterations%s; log-likelihood %s (df %d)",
            if (facts$converged) "Converged" else "Not converged",
            facts$iterations, sweeps, number(facts$loglik), facts$df),
    sprintf("Scale: %s (the covariance of vec(X) is scale * kronecker(col_cov, row_cov))",
            number(facts$scale)))
}

#' @rdname mpem_fit-methods
#' @export
summary.mpem_fit <- function(object, ...) {
  ll <- logLik(object)
  structure(list(
    facts = fit_facts(object),
    loglik = ll,
    aic = stats::AIC(ll),
    bic = stats::BIC(ll),
    mean = object$mean,
    sd = sqrt(object$scale * outer(diag(object$row_cov),
                                   diag(object$col_cov))),
    row_cor = stats::cov2cor(object$row_cov),
    col_cor = stats::cov2cor(object$col_cov),
    decreases = sum(diff(object$loglik) < 0)
  ), class = "summary.mpem_fit")
}

#' @rdname mpem_fit-methods
#' @export
print.summary.mpem_fit <- function(x, digits = 4, ...) {
  cat(fit_header(x$facts, digits), sep = "\n")
  cat(sprintf("AIC %s, BIC %s\n", format(x$aic, digits = digits),
              format(x$bic, digits = digits)))
  if (x$decreases > 0) {
    cat(sprintf("The log-likelihood decreased in %d iterations: more sweeps per E-step would make the E-step more exact.\n",
                x$decreases))
  }
  cat("\nMean:\n")
  print_rounded(x$mean, digits)
  cat("\nStandard deviations of the entries:\n")
  print_rounded(x$sd, digits)
  cat("\nRow correlations:\n")
  print_rounded(x$row_cor, digits)
  cat("\nColumn correlations:\n")
  print_rounded(x$col_cor, digits)
  invisible(x)
}

#' @rdname mpem_fit-methods
#' @importFrom stats coef
#' @export
coef.mpem_fit <- function(object, ...) object$mean

#' @rdname mpem_fit-methods
#' @importFrom stats fitted
#' @export
fitted.mpem_fit <- function(object, ...) object$completed

#' @rdname mpem_fit-methods
#' @importFrom stats residuals
#' @export
residuals.mpem_fit <- function(object, ...) {
  completed <- object$completed
  if (length(dim(completed)) == 3) {
    return(sweep(completed, 1:2, object$mean))
  }
  sweep(completed, 2, as.vector(object$mean))
}

#' @rdname mpem_fit-methods
#' @importFrom stats logLik
#' @export
logLik.mpem_fit <- function(object, ...) {
  structure(object$loglik[object$iterations], df = object$df,
            nobs = object$nobs, class = "logLik")
}

#' @rdname mpem_fit-methods
#' @importFrom stats nobs
#' @export
nobs.mpem_fit <- function(object, ...) object$nobs

#' @rdname mpem_fit-methods
#' @export
plot.mpem_fit <- function(x, which = 1:3, layout = TRUE, ...) {
  which <- intersect(1:3, which)
  if (layout) {
    old <- graphics::par(mfrow = c(1, length(which)),
                         mar = c(5, 5, 4, 1) + 0.1)
    on.exit(graphics::par(old))
  }
  if (1 %in% which) {
    graphics::plot(seq_along(x$loglik), x$loglik, type = "b", pch = 20,
                   xlab = "iteration", ylab = "observed-data log-likelihood",
                   main = "Log-likelihood")
  }
  if (2 %in% which) {
    correlation_map(stats::cov2cor(x$row_cov), "Row correlations")
  }
  if (3 %in% which) {
    correlation_map(stats::cov2cor(x$col_cov), "Column correlations")
  }
  invisible(NULL)
}

# A heat map of a correlation matrix read as printed: row 1 at the top, with
# the values written in the cells when they fit.
correlation_map <- function(cor, main) {
  k <- nrow(cor)
  names <- rownames(cor) %||% as.character(seq_len(k))
  graphics::image(seq_len(k), seq_len(k), t(cor[k:1, , drop = FALSE]),
                  zlim = c(-1, 1), col = grDevices::hcl.colors(101, "Blue-Red 3"),
                  axes = FALSE, xlab = "", ylab = "", main = main)
  graphics::axis(1, at = seq_len(k), labels = names, las = 2, tick = FALSE)
  graphics::axis(2, at = seq_len(k), labels = rev(names), las = 1,
                 tick = FALSE)
  graphics::box()
  if (k <= 12) {
    graphics::text(rep(seq_len(k), each = k), rep(k:1, k),
                   formatC(cor, format = "f", digits = 2),
                   col = ifelse(abs(cor) > 0.6, "white", "black"),
                   cex = if (k <= 6) 0.9 else 0.7)
  }
}
