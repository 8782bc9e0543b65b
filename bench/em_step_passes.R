# The compiled passes of one EM step over a fit's block, on one thread, for
# the grid's small shapes with n = 100,000: the plain path (an E-step that
# visits every observation, then the two side passes) against the path a
# fit takes (under the normal model the observations without missing
# entries through their fixed moments; on these shapes the side statistics
# contracted from the second moment that the E-step accumulates):
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/em_step_passes.R
#
# Data as in bench/grid.R; CPU milliseconds per EM step, the mean of 20
# after one untimed.

library(Tulvane)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "helpers.R"))

milliseconds_per_step <- function(step, repetitions = 20) {
  step()
  start <- proc.time()
  for (i in seq_len(repetitions)) step()
  spent <- proc.time() - start
  1000 * (spent[["user.self"]] + spent[["sys.self"]]) / repetitions
}

cat(sprintf("Load average at the start: %s\n\n", load_text()))
n <- 100000
rows <- list()
for (shape in list(c(3, 4), c(4, 7), c(5, 6))) {
  a <- shape[1]
  b <- shape[2]
  truth <- true_parameters(a, b)
  for (missing in c("0%", "5%", "20%", "block")) {
    set.seed(1)
    x <- grid_case(a, b, n, missing, truth)
    observations <- t(matrix(x, a * b))
    block <- Tulvane:::new_block(observations, rep(1, n), matrix(1, n, 1), a,
                                 b, 1L)
    params <- Tulvane:::model_parameters(
      colMeans(observations, na.rm = TRUE), truth$row_cov, truth$col_cov)
    plain <- milliseconds_per_step(function() {
      Tulvane:::block_e_step(block, params, distances = TRUE)
      Tulvane:::exact_block_side_cpp(block, params$col_precision, 0L)
      Tulvane:::exact_block_side_cpp(block, params$row_precision, 1L)
    })
    fused <- Tulvane:::second_moment_extra_work(a, b) < 0
    taken <- milliseconds_per_step(function() {
      summary <- Tulvane:::block_e_step(block, params, second_moment = fused)
      if (fused) {
        by <- Tulvane:::side_contractions(summary$second_moment, a, b)
        Tulvane:::contract_side(by, params$col_precision, 0L)
        Tulvane:::contract_side(by, params$row_precision, 1L)
      } else {
        Tulvane:::exact_block_side_cpp(block, params$col_precision, 0L)
        Tulvane:::exact_block_side_cpp(block, params$row_precision, 1L)
      }
    })
    Tulvane:::exact_block_free_cpp(block)
    rows[[length(rows) + 1]] <- data.frame(
      shape = sprintf("%dx%d", a, b), missing = missing,
      "plain ms" = sprintf("%.1f", plain), "fit's path ms" = sprintf("%.1f", taken),
      ratio = sprintf("%.1f", plain / taken), check.names = FALSE)
  }
}
markdown_table(do.call(rbind, rows))
cat(sprintf("Load average at the end: %s\n", load_text()))
