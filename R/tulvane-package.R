#' Tulvane: the matrix-normal model with missing entries
#'
#' Matrix-variate observations (variables x time, space x time, images) with
#' missing entries, under the matrix-normal model whose covariance is the
#' Kronecker product of a row and a column covariance:
#' \itemize{
#'   \item [mpem_fit()] estimates the mean and the covariances by maximum
#'     likelihood with the EM algorithm and imputes the missing entries by
#'     their conditional means, with conditional standard deviations;
#'   \item [mpem_moments()] is its expectation step: the conditional means
#'     and covariances of the missing entries, approached by Gauss-Seidel
#'     sweeps in compiled code, and the corrections an EM fit needs;
#'   \item [as_observations()] turns a long data frame, one row per entry,
#'     into the array of observations;
#'   \item [plot.mpem_fit()] draws a fit: its convergence, its correlations
#'     and the imputations of an observation with their intervals;
#'   \item [mpem_pool()] pools estimates from multiply imputed data by
#'     Rubin's rules.
#' }
#' `demo("airquality", package = "Tulvane")` fits the model to the
#' `airquality` data as weekly matrices and checks its imputations on
#' held-out values.
#'
#' @keywords internal
#' @useDynLib Tulvane, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
