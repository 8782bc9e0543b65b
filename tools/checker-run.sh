# Sourced by valgrind.sh and sanitizers.sh: installs a copy of this checkout
# into a temporary library and runs the test suite and a fuzz run in an R that
# a checker watches.

# checker_install WORK: installs into WORK/lib, with the make variables of the
# file that R_MAKEVARS_USER names, if any. The copy leaves the objects that
# other builds left in src/ alone, neither reused nor replaced.
checker_install() {
  local work=$1
  mkdir -p "$work/Tulvane" "$work/lib"
  tar -c --exclude=.git --exclude='*.o' --exclude='*.so' . | tar -x -C "$work/Tulvane"
  R CMD INSTALL --no-test-load --library="$work/lib" "$work/Tulvane" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; return 1; }
}

# checker_run WORK CALLS COMMAND...: COMMAND starts R under the checker. Fails
# if a test fails or a fuzz call misbehaves; what the checker itself reports is
# left to the caller.
checker_run() {
  local work=$1 calls=$2 status=0
  shift 2
  export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
  echo "test suite under: $*"
  "$@" --vanilla --no-echo -e '
    results <- as.data.frame(testthat::test_dir("tests/testthat",
      package = "Tulvane", load_package = "installed", reporter = "summary",
      stop_on_failure = FALSE))
    quit(status = if (any(results$failed > 0 | results$error)) 1 else 0)
  ' || status=1
  echo "fuzz run of $calls calls under: $*"
  "$@" --vanilla --no-echo --file=tools/fuzz.R --args "$calls" 1 --in-process ||
    status=1
  return $status
}
