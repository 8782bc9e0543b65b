# Times the moments routine on a grid of shapes and prints one markdown table,
# with two reference points measured in the same run: the direct solver
# (direct_solver.cpp) and the memory floor (memory_floor.cpp).
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/moments.R
#
# Every routine call updates the moments from a cold start (NULL warm starts),
# except the "fixed" row, which asks for no update.

library(Tulvane)

# Growth of the resident set during one call, from the kernel's high-water
# mark reset just before it; NA where /proc does not allow the reset.
peak_megabytes <- function(f) {
  kilobytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  invisible(gc())
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  if (!reset) return(NA_real_)
  before <- kilobytes("VmRSS")
  result <- f()
  (kilobytes("VmHWM") - before) / 1024
}

# `Rscript moments.R --peak <request.rds>` prints the peak of one routine
# call in a fresh process, where no memory freed earlier hides it.
arguments <- commandArgs(TRUE)
if (length(arguments) == 2 && arguments[1] == "--peak") {
  request <- readRDS(arguments[2])
  cat(peak_megabytes(function() do.call(Tulvane:::mpem_moments_cpp, request)), "\n")
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script) == 1) dirname(script) else "bench"
Rcpp::sourceCpp(file.path(bench_dir, "direct_solver.cpp"))
Rcpp::sourceCpp(file.path(bench_dir, "memory_floor.cpp"))

grid <- data.frame(
  shape   = c("tiny", "small", "medium", "wide", "complete", "fixed"),
  a       = c(3, 5, 16, 30, 10, 10),
  b       = c(3, 8, 16, 20, 10, 10),
  n       = c(100000, 20000, 2000, 100, 50000, 5000),
  missing = c(0.10, 0.20, 0.15, 0.40, 0, 0.20),
  sweeps  = c(2, 3, 2, 1, 1, 1),
  update  = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE)
)
runs <- 11

# Symmetric positive definite, well away from singular.
random_precision <- function(p) {
  z <- matrix(rnorm(p * p), p, p)
  crossprod(z) / p + diag(p)
}

random_request <- function(a, b, n, missing, sweeps, update) {
  p <- a * b
  mean <- matrix(rnorm(p), a, b)
  mean_rows <- matrix(as.vector(mean), n, p, byrow = TRUE)
  x <- mean_rows + matrix(rnorm(n * p), n, p)
  holes <- matrix(runif(n * p) < missing, n, p)
  x[holes] <- NA
  completed <- x
  completed[holes] <- mean_rows[holes]
  list(x = x, nrow = a, ncol = b, mean = mean,
       row_precision = random_precision(a), col_precision = random_precision(b),
       precision_multiplier = 1.5, completed = completed,
       conditional_cov = vector("list", n), weights = runif(n, 0.5, 2),
       sweeps = sweeps, blend = 0.5, update_moments = update)
}

routine <- function(request) do.call(Tulvane:::mpem_moments_cpp, request)
direct <- function(request) {
  do.call(direct_moments, request[c("x", "nrow", "ncol", "mean", "row_precision",
                                    "col_precision", "precision_multiplier",
                                    "completed", "weights")])
}

# Median wall time of each call. The calls take turns, in a new random order
# every round and each after a full garbage collection, so that a change in
# the machine's load, or garbage left by another call, falls on all of them
# alike and the ratios between them hold.
median_seconds <- function(calls) {
  for (call in calls) call()  # warm-up
  seconds <- matrix(NA_real_, runs, length(calls), dimnames = list(NULL, names(calls)))
  for (round in seq_len(runs)) {
    for (k in sample(seq_along(calls))) {
      invisible(gc())
      start <- bench::hires_time()
      calls[[k]]()
      seconds[round, k] <- bench::hires_time() - start
    }
  }
  apply(seconds, 2, median)
}

fresh_peak_megabytes <- function(request) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(request, file, compress = FALSE)
  output <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--peak", shQuote(file)), stdout = TRUE)
  as.numeric(output[length(output)])
}

# The direct solver is only a reference if it agrees with many sweeps.
set.seed(1)
check <- random_request(4, 3, 50, 0.3, 200, TRUE)
stopifnot(isTRUE(all.equal(routine(check), direct(check), tolerance = 1e-8)))

set.seed(20240601)
rows <- lapply(seq_len(nrow(grid)), function(g) {
  row <- grid[g, ]
  request <- do.call(random_request, as.list(row[c("a", "b", "n", "missing", "sweeps", "update")]))
  one_sweep <- replace(request, "sweeps", 1)
  cov_size <- as.integer(rowSums(!is.finite(request$x)))
  floor_call <- function() memory_floor(request$completed, cov_size, row$a, row$b)
  calls <- list(routine = function() routine(request),
                direct = function() direct(request), floor = floor_call)
  if (row$sweeps != 1) calls$one_sweep <- function() routine(one_sweep)
  times <- median_seconds(calls)
  seconds <- times[["routine"]]
  one_sweep_seconds <- if (row$sweeps == 1) seconds else times[["one_sweep"]]
  direct_seconds <- times[["direct"]]
  floor_seconds <- times[["floor"]]
  figures <- data.frame(
    shape = row$shape,
    `a x b` = sprintf("%d x %d", row$a, row$b),
    n = format(row$n, big.mark = ",", scientific = FALSE),
    missing = sprintf("%.0f%%", 100 * mean(!is.finite(request$x))),
    sweeps = if (row$update) as.character(row$sweeps) else "no update",
    `median ms` = sprintf("%.1f", 1000 * seconds),
    `us/obs` = sprintf("%.2f", 1e6 * seconds / row$n),
    `peak MB` = sprintf("%.1f", fresh_peak_megabytes(request)),
    `result MB` = sprintf("%.1f", as.numeric(object.size(floor_call())) / 2^20),
    `sweeps=1 ms` = sprintf("%.1f", 1000 * one_sweep_seconds),
    `direct ms` = sprintf("%.1f", 1000 * direct_seconds),
    `sweeps=1 / direct` = sprintf("%.2f", one_sweep_seconds / direct_seconds),
    `floor ms` = sprintf("%.1f", 1000 * floor_seconds),
    `routine / floor` = sprintf("%.2f", seconds / floor_seconds),
    check.names = FALSE)
  structure(figures, direct_ratio = one_sweep_seconds / direct_seconds)
})
table <- do.call(rbind, rows)
direct_ratio <- vapply(rows, attr, numeric(1), "direct_ratio")

info <- sessionInfo()
cpu <- unique(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)))
flags <- strsplit(sub(".*: ", "", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1]), " ")[[1]]
cat(sprintf("%s, %s\n", info$R.version$version.string, info$running))
cat(sprintf("CPU: %s, %d cores; avx2 %s, fma %s\n", cpu, parallel::detectCores(),
            if ("avx2" %in% flags) "yes" else "no", if ("fma" %in% flags) "yes" else "no"))
cat(sprintf("BLAS: %s\nLAPACK: %s\n", info$BLAS, info$LAPACK))
cat(sprintf("Package code built with: %s\n",
            system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXXFLAGS"), stdout = TRUE)))
cat(sprintf("Median wall time of %d runs each; ratios from the same run.\n", runs))
cat("peak MB: growth of the resident set during one call in a fresh process.\n")
cat("fixed: sweeps is ignored without an update; the direct solver still updates.\n\n")
cat("| ", paste(names(table), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---", ncol(table)), collapse = "|"), "|\n", sep = "")
for (g in seq_len(nrow(table))) cat("| ", paste(table[g, ], collapse = " | "), " |\n", sep = "")
# The direct solver computes no update-free request, so the "fixed" row
# stays out of the average.
speed_up <- 1 / direct_ratio[grid$missing > 0 & grid$update]
cat(sprintf("\nSpeed-up over the direct solver at sweeps = 1, rows with missing entries that update: %s; geometric mean %.2f\n",
            paste(sprintf("%.2f", speed_up), collapse = ", "), exp(mean(log(speed_up)))))
