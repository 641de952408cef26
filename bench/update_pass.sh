#!/usr/bin/env bash
# Benchmarks of the update pass, each against the tools a user would otherwise run on the same
# data in the same run, printed as ratios (ours / theirs: below 1.00 means we are faster) with
# peak memory:
#   1. the digest of one large file: brannix md5sum vs `openssl dgst -md5` and `md5sum`;
#   2. an up-to-date check (nothing to download) of many 4 KiB files and three large ones:
#      the pass vs `md5sum -c`;
#   3. a full update into an empty directory from a loopback server (nginx):
#      the pass vs `curl` fetching the same files followed by `md5sum -c`.
#
# Usage: bench/update_pass.sh [--size MIB] [--runs N]
#   --size MIB  size of the digest file and of the full update (default 1024); the up-to-date
#               check scales with it: 10,000 files of 4 KiB and three of 100 MiB at 1024.
#               For a quick run: --size 64.
#   --runs N    timed runs per command (default 5).
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-bench; its data is
# kept between runs of the same size), BENCH_PORT (default 18780).
set -euo pipefail

size_mib=1024
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--size MIB] [--runs N]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-bench}")"
port="${BENCH_PORT:-18780}"

for tool in hyperfine jq nginx curl openssl md5sum /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target brannix_md5sum brannix_update_pass -j2 >/dev/null
ours_md5sum="$build/bench/brannix_md5sum"
ours_pass="$build/bench/brannix_update_pass"

mib=$((1024 * 1024))
total=$((size_mib * mib))
small_count=$((10000 * size_mib / 1024))
big_size=$((100 * size_mib / 1024 * mib))

# --- data, made once per size -------------------------------------------------------------
data="$work/data-$size_mib"
if [ ! -f "$data/.complete" ]; then
  echo "Making $size_mib MiB test data in $data ..."
  rm -rf "$data"
  mkdir -p "$data/digest" "$data/check" "$data/full"
  head -c "$total" /dev/urandom >"$data/digest/file.bin"

  # Up-to-date check: small files cut from one random stream, plus three large files.
  (cd "$data/check" &&
    head -c $((small_count * 4096)) /dev/urandom | split -b 4096 -a 5 -d - small- &&
    for i in 1 2 3; do head -c "$big_size" /dev/urandom >"big-$i.pak"; done)

  # Full update: mixed sizes; 2 files of 1/4, 8 of 1/32, 64 of 1/512, the last 1/8 in 64 KiB.
  (cd "$data/full" &&
    for i in 1 2; do head -c $((total / 4)) /dev/urandom >"quarter-$i.pak"; done &&
    for i in $(seq 1 8); do head -c $((total / 32)) /dev/urandom >"part-$i.pak"; done &&
    for i in $(seq 1 64); do head -c $((total / 512)) /dev/urandom >"piece-$i.pak"; done &&
    head -c $((total / 8)) /dev/urandom | split -b 65536 -a 5 -d - chunk-)

  for set in check full; do
    (cd "$data/$set" &&
      find . -maxdepth 1 -type f ! -name '.*' ! -name version.dat -printf '%P\n' | sort >../"$set.names" &&
      xargs -a ../"$set.names" -d '\n' md5sum >../"$set.md5" &&
      awk '{ print substr($0, 35) "," $1 }' ../"$set.md5" >version.dat)
  done
  touch "$data/.complete"
fi

# --- a loopback update server --------------------------------------------------------------
# Each data set is served as an update base address of its own: /check/ and /full/.
srv="$work/nginx"
"$root/scripts/static-server" stop "$srv"
"$root/scripts/static-server" start "$data" "$port" "$srv"
cleanup() {
  "$root/scripts/static-server" stop "$srv"
  rm -rf "$work/run"
}
trap cleanup EXIT

# --- helpers ---------------------------------------------------------------------------------
run="$work/run"
rm -rf "$run"
mkdir -p "$run"

# mean seconds of command number $2 in hyperfine's JSON $1
mean() { jq -r ".results[$2].mean" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.3f s", a }'; }
# peak resident memory in MiB of one run of a shell command
peak() {
  /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ { printf "%.1f MiB", $2 / 1024 }'
}

echo
echo "== 1. Digest of one $size_mib MiB file"
f="$data/digest/file.bin"
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$run/digest.json" \
  "$ours_md5sum $f" "openssl dgst -md5 $f" "md5sum $f" >/dev/null 2>>"$run/hyperfine.log"
d0=$(mean "$run/digest.json" 0) d1=$(mean "$run/digest.json" 1) d2=$(mean "$run/digest.json" 2)
echo "brannix md5sum      $(secs "$d0")  peak $(peak "$ours_md5sum $f")"
echo "openssl dgst -md5   $(secs "$d1")  peak $(peak "openssl dgst -md5 $f")"
echo "md5sum              $(secs "$d2")  peak $(peak "md5sum $f")"
echo "ratio: ours/openssl $(ratio "$d0" "$d1")   ours/md5sum $(ratio "$d0" "$d2")   (goal: ours/openssl <= 1.00x)"

echo
echo "== 2. Up-to-date check: $small_count files of 4 KiB + 3 of $((big_size / mib)) MiB"
check="$run/check"
mkdir -p "$check"
cp -al "$data/check/." "$check/"
cp "$data/check.md5" "$check/.sums.md5"
ours="cd $check && $ours_pass http://127.0.0.1:$port/check/ >/dev/null"
theirs="cd $check && md5sum -c --quiet .sums.md5"
out=$(cd "$check" && "$ours_pass" "http://127.0.0.1:$port/check/")
[ "$(printf '%s\n' "$out" | grep -c 'Updating file')" -eq 0 ] ||
  { echo "the pass found stale files in the up-to-date set" >&2; exit 1; }
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$run/check.json" \
  "$ours" "$theirs" >/dev/null 2>>"$run/hyperfine.log"
c0=$(mean "$run/check.json" 0) c1=$(mean "$run/check.json" 1)
echo "brannix pass        $(secs "$c0")  peak $(peak "$ours")"
echo "md5sum -c           $(secs "$c1")  peak $(peak "$theirs")"
echo "ratio: ours/md5sum -c $(ratio "$c0" "$c1")   (goal: <= 1.00x)"

echo
echo "== 3. Full update of $size_mib MiB in $(wc -l <"$data/full.names") files from a loopback server"
full="$run/full"
urls="$run/full.curl"
awk -v base="http://127.0.0.1:$port/full/" \
  '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", base, $0, $0 }' "$data/full.names" >"$urls"
cp "$data/full.md5" "$run/full.md5"
fresh="rm -rf $full && mkdir -p $full"
ours="cd $full && $ours_pass http://127.0.0.1:$port/full/ >/dev/null"
theirs="cd $full && curl -sS --fail -K $urls && md5sum -c --quiet $run/full.md5"
bash -c "$fresh && $ours"
(cd "$full" && md5sum -c --quiet "$run/full.md5") ||
  { echo "the pass did not produce the served files" >&2; exit 1; }
hyperfine --style none --runs "$runs" --prepare "$fresh" --export-json "$run/full.json" \
  "$ours" "$theirs" >/dev/null 2>>"$run/hyperfine.log"
u0=$(mean "$run/full.json" 0) u1=$(mean "$run/full.json" 1)
bash -c "$fresh"
p0=$(peak "$ours")
bash -c "$fresh"
p1=$(peak "$theirs")
echo "brannix pass        $(secs "$u0")  peak $p0"
echo "curl + md5sum -c    $(secs "$u1")  peak $p1 (the larger of the two)"
echo "ratio: ours/(curl + md5sum -c) $(ratio "$u0" "$u1")   (goal: <= 1.00x, peak < 64 MiB)"
