# Evaluates `expr` with workers that always pay for themselves, so that the
# small data of a test still go to the cluster instead of being fitted here.
with_workers_paying <- function(expr) {
  original <- get("workers_pay_for", envir = asNamespace("Tulvane"))
  utils::assignInNamespace("workers_pay_for", function(...) {
    function(workers, exchange_seconds) TRUE
  }, "Tulvane")
  on.exit(utils::assignInNamespace("workers_pay_for", original, "Tulvane"))
  expr
}

# The number of blocks each worker of `cl` holds for fits.
blocks_held <- function(cl) {
  unlist(parallel::clusterCall(cl, function() {
    length(ls(get("worker_blocks", envir = asNamespace("Tulvane"))))
  }))
}
