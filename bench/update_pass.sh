#!/usr/bin/env bash
# Benchmarks of the update pass, each against the tools a user would otherwise run on the same
# data in the same run, printed as ratios (ours / theirs: below 1.00 means we are faster) with
# peak memory, and at the end a table of every figure beside its goal, with the core count:
#   1. the digest of one large file: brannix md5sum vs `openssl dgst -md5` and `md5sum`;
#   2. an up-to-date check (nothing to download) of many 4 KiB files and three large ones:
#      the pass vs `md5sum -c` (also with one digest worker, for comparison);
#   3. an up-to-date check of many files of a few bytes: the pass vs `md5sum -c`;
#   4. a full update into an empty directory from a loopback server (nginx):
#      the pass vs `curl` fetching the same files followed by `md5sum -c`, and the pass with the
#      progress view the window reads vs without;
#   5. a manifest of 10,000 duplicate lines naming one current 1 MiB file: the pass's time,
#      beside `md5sum` of that file once;
#   6. peak memory: the largest of the pass's runs above, and a pass over a manifest near its
#      32 MiB bound.
#
# Usage: bench/update_pass.sh [--size MIB] [--runs N]
#   --size MIB  size of the digest file and of the full update (default 1024); the up-to-date
#               checks scale with it: 10,000 files of 4 KiB and three of 100 MiB, and 50,000
#               files of a few bytes, at 1024. For a quick run: --size 64.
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
. "$root/bench/common.sh"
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
tiny_count=$((50000 * size_mib / 1024))
dup_lines=10000
manifest_bytes=$((31 * mib))  # the launcher takes manifests up to 32 MiB

# --- data, made once per size -------------------------------------------------------------
data="$work/data-$size_mib"
if [ ! -f "$data/.complete" ] || [ ! -f "$data/manifest/version.dat" ]; then
  echo "Making $size_mib MiB test data in $data ..."
  rm -rf "$data"
  mkdir -p "$data/digest" "$data/check" "$data/full" "$data/tiny" "$data/dups" "$data/manifest"
  head -c "$total" /dev/urandom >"$data/digest/file.bin"

  makeCheckSet "$data/check" "$small_count" "$big_size"  # up-to-date check
  makeFullSet "$data/full" "$total"                      # full update

  # Up-to-date check of files of a few bytes: each holds its own number.
  (cd "$data/tiny" && seq 0 $((tiny_count - 1)) | split -l 1 -a 6 -d - tiny-)

  # One current 1 MiB file listed on every line: 10,000 lines, and a manifest near its bound.
  head -c "$mib" /dev/urandom >"$data/dups/dup.pak"
  ln "$data/dups/dup.pak" "$data/manifest/dup.pak"
  line="dup.pak,$(md5sum <"$data/dups/dup.pak" | cut -c1-32)"
  repeat() { awk -v line="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) print line }'; }
  repeat "$line" "$dup_lines" >"$data/dups/version.dat"
  repeat "$line" $((manifest_bytes / (${#line} + 1))) >"$data/manifest/version.dat"

  for set in check full tiny; do listSet "$data" "$set"; done
  touch "$data/.complete"
fi

# --- a loopback update server --------------------------------------------------------------
# Each data set is served as an update base address of its own: /check/, /tiny/, /full/ ...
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

# A working copy of data set $1 (hard links; the pass replaces version.dat, never writes
# through it) with the sums md5sum -c checks; prints its directory.
workingCopy() {
  local dir="$run/$1"
  mkdir -p "$dir"
  cp -al "$data/$1/." "$dir/"
  [ -f "$data/$1.md5" ] && cp "$data/$1.md5" "$dir/.sums.md5"
  echo "$dir"
}

# Fails unless the pass finds nothing to download in working copy $1 of data set $2.
checkNothingStale() {
  local out
  out=$(cd "$1" && "$ours_pass" "http://127.0.0.1:$port/$2/")
  [ "$(printf '%s\n' "$out" | grep -c 'Updating file')" -eq 0 ] ||
    { echo "the pass found stale files in the up-to-date set $2" >&2; exit 1; }
}

# The largest peak of our runs, in MiB, and which run it was.
peak_ours=0 peak_ours_of=""
notePeak() {
  if awk -v a="$1" -v b="$peak_ours" 'BEGIN { exit !(a > b) }'; then
    peak_ours=$1 peak_ours_of=$2
  fi
}

echo
echo "Cores: $(nproc)"

echo
echo "== 1. Digest of one $size_mib MiB file"
f="$data/digest/file.bin"
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$run/digest.json" \
  "$ours_md5sum $f" "openssl dgst -md5 $f" "md5sum $f" >/dev/null 2>>"$run/hyperfine.log"
d0=$(mean "$run/digest.json" 0) d1=$(mean "$run/digest.json" 1) d2=$(mean "$run/digest.json" 2)
p=$(peak "$ours_md5sum $f")
notePeak "${p% MiB}" "digest"
echo "brannix md5sum      $(secs "$d0")  peak $p"
echo "openssl dgst -md5   $(secs "$d1")  peak $(peak "openssl dgst -md5 $f")"
echo "md5sum              $(secs "$d2")  peak $(peak "md5sum $f")"
echo "ratio: ours/openssl $(ratio "$d0" "$d1")   ours/md5sum $(ratio "$d0" "$d2")   (goal: ours/openssl <= 1.00x)"

echo
echo "== 2. Up-to-date check: $small_count files of 4 KiB + 3 of $((big_size / mib)) MiB"
check=$(workingCopy check)
ours="cd $check && $ours_pass http://127.0.0.1:$port/check/ >/dev/null"
ours1="cd $check && $ours_pass http://127.0.0.1:$port/check/ 1 >/dev/null"
theirs="cd $check && md5sum -c --quiet .sums.md5"
checkNothingStale "$check" check
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$run/check.json" \
  "$ours" "$theirs" "$ours1" >/dev/null 2>>"$run/hyperfine.log"
c0=$(mean "$run/check.json" 0) c1=$(mean "$run/check.json" 1) c2=$(mean "$run/check.json" 2)
p=$(peak "$ours")
notePeak "${p% MiB}" "up-to-date check, 4 KiB and large files"
echo "brannix pass        $(secs "$c0")  peak $p"
echo "md5sum -c           $(secs "$c1")  peak $(peak "$theirs")"
echo "pass, 1 worker      $(secs "$c2")"
echo "ratio: ours/md5sum -c $(ratio "$c0" "$c1")   (goal: <= 0.60x on 2 cores)   with 1 worker $(ratio "$c2" "$c1")"

echo
echo "== 3. Up-to-date check: $tiny_count files of a few bytes"
tiny=$(workingCopy tiny)
ours="cd $tiny && $ours_pass http://127.0.0.1:$port/tiny/ >/dev/null"
theirs="cd $tiny && md5sum -c --quiet .sums.md5"
checkNothingStale "$tiny" tiny
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$run/tiny.json" \
  "$ours" "$theirs" >/dev/null 2>>"$run/hyperfine.log"
t0=$(mean "$run/tiny.json" 0) t1=$(mean "$run/tiny.json" 1)
p=$(peak "$ours")
notePeak "${p% MiB}" "up-to-date check, files of a few bytes"
echo "brannix pass        $(secs "$t0")  peak $p"
echo "md5sum -c           $(secs "$t1")  peak $(peak "$theirs")"
echo "ratio: ours/md5sum -c $(ratio "$t0" "$t1")   (goal: <= 1.00x)"

echo
echo "== 4. Full update of $size_mib MiB in $(wc -l <"$data/full.names") files from a loopback server"
full="$run/full"
urls="$run/full.curl"
awk -v base="http://127.0.0.1:$port/full/" \
  '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", base, $0, $0 }' "$data/full.names" >"$urls"
cp "$data/full.md5" "$run/full.md5"
fresh="rm -rf $full && mkdir -p $full"
ours="cd $full && $ours_pass http://127.0.0.1:$port/full/ >/dev/null"
theirs="cd $full && curl -sS --fail -K $urls && md5sum -c --quiet $run/full.md5"
shown="cd $full && BRANNIX_BENCH_DISPLAY=1 $ours_pass http://127.0.0.1:$port/full/ >/dev/null"
bash -c "$fresh && $ours"
(cd "$full" && md5sum -c --quiet "$run/full.md5") ||
  { echo "the pass did not produce the served files" >&2; exit 1; }
hyperfine --style none --runs "$runs" --prepare "$fresh" --export-json "$run/full.json" \
  "$ours" "$theirs" "$shown" >/dev/null 2>>"$run/hyperfine.log"
u0=$(mean "$run/full.json" 0) u1=$(mean "$run/full.json" 1) u2=$(mean "$run/full.json" 2)
bash -c "$fresh"
p0=$(peak "$ours")
bash -c "$fresh"
p1=$(peak "$theirs")
notePeak "${p0% MiB}" "full update"
echo "brannix pass        $(secs "$u0")  peak $p0"
echo "curl + md5sum -c    $(secs "$u1")  peak $p1 (the larger of the two)"
echo "ratio: ours/(curl + md5sum -c) $(ratio "$u0" "$u1")   (goal: <= 0.80x)"
echo "with the progress view $(secs "$u2")   ratio: with/without $(ratio "$u2" "$u0")   (goal: <= 1.00x, noise aside)"

echo
echo "== 5. $dup_lines duplicate lines of one current 1 MiB file"
dups=$(workingCopy dups)
ours="cd $dups && $ours_pass http://127.0.0.1:$port/dups/ >/dev/null"
checkNothingStale "$dups" dups
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$run/dups.json" \
  "md5sum $dups/dup.pak" >/dev/null 2>>"$run/hyperfine.log"
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$run/dups-pass.json" \
  "$ours" >/dev/null 2>>"$run/hyperfine.log"
k0=$(mean "$run/dups-pass.json" 0) k1=$(mean "$run/dups.json" 0)
p=$(peak "$ours")
notePeak "${p% MiB}" "duplicate lines"
echo "brannix pass        $(secs "$k0")  peak $p"
echo "md5sum of the file  $(secs "$k1")"
echo "pass: $(secs "$k0")   (goal: < 0.1 s)"

echo
echo "== 6. Peak memory; a manifest of $(wc -l <"$data/manifest/version.dat") lines, $(($(stat -c %s "$data/manifest/version.dat") / mib)) MiB"
manifest=$(workingCopy manifest)
ours="cd $manifest && $ours_pass http://127.0.0.1:$port/manifest/ >/dev/null"
checkNothingStale "$manifest" manifest
p=$(peak "$ours")
notePeak "${p% MiB}" "manifest near its bound"
echo "brannix pass        peak $p"
echo "largest peak of the pass: $peak_ours MiB ($peak_ours_of)   (goal: < 64 MiB)"

w() { printf '| %-68s | %-22s | %-36s |\n' "$1" "$2" "$3"; }
echo
echo "== Summary: $(nproc) cores, --size $size_mib, --runs $runs"
w "benchmark" "measured" "goal"
w "digest of one $size_mib MiB file vs openssl dgst -md5" "$(ratio "$d0" "$d1")" "<= 1.00x"
w "up-to-date check, $small_count x 4 KiB + 3 x $((big_size / mib)) MiB, vs md5sum -c" "$(ratio "$c0" "$c1")" "<= 0.60x on 2 cores"
w "up-to-date check, $tiny_count files of a few bytes, vs md5sum -c" "$(ratio "$t0" "$t1")" "<= 1.00x"
w "full update, $size_mib MiB in $(wc -l <"$data/full.names") files, vs curl + md5sum -c" "$(ratio "$u0" "$u1")" "<= 0.80x"
w "full update with the progress view vs without" "$(ratio "$u2" "$u0")" "<= 1.00x (noise aside)"
w "$dup_lines duplicate lines of one current 1 MiB file" "$(secs "$k0")" "< 0.1 s"
w "peak memory, any of these (and a manifest near its bound)" "$peak_ours MiB" "< 64 MiB"
