#' @keywords internal
#' @useDynLib Tulvane, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
