// The least any implementation must do: allocate R objects of the result's
// size and write every value once (the completed data copied, each
// covariance filled), with no arithmetic at all.
#include <Rcpp.h>

#include <algorithm>

namespace {

SEXP filled_matrix(int rows, int cols, const double* values, double value) {
  SEXP matrix = Rf_allocMatrix(REALSXP, rows, cols);
  double* out = REAL(matrix);
  const R_xlen_t size = static_cast<R_xlen_t>(rows) * cols;
  if (values != nullptr) {
    std::copy(values, values + size, out);
  } else {
    std::fill(out, out + size, value);
  }
  return matrix;
}

}  // namespace

// `cov_size[i]` is the side of observation i's covariance in the result.
// [[Rcpp::export]]
SEXP memory_floor(const Rcpp::NumericMatrix& completed,
                  const Rcpp::IntegerVector& cov_size, int nrow, int ncol) {
  const R_xlen_t n = cov_size.size();
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(result, 0, filled_matrix(completed.nrow(), completed.ncol(),
                                          completed.begin(), 0));
  SEXP conditional_cov = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(result, 1, conditional_cov);
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(conditional_cov, i,
                   filled_matrix(cov_size[i], cov_size[i], nullptr, 0.5));
  }
  SET_VECTOR_ELT(result, 2, filled_matrix(nrow, nrow, nullptr, 0));
  SET_VECTOR_ELT(result, 3, filled_matrix(ncol, ncol, nullptr, 0));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal(0));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* labels[] = {"completed", "conditional_cov", "row_correction",
                          "col_correction", "scale_correction"};
  for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}
