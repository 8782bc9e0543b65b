# Times the exact pass (exact_moments_cpp), the E-step of a block kept in
# compiled memory (exact_block_e_step_cpp, whose storage is reused from one
# E-step to the next) and the side statistics (exact_block_side_cpp), and
# prints one markdown table. Two more timings tell the
# package's own Cholesky loops from R's LAPACK: the engine alone, without R's
# allocation of the result (exact_engine_seconds.cpp), and R's LAPACK doing
# only the factor-and-invert work of the same pass (lapack_factor_inverse.cpp).
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/exact_moments.R
#
# GFLOP/s counts m^3 per observation with m missing entries: the Cholesky
# factor, the inverse of the factor and the product of the inverses take m^3 / 3
# each. Figures are medians (and the fastest) of `runs` calls; the first calls
# of a session also pay for fresh memory.

library(Tulvane)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script) == 1) dirname(script) else "bench"
Rcpp::sourceCpp(file.path(bench_dir, "lapack_factor_inverse.cpp"))
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath(file.path(bench_dir, "..", "src"))))
Rcpp::sourceCpp(file.path(bench_dir, "exact_engine_seconds.cpp"))

grid <- data.frame(
  shape   = c("small", "wide", "large blocks"),
  a       = c(5, 20, 20),
  b       = c(5, 30, 20),
  n       = c(10000, 200, 30),
  missing = c(0.2, 0.2, 0.9)
)
runs <- 11

# Symmetric positive definite, well away from singular.
random_precision <- function(p) {
  z <- matrix(rnorm(p * p), p, p)
  crossprod(z) / p + diag(p)
}

random_request <- function(a, b, n, missing) {
  p <- a * b
  mean <- matrix(rnorm(p), a, b)
  x <- matrix(as.vector(mean), n, p, byrow = TRUE) + matrix(rnorm(n * p), n, p)
  x[matrix(runif(n * p) < missing, n, p)] <- NA
  list(x = x, nrow = a, ncol = b, means = matrix(mean, 1),
       row_precision = random_precision(a), col_precision = random_precision(b),
       precision_multiplier = 1.5, t_df = Inf, spread = rep(1, p),
       keep_cov = TRUE)
}

seconds <- function(f) {
  times <- vapply(seq_len(runs), function(run) {
    system.time(f())[["elapsed"]]
  }, numeric(1))
  c(median = median(times), fastest = min(times))
}

milliseconds <- function(time) sprintf("%.1f (%.1f)", 1000 * time[1], 1000 * time[2])
rate <- function(flops, time) sprintf("%.2f (%.2f)", flops / time[1] / 1e9,
                                      flops / time[2] / 1e9)

set.seed(1)
rows <- lapply(seq_len(nrow(grid)), function(g) {
  shape <- grid[g, ]
  request <- random_request(shape$a, shape$b, shape$n, shape$missing)
  block <- Tulvane:::exact_block_new_cpp(request$x, rep(1, shape$n),
                                         matrix(1, shape$n, 1), request$nrow,
                                         request$ncol)
  block_e_step <- function() {
    Tulvane:::exact_block_e_step_cpp(block, request$means,
                                     request$row_precision,
                                     request$col_precision,
                                     request$precision_multiplier, Inf)
  }
  block_e_step()
  statistic <- function(side) {
    Tulvane:::exact_block_side_cpp(
      block, if (side == 0) request$col_precision else request$row_precision,
      side)
  }
  pass <- seconds(function() do.call(Tulvane:::exact_moments_cpp, request))
  reused <- seconds(block_e_step)
  both_sides <- seconds(function() {
    statistic(0)
    statistic(1)
  })
  inner_seconds <- function(f) {
    times <- replicate(runs, f())
    c(median(times), min(times))
  }
  engine <- inner_seconds(function() exact_engine_seconds(
    request$x, shape$a, request$means, request$row_precision,
    request$col_precision, request$precision_multiplier))
  lapack <- inner_seconds(function() lapack_factor_inverse_seconds(
    request$x, shape$a, request$row_precision, request$col_precision,
    request$precision_multiplier))
  cubes <- sum(as.numeric(rowSums(is.na(request$x)))^3)
  data.frame(
    shape = sprintf("%s: %d x %d, n = %d, %g%% missing", shape$shape, shape$a,
                    shape$b, shape$n, 100 * shape$missing),
    mean_m = sprintf("%.1f", mean(rowSums(is.na(request$x)))),
    pass_ms = milliseconds(pass),
    block_ms = milliseconds(reused),
    sides_ms = milliseconds(both_sides),
    total_ms = milliseconds(pass + both_sides),
    pass_gflops = rate(cubes, pass),
    block_gflops = rate(cubes, reused),
    engine_gflops = rate(cubes, engine),
    lapack_gflops = rate(cubes, lapack)
  )
})
table <- do.call(rbind, rows)

cat("| shape | mean m | pass ms | block E-step ms | both sides ms |",
    "pass + sides ms | pass GFLOP/s | block E-step GFLOP/s | engine GFLOP/s |",
    "LAPACK GFLOP/s |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
cat(sprintf("| %s |\n", apply(table, 1, paste, collapse = " | ")), sep = "")
cat("\nmedian (fastest) of", runs, "runs; the block E-step writes over the",
    "storage of the one before; \"engine\" is",
    "the pass without R's allocation of its result, \"LAPACK\" only dpotrf + dpotri on the same",
    "blocks\n")
cat("BLAS:", extSoftVersion()[["BLAS"]], " LAPACK:", La_library(), "\n")
