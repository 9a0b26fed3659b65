#!/usr/bin/env bash
# The cost of the check of dll.dll's imports, which looks up every procedure
# that the library imports in the library the loader resolved it to, after
# every load that worked. Builds what it needs as bench/run does, in
# build/bench with the preset's toolchain (bench/CMakeLists.txt), runs Wine
# through tools/wine-run in the bench's prefix there, and ends only that
# prefix's server. Not a test: the figures depend on the machine.
#
#   bench/import_check.sh                       the figures below
#   BEFORE=path/dllcheck.exe bench/import_check.sh
#                                               also the sample library's run of
#                                               that program (one without the
#                                               check) against this one's
#   RUNS=n bench/import_check.sh                runs per figure (default 40)
#
# Figures, each the median of hyperfine's runs:
#   sample     a whole run beside the sample library, against bench/baseline.c
#              (which only loads dll.dll twice and looks up getB and setB),
#              for information; with BEFORE, against that program: goal
#              <= 1.05
#   resolved   a whole run beside a library with 5 000 imports that all
#              resolve, less the run of the program before (BEFORE) or else
#              of the baseline beside it: goal under 1.5 s
#   missing    the same library beside a many.dll that exports none of them
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench
runs=${RUNS:-40}
mkdir -p "$out"
export WINE_PREFIX_DIR=${WINE_PREFIX_DIR:-$out/wineprefix}
wine_run=$root/tools/wine-run

say() { printf '%s\n' "$*" >&2; }

b=$out/mingw-i686
[ -f "$b/CMakeCache.txt" ] ||
  cmake --preset mingw-i686 -B "$b" -DBUILD_TESTING=OFF -DDLLCHECK_BENCH=ON >/dev/null
cmake --build "$b" -j "${JOBS:-2}" >/dev/null
out=$out/imports
place() {   # place DIR FROM-DIR: the programs beside the libraries of FROM-DIR
  rm -rf "$out/$1"
  mkdir -p "$out/$1"
  cp "$2"/*.dll "$b/dllcheck.exe" "$b/bench/baseline.exe" "$out/$1/"
  [ -z "${BEFORE:-}" ] || cp "$BEFORE" "$out/$1/before.exe"
}
place sample "$b"
place resolved "$b/imports_5000"
place missing "$b/imports_5000_missing"
trap '(cd "$out/sample" && "$wine_run" --stop) || true' EXIT

median() {   # median DIR PROGRAM, in ms
  local command
  command=$(cd "$out/$1" && "$wine_run" --command "./$2")
  # Named, so that the CSV's first field holds no comma of the command's.
  (cd "$out/$1" && hyperfine --warmup 3 --runs "$runs" --style none -i -n run \
    --export-csv "$out/$1/$2.csv" "$command </dev/null >/dev/null 2>&1") >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%.1f", $4 * 1000 }' "$out/$1/$2.csv"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }
verdict() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; then echo met; else echo "not met"; fi; }

# Each run names what it should: nothing beside the sample and the library
# whose imports resolve, the missing procedures beside the other.
for dir in sample resolved missing; do
  (cd "$out/$dir" && "$wine_run" ./dllcheck.exe </dev/null >out.txt 2>err.txt) || true
  [ "$(grep -c . "$out/$dir/out.txt")" -eq 7 ] || { say "import_check: $dir: not 7 lines"; exit 1; }
done
[ ! -s "$out/sample/err.txt" ] && [ ! -s "$out/resolved/err.txt" ] ||
  { say "import_check: findings where every import resolves"; exit 1; }
grep -q "and 4984 more" "$out/missing/err.txt" || { say "import_check: missing: not named"; exit 1; }

printf '%-34s %-22s %-24s %s\n' figure measured reference "ratio and goal"
# Beside the sample library the check is part of the whole run, whose goal
# against the baseline is bench/run's first figure; the line is for
# information, and against a program without the check (BEFORE) it has
# the goal of its own.
run=$(median sample dllcheck.exe) base=$(median sample baseline.exe)
r=$(ratio "$run" "$base")
printf '%-34s %-22s %-24s %s\n' "sample library, whole run" "$run ms" "baseline $base ms" \
  "ratio $r, for information"
if [ -n "${BEFORE:-}" ]; then
  before=$(median sample before.exe)
  r=$(ratio "$run" "$before")
  printf '%-34s %-22s %-24s %s\n' "  (against the program before)" "$run ms" "before $before ms" \
    "ratio $r, goal <= 1.05: $(verdict "$r" 1.05)"
fi
# The check's cost: the run less the same run without the check (the
# program before, when given), or else less the baseline's.
for dir in resolved missing; do
  reference=baseline.exe name=baseline
  [ -z "${BEFORE:-}" ] || reference=before.exe name=before
  run=$(median $dir dllcheck.exe) base=$(median $dir $reference)
  check=$(awk -v a="$run" -v b="$base" 'BEGIN { printf "%.1f", a - b }')
  what="all resolve"
  [ $dir = resolved ] || what="none resolves"
  printf '%-34s %-22s %-24s %s\n' "5 000 imports, $what" "run $run ms" "$name $base ms" \
    "check $check ms, goal < 1500 ms: $(verdict "$check" 1500)"
done
