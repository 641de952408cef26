#!/usr/bin/env bash
# Benchmark of the rolling scan that catches a player up from whatever copy of a file they hold:
# a large new file (1 GiB by default) with its block index made by `brannix-manifest`, scanned by
# brannix_block_scan (updater::scanBlocks over the mapped local file, as the update pass scans)
# against `md5sum` of the same local file in the same run (the digest every stale file costs
# anyway), printed as ratios (ours / md5sum), then a table of every figure beside its goal, with
# the core count. The local copies scanned:
#   - the same file;
#   - a damaged copy: five 4 KiB regions overwritten;
#   - three releases behind: in each release eight scattered changes of 16-64 KiB, and in the
#     second one 1 KiB inserted near the start, which moves every later byte;
#   - another file entirely (every offset rolled, nothing found).
# Also the bytes each copy still needs (the missing blocks, joined into ranges) beside the bytes
# that differ, the index's size, and the peak anonymous memory of each scan (RssAnon sampled
# every 2 ms; the mapped file's pages do not count), the index read included.
# The rows over the emulated link (bytes and time against zsync) come with the update pass's use
# of the index.
# Run by hand, never by CI.
#
# Usage: bench/catch_up.sh [--runs N] [--size MIB]
#   --runs N    timed runs per command (default 5)
#   --size MIB  the new file's size in MiB (default 1024)
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-catch-up; its data,
# about 5 times the size on disk, is kept between runs).
set -euo pipefail
export LC_ALL=C

runs=5
size_mib=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --size) size_mib="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--size MIB]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a number of runs, 1 or more" >&2; exit 2; }
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || { echo "--size takes a size in MiB, 1 or more" >&2; exit 2; }

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-catch-up}")"
source "$root/bench/common.sh"

for tool in hyperfine jq md5sum sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done
for program in tools/brannix-manifest bench/brannix_block_scan; do
  [ -x "$build/$program" ] || { echo "missing: $build/$program (build first)" >&2; exit 1; }
done

size=$((size_mib << 20))
data="$work/$size_mib"
mkdir -p "$data"

# The copies a player may hold, made once from a seeded generator so that a run is repeatable:
# new.bin (the release), old3.bin (three releases behind), damaged.bin, other.bin.
if [ ! -f "$data/.complete" ]; then
  echo "Making $size_mib MiB of data in $data ..."
  python3 - "$data" "$size" <<'PY'
import os, random, sys
data, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(40)
def noise(n):
    step = 1 << 26
    return b"".join(rng.randbytes(min(step, n - at)) for at in range(0, n, step))
def write(name, content):
    with open(os.path.join(data, name), "wb") as out:
        out.write(content)
old = bytearray(noise(size))
write("old3.bin", old)
now = old
for release in range(3):
    for _ in range(8):
        n = rng.randint(16, 64) << 10
        at = rng.randrange(0, len(now) - n)
        now[at:at + n] = noise(n)
    if release == 1:
        at = rng.randrange(4096, 65536)
        now[at:at] = noise(1024)
write("new.bin", now)
damaged = bytearray(now)
for _ in range(5):
    at = rng.randrange(0, len(damaged) - 4096)
    damaged[at:at + 4096] = noise(4096)
write("damaged.bin", damaged)
write("other.bin", noise(len(now)))
PY
  touch "$data/.complete"
fi

release="$data/release"
if [ ! -f "$release/.complete" ]; then
  rm -rf "$release" && mkdir -p "$release"
  ln "$data/new.bin" "$release/new.bin"
  "$build/tools/brannix-manifest" --serial 20270101000000 "$release" >"$release/version.dat.tmp"
  mv "$release/version.dat.tmp" "$data/version.dat"
  touch "$release/.complete"
fi
new_size=$(stat -c %s "$data/new.bin")
new_sha=$(sha256sum "$data/new.bin" | cut -d' ' -f1)
index="$release/brannix-blocks/$new_sha.idx"
[ -f "$index" ] || { echo "brannix-manifest wrote no index at $index" >&2; exit 1; }
index_size=$(stat -c %s "$index")

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
mean() { jq -r ".results[$2].mean" "$1"; }
mibOf() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

table=()
addRow() { table+=("$(printf '| %-44s | %-14s | %-14s | %-6s | %-10s | %-5s |' "$@")"); }
addRow "row" "ours" "md5sum" "ratio" "goal" "held"
table+=("|$(printf -- '-%.0s' {1..46})|$(printf -- '-%.0s' {1..16})|$(printf -- '-%.0s' {1..16})|--------|------------|-------|")

echo "new file: $(mibOf "$new_size"), its index: $index_size bytes ($(ratio $((index_size * 100000)) "$new_size")e-3 %)"
echo "cores: $(nproc)"
for copy in new damaged old3 other; do
  local_file="$data/$copy.bin"
  scan_cmd="$(q "$build/bench/brannix_block_scan") $(q "$index") $new_size $new_sha $(q "$local_file")"
  md5_cmd="md5sum $(q "$local_file")"
  "$build/bench/brannix_block_scan" "$index" "$new_size" "$new_sha" "$local_file" >"$run/$copy.out"
  hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$run/$copy.json" \
    "$scan_cmd" "$md5_cmd" >/dev/null 2>>"$run/hyperfine.log"
  ours=$(mean "$run/$copy.json" 0)
  theirs=$(mean "$run/$copy.json" 1)
  r=$(ratio "$ours" "$theirs")
  missing=$(awk '$1 == "missing_bytes" { print $2 }' "$run/$copy.out")
  ranges=$(awk '$1 == "ranges" { print $2 }' "$run/$copy.out")
  anon=$(awk '$1 == "peak_rss_anon_kib" { print $2 }' "$run/$copy.out")
  echo "$copy: scan $(printf '%.3f' "$ours") s, md5sum $(printf '%.3f' "$theirs") s, ratio $r;" \
    "missing $(mibOf "$missing") in $ranges ranges; peak RssAnon $(mibOf $((anon * 1024)))"
  held=no; atMost "$r" 1.5 && held=yes
  addRow "scan of $size_mib MiB, $copy copy, vs md5sum" "$(printf '%.3f s' "$ours")" \
    "$(printf '%.3f s' "$theirs")" "$r" "<= 1.5x" "$held"
  held=no; [ "$anon" -lt $((64 << 10)) ] && held=yes
  addRow "peak memory of the scan, $copy copy" "$(mibOf $((anon * 1024)))" "-" "-" "< 64 MiB" "$held"
  addRow "bytes still needed, $copy copy (info)" "$(mibOf "$missing")" "-" "-" "-" "-"
done
echo
printf '%s\n' "${table[@]}"
