// The factor-and-invert work of the exact pass done by R's LAPACK (dpotrf,
// dpotri) instead of the package's own loops, timed for comparison: for each
// observation, Lambda_MM = c P(r_k, r_j) Q(c_k, c_j) over its missing
// entries, factored and inverted.
#define USE_FC_LEN_T
#include <R_ext/Lapack.h>
#include <Rcpp.h>
#ifndef FCONE
#define FCONE
#endif

#include <chrono>
#include <vector>

// [[Rcpp::export]]
double lapack_factor_inverse_seconds(Rcpp::NumericMatrix x, int a,
                                     Rcpp::NumericMatrix row_precision,
                                     Rcpp::NumericMatrix col_precision,
                                     double precision_multiplier) {
  const int n = x.nrow();
  const int p = x.ncol();
  const int b = p / a;
  std::vector<double> block(static_cast<std::size_t>(p) * p);
  std::vector<int> rows(p), cols(p);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int m = 0;
    for (int k = 0; k < p; ++k) {
      if (!std::isfinite(x(i, k))) {
        rows[m] = k % a;
        cols[m] = k / a;
        ++m;
      }
    }
    if (m == 0) continue;
    for (int j = 0; j < m; ++j) {
      for (int k = j; k < m; ++k) {
        block[k + j * m] = precision_multiplier *
                           row_precision(rows[k], rows[j]) *
                           col_precision(cols[k], cols[j]);
      }
    }
    int info = 0;
    F77_CALL(dpotrf)("L", &m, block.data(), &m, &info FCONE);
    if (info != 0) Rcpp::stop("not positive definite");
    F77_CALL(dpotri)("L", &m, block.data(), &m, &info FCONE);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}
