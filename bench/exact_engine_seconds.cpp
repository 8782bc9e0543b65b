// The exact pass without R's allocation of its result: the package's engine,
// compiled in, writing into buffers that are allocated and touched before the
// clock starts, the covariances handed to a consumer that does nothing.
// Compiled with the package's src/ on the include path.
#include <Rcpp.h>

#include <chrono>
#include <vector>

#include "fit/dense_kernels.cpp"
#include "fit/exact_pass.cpp"
#include "fit/missing_patterns.cpp"

// [[Rcpp::export]]
double exact_engine_seconds(Rcpp::NumericMatrix x, int a,
                            Rcpp::NumericMatrix means,
                            Rcpp::NumericMatrix row_precision,
                            Rcpp::NumericMatrix col_precision,
                            double precision_multiplier) {
  const std::size_t n = x.nrow();
  const std::size_t p = x.ncol();
  const Observations observations{x.begin(), n, p};
  const std::vector<MissingPattern> patterns =
      missing_patterns(observations, a, PatternGrouping{});
  std::vector<double> completed(n * p, 0.0), distance(n, 0.0), log_det(n, 0.0),
      loglik(n, 0.0);
  const ExactPass pass(MatrixNormalModel{
      static_cast<std::size_t>(a), p / a, row_precision.begin(),
      col_precision.begin(), precision_multiplier, R_PosInf});
  const auto start = std::chrono::steady_clock::now();
  pass.run(observations, ObservationMeans{means.begin(), 1}, patterns,
           ObservationResults{completed.data(), distance.data(),
                              log_det.data(), loglik.data()},
           true, [](const PatternCovariance&) {}, [] {});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}
