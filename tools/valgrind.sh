#!/usr/bin/env bash
# Runs the test suite and a fuzz run of the native routine under valgrind's
# memcheck, and fails on any invalid access, uninitialised read or bad free,
# and on any definite leak allocated through the package's code (R's own
# leaks at exit are not ours to mend).
#
#   bash tools/valgrind.sh [fuzz calls, default 300]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/checker-run.sh
calls=${1:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
checker_install "$work"

status=0
checker_run "$work" "$calls" R -d "valgrind --tool=memcheck --track-origins=yes
  --leak-check=full --show-leak-kinds=definite --fullpath-after=
  --num-callers=40 --log-file=$work/logs/%p.log" || status=1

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
