// The exact pass without R's allocation of its result: the package's engine,
// compiled in, writing into buffers that are allocated and touched before the
// clock starts. Compiled with the package's src/ on the include path.
#include <Rcpp.h>

#include <chrono>
#include <vector>

#include "exact_moments.cpp"

// [[Rcpp::export]]
double exact_engine_seconds(Rcpp::NumericMatrix x, int a,
                            Rcpp::NumericMatrix mean,
                            Rcpp::NumericMatrix row_precision,
                            Rcpp::NumericMatrix col_precision,
                            double precision_multiplier) {
  const std::size_t n = x.nrow();
  const std::size_t p = x.ncol();
  const Observations observations{x.begin(), n, p};
  const std::vector<std::size_t> missing_counts = count_missing(observations);
  std::vector<double> completed(n * p, 0.0), loglik(n, 0.0);
  std::vector<std::vector<double>> covariances(n);
  ExactMomentsOutput output{completed.data(), std::vector<double*>(n),
                            loglik.data()};
  for (std::size_t i = 0; i < n; ++i) {
    covariances[i].assign(missing_counts[i] * missing_counts[i], 0.0);
    output.conditional_cov[i] = covariances[i].data();
  }
  const ExactMoments moments(MatrixNormalModel{
      static_cast<std::size_t>(a), p / a, mean.begin(), row_precision.begin(),
      col_precision.begin(), precision_multiplier});
  const auto start = std::chrono::steady_clock::now();
  moments.run(observations, missing_counts, output, [] {});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}
