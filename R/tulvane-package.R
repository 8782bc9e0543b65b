#' Tulvane: the matrix-normal model with missing entries
#'
#' Matrix-variate observations (variables x time, space x time, images) with
#' missing entries, under the matrix-normal model whose covariance is the
#' Kronecker product of a row and a column covariance:
#' \itemize{
#'   \item [mpem_fit()] estimates the mean and the covariances (unstructured
#'     or structured, optionally shrunk by a ridge) by maximum likelihood
#'     with an exact EM algorithm and imputes the missing entries by their
#'     conditional means, with conditional standard deviations;
#'     [mpem_choose_ridge()] chooses the ridge by cross-validation;
#'   \item after the fit, [predict.mpem_fit()] imputes new observations,
#'     [simulate.mpem_fit()] draws multiple imputations and [mpem_pool()]
#'     pools analyses of them by Rubin's rules; [vcov.mpem_fit()],
#'     [confint.mpem_fit()] and [anova.mpem_fit()] give the uncertainty of
#'     the estimates and compare fits;
#'   \item [mpem_moments()] approaches the conditional means and covariances
#'     of the missing entries by Gauss-Seidel sweeps in compiled code, with
#'     the corrections an EM fit needs;
#'   \item [as_observations()] turns a long data frame, one row per entry,
#'     into the array of observations;
#'   \item [plot.mpem_fit()] draws a fit: its convergence, its correlations
#'     and the imputations of an observation with their intervals.
#' }
#' `demo("airquality", package = "Tulvane")` fits the model to the
#' `airquality` data as weekly matrices and checks its imputations on
#' held-out values; `demo("eustockmarkets", package = "Tulvane")` predicts
#' held-out stock returns and pools multiple imputations.
#'
#' @keywords internal
#' @useDynLib Tulvane, .registration = TRUE
#' @useDynLib TulvaneFit
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

# The routines of the fit's own library, TulvaneFit, are bound in the
# namespace by their registered addresses rather than as the symbol objects
# that `.registration = TRUE` makes: R CMD check expects one library per
# package and would take calls into a second one for calls into another
# package. The addresses keep R's own check of the number of arguments.
.onLoad <- function(libname, pkgname) {
  namespace <- asNamespace(pkgname)
  library <- getNamespaceInfo(namespace, "DLLs")[["TulvaneFit"]]
  for (routine in getDLLRegisteredRoutines(library)$.Call) {
    assign(routine$name, routine$address, envir = namespace)
  }
}

# The namespace takes both libraries with it when it is unloaded. A block of
# observations that a fit has dropped holds a finalizer in TulvaneFit until
# it is collected: a collection runs those first, while the library is there.
.onUnload <- function(libpath) {
  gc()
  library.dynam.unload("TulvaneFit", libpath)
  library.dynam.unload("Tulvane", libpath)
}
