#!/usr/bin/env bash
# The bound of the cause search: a library that fails to load because of a
# missing import makes the program look for every missing library, and that
# search ends within 2 s however the library's import directory is made.
# Builds what it needs in build/bench-causes, runs Wine in its own prefix
# there, and ends only the server of that prefix. Not a test: the figures
# depend on the machine.
#
#   bench/cause_search.sh          both programs
#   RUNS=n bench/cause_search.sh   runs per figure (default 5)
#
# Each library is dep_missing's (it imports the missing depdll.dll, KERNEL32
# and msvcrt), its import directory rebuilt by tests/fixtures/pe_patch.c:
#   descriptors   then 65 534 descriptors with a name but no thunks
#   missing       then 500 real imports of libraries that do not exist
# The reference is a program that only tries to load each library twice, as
# the two routes do (Wine's loader itself tries every import of a library
# that fails to load): what the run costs beyond it is the cause search.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench-causes
runs=${RUNS:-5}
mkdir -p "$out"

export WINEPREFIX=$out/wineprefix
export WINE_PREFIX_DIR=$WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES=mscoree,mshtml=

say() { printf '%s\n' "$*" >&2; }

host_cc=$(command -v cc || command -v gcc || command -v clang)
"$host_cc" -O1 -o "$out/pe_patch" tests/fixtures/pe_patch.c
cat >"$out/loads.c" <<'END'
#include <windows.h>
int main(void)
{
    for (int i = 0; i < 2; i++) {
        HMODULE lib = LoadLibraryA("dll.dll");
        if (lib)
            FreeLibrary(lib);
    }
    return 0;
}
END
fixtures=$root/tests/fixtures
for arch in i686 x86_64; do
  gcc=$arch-w64-mingw32-gcc-posix
  dir=$out/$arch
  mkdir -p "$dir/lib" "$dir/one" "$dir/descriptors" "$dir/missing"
  [ -f "$dir/build/CMakeCache.txt" ] ||
    cmake --preset "mingw-$arch" -B "$dir/build" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/build" --target dllcheck >/dev/null
  cp "$dir"/build/dllcheck*.exe "$dir/"
  $gcc -Os -static -s -o "$dir/loads.exe" "$out/loads.c"
  # depdll.dll is built for its import library only; it stays out of reach.
  $gcc -shared -static -o "$dir/lib/depdll.dll" "$fixtures/dep.c" \
    -Wl,--out-implib,"$dir/lib/libdepdll.a"
  $gcc -shared -static -o "$dir/one/dll.dll" "$fixtures/imports.c" -L"$dir/lib" -ldepdll
  "$out/pe_patch" imports "$dir/one/dll.dll" "$dir/descriptors/dll.dll" \
    nothunk 65534 'n%05d.dll'
  "$out/pe_patch" imports "$dir/one/dll.dll" "$dir/missing/dll.dll" \
    thunk 500 'missing%03d.dll'
done

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "cause_search: making the Wine prefix (once, some seconds)"
  (cd "$out" && wine cmd /c exit 0 >/dev/null 2>&1)
fi
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT   # this prefix's server only

# Wine's 64-bit loader starts a 64-bit program directly; plain wine goes
# through a 32-bit start.exe first.
wine64=wine
[ -x /usr/lib/wine/wine64 ] && wine64=/usr/lib/wine/wine64

# The median of $runs runs of a program in directory $3, in seconds.
median() {   # median LOADER PROGRAM DIRECTORY
  (cd "$3" && hyperfine --warmup 1 --runs "$runs" --style none -i \
    --export-csv "$3/time.csv" "$1 ../$2 </dev/null >/dev/null 2>&1") >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%.3f", $4 }' "$3/time.csv"
}

printf '%-40s %-22s %-20s %s\n' figure measured reference "ratio and goal"
for arch in i686 x86_64; do
  dir=$out/$arch loader=wine program=dllcheck.exe
  [ "$arch" = x86_64 ] && loader=$wine64 program=dllcheck64.exe
  for kind in one descriptors missing; do
    run=$dir/$kind
    # The program prints its seven lines and names a cause.
    (cd "$run" && $loader "../$program" </dev/null >out.txt 2>err.txt) || true
    [ "$(grep -c . "$run/out.txt")" -eq 7 ] || { say "cause_search: $run: not 7 lines"; exit 1; }
    grep -q "was found at" "$run/err.txt" || { say "cause_search: $run: no cause"; exit 1; }
    seconds=$(median "$loader" "$program" "$run")
    loads=$(median "$loader" loads.exe "$run")
    search=$(awk -v a="$seconds" -v b="$loads" 'BEGIN { printf "%.3f", a - b }')
    verdict=MISSED
    awk -v s="$search" 'BEGIN { exit !(s <= 2) }' && verdict=met
    printf '%-40s %-22s %-20s %s\n' "cause search, $arch, $kind" "run ${seconds} s" \
      "loads ${loads} s" "search ${search} s (ratio $(awk -v a="$seconds" -v b="$loads" \
      'BEGIN { printf "%.2f", a / b }')), goal <= 2 s: $verdict"
    grep -h "more\|stopped" "$run/err.txt" | sed "s/^/  ($arch, $kind) /" >&2 || true
  done
done

# The search over a deep tree of libraries: a part of its own.
bash "$root/bench/cause_tree.sh"
