#!/usr/bin/env bash
# The bound of the cause search: a library that fails to load because of a
# missing import makes the program look for every missing library, and that
# search ends within 2 s however the library's import directory is made.
# Builds what it needs as bench/run does, in build/bench with the presets'
# toolchains (bench/CMakeLists.txt), runs Wine through tools/wine-run in the
# bench's prefix there, and ends only that prefix's server. Not a test: the
# figures depend on the machine.
#
#   bench/cause_search.sh          both programs
#   RUNS=n bench/cause_search.sh   runs per figure (default 5)
#   JOBS=n bench/cause_search.sh   parallel compile jobs (default 2)
#
# Each library is dep_missing's (it imports the missing depdll.dll, KERNEL32
# and msvcrt), in causes/<kind>/ of each build tree:
#   one           as the compiler made it
#   descriptors   then 65 534 descriptors with a name but no thunks
#   missing       then 500 real imports of libraries that do not exist
#   tree          a tree of 200 libraries over 6 levels, each importing up
#                 to three of the next, one missing at the bottom
#                 (bench/cause_tree.cmake)
# The reference is a program that only tries to load each library twice, as
# the two routes do (bench/loads.c; Wine's loader itself tries every import
# of a library that fails to load): what the run costs beyond it is the cause
# search.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench
runs=${RUNS:-5}
jobs=${JOBS:-2}
wine_run=$root/tools/wine-run
export WINE_PREFIX_DIR=${WINE_PREFIX_DIR:-$out/wineprefix}

say() { printf '%s\n' "$*" >&2; }

for arch in i686 x86_64; do
  tree=$out/mingw-$arch
  [ -f "$tree/CMakeCache.txt" ] ||
    cmake --preset "mingw-$arch" -B "$tree" -DBUILD_TESTING=OFF -DDLLCHECK_BENCH=ON >/dev/null
  cmake --build "$tree" -j "$jobs" >/dev/null
done
trap '(cd "$out" && "$wine_run" --stop) || true' EXIT   # this prefix's server only

# The median of $runs runs of PROGRAM (in the directory above) started in
# DIRECTORY, in seconds. tools/wine-run gives the command, with the loader
# that fits the program, and starts the server, so that no run pays for it.
median() {   # median PROGRAM DIRECTORY
  local command
  command=$(cd "$2" && "$wine_run" --command "../$1")
  # Named: the command's own text has commas, which the CSV would split at.
  (cd "$2" && hyperfine --warmup 1 --runs "$runs" --style none -i \
    --export-csv "$2/time.csv" -n "$1" "$command </dev/null >/dev/null 2>&1") >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%.3f", $4 }' "$2/time.csv"
}

printf '%-40s %-22s %-20s %s\n' figure measured reference "ratio and goal"
for arch in i686 x86_64; do
  dir=$out/mingw-$arch/causes program=dllcheck.exe
  [ "$arch" = x86_64 ] && program=dllcheck64.exe
  for kind in one descriptors missing tree; do
    run=$dir/$kind
    # The program prints its seven lines and names a cause.
    (cd "$run" && "$wine_run" "../$program" </dev/null >out.txt 2>err.txt) || true
    [ "$(grep -c . "$run/out.txt")" -eq 7 ] || { say "cause_search: $run: not 7 lines"; exit 1; }
    grep -q "was found at" "$run/err.txt" || { say "cause_search: $run: no cause"; exit 1; }
    [ $kind != tree ] ||
      grep -q "tree199.dll, which imports tree_missing.dll, which cannot be found" "$run/err.txt" ||
      { say "cause_search: $run: the missing library is not named with its chain"; exit 1; }
    seconds=$(median "$program" "$run")
    loads=$(median loads.exe "$run")
    search=$(awk -v a="$seconds" -v b="$loads" 'BEGIN { printf "%.3f", a - b }')
    verdict=MISSED
    awk -v s="$search" 'BEGIN { exit !(s <= 2) }' && verdict=met
    printf '%-40s %-22s %-20s %s\n' "cause search, $arch, $kind" "run ${seconds} s" \
      "loads ${loads} s" "search ${search} s (ratio $(awk -v a="$seconds" -v b="$loads" \
      'BEGIN { printf "%.2f", a / b }')), goal <= 2 s: $verdict"
    grep -h "more\|stopped" "$run/err.txt" | sed "s/^/  ($arch, $kind) /" >&2 || true
  done
done
