#' Covariance of the estimated mean, and confidence intervals
#'
#' `vcov()` gives the covariance of the estimated mean of a fit by
#' [mpem_fit()] (of its coefficients, with covariates or designs), from the
#' observed-data information given the covariance estimates. `confint()`
#' gives t intervals for the entries of the mean (or its coefficients), or,
#' with `parm = "cov"`, bootstrap intervals for the row and column
#' correlations and the variances of the entries.
#'
#' With \eqn{\Sigma = s (B \otimes A)}{Sigma = s (B \%x\% A)} and \eqn{O_i}
#' the observed entries of observation \eqn{i}, the information about
#' \eqn{\mathrm{vec}(M)}{vec(M)} is \eqn{\sum_i w_i P_i}{sum_i w_i P_i},
#' where \eqn{P_i}{P_i} is \eqn{(\Sigma_{O_i O_i})^{-1}}{Sigma_OO^-1}
#' embedded in the full space (zero outside \eqn{O_i}). With \eqn{\Lambda =
#' \Sigma^{-1}}{Lambda = Sigma^-1} and \eqn{C_i} the conditional covariance of
#' the missing entries \eqn{M_i}, \eqn{P_i = \Lambda - \Lambda_{\cdot M_i}
#' C_i \Lambda_{M_i \cdot}}{P_i = Lambda - Lambda[, M_i] C_i Lambda[M_i, ]},
#' from the conditional covariances under the fit. `vcov()` is the inverse of the
#' information. It treats the covariance estimates as known. When the
#' pattern of missing entries does not depend on the values (missing
#' completely at random), the expected information is block-diagonal in the
#' mean and the covariances, and this is, in large samples, the variance of
#' the mean's estimate; under other patterns the bootstrap (refits on
#' resamples, as [simulate.mpem_fit()] makes) is the surer guide. Under the
#' t family each observation's information is that of the normal times
#' \eqn{(\nu + p_i) / (\nu + p_i + 2)}{(nu + p_i) / (nu + p_i + 2)}, with
#' \eqn{p_i} the number of its observed entries.
#'
#' @section Intervals for the mean:
#' The interval for an entry's mean is the estimate plus and minus a t
#' quantile times the square root of the entry's `vcov()`. Its degrees of
#' freedom are the number of observations in which the entry is observed,
#' less one (at least 1): `n - 1` for complete data; with weights, the
#' effective number \eqn{(\sum w_i)^2 / \sum w_i^2}{(sum w)^2 / sum w^2} of
#' those observations, less one. The standard error comes from the
#' maximum-likelihood covariance, which divides by `n` and is itself
#' estimated, and with gaps the mean's estimate also depends on it; the
#' normal quantile then gives intervals that are too short at small `n`,
#' the more so the more is missing. The t quantile makes up for both, in
#' the way the t interval for a mean does with complete data. At `n = 20`
#' (3 x 4 and 5 x 6 observations with AR(1) rows and columns, 0 to 40% of
#' the entries missing completely at random) the 95% intervals cover
#' 0.948 to 0.956 of the entries, where normal quantiles cover 0.914 to
#' 0.941 (`tools/mean-interval-coverage.R` in the package's sources;
#' `tools/coverage.md` has the table). The figures are for data sets whose
#' likelihood has a maximum.
#'
#' @section Bootstrap intervals for the covariances:
#' The intervals of `parm = "cov"` come from a parametric bootstrap: `R` data
#' sets are drawn from the fit (its estimates and family, with the missing
#' entries of the data), and the model of the fit (its weights, structures,
#' ridge and family) is refitted to each, starting from the fit's estimates
#' and running to convergence. The intervals are basic (pivotal) bootstrap
#' intervals on the scale on which each quantity's sampling distribution
#' moves least with the truth: Fisher's z for a correlation, the log for a
#' variance (and for the t's degrees of freedom): with \eqn{g} that
#' transform, \eqn{\hat\theta}{theta} the estimate and \eqn{q_p} the
#' quantiles of the refits' \eqn{g(\theta^*)}{g(theta*)}, the interval is
#' \eqn{g^{-1}(2 g(\hat\theta) - q_{1 - \alpha/2})}{g^-1(2 g(theta) -
#' q[1 - alpha/2])} to \eqn{g^{-1}(2 g(\hat\theta) - q_{\alpha/2})}{g^-1(2
#' g(theta) - q[alpha/2])}. They take in the bias of the maximum-likelihood
#' estimates (the variances come out low at small `n`), which the
#' percentiles of the refits would double. At `n = 20` (3 x 4 and 5 x 6
#' observations with AR(1) rows and columns, 0 to 40% missing) their 95%
#' intervals cover 0.940 to 0.944 of the correlations and of the variances,
#' where percentiles of refits on resamples of the observations covered
#' 0.87 to 0.89 of the variances (`tools/covariance-interval-coverage.R`;
#' `tools/coverage.md`). They hold under the model: the t family is the
#' one to fit to heavy-tailed data.
#'
#' A data set whose likelihood has no maximum (its refit stops with the
#' singular-fit error, or does not converge in 500 iterations), or with too
#' little observed to fit, is drawn again; the numbers drawn again are the
#' attribute `"redrawn"` of the result, and a warning of class
#' `"tulvane_bootstrap_warning"` gives them. On a cluster the workers run
#' the refits; their random numbers then come from
#' [parallel::clusterSetRNGStream()] seeded from the session's generator,
#' so [set.seed()] makes the intervals reproducible on a cluster of the same
#' size, though not equal to the serial ones.
#'
#' @param object A fit from [mpem_fit()].
#' @param parm For the mean: the entries, by position in `vec(mean)` or by
#'   name as in `rownames(vcov(object))`; all of them when left out. `"cov"`
#'   for the bootstrap intervals of the covariances. For a structure's
#'   correlation parameter (`"ar1"`, `"ar1h"`: rho; `"cs"`, `"csh"`: the
#'   correlation) its name, `"row_rho"`, `"col_rho"`, `"row_correlation"`
#'   or `"col_correlation"` (`"rho"` or `"correlation"` alone when one side
#'   has it): the profile-likelihood interval, the values whose
#'   log-likelihood, maximised over the other parameters, is within
#'   `qchisq(level, 1) / 2` of the maximum (an end at the edge of the
#'   parameter's range when it stays within).
#' @param level The confidence level.
#' @param R The number of bootstrap resamples (`parm = "cov"` only).
#' @param cl `NULL`, a number of local workers (started and stopped here),
#'   or a cluster from [parallel::makeCluster()] whose workers load Tulvane,
#'   on which to run the refits (`parm = "cov"` only).
#' @param ... Unused.
#'
#' @return `vcov()`: the `nrow * ncol` x `nrow * ncol` covariance matrix of
#'   `vec(mean)`, with names `"r,c"` from the fit's row and column names (or
#'   `"[r,c]"` from their positions); with covariates or designs that of
#'   `as.vector(coef(object))`, as for a multivariate linear model ([lm()]
#'   with a matrix response): one block per column of `coef()` (entry, or
#'   pair of design columns), the covariates varying fastest within it,
#'   named `"r,c:covariate"` (`"front,Jan:(Intercept)"`, `"front,Jan:law"`,
#'   ...), so that tools that pair `coef()` with `vcov()` (`car`,
#'   `multcomp`) line them up. The information about the coefficients
#'   \eqn{\theta}{theta} of the means \eqn{\mathrm{vec}(M_i) = (D \otimes
#'   z_i') \theta}{vec(M_i) = (D \%x\% z_i') theta} is \eqn{\sum_i w_i (D'
#'   P_i D) \otimes (z_i z_i')}{sum_i w_i (D' P_i D) \%x\% (z_i z_i')},
#'   with \eqn{D} the designs' basis (the identity without designs); it is
#'   computed and inverted in a well-conditioned basis of the covariates and
#'   designs and in correlation form, so covariates, designs and data in any
#'   units give the same standard errors, rescaled. `confint()`: a matrix with one row per
#'   quantity and columns for the lower and upper limits, labelled in percent
#'   as by [stats::confint()]. With `parm = "cov"` the rows are the
#'   correlations `"row_cor[r1,r2]"` and `"col_cor[c1,c2]"` (each pair once)
#'   and the variances `"var[r,c]"` of the entries, `scale * row_cov[r, r] *
#'   col_cov[c, c]` (times \eqn{\nu / (\nu - 2)}{nu / (nu - 2)} under the
#'   t), then `"df"` for the t's estimated degrees of freedom, and the
#'   attribute `"redrawn"` counts the resamples drawn
#'   again: `no_maximum` (no maximum of the likelihood found) and
#'   `too_sparse` (too little observed to fit).
#'
#' @importFrom stats vcov
#' @export
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' # standard errors of the mean, wider where the data have gaps
#' round(matrix(sqrt(diag(vcov(fit))), 4, dimnames = dimnames(fit$mean)), 2)
#' confint(fit, c("Ozone,day 1", "Temp,day 1"))
#' \donttest{
#' set.seed(1)
#' confint(fit, "cov", R = 100)[c("row_cor[Ozone,Temp]", "var[Ozone,day 1]"), ]
#' }
vcov.mpem_fit <- function(object, ...) {
  model <- object$mean_model
  plain <- is_plain_mean(model)
  # from each side's factor, which rows and columns in units far apart do
  # not make singular the way the Kronecker product's solve would
  precision <- kronecker(side_precision(object$col_cov),
                         side_precision(object$row_cov)) / object$scale
  missing <- !is.finite(object$data$rows)
  # the information in weights relative to the largest, which no size of
  # weights can underflow; the covariance takes their size back at the end
  weight_size <- max(object$weights)
  weights <- object$weights / weight_size
  if (plain && any(colSums(weights * !missing) == 0)) {
    abort_fit(paste(
      "The information about the mean is singular: an entry is missing in",
      "every observation with positive weight, so its mean is not identified."))
  }
  # under the t, each observation's information is that of the normal times
  # (nu + p_i) / (nu + p_i + 2), p_i its observed entries
  nu <- object$t_df
  observed <- rowSums(!missing)
  weights <- weights * if (is.finite(nu)) (nu + observed) / (nu + observed + 2) else 1
  # about the coefficients vec(Theta~) of the means vec(M_i) =
  # (D %x% z_i') vec(Theta~), in the well-conditioned covariates z_i and
  # designs' basis D of the fit's iterations:
  #   sum_i w_i (D' P_i D) %x% (z_i z_i')
  fitting <- fitting_model(model, weights > 0 & observed > 0)
  z <- fitting$covariates
  basis <- if (!has_free_designs(model)) mean_basis(fitting)
  in_basis <- function(m) if (is.null(basis)) m else m %*% basis
  gram <- if (plain) matrix(sum(weights)) else crossprod(z, weights * z)
  information <- kronecker(if (is.null(basis)) precision else
    crossprod(basis, precision %*% basis), gram)
  conditional_cov <- normal_moments(object, object$data$rows)$conditional_cov
  for (i in which(rowSums(missing) > 0 & weights > 0)) {
    hidden <- missing[i, ]
    coupling <- in_basis(precision[hidden, , drop = FALSE])
    information <- information - weights[i] *
      kronecker(crossprod(coupling, conditional_cov[[i]] %*% coupling),
                tcrossprod(z[i, ]))
  }
  # judged and inverted in correlation form, which the units of the entries
  # cannot move
  size <- sqrt(diag(information))
  if (!all(size > 0)) abort_singular_information()
  correlation <- information / outer(size, size)
  if (rcond(correlation) < 1e-12) abort_singular_information()
  covariance <- solve(correlation) / outer(size, size) / weight_size
  # back to the coefficients of the covariates and designs as given:
  # vec(Theta) = (U %x% T) vec(Theta~), with D U the basis above
  design_change <- if (is.null(basis)) diag(length(object$mean)) else
    qr.solve(mean_basis(model), basis)
  change <- kronecker(design_change, fitting$conditioning)
  covariance <- change %*% covariance %*% t(change)
  if (!all(is.finite(covariance))) {
    abort_fit(paste(
      "The covariance of the mean's coefficients overflows: the weights are",
      "too small for the observations to pin them down."))
  }
  names <- coefficient_vector_names(object)
  dimnames(covariance) <- list(names, names)
  (covariance + t(covariance)) / 2
}

abort_singular_information <- function() {
  abort_fit(paste(
    "The information about the mean's coefficients is singular: the",
    "observed entries do not identify them."))
}

# The inverse of a side's covariance, and its Cholesky factor; an error of
# the fit's kind when it has none.
side_precision <- function(cov) chol2inv(side_factor(cov))

side_factor <- function(cov) {
  factor <- tryCatch(chol(unname(cov)), error = function(e) NULL)
  if (is.null(factor)) {
    abort_fit("The covariance estimates are singular: the fit has neither an information matrix nor draws.")
  }
  factor
}

# The names of as.vector(coef(fit)): the entries' for the plain mean,
# "entry:covariate" (see coefficient_names()) otherwise.
coefficient_vector_names <- function(fit) {
  if (is_plain_mean(fit$mean_model)) return(entry_names(fit$mean))
  coefficient_names(rownames(fit$coefficients), colnames(fit$coefficients))
}

# "r,c" for each entry of vec(mean) when the mean's rows and columns both
# have names, "[r,c]" with positions filling in for missing names otherwise.
entry_names <- function(mean) {
  rows <- rownames(mean) %||% seq_len(nrow(mean))
  cols <- colnames(mean) %||% seq_len(ncol(mean))
  pattern <- if (is.null(rownames(mean)) || is.null(colnames(mean))) {
    "[%s,%s]"
  } else {
    "%s,%s"
  }
  sprintf(pattern, rep(rows, length(cols)), rep(cols, each = length(rows)))
}
