#!/usr/bin/env bash
# Builds the package with gcc's AddressSanitizer and UndefinedBehaviorSanitizer
# into a temporary library, runs the test suite and a fuzz run with it, and
# fails on any sanitizer error and on any leak allocated through the package's
# code (R itself is not instrumented, and its own leaks at exit are not ours).
#
#   bash tools/sanitizers.sh [fuzz calls, default 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/checker-run.sh
calls=${1:-2000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CXXFLAGS += -O1 $sanitize
CXX11FLAGS += -O1 $sanitize
CXX14FLAGS += -O1 $sanitize
CXX17FLAGS += -O1 $sanitize
CXX20FLAGS += -O1 $sanitize
LDFLAGS += $sanitize
EOF
R_MAKEVARS_USER="$work/Makevars" checker_install "$work"

# The sanitizer's runtime must be loaded before anything else in R, which is
# not built with it (and so in the programs R's start-up script runs too). Its
# reports go to log files, not to the tests' output, and change no exit code:
# this script judges from the logs. A request for more memory than there is
# fails as R expects, with a null pointer, so that R reports its error.
export ASAN_OPTIONS="detect_leaks=1:exitcode=0:allocator_may_return_null=1:log_path=$work/logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/logs/ubsan"
status=0
checker_run "$work" "$calls" \
  env LD_PRELOAD="$(gcc -print-file-name=libasan.so)" R || status=1

# A report is a block of lines between empty lines.
cat "$work"/logs/* 2>/dev/null | awk '
  $0 == "" { judge(); next }
  { block = block $0 "\n" }
  END { judge(); printf "sanitizers: %d finding(s)\n", found; exit (found > 0) }
  function judge() {
    if (block ~ /ERROR: AddressSanitizer|runtime error:/ ||
        (block ~ /^Direct leak/ && block ~ /Tulvane/)) {
      printf "%s\n", block
      found++
    }
    block = ""
  }
' || status=1
exit $status
