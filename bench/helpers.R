# What bench/fit.R and bench/grid.R share: the peers' library, the simulated
# data, the clocks and the printing.

# Tolerances chosen so that every contender stops about equally far from its
# own fully converged answer (relative distance of the covariance of vec(X)
# about 1e-8 on complete data, 1e-5 with missing entries; see README.md).
tulvane_tol <- 1e-8
tulvane_max_iter <- 500
matrixnorm_tol <- 1e-10
matrixnorm_max_iter <- 1000
em_norm_criterion <- 1e-5
em_norm_maxits <- 1000

# Every contender returns the mean and covariance of vec(X), the iterations and,
# where the fit records it, its time by part.
fit_tulvane <- function(x, ...) {
  fit <- mpem_fit(x, tol = tulvane_tol, max_iter = tulvane_max_iter, ...)
  list(mean = as.vector(fit$mean),
       cov = fit$scale * kronecker(fit$col_cov, fit$row_cov),
       iterations = fit$iterations, timing = fit$timing)
}

fit_matrixnorm <- function(x) {
  fit <- MixMatrix::MLmatrixnorm(x, tol = matrixnorm_tol,
                                 max.iter = matrixnorm_max_iter)
  list(mean = as.vector(fit$mean), cov = fit$var * kronecker(fit$V, fit$U),
       iterations = fit$iter)
}

# em.norm reports its iterations only by printing them.
fit_em_norm <- function(vectors, count_iterations = FALSE) {
  summary <- norm::prelim.norm(vectors)
  printed <- utils::capture.output(
    theta <- norm::em.norm(summary, showits = count_iterations,
                           maxits = em_norm_maxits,
                           criterion = em_norm_criterion))
  counts <- as.integer(unlist(regmatches(printed, gregexpr("[0-9]+", printed))))
  estimates <- norm::getparam.norm(summary, theta)
  list(mean = estimates$mu, cov = estimates$sigma,
       iterations = if (count_iterations) max(counts) else NA_integer_)
}

# Installs the `needed` peers from CRAN into `lib` (never into Tulvane's
# dependencies) unless they are there already, and loads them.
install_peers <- function(lib, needed) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  absent <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  if (length(absent) > 0) {
    message("Installing ", paste(absent, collapse = ", "), " into ", lib)
    utils::install.packages(absent, lib = lib,
                            repos = "https://cloud.r-project.org", quiet = TRUE)
  }
  for (package in needed) loadNamespace(package)
}

# The true parameters: AR(1)-like row and column covariances (the column one
# with a scale) and a mean with a trend along both dimensions.
true_parameters <- function(a, b) {
  list(mean = outer(seq_len(a), seq_len(b), function(i, j) i - j / 2),
       row_cov = 0.7^abs(outer(seq_len(a), seq_len(a), "-")),
       col_cov = 2 * 0.5^abs(outer(seq_len(b), seq_len(b), "-")))
}

# An a x b x n array of draws, each entry missing with probability `missing`.
simulate_case <- function(a, b, n, missing, truth) {
  factor <- t(chol(kronecker(truth$col_cov, truth$row_cov)))
  draws <- factor %*% matrix(stats::rnorm(a * b * n), a * b, n) +
    as.vector(truth$mean)
  x <- array(draws, c(a, b, n))
  x[stats::runif(length(x)) < missing] <- NA
  x
}

# Wall seconds, and this process's CPU seconds: on a shared machine the
# latter grow less when other jobs take the cores (a cluster's workers are
# not counted).
timed <- function(f) {
  invisible(gc())
  start <- proc.time()
  f()
  spent <- proc.time() - start
  c(wall = spent[["elapsed"]], cpu = spent[["user.self"]] + spent[["sys.self"]])
}

markdown_table <- function(table) {
  row <- function(cells) cat("|", paste(cells, collapse = " | "), "|\n")
  row(names(table))
  row(rep("---", ncol(table)))
  for (i in seq_len(nrow(table))) row(unlist(table[i, ]))
  cat("\n")
}

machine_text <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu) > 0) sub("^model name\\s*:\\s*", "", cpu[1]) else "unknown"
  info <- utils::sessionInfo()
  c(sprintf("Machine: %s, %d cores", cpu, parallel::detectCores()),
    sprintf("%s", R.version.string),
    sprintf("BLAS:   %s", info$BLAS),
    sprintf("LAPACK: %s", info$LAPACK))
}

load_text <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# Matrix-normal draws with entries missing at random, or with, in 30% of
# the observations, one whole row missing.
grid_case <- function(a, b, n, kind, truth) {
  if (kind != "block") {
    return(simulate_case(a, b, n, as.numeric(sub("%", "", kind)) / 100, truth))
  }
  x <- simulate_case(a, b, n, 0, truth)
  hit <- which(stats::runif(n) < 0.3)
  rows <- sample.int(a, length(hit), replace = TRUE)
  for (j in seq_len(b)) x[cbind(rows, j, hit)] <- NA
  x
}
