#!/usr/bin/env bash
# Installs the package from this checkout and runs its testthat suite: one
# line per test file, then failures and warnings in full, ending with a plain
# "N passed, N failed" line.
set -euo pipefail
cd "$(dirname "$0")/.."

lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }

R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  library(testthat)
  library(Tulvane)
  source("tools/file-reporter.R")
  results <- as.data.frame(test_dir("tests/testthat", package = "Tulvane",
                                    load_package = "installed",
                                    reporter = FileReporter$new(),
                                    stop_on_failure = FALSE))
  passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
  failed <- sum(results$failed) + sum(results$error)
  cat(sprintf("\n%d passed, %d failed\n", passed, failed))
  quit(status = if (failed > 0) 1 else 0)
'
