# Whole fits of one of the grid's small shapes (3x4, 4x7, 5x6) with
# n = 1,000, 10,000 and 100,000 against norm::em.norm, and against the
# plain E-step that visits every observation in every pass (the E-step's
# shortcuts turned off), and prints one markdown table:
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/small_shapes.R 3 4
#
# Data and tolerances as in bench/grid.R (missing entries at random, or in
# 30% of the observations one whole row); norm from the peers' library of
# bench/fit.R ($TULVANE_BENCH_PEER_LIB). Times are this process's CPU
# seconds per fit, Tulvane on one thread: the mean of 20 fits at n = 1,000,
# 5 at 10,000 and 2 at 100,000, after one untimed fit.

library(Tulvane)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "helpers.R"))

peer_lib <- Sys.getenv("TULVANE_BENCH_PEER_LIB",
                       file.path(dirname(tempdir()), "tulvane-bench-peers"))
install_peers(peer_lib, "norm")
shape <- as.integer(commandArgs(TRUE)[1:2])
a <- shape[1]
b <- shape[2]

cpu_per_fit <- function(fit, repetitions) {
  fit()
  start <- proc.time()
  for (i in seq_len(repetitions)) fit()
  spent <- proc.time() - start
  (spent[["user.self"]] + spent[["sys.self"]]) / repetitions
}

plain_e_step <- function(x) {
  old <- options(tulvane.plain_e_step = TRUE)
  on.exit(options(old))
  fit_tulvane(x, threads = 1)
}

set.seed(1)
truth <- true_parameters(a, b)
cat(machine_text(), sprintf("Load average at the start: %s", load_text()),
    "", sep = "\n")
rows <- list()
for (n in c(1000, 10000, 100000)) {
  for (missing in c("0%", "5%", "20%", "block")) {
    x <- grid_case(a, b, n, missing, truth)
    vectors <- t(matrix(x, a * b))
    repetitions <- c(20, 5, 2)[log10(n) - 2]
    tulvane <- cpu_per_fit(function() fit_tulvane(x, threads = 1), repetitions)
    plain <- cpu_per_fit(function() plain_e_step(x), repetitions)
    em_norm <- cpu_per_fit(function() fit_em_norm(vectors), repetitions)
    rows[[length(rows) + 1]] <- data.frame(
      shape = sprintf("%dx%d", a, b), n = format(n, big.mark = ",", scientific = FALSE),
      missing = missing, "Tulvane s" = sprintf("%.4f", tulvane),
      "plain E-step s" = sprintf("%.4f", plain),
      "em.norm s" = sprintf("%.4f", em_norm),
      "Tulvane / em.norm" = sprintf("%.2f", tulvane / em_norm),
      check.names = FALSE)
  }
}
markdown_table(do.call(rbind, rows))
cat(sprintf("Load average at the end: %s\n", load_text()))
