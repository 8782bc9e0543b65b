# The long fuzz run of the native routine, on the installed package:
#
#   Rscript tools/fuzz.R [calls] [first seed] [--in-process]
#
# Prints, for every case that misbehaved, its seed and what went wrong; then
# how often each outcome occurred and each problem once; exits with status 1
# if any case misbehaved. The calls run in child processes, or in this one
# with --in-process (see tools/fuzz-driver.R). A case is rebuilt from its
# seed, with the test helpers sourced, by fuzz_case(seed).
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "fuzz-driver.R"))
fuzz_main(script, c("helper-random.R", "helper-request.R",
                    "helper-malformed.R", "helper-fuzz.R"),
          "fuzz_verdict", 20000L, what = "calls", batch_size = 2000L)
