# Counts the exchanges of cluster fits on two local workers (start and close
# included) against their E-steps and M-steps, and times them beside the
# serial fit on one thread. The workers are made to pay whatever the data,
# so that small fits go to them too.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/cluster_exchanges.R

library(Tulvane)

simulate <- function(a, b, n, missing) {
  x <- array(stats::rnorm(a * b * n), c(a, b, n))
  x[stats::runif(length(x)) < missing] <- NA
  x
}

counts <- new.env()
counting <- function(name) {
  counts[[name]] <- 0
  trace(name, bquote(counts[[.(name)]] <- counts[[.(name)]] + 1),
        print = FALSE, where = asNamespace("Tulvane"))
}
reset <- function() for (name in ls(counts)) counts[[name]] <- 0
trace(parallel::clusterApply, quote(counts$exchanges <- counts$exchanges + 1),
      print = FALSE, where = asNamespace("Tulvane"))
counts$exchanges <- 0
counting("evaluate")
counting("m_step")
assignInNamespace("workers_pay_for", function(...) {
  function(workers, exchange_seconds) TRUE
}, "Tulvane")

set.seed(7)
cl <- Tulvane:::local_cluster(2)
cat(sprintf("Load average: %s\n\n", paste(readLines("/proc/loadavg"))))
cat("| case | exchanges | E-steps | M-steps | cluster s | serial s (1 thread) |\n")
cat("|---|---|---|---|---|---|\n")
for (case in list(c(3, 4, 10000, 0.2), c(5, 6, 10000, 0.2),
                  c(16, 24, 150, 0.35))) {
  x <- simulate(case[1], case[2], case[3], case[4])
  reset()
  clustered <- system.time(mpem_fit(x, cl = cl, threads = 1))[["elapsed"]]
  steps <- c(counts$exchanges, counts$evaluate, counts$m_step)
  serial <- system.time(mpem_fit(x, threads = 1))[["elapsed"]]
  cat(sprintf("| %dx%d, n = %d, %g%% | %d | %d | %d | %.3f | %.3f |\n",
              case[1], case[2], case[3], 100 * case[4], steps[1], steps[2],
              steps[3], clustered, serial))
}
Tulvane:::stop_local_cluster(cl)
