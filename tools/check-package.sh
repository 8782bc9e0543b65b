#!/usr/bin/env bash
# Builds the package from this checkout, its vignette included, and runs
# R CMD check on it, without the PDF manual (no LaTeX here). Fails when the
# check reports an ERROR or a WARNING.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build "$source_dir" >build.log 2>&1 ||
  { cat build.log; exit 1; }
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual \
  Tulvane_*.tar.gz || true

status=$(grep '^Status:' Tulvane.Rcheck/00check.log || echo 'Status: no result')
case "$status" in
  *ERROR*|*WARNING*|*"no result"*) echo "R CMD check failed: $status"; exit 1 ;;
esac
