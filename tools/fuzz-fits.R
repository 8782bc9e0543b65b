# The long run of hostile small fits, on the installed package:
#
#   Rscript tools/fuzz-fits.R [cases] [first seed]
#
# Prints how often each outcome occurred and, for every case that raised an
# error other than the package's own or gave estimates that are not finite,
# its seed and the message; exits with status 1 if any did. A case is rebuilt
# from its seed, with the test helpers sourced, by hostile_fit_case(seed).
arguments <- commandArgs(trailingOnly = TRUE)
cases <- if (length(arguments) >= 1L) as.integer(arguments[[1]]) else 2000L
seed <- if (length(arguments) >= 2L) as.integer(arguments[[2]]) else 1L

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
helpers <- file.path(dirname(script), "..", "tests", "testthat")
sys.source(file.path(helpers, "helper-hostile-fits.R"), envir = environment())
library(Tulvane)

started <- proc.time()[["elapsed"]]
run <- run_hostile_fits(cases, seed)
cat(sprintf("%d cases from seed %d in %.0f s\n", cases, seed,
            proc.time()[["elapsed"]] - started))
print(as.data.frame(run$kinds, responseName = "cases"), row.names = FALSE)
for (failed in names(run$failures)) {
  cat(sprintf("seed %s: %s\n", failed, run$failures[[failed]]))
}
cat(sprintf("%d cases misbehaved\n", length(run$failures)))
quit(status = if (length(run$failures)) 1L else 0L)
