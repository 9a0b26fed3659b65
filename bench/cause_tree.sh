#!/usr/bin/env bash
# The bound of the cause search over a deep tree: dll.dll and 199 libraries
# it needs over 6 levels, one missing at the bottom (bench/cause_tree.cmake,
# built in bench/run's build trees, build/bench/mingw-<arch>). Each program
# runs beside the tree against cause_tree_loads, which only loads dll.dll
# twice as the two routes do: what a run costs beyond it is the search, which
# must name the missing library within the bound of 2 s. Runs Wine through
# tools/wine-run in a prefix of its own (build/bench/tree-wineprefix), whose
# server it ends. Not a test: the figures depend on the machine.
#
#   bench/cause_tree.sh          both programs
#   RUNS=n bench/cause_tree.sh   runs per figure (default 5)
#   JOBS=n                       parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench
runs=${RUNS:-5}
jobs=${JOBS:-2}
wine_run=$root/tools/wine-run
export WINE_PREFIX_DIR=$out/tree-wineprefix
mkdir -p "$out"

say() { printf '%s\n' "$*" >&2; }
trap '"$wine_run" --stop >/dev/null 2>&1 || true' EXIT   # this prefix's server only

# The median of $runs runs of PROGRAM in DIRECTORY, in seconds.
median() {   # median PROGRAM DIRECTORY
  local command
  command=$("$wine_run" --command "$1")
  # Named, so that the CSV's first field holds no comma of the command's.
  (cd "$2" && hyperfine --warmup 1 --runs "$runs" --style none -i --command-name run \
    --export-csv "$out/tree-time.csv" "$command </dev/null >/dev/null 2>&1") >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%.3f", $4 }' "$out/tree-time.csv"
}

for arch in i686 x86_64; do
  tree=$out/mingw-$arch
  [ -f "$tree/CMakeCache.txt" ] ||
    cmake --preset "mingw-$arch" -B "$tree" -DBUILD_TESTING=OFF -DDLLCHECK_BENCH=ON >/dev/null
  cmake --build "$tree" -j "$jobs" --target dllcheck cause_tree cause_tree_loads >/dev/null
  program=$(ls "$tree"/dllcheck*.exe)
  run=$tree/cause_tree
  # The seven lines, and the missing library named with its chain.
  (cd "$run" && "$wine_run" "$program" </dev/null >"$out/tree-out.txt" 2>"$out/tree-err.txt") || true
  [ "$(grep -c . "$out/tree-out.txt")" -eq 7 ] || { say "cause_tree: $arch: not 7 lines"; exit 1; }
  grep -q "tree199.dll, which imports tree_missing.dll, which cannot be found" "$out/tree-err.txt" ||
    { say "cause_tree: $arch: the missing library is not named"; cat "$out/tree-err.txt" >&2; exit 1; }
  seconds=$(median "$program" "$run")
  loads=$(median "$tree/bench/cause_tree_loads.exe" "$run")
  search=$(awk -v a="$seconds" -v b="$loads" 'BEGIN { printf "%.3f", a - b }')
  verdict=MISSED
  awk -v s="$search" 'BEGIN { exit !(s <= 2) }' && verdict=met
  printf '%-40s %-22s %-20s %s\n' "cause search, $arch, tree of 200" "run ${seconds} s" \
    "loads ${loads} s" "search ${search} s (ratio $(awk -v a="$seconds" -v b="$loads" \
    'BEGIN { printf "%.2f", a / b }')), goal <= 2 s: $verdict"
  grep -h "more\|stopped" "$out/tree-err.txt" | sed "s/^/  ($arch, tree of 200) /" >&2 || true
done
