# The long fuzz run of the native routine, on the installed package:
#
#   Rscript tools/fuzz.R [calls] [first seed]
#
# Prints how often each outcome occurred and, for every case that misbehaved,
# its seed and what went wrong; exits with status 1 if any did. A case is
# rebuilt from its seed, with the test helpers sourced, by fuzz_case(seed).
arguments <- commandArgs(trailingOnly = TRUE)
calls <- if (length(arguments) >= 1L) as.integer(arguments[[1]]) else 20000L
seed <- if (length(arguments) >= 2L) as.integer(arguments[[2]]) else 1L

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
helpers <- file.path(dirname(script), "..", "tests", "testthat")
for (helper in c("helper-request.R", "helper-malformed.R", "helper-fuzz.R")) {
  sys.source(file.path(helpers, helper), envir = environment())
}
library(Tulvane)

started <- proc.time()[["elapsed"]]
run <- run_fuzz(calls, seed)
cat(sprintf("%d calls from seed %d in %.0f s\n", calls, seed,
            proc.time()[["elapsed"]] - started))
print(as.data.frame(run$kinds, responseName = "calls"), row.names = FALSE)
for (failed in names(run$failures)) {
  cat(sprintf("seed %s: %s\n", failed,
              paste(run$failures[[failed]], collapse = "; ")))
}
cat(sprintf("%d calls misbehaved\n", length(run$failures)))
quit(status = if (length(run$failures)) 1L else 0L)
