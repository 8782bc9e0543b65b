#' Impute the missing entries of observations under a fit
#'
#' Replaces the missing entries of `newdata` (by default the data of the fit)
#' by their exact conditional means given the observed entries of the same
#' observation, under the estimates of a fit by [mpem_fit()]; optionally with
#' their conditional standard deviations and covariances.
#'
#' Each observation is conditioned on its own observed entries only: with
#' \eqn{\Sigma = s (B \otimes A)}{Sigma = s (B \%x\% A)}, the missing block
#' \eqn{M} of \eqn{\mathrm{vec}(X)}{vec(X)} given the observed block \eqn{O}
#' is normal with mean \eqn{\mu_M + \Sigma_{MO} \Sigma_{OO}^{-1} (x_O -
#' \mu_O)}{mu_M + Sigma_MO Sigma_OO^-1 (x_O - mu_O)} and covariance
#' \eqn{\Sigma_{MM} - \Sigma_{MO} \Sigma_{OO}^{-1} \Sigma_{OM}}{Sigma_MM -
#' Sigma_MO Sigma_OO^-1 Sigma_OM}. An observation with nothing observed gets
#' the mean and the covariance of the model. The moments are those of the
#' estimates, so they do not count the estimates' own uncertainty:
#' [simulate.mpem_fit()] draws imputations that do.
#'
#' Under a fit with `family = "t"` (\eqn{\nu}{nu} degrees of freedom) the
#' missing block given the observed one follows the multivariate t with
#' \eqn{\nu + p}{nu + p} degrees of freedom, \eqn{p} the number of observed
#' entries, the same conditional mean, and the covariance above times
#' \eqn{(\nu + \delta) / (\nu + p - 2)}{(nu + delta) / (nu + p - 2)}, with
#' \eqn{\delta}{delta} the Mahalanobis distance of the observed entries: an
#' observation far from the mean gets wider intervals. An interval for a
#' missing entry is then `fit` plus and minus `qt(0.975, df) * se.fit *
#' sqrt((df - 2) / df)`; under the normal model `df` is infinite and that is
#' the normal interval.
#'
#' @param object A fit from [mpem_fit()].
#' @param newdata Observations of the fit's shape, in any form that
#'   [mpem_fit()] takes: an `nrow` x `ncol` x `n` array, an `n` x (`nrow` *
#'   `ncol`) matrix, or a list of `nrow` x `ncol` matrices; entries that are
#'   not finite are missing. Rows and columns that carry names are matched
#'   to the fit's by name (and come back in the fit's order); names that are
#'   not the fit's are an error. Left out, the data of the fit.
#' @param se.fit `TRUE` to return the conditional standard deviations and
#'   covariances as well.
#' @param covariates With `newdata`, when the fit's mean has covariates:
#'   the new observations' covariates, a data frame like the fit's `data`
#'   (one row per observation, factors with the fit's levels), or a matrix
#'   like its `mean` when that was a matrix. `NULL` otherwise: given
#'   without `newdata`, or to a fit whose mean has no covariates, it is an
#'   error rather than ignored.
#' @param ... Unused.
#'
#' @return With `se.fit = FALSE`, `newdata` with its missing entries replaced
#'   by their conditional means, in the shape of `newdata` (a list of
#'   matrices comes back as an array); its observed entries are returned bit
#'   for bit. With `se.fit = TRUE`, a list with
#'   \describe{
#'     \item{`fit`}{That completed data.}
#'     \item{`se.fit`}{The conditional standard deviations in the same shape,
#'       0 at observed entries.}
#'     \item{`cov`}{A list with, for each observation, the conditional
#'       covariance of its missing entries (in the order of
#'       `which(is.na(newdata[, , i]))`), 0 x 0 where none is missing.}
#'     \item{`df`}{For each observation, the degrees of freedom of the
#'       conditional distribution of its missing entries: `Inf` under the
#'       normal model, \eqn{\nu + p}{nu + p} under the t.}
#'   }
#'
#' @seealso [simulate.mpem_fit()] for draws from the conditional
#'   distribution; `demo("eustockmarkets", package = "Tulvane")` for
#'   predictions of held-out values.
#' @importFrom stats predict
#' @export
#' @examples
#' aq <- as.matrix(datasets::airquality[1:147, c("Ozone", "Solar.R", "Wind", "Temp")])
#' x <- array(t(aq), c(4, 7, 21),
#'            dimnames = list(colnames(aq), paste("day", 1:7), NULL))
#' fit <- mpem_fit(x)
#' # a new week whose ozone is measured on two days only
#' week <- x[, , 21]
#' week["Ozone", 3:7] <- NA
#' predicted <- predict(fit, list(week), se.fit = TRUE)
#' round(rbind(imputed = predicted$fit["Ozone", , 1],
#'             sd = predicted$se.fit["Ozone", , 1],
#'             measured = x["Ozone", , 21]), 1)
predict.mpem_fit <- function(object, newdata, se.fit = FALSE,
                             covariates = NULL, ...) {
  call <- sys.call()
  se.fit <- check_flag(se.fit, "se.fit", call)
  data <- if (missing(newdata)) object$data else
    newdata_rows(object, newdata, call)
  moments <- fit_moments(object, data$rows, keep_cov = se.fit,
                         covariates = newdata_covariates(object, newdata,
                                                         covariates, data,
                                                         call))
  completed <- shape_like_x(moments$completed, data)
  if (!se.fit) return(completed)
  list(fit = completed, se.fit = shape_like_x(moments$conditional_sd, data),
       cov = moments$conditional_cov,
       df = object$t_df + rowSums(is.finite(data$rows)))
}

# The covariates of `newdata` (the fit's own without it), as the fit's mean
# model makes them from `covariates`.
newdata_covariates <- function(fit, newdata, covariates, data, call) {
  if (missing(newdata) || is.null(newdata)) {
    if (!is.null(covariates)) {
      abort_argument("covariates", paste(
        "NULL when `newdata` is left out (the fit's own observations keep",
        "their covariates)"), describe(covariates), call)
    }
    return(fit$mean_model$covariates)
  }
  new_covariates(fit$mean_model, covariates, data$n, call)
}

# `newdata` as observation_rows() gives it, checked against the shape and
# the row and column names of the fit's observations.
newdata_rows <- function(fit, newdata, call) {
  a <- nrow(fit$mean)
  b <- ncol(fit$mean)
  expected <- sprintf(paste(
    "observations of %d x %d like the fit's: a %d x %d x n array, an",
    "n x %d matrix or a list of %d x %d matrices"), a, b, a, b, a * b, a, b)
  # rows and columns that carry names are matched to the fit's by name
  data <- tryCatch(
    observation_rows(newdata, NULL, NULL, call, mean_dim = c(a, b),
                     reference = dimnames(fit$mean), argument = "newdata"),
    tulvane_argument_error = function(e) {
      if (identical(e$argument, "newdata")) stop(e)
      abort_argument("newdata", expected, describe(newdata), call)
    })
  if (data$a != a || data$b != b) {
    abort_argument("newdata", expected, describe(newdata), call)
  }
  fit_names <- dimnames(fit$mean)
  new_names <- entry_dimnames(data)
  for (side in 1:2) {
    if (!is.null(fit_names[[side]]) && !is.null(new_names[[side]]) &&
        !identical(fit_names[[side]], new_names[[side]])) {
      abort_argument("newdata", sprintf(
        "observations whose %s names are the fit's (%s)",
        c("row", "column")[side], paste(fit_names[[side]], collapse = ", ")),
        sprintf("%s named %s", c("rows", "columns")[side],
                paste(new_names[[side]], collapse = ", ")), call)
    }
  }
  data
}
