#!/usr/bin/env bash
# Runs the test suite and a fuzz run of the native routine under valgrind's
# memcheck, and fails on any invalid access, uninitialised read or bad free,
# and on any definite leak allocated through the package's code (R's own
# leaks at exit are not ours to mend).
#
#   bash tools/valgrind.sh [fuzz calls, default 300]
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Built from a copy, so that objects left in src/ by other builds are neither
# reused nor replaced.
mkdir "$work/Tulvane" "$work/lib" "$work/logs"
tar -c --exclude=.git --exclude='*.o' --exclude='*.so' . | tar -x -C "$work/Tulvane"
R CMD INSTALL --no-test-load --library="$work/lib" "$work/Tulvane" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

memcheck="valgrind --tool=memcheck --track-origins=yes --leak-check=full
  --show-leak-kinds=definite --fullpath-after= --num-callers=40
  --log-file=$work/logs/%p.log"
status=0
echo "test suite under valgrind"
R -d "$memcheck" --vanilla --no-echo -e '
  results <- as.data.frame(testthat::test_dir("tests/testthat",
    package = "Tulvane", load_package = "installed", stop_on_failure = FALSE))
  quit(status = if (any(results$failed > 0 | results$error)) 1 else 0)
' || status=1
echo "fuzz run of $calls calls under valgrind"
R -d "$memcheck" --vanilla --no-echo -f tools/fuzz.R --args "$calls" || status=1

# A report is a block of lines between lines that hold only the pid prefix.
awk '
  { sub(/^==[0-9]+== ?/, "") }
  $0 == "" { judge(); next }
  { block = block $0 "\n" }
  END { judge(); printf "valgrind: %d finding(s)\n", found; exit (found > 0) }
  function judge() {
    if (block ~ /^(Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised|Syscall param|Source and destination overlap|Argument .* fishy)/ ||
        (block ~ /definitely lost in loss record/ && block ~ /Tulvane/)) {
      printf "%s\n", block
      found++
    }
    block = ""
  }
' "$work"/logs/*.log || status=1
exit $status
