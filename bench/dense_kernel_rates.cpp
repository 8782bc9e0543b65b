// The dense kernels of the exact pass (Cholesky factor, inverse of the
// factor, product of the inverse with its transpose) on one m x m block,
// compiled in with the package's src/ on the include path: by panels as the
// pass runs them, column by column as they ran for every m before, and R's
// LAPACK (dpotrf, dpotri) for comparison. Seconds are this thread's CPU
// time, so that other jobs on the machine count less.
#define USE_FC_LEN_T
#include <R_ext/Lapack.h>
#include <Rcpp.h>
#ifndef FCONE
#define FCONE
#endif

#include <ctime>
#include <vector>

#include "fit/dense_kernels.cpp"

namespace {

double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + 1e-9 * now.tv_nsec;
}

// Fastest of `runs` runs of `work` on a fresh copy of `matrix`.
template <typename Work>
double fastest(const std::vector<double>& matrix, int runs, Work work) {
  double best = R_PosInf;
  for (int r = 0; r < runs; ++r) {
    std::vector<double> block = matrix;
    const double start = thread_seconds();
    work(block.data());
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

}  // namespace

// Seconds of factor + inverse + product for the symmetric positive definite
// `matrix`, by "panels", "columns" or "lapack".
// [[Rcpp::export]]
double dense_kernel_seconds(Rcpp::NumericMatrix matrix, std::string way,
                            int runs) {
  const std::size_t m = matrix.nrow();
  const std::vector<double> values(matrix.begin(), matrix.end());
  std::vector<double> product(m * m), column(m);
  DenseScratch scratch;
  if (way == "panels") {
    return fastest(values, runs, [&](double* block) {
      if (!cholesky(block, m, scratch)) Rcpp::stop("not positive definite");
      invert_lower(block, m, scratch);
      lower_gram(block, m, product.data(), scratch);
    });
  }
  if (way == "columns") {
    return fastest(values, runs, [&](double* block) {
      if (!factor_panel(block, m, m, m)) Rcpp::stop("not positive definite");
      for (std::size_t j = 0; j < m; ++j) {
        std::fill(block + j * m, block + j * m + j, 0.0);
      }
      invert_panel(block, m, m, column.data());
      gram_by_columns(block, m, product.data());
    });
  }
  const int order = static_cast<int>(m);
  return fastest(values, runs, [&](double* block) {
    int info = 0;
    F77_CALL(dpotrf)("L", &order, block, &order, &info FCONE);
    if (info != 0) Rcpp::stop("not positive definite");
    F77_CALL(dpotri)("L", &order, block, &order, &info FCONE);
  });
}

#if defined(__GNUC__) && defined(__x86_64__)
typedef double four_doubles __attribute__((vector_size(32)));

// Twelve independent chains of AVX2 multiply-adds, enough to keep both
// FMA units busy through their latency.
__attribute__((target("arch=x86-64-v3"), noinline)) static double fma_chains(
    long steps, double x, double y) {
  const four_doubles u = {x, x, x, x}, v = {y, y, y, y};
  four_doubles a0 = u, a1 = u * 2, a2 = u * 3, a3 = u * 4, a4 = u * 5,
               a5 = u * 6, a6 = u * 7, a7 = u * 8, a8 = u * 9, a9 = u * 10,
               a10 = u * 11, a11 = u * 12;
  for (long t = 0; t < steps; ++t) {
    a0 = a0 * u + v; a1 = a1 * u + v; a2 = a2 * u + v; a3 = a3 * u + v;
    a4 = a4 * u + v; a5 = a5 * u + v; a6 = a6 * u + v; a7 = a7 * u + v;
    a8 = a8 * u + v; a9 = a9 * u + v; a10 = a10 * u + v; a11 = a11 * u + v;
  }
  const four_doubles sum = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) +
                           ((a8 + a9) + (a10 + a11));
  return sum[0] + sum[3];
}
#endif

// GFLOP/s of the fastest of five runs of the chains: one core's AVX2 FMA
// peak as this machine delivers it (NA where the loop is not built).
// [[Rcpp::export]]
double fma_peak_gflops() {
#if defined(__GNUC__) && defined(__x86_64__)
  const long steps = 50000000;
  double best = R_PosInf, sink = 0;
  for (int r = 0; r < 5; ++r) {
    const double start = thread_seconds();
    sink += fma_chains(steps, 1.0000001, 1e-9);
    best = std::min(best, thread_seconds() - start);
  }
  if (sink == 0) Rcpp::Rcout << "";
  return steps * 12.0 * 4 * 2 / best / 1e9;
#else
  return NA_REAL;
#endif
}
