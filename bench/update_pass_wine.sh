#!/usr/bin/env bash
# The update pass built for Windows and run under Wine, beside the native build of the same
# program on the same data from the same loopback server, as ratios (Wine / native: above 1.00
# means slower under Wine):
#   1. a full update into an empty directory;
#   2. an up-to-date check (nothing to download) of many 4 KiB files and three large ones, the
#      first start's (every file read) and a later start's (the digest memory in place);
#   and Wine's own start, the program run only to print its limits, for scale.
# This is information, not a goal: Wine is not Windows (its file system is the host's through
# Wine's layer, its sockets the host's), so the figures say what the Windows build costs under
# Wine on this machine, not what it does on a player's Windows.
#
# Usage: bench/update_pass_wine.sh [--size MIB] [--runs N]
#   --size MIB  size of the full update (default 256); the up-to-date check scales with it:
#               2,500 files of 4 KiB and three of 25 MiB at 256.
#   --runs N    timed runs per command (default 5).
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-bench-wine; its data is
# kept between runs of the same size), BENCH_PORT (default 18790).
set -euo pipefail

size_mib=256
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--size MIB] [--runs N]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/common.sh"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-bench-wine}")"
port="${BENCH_PORT:-18790}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

for tool in hyperfine jq nginx md5sum "$wine"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target brannix_update_pass -j2 >/dev/null
"$root/scripts/build-windows" >/dev/null
native="$build/bench/brannix_update_pass"
windows="$root/build-win/tests/windows/brannix_update_pass.exe"

mib=$((1024 * 1024))
total=$((size_mib * mib))
small_count=$((10000 * size_mib / 1024))
big_size=$((100 * size_mib / 1024 * mib))

# --- data, made once per size (the layout of bench/update_pass.sh's sets 2 and 4) --------------
data="$work/data-$size_mib"
if [ ! -f "$data/.complete" ]; then
  echo "Making $size_mib MiB test data in $data ..."
  rm -rf "$data"
  mkdir -p "$data/check" "$data/full"
  makeCheckSet "$data/check" "$small_count" "$big_size"
  makeFullSet "$data/full" "$total"
  for set in check full; do listSet "$data" "$set"; done
  touch "$data/.complete"
fi

# --- the server, and a Wine of our own with one server for the whole run ------------------------
srv="$work/nginx"
run="$work/run"
export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
cleanup() {
  "$root/scripts/static-server" stop "$srv"
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
"$root/scripts/static-server" stop "$srv"
"$root/scripts/static-server" start "$data" "$port" "$srv"
"$wineserver" -p
"$wine" wineboot -i </dev/null >/dev/null 2>&1
rm -rf "$run" && mkdir -p "$run"

mean() { jq -r ".results[$2].mean" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.3f s", a }'; }
base="http://127.0.0.1:$port"

# Fails unless both builds place the served files in an empty directory.
for who in native windows; do
  dir="$run/full-$who"
  mkdir -p "$dir"
  program=$native
  [ "$who" = windows ] && program="$wine $windows"
  (cd "$dir" && $program "$base/full/" >/dev/null)
  (cd "$dir" && md5sum -c --quiet "$data/full.md5") ||
    { echo "the $who pass did not produce the served files" >&2; exit 1; }
done

echo
echo "Cores: $(nproc); $(wine64 --version 2>/dev/null || "$wine" --version)"

echo
echo "== Wine's start: the program run to print its limits"
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$run/start.json" \
  "$native --limits $base/" "$wine $windows --limits $base/" >/dev/null 2>>"$run/hyperfine.log"
s0=$(mean "$run/start.json" 0) s1=$(mean "$run/start.json" 1)
echo "native $(secs "$s0")   Wine $(secs "$s1")"

echo
echo "== 1. Full update of $size_mib MiB in $(wc -l <"$data/full.names") files"
fn="$run/full-native" fw="$run/full-windows"
hyperfine --style none --runs "$runs" --export-json "$run/full.json" \
  --prepare "rm -rf $fn $fw && mkdir -p $fn $fw" \
  "cd $fn && $native $base/full/ >/dev/null" \
  "cd $fw && $wine $windows $base/full/ >/dev/null" >/dev/null 2>>"$run/hyperfine.log"
u0=$(mean "$run/full.json" 0) u1=$(mean "$run/full.json" 1)
echo "native $(secs "$u0")   Wine $(secs "$u1")   ratio Wine/native $(ratio "$u1" "$u0")"

echo
echo "== 2. Up-to-date check: $small_count files of 4 KiB + 3 of $((big_size / mib)) MiB"
for who in native windows; do
  mkdir -p "$run/check-$who"
  cp -al "$data/check/." "$run/check-$who/"
done
cn="$run/check-native" cw="$run/check-windows"
# Every file read: the digest memory removed before each run.
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$run/check.json" \
  --prepare "rm -f $cn/brannix-digests.dat $cw/brannix-digests.dat" \
  "cd $cn && $native $base/check/ >/dev/null" \
  "cd $cw && $wine $windows $base/check/ >/dev/null" >/dev/null 2>>"$run/hyperfine.log"
c0=$(mean "$run/check.json" 0) c1=$(mean "$run/check.json" 1)
# A later start: the memory of the run before in place.
hyperfine --style none --warmup 2 --runs "$runs" --export-json "$run/again.json" \
  "cd $cn && $native $base/check/ >/dev/null" \
  "cd $cw && $wine $windows $base/check/ >/dev/null" >/dev/null 2>>"$run/hyperfine.log"
a0=$(mean "$run/again.json" 0) a1=$(mean "$run/again.json" 1)
for who in native windows; do
  program=$native
  [ "$who" = windows ] && program="$wine $windows"
  out=$(cd "$run/check-$who" && $program "$base/check/")
  [ "$(printf '%s\n' "$out" | grep -c 'Updating file')" -eq 0 ] ||
    { echo "the $who pass found stale files in the up-to-date set" >&2; exit 1; }
done
echo "every file read:  native $(secs "$c0")   Wine $(secs "$c1")   ratio Wine/native $(ratio "$c1" "$c0")"
echo "memory in place:  native $(secs "$a0")   Wine $(secs "$a1")   ratio Wine/native $(ratio "$a1" "$a0")"

w() { printf '| %-58s | %-10s | %-10s | %-8s |\n' "$1" "$2" "$3" "$4"; }
echo
echo "== Summary: $(nproc) cores, --size $size_mib, --runs $runs (information: Wine is not Windows)"
w "benchmark" "native" "Wine" "ratio"
w "start (print the limits)" "$(secs "$s0")" "$(secs "$s1")" "$(ratio "$s1" "$s0")"
w "full update, $size_mib MiB in $(wc -l <"$data/full.names") files" "$(secs "$u0")" "$(secs "$u1")" "$(ratio "$u1" "$u0")"
w "up-to-date check, every file read" "$(secs "$c0")" "$(secs "$c1")" "$(ratio "$c1" "$c0")"
w "up-to-date check, digest memory in place" "$(secs "$a0")" "$(secs "$a1")" "$(ratio "$a1" "$a0")"
