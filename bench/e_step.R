# Times the E-step of a fit's block (exact_block_e_step_cpp) where the
# grouping by pattern, the Kronecker form and the threads matter, and prints
# one markdown table; then how much of a two-thread E-step stays on R's
# thread, and the peak memory of whole fits with and without keep_cov.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/e_step.R
#
# Seconds are medians of 5 E-steps after one untimed: wall seconds on one and
# on two threads, which mean something only on a quiet machine (load average
# well below 1), and the CPU seconds of one thread, which a busy machine
# disturbs much less.

library(Tulvane)

e_step_seconds <- function(x, a, b, threads) {
  n <- nrow(x)
  block <- Tulvane:::exact_block_new_cpp(x, rep(1, n), matrix(1, n, 1), a, b,
                                         threads = threads)
  P <- 0.3 + diag(a)
  Q <- 0.2 + diag(b)
  run <- function() {
    Tulvane:::exact_block_e_step_cpp(block, matrix(0, 1, a * b), P, Q, 1, Inf)
  }
  run()
  times <- replicate(5, system.time(run()))
  c(wall = median(times["elapsed", ]),
    cpu = median(times["user.self", ] + times["sys.self", ]))
}

hidden_rows <- function(n, a, b, rows) {
  x <- matrix(rnorm(n * a * b), n)
  for (i in seq_len(n)) {
    x[i, as.vector(outer(sample(a, rows), (seq_len(b) - 1) * a, "+"))] <- NA
  }
  x
}

set.seed(1)
cases <- list(
  list("10x10, n = 10,000, one pattern of 20 missing", 10, 10, {
    x <- matrix(rnorm(1e6), 1e4); x[, sample(100, 20)] <- NA; x }),
  list("10x10, n = 10,000, 20 missing at random", 10, 10, {
    x <- matrix(rnorm(1e6), 1e4)
    for (i in 1:1e4) x[i, sample(100, 20)] <- NA
    x }),
  list("40x40, n = 200, 16 whole rows missing", 40, 40, hidden_rows(200, 40, 40, 16)),
  list("20x30, n = 200, 20% missing", 20, 30, {
    x <- matrix(rnorm(200 * 600), 200); x[runif(length(x)) < 0.2] <- NA; x }),
  list("5x6, n = 100,000, 20% missing", 5, 6, {
    x <- matrix(rnorm(1e5 * 30), 1e5); x[runif(length(x)) < 0.2] <- NA; x })
)
cat(sprintf("Load average: %s\n\n", paste(readLines("/proc/loadavg"), collapse = "")))
cat("| case | 1 thread CPU s | 1 thread s | 2 threads s | ratio |\n|---|---|---|---|---|\n")
for (case in cases) {
  one <- e_step_seconds(case[[4]], case[[2]], case[[3]], 1L)
  two <- e_step_seconds(case[[4]], case[[2]], case[[3]], 2L)
  cat(sprintf("| %s | %.4f | %.4f | %.4f | %.2f |\n", case[[1]], one[["cpu"]],
              one[["wall"]], two[["wall"]], one[["wall"]] / two[["wall"]]))
}

# What part of a two-thread E-step stays on R's thread, from the CPU seconds
# of each thread (Linux's /proc/self/task) in a fresh process whose waiting
# threads sleep rather than spin (OMP_WAIT_POLICY=passive), so that a thread
# counts only its work: robust to a busy machine, unlike the wall-time ratio.
# R's thread does its share of the parallel work plus the serial part; two
# threads can go at most (R's + other's) / (the larger) times faster than
# one. Each case runs for about 2 s of wall time (the clock ticks are 10 ms).
cases_file <- tempfile(fileext = ".rds")
saveRDS(cases, cases_file)
share_script <- tempfile(fileext = ".R")
writeLines(c(
  "library(Tulvane)",
  "thread_cpu <- function() sapply(list.files('/proc/self/task'), function(task) {",
  "  stat <- readLines(file.path('/proc/self/task', task, 'stat'))",
  "  fields <- strsplit(sub('^.*[)] ', '', stat), ' ')[[1]]",
  "  sum(as.numeric(fields[12:13])) / 100",
  "})",
  "for (case in readRDS(commandArgs(TRUE)[1])) {",
  "  x <- case[[4]]; a <- case[[2]]; b <- case[[3]]; n <- nrow(x)",
  "  block <- Tulvane:::exact_block_new_cpp(x, rep(1, n), matrix(1, n, 1), a, b, threads = 2L)",
  "  P <- 0.3 + diag(a); Q <- 0.2 + diag(b)",
  "  run <- function() Tulvane:::exact_block_e_step_cpp(block, matrix(0, 1, a * b), P, Q, 1, Inf)",
  "  reps <- min(200, max(20, ceiling(2 / system.time(run())[['elapsed']])))",
  "  before <- thread_cpu()",
  "  for (r in seq_len(reps)) run()",
  "  after <- thread_cpu()",
  "  tasks <- intersect(names(before), names(after))",
  "  used <- (after[tasks] - before[tasks]) / reps",
  "  main <- names(used) == Sys.getpid()",
  "  cat(used[main], max(c(used[!main], 0)), '\\n')",
  "}"), share_script)
shares <- system2(file.path(R.home("bin"), "Rscript"), c(share_script, cases_file),
                  stdout = TRUE, env = "OMP_WAIT_POLICY=passive")
cat("\nTwo threads: CPU seconds of each per E-step (means of 20 to 200)\n\n")
cat("| case | R's thread CPU s | other thread CPU s | serial share | two threads at most |\n|---|---|---|---|---|\n")
for (k in seq_along(cases)) {
  used <- as.numeric(strsplit(trimws(shares[k]), " ")[[1]])
  cat(sprintf("| %s | %.4f | %.4f | %.0f%% | %.2fx |\n", cases[[k]][[1]], used[1],
              used[2], 100 * max(0, used[1] - used[2]) / sum(used),
              sum(used) / max(used)))
}

# Peak new memory of a fit in a fresh process, from the kernel's high-water
# mark of the resident set.
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  "library(Tulvane)",
  "set.seed(2)",
  "x <- array(rnorm(40 * 40 * 200), c(40, 40, 200))",
  "x[runif(length(x)) < 0.4] <- NA",
  "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024",
  "keep <- commandArgs(TRUE)[1] == 'TRUE'",
  "invisible(gc()); before <- hwm()",
  "fit <- mpem_fit(x, keep_cov = keep, max_iter = 3, ridge = 1)",
  "cat(hwm() - before, object.size(fit), object.size(x), '\\n')"), peak_script)
cat("\n40x40, n = 200, 40% missing, 3 iterations: peak new memory\n\n")
cat("| keep_cov | peak new MB | result MB | data MB | peak / result | peak / data |\n|---|---|---|---|---|---|\n")
for (keep in c(FALSE, TRUE)) {
  figures <- as.numeric(strsplit(system2(file.path(R.home("bin"), "Rscript"),
                                         c(peak_script, keep), stdout = TRUE), " ")[[1]])
  cat(sprintf("| %s | %.1f | %.1f | %.1f | %.2f | %.1f |\n", keep,
              figures[1] / 1e6, figures[2] / 1e6, figures[3] / 1e6,
              figures[1] / figures[2], figures[1] / figures[3]))
}
