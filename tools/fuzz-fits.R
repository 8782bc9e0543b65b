# The long run of hostile small fits and their methods, on the installed
# package:
#
#   Rscript tools/fuzz-fits.R [cases] [first seed] [--in-process]
#
# Prints, for every case that misbehaved, its seed and where and what went
# wrong; then how often each outcome occurred (ok; classed: the fit refused
# with one of the package's errors; classed method: a method refused so;
# unclassed; non-finite; slow: a step over 60 s; crash) and each problem
# once; exits
# with status 1 if any case misbehaved. The cases run in child processes,
# so that a crash names its seed, or in this one with --in-process (see
# tools/fuzz-driver.R). A case is rebuilt from its seed, with the test
# helpers sourced, by hostile_fit_case(seed), and judged by
# hostile_fit_verdict(seed).
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "fuzz-driver.R"))
fuzz_main(script, c("helper-random.R", "helper-hostile-fits.R"),
          "hostile_fit_verdict", 2000L)
