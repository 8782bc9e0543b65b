# Whole fits serially and on two local workers (a cluster made beforehand, as
# the fit makes it for `cl = 2`), on the missing-data cases of bench/fit.R:
# medians over 9 turns (or the number given) of the time of each and of the
# ratios, and the ratio of the E-steps' own seconds.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/workers.R

library(Tulvane)

simulate_case <- function(a, b, n, missing) {
  mean <- outer(seq_len(a), seq_len(b), function(i, j) i - j / 2)
  cov <- kronecker(2 * 0.5^abs(outer(seq_len(b), seq_len(b), "-")),
                   0.7^abs(outer(seq_len(a), seq_len(a), "-")))
  draws <- t(chol(cov)) %*% matrix(stats::rnorm(a * b * n), a * b, n)
  x <- array(draws + as.vector(mean), c(a, b, n))
  x[stats::runif(length(x)) < missing] <- NA
  x
}

repetitions <- as.integer(commandArgs(TRUE)[1])
if (is.na(repetitions)) repetitions <- 9
set.seed(7)
cl <- Tulvane:::local_cluster(2)
invisible(parallel::clusterEvalQ(cl, library(Tulvane)))
cat("| case | serial s | 2 workers s | whole fit | E-steps alone |\n")
cat("|---|---|---|---|---|\n")
for (case in list(c(5, 5, 10000), c(20, 30, 200), c(30, 30, 100))) {
  x <- simulate_case(case[1], case[2], case[3], 0.2)
  # serial and cluster fits take turns, so that a change of the machine's
  # load reaches both
  timings <- replicate(repetitions, {
    invisible(gc())
    serial <- system.time(fit <- mpem_fit(x))[["elapsed"]]
    serial_e_step <- fit$timing[["e_step"]]
    rm(fit)
    invisible(gc())
    workers <- system.time(fit <- mpem_fit(x, cl = cl))[["elapsed"]]
    c(serial = serial, workers = workers,
      e_steps = serial_e_step / fit$timing[["e_step"]])
  })
  medians <- apply(timings, 1, median)
  cat(sprintf("| %dx%d, n = %d, 20%% | %.3f | %.3f | %.2fx | %.2fx |\n",
              case[1], case[2], case[3], medians[["serial"]],
              medians[["workers"]],
              median(timings["serial", ] / timings["workers", ]),
              medians[["e_steps"]]))
}

# What a second process gains on this machine at all: the arithmetic of an
# E-step (an exact pass over 100 observations of 20 x 30 with 120 missing
# entries each, ten times) on one worker alone, then on both at once.
exact_pass <- function() {
  x <- matrix(stats::rnorm(100 * 600), 100, 600)
  x[, 481:600] <- NA
  system.time(for (k in 1:10) {
    Tulvane:::exact_moments_cpp(x, 20L, 30L, matrix(0, 1, 600), diag(20),
                                diag(30), 1, Inf, rep(1, 600), TRUE)
  })[["elapsed"]]
}
alone <- median(unlist(replicate(3, parallel::clusterCall(cl[1], exact_pass))))
together <- median(unlist(replicate(3, parallel::clusterCall(cl, exact_pass))))
cat(sprintf(paste0(
  "\nThe same exact pass: %.3f s on one worker alone, %.3f s on each of two ",
  "at once: two processes do %.2fx the work of one.\n"),
  alone, together, 2 * alone / together))
parallel::stopCluster(cl)
