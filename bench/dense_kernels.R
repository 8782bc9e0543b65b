# GFLOP/s of the exact pass's dense kernels on one m x m block (Cholesky
# factor, inverse of the factor, product of the inverse with its transpose:
# m^3 / 3 floating-point operations each, m^3 in all), by panels as the pass
# runs them, column by column as every m ran before, and R's LAPACK (dpotrf +
# dpotri), against one core's AVX2 FMA peak measured by a loop of
# independent multiply-adds. Seconds are the thread's CPU time, fastest of
# several runs.
#
#   Rscript bench/dense_kernels.R            # m = 64 ... 2000
#   Rscript bench/dense_kernels.R 450 1000   # chosen orders

args <- commandArgs(trailingOnly = TRUE)
orders <- if (length(args) > 0) as.integer(args) else
  c(64, 96, 128, 160, 200, 300, 450, 700, 1000, 2000)

bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
if (length(bench_dir) == 0) bench_dir <- "bench"
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath(file.path(bench_dir, "..", "src"))))
Rcpp::sourceCpp(file.path(bench_dir, "dense_kernel_rates.cpp"))

peak <- fma_peak_gflops()
cat(sprintf("Load average: %s\n", readLines("/proc/loadavg")))
cat(sprintf("AVX2 FMA peak of one core, measured: %.1f GFLOP/s\n\n", peak))
cat("| m | by panels GFLOP/s | % of peak | by columns GFLOP/s | % of peak | LAPACK GFLOP/s |\n")
cat("|---|---|---|---|---|---|\n")
set.seed(1)
for (m in orders) {
  z <- matrix(rnorm(m * m), m)
  matrix <- crossprod(z) / m + diag(m)
  runs <- max(3L, as.integer(ceiling(2e9 / (2 * m^3))))
  flops <- m^3
  rate <- function(way) flops / dense_kernel_seconds(matrix, way, runs) / 1e9
  panels <- rate("panels")
  by_columns <- rate("columns")
  lapack <- rate("lapack")
  cat(sprintf("| %d | %.1f | %.0f %% | %.1f | %.0f %% | %.1f |\n", m, panels,
              100 * panels / peak, by_columns, 100 * by_columns / peak, lapack))
}
