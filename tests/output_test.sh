#!/usr/bin/env bash
# Standard output as the host's shell hands it to the program: a device that
# is full, a closed descriptor, and a pipe whose reader has gone. Each run
# must end (no hang), exit with bit 16 set (16 beside a good library) and say
# so in exactly one line on standard error, with the error Wine reports.
#
#   output_test.sh WINE_RUN BUILD_DIR PROGRAM_NAME
set -uo pipefail

wine_run=$1
build=$2
name=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/dllcheck-output.XXXXXX")
trap 'rm -rf "$work"' EXIT
program=$build/stage/$name
cd "$build/fixtures/plain" || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check CASE ERROR STATUS: the run's status and its standard error.
check() {
  local case=$1 error=$2 status=$3
  if [ "$status" = 124 ]; then
    fail "$case: still running after 30 s"
    return
  fi
  [ "$status" = 16 ] || fail "$case: exit status $status, expected 16"
  local lines
  lines=$(wc -l <"$work/err")
  [ "$lines" = 1 ] || fail "$case: $lines lines on standard error, expected 1: $(cat "$work/err")"
  grep -qE "^dllcheck: standard output: write failed: error $error: [^ ].*"$'\r'"\$" "$work/err" ||
    fail "$case: standard error: $(cat -A "$work/err")"
}

timeout 30 "$wine_run" "$program" </dev/null >/dev/full 2>"$work/err"
check "standard output /dev/full" 112 $?

timeout 30 "$wine_run" "$program" </dev/null >&- 2>"$work/err"
check "standard output closed" 6 $?

# A pipe whose reader has ended before the program starts.
exec 7> >(exec true)
reader=$!
wait "$reader" 2>/dev/null
timeout 30 "$wine_run" "$program" </dev/null >&7 2>"$work/err"
check "standard output a pipe without a reader" 233 $?
exec 7>&-

[ "$failures" = 0 ] || exit 1
echo "standard output that takes nothing: all cases passed"
