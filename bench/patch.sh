#!/usr/bin/env bash
# Benchmarks of patched updates: a large file of which 64 KiB changed in each of three places,
# brought up to date by the update pass from a release made with `brannix-manifest --previous`,
# against the whole-file update and `zstd --patch-from` on the same data in the same run, printed
# as ratios (ours / theirs: below 1.00 means we are faster or send less), then a table of every
# figure beside its goal, with the core count. For each size (256 MiB and 1 GiB by default):
#   1. the body bytes the server sent for the update pass that brings a game folder holding the
#      old file up to date (its manifest included), patched vs whole file (the same file served
#      by a release made without --previous), counted from nginx's access log; the patched one
#      as a share of the file;
#   2. the rebuild: brannix_patch_rebuild (the launcher's applyPatch into a file written whole,
#      with the MD5 and SHA-256 the pass computes, then put in place) vs
#      `zstd -d --long=31 --patch-from=OLD PATCH -o NEW -f`; for information also the rebuild
#      with MD5 only (applyPatch always computes MD5), and zstd followed by `openssl dgst` -md5
#      and -sha256 of what it made (coreutils' sha256sum takes no SHA instructions here);
#   3. the time of the whole update pass, patched vs whole file, on loopback and over an
#      emulated link (80 ms round trip, 100 Mbit/s, plain HTTP; needs root), each run starting
#      from the old game folder (hyperfine --prepare puts it back);
#   4. the peak anonymous memory (RssAnon, sampled by the rebuild itself every 2 ms) while the
#      file is rebuilt, and for information the maximum resident set (file pages of the mapped
#      old file and output included) of the rebuild and of zstd;
#   5. a damaged patch: a release whose patch has one byte flipped, its field's SHA-256 that of
#      the damaged bytes (so it is fetched and fails only when applied): whether the pass fetched
#      it, then fetched the whole file and ended with the new content.
# Run by hand, never by CI.
#
# Usage: bench/patch.sh [--runs N] [--sizes LIST] [--no-link]
#   --runs N      timed runs per command (default 5)
#   --sizes LIST  file sizes in MiB, separated by commas (default 256,1024)
#   --no-link     leave out the rows over the emulated link (they are left out anyway when not
#                 run as root); with the defaults they take about 6 minutes for each run
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-patch; its data, about
# 2.5 times the sizes on disk, is kept between runs), BENCH_PORT (default 18810, and the next one
# for the link), LINK_TOOL (the link script, default ../shared/tools/link/link beside the project).
set -euo pipefail
export LC_ALL=C

runs=5
sizes=256,1024
use_link=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --no-link) use_link=0; shift ;;
    *) echo "usage: $0 [--runs N] [--sizes LIST] [--no-link]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a number of runs, 1 or more" >&2; exit 2; }
[[ "$sizes" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "--sizes takes sizes in MiB, e.g. 64,256" >&2; exit 2; }
IFS=, read -r -a size_list <<<"$sizes"
for s in "${size_list[@]}"; do
  [ "$s" -lt 2048 ] || { echo "--sizes: patches are made for files under 2 GiB" >&2; exit 2; }
done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-patch}")"
port="${BENCH_PORT:-18810}"
link_port=$((port + 1))
link_host=10.200.0.1
link_tool="${LINK_TOOL:-$root/../shared/tools/link/link}"

for tool in hyperfine jq nginx zstd openssl md5sum sha256sum cmp od dd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done
link_skipped=""
if [ "$use_link" -eq 0 ]; then
  link_skipped="left out (--no-link)"
elif [ "$(id -u)" -ne 0 ]; then
  link_skipped="left out (the link needs root)"
elif [ ! -x "$link_tool" ]; then
  link_skipped="left out (no link script at $link_tool; set LINK_TOOL)"
elif ip netns list | grep -qwE 'bxc|bxs'; then
  echo "the emulated link is up already (another run, or a leftover: $link_tool down)" >&2
  exit 1
fi

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target brannix_update_pass brannix_patch_rebuild brannix-manifest -j2 >/dev/null
pass="$build/bench/brannix_update_pass"
rebuild="$build/bench/brannix_patch_rebuild"
manifest="$build/tools/brannix-manifest"

mib=$((1024 * 1024))
data="$work/data"  # one folder per size: old/, and the releases patched/, whole/, damaged/
run="$work/run"
layout="patch data 2"  # change when the data below changes, so that it is made again

# --- data, made once per size -------------------------------------------------------------------
# The MD5 of file $1.
md5Of() { md5sum <"$1" | cut -c1-32; }

# Writes the manifest of release folder $1, with the options after it, into the folder.
publish() {
  local dir=$1
  shift
  "$manifest" "$@" "$dir" >"$dir.version.dat"
  mv "$dir.version.dat" "$dir/version.dat"
}

makeData() {
  local s=$1 d="$data/$1" size=$(($1 * mib)) at k patch bytes byte sha damaged_sha
  [ "$(cat "$d/.complete" 2>/dev/null)" = "$layout" ] && return
  echo "Making the $s MiB data in $d ..."
  rm -rf "$d"
  mkdir -p "$d/old" "$d/patched" "$d/whole" "$d/damaged/brannix-patches"
  head -c "$size" /dev/urandom >"$d/old/file.bin"
  # The new version: 64 KiB of other random bytes at about a quarter, a half and three quarters.
  cp "$d/old/file.bin" "$d/patched/file.bin"
  for k in 1 2 3; do
    at=$((size * k / 4 + 12345 * k))
    head -c 65536 /dev/urandom | dd of="$d/patched/file.bin" bs=64K seek="$at" oflag=seek_bytes \
      conv=notrunc status=none
  done
  publish "$d/patched" --previous "$d/old"
  patch=$(cd "$d/patched" && ls brannix-patches/*.zst)
  [ "$(echo "$patch" | wc -l)" -eq 1 ] || { echo "the manifest tool made no patch" >&2; exit 1; }

  # The same file from a release without patches.
  ln "$d/patched/file.bin" "$d/whole/file.bin"
  publish "$d/whole"

  # The same release with one byte in the middle of the patch flipped, and the patch's SHA-256 in
  # the manifest that of the damaged bytes.
  ln "$d/patched/file.bin" "$d/damaged/file.bin"
  cp "$d/patched/$patch" "$d/damaged/$patch"
  bytes=$(stat -c %s "$d/damaged/$patch")
  at=$((bytes / 2))
  byte=$(od -An -tu1 -j "$at" -N 1 "$d/damaged/$patch" | tr -d ' ')
  # shellcheck disable=SC2059  # the format is the octal escape of the flipped byte
  printf "$(printf '\\%03o' $((byte ^ 0xff)))" |
    dd of="$d/damaged/$patch" bs=1 seek="$at" conv=notrunc status=none
  sha=$(sha256sum <"$d/patched/$patch" | cut -c1-64)
  damaged_sha=$(sha256sum <"$d/damaged/$patch" | cut -c1-64)
  sed "s/$sha/$damaged_sha/" "$d/patched/version.dat" >"$d/damaged/version.dat"
  grep -q "$damaged_sha" "$d/damaged/version.dat" || { echo "no patch field to damage" >&2; exit 1; }

  md5Of "$d/old/file.bin" >"$d/old.md5"
  md5Of "$d/patched/file.bin" >"$d/new.md5"
  echo "$patch" >"$d/patch.name"
  echo "$layout" >"$d/.complete"
}
for s in "${size_list[@]}"; do makeData "$s"; done

# --- servers, the link, cleanup -------------------------------------------------------------------
srv="$run/nginx"
srv_link="$run/nginx-link"
link_is_ours=0
cleanup() {
  set +e  # every step, whatever the one before did
  "$root/scripts/static-server" stop "$srv"
  [ -f "$srv_link/nginx.pid" ] && "$root/scripts/static-server" stop "$srv_link"
  [ "$link_is_ours" -eq 1 ] && "$link_tool" down >"$work/link-down.log" 2>&1
  rm -rf "$run"
}
[ -f "$srv/nginx.pid" ] && "$root/scripts/static-server" stop "$srv"
rm -rf "$run"
mkdir -p "$run/out"
trap cleanup EXIT
trap 'exit 130' INT TERM
"$root/scripts/static-server" start "$data" "$port" "$srv"
log="$srv/logs/access.log"
if [ -z "$link_skipped" ]; then
  link_is_ours=1
  "$link_tool" up 40 100 0 >/dev/null
  ip netns exec bxs "$root/scripts/static-server" start "$data" "$link_host:$link_port" "$srv_link"
fi

# --- helpers --------------------------------------------------------------------------------------
game="$run/game"
q() { printf '%q' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
atMost() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.3f s", a }'; }
mibOf() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
kibOf() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
bytesOf() { if [ "$1" -lt "$mib" ]; then kibOf "$1"; else mibOf "$1"; fi; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", 100 * a / b }'; }
# mean and standard deviation in seconds of command $2 of hyperfine's JSON $1
mean() { jq -r ".results[$2].mean" "$1"; }
spread() { jq -r ".results[$2].stddev // 0" "$1"; }
timed() { awk -v a="$(mean "$1" "$2")" -v d="$(spread "$1" "$2")" 'BEGIN { printf "%.3f s ± %.3f", a, d }'; }

# The shell command that puts back the game folder of size $1 as an update finds it: the old file
# (a hard link: the pass puts a new file over the name, never writing through it), nothing else,
# and no dirty pages of the run before.
restoreFor() { echo "rm -rf $(q "$game") && mkdir -p $(q "$game") && ln $(q "$data/$1/old/file.bin") $(q "$game/file.bin") && sync"; }

# The access log's lines so far.
logMark() { wc -l <"$log"; }
# The lines the server logged after mark $1: "METHOD PATH STATUS BYTES".
logSince() { tail -n +$(($1 + 1)) "$log"; }

# Runs the pass once in the restored game folder of size $1 against release $2 on loopback.
# Sets sent (body bytes the server sent), fetched (the answers, "PATH STATUS BYTES" per line),
# said (what the pass printed), rss (its max resident set, KiB) and right (yes when the game's
# file is the new one).
passOnce() {
  local s=$1 release=$2 mark
  bash -c "$(restoreFor "$s")"
  mark=$(logMark)
  (cd "$game" && /usr/bin/time -f %M -o "$run/rss" "$pass" "http://127.0.0.1:$port/$s/$release/" \
    >"$run/pass.out" 2>"$run/pass.err") || true
  sleep 0.2  # nginx logs an answer once it has sent it; let the last one land
  fetched=$(logSince "$mark" | awk '{ print $2, $3, $4 }')
  sent=$(logSince "$mark" | awk '{ n += $4 } END { printf "%.0f", n }')
  said=$(cat "$run/pass.out" "$run/pass.err")
  rss=$(awk 'END { print $1 + 0 }' "$run/rss")
  right=no
  [ -f "$game/file.bin" ] && [ "$(md5Of "$game/file.bin")" = "$(cat "$data/$s/new.md5")" ] && right=yes
  return 0
}
# Whether the answers of the last passOnce hold a full answer (200, or 206 for a range) for path
# $1 with more than 0 bytes.
wasFetched() { echo "$fetched" | awk -v p="$1" '$1 == p && ($2 == 200 || $2 == 206) && $3 > 0 { f = 1 } END { exit !f }'; }
indent() { sed 's/^/    /'; }

# The goals table, filled row by row: row, ours, theirs, ratio, goal, held.
table=()
addRow() { table+=("$(printf '| %-58s | %-24s | %-20s | %-8s | %-10s | %-22s |' "$@")"); }

# Times the pass of size $1 from the old game folder, patched and whole-file release, on $2
# (loopback or the link) against address $3, each command prefixed by $4; adds the row.
passTimes() {
  local s=$1 where=$2 host=$3 net=$4 x json="$run/pass.json" cmd=() release
  for release in patched whole; do
    cmd+=("cd $(q "$game") && $net$(q "$pass") http://$host/$s/$release/ >/dev/null")
  done
  hyperfine --style none --runs "$runs" --prepare "$(restoreFor "$s")" --export-json "$json" \
    "${cmd[@]}" >/dev/null 2>>"$run/hyperfine.log"
  x=$(ratio "$(mean "$json" 0)" "$(mean "$json" 1)")
  echo "pass, patched release     $(timed "$json" 0)"
  echo "pass, whole-file release  $(timed "$json" 1)"
  echo "ratio patched/whole: ${x}x"
  addRow "3. $s MiB: pass on $where, patched vs whole file" "$(secs "$(mean "$json" 0)")" \
    "$(secs "$(mean "$json" 1)")" "${x}x" "-" "- (information)"
}

echo
changed=""
[ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ] && changed=" with uncommitted changes"
echo "Cores: $(nproc); built from $(git -C "$root" log -1 --format='%h %s' | cut -c1-72)$changed"
echo "Runs per timed command: $runs (times: mean ± standard deviation)"

for s in "${size_list[@]}"; do
  d="$data/$s"
  size=$((s * mib))
  patch=$(cat "$d/patch.name")
  patch_bytes=$(stat -c %s "$d/patched/$patch")
  new_md5=$(cat "$d/new.md5")
  echo
  echo "######## $s MiB file, 3 x 64 KiB changed; patch $(kibOf "$patch_bytes")"

  # --- 1. bytes on the wire ---
  echo
  echo "== 1. Bytes the server sent for the update pass (loopback)"
  passOnce "$s" patched
  p_sent=$sent p_right=$right p_rss=$rss p_fetched=$fetched p_said=$said
  passOnce "$s" whole
  w_sent=$sent w_right=$right w_fetched=$fetched
  share=$(percent "$p_sent" "$size")
  patch_used=no
  fetched=$p_fetched
  wasFetched "/$s/patched/$patch" && ! wasFetched "/$s/patched/file.bin" && patch_used=yes
  echo "patched release     $p_sent bytes ($(bytesOf "$p_sent"), $share% of the file), new file in place: $p_right, pass's max RSS $(mibOf $((p_rss * 1024)))"
  echo "$p_fetched" | indent
  echo "whole-file release  $w_sent bytes ($(mibOf "$w_sent")), new file in place: $w_right"
  echo "$w_fetched" | indent
  if [ "$patch_used" = no ]; then
    echo "the patched pass fetched the whole file; it said:"
    echo "$p_said" | indent
  fi
  held=no
  if [ "$s" -eq 1024 ]; then
    goal="<= 1%"
    [ "$p_right" = yes ] && atMost "$share" 1 && held=yes
  else
    goal="-" held="- (information)"
  fi
  [ "$p_right" = yes ] || held="no (file wrong)"
  echo "patched / file: $share%   patched / whole: $(ratio "$p_sent" "$w_sent")   (goal for 1 GiB: <= 1% of the file)"
  addRow "1. $s MiB: bytes sent, patched vs whole file" "$(bytesOf "$p_sent") ($share%)" "$(mibOf "$w_sent")" \
    "$(ratio "$p_sent" "$w_sent")" "$goal" "$held"

  # --- 2. the rebuild ---
  echo
  echo "== 2. Rebuilding the file from the old one and the patch"
  old="$d/old/file.bin"
  in="$d/patched/$patch"
  ours_cmd="$(q "$rebuild") $(q "$old") $(q "$in") $size $(q "$run/out/ours.bin")"
  md5_cmd="$(q "$rebuild") --md5-only $(q "$old") $(q "$in") $size $(q "$run/out/md5.bin")"
  zstd_cmd="zstd -q -d --long=31 --patch-from=$(q "$old") $(q "$in") -o $(q "$run/out/zstd.bin") -f"
  zstd_digests="bash -c '$zstd_cmd && openssl dgst -md5 $(q "$run/out/zstd.bin") && openssl dgst -sha256 $(q "$run/out/zstd.bin")'"
  # Checked once before timing: what each makes must be the new file.
  rebuild_failed=""
  if ! "$rebuild" "$old" "$in" "$size" "$run/out/ours.bin" >"$run/rebuild.out" 2>"$run/rebuild.err"; then
    rebuild_failed=$(tail -n 1 "$run/rebuild.err")
  elif [ "$(awk '$1 == "md5" { print $2 }' "$run/rebuild.out")" != "$new_md5" ] ||
    [ "$(md5Of "$run/out/ours.bin")" != "$new_md5" ]; then
    rebuild_failed="it made other content"
  fi
  bash -c "$zstd_cmd"
  cmp -s "$run/out/zstd.bin" "$d/patched/file.bin" || { echo "zstd made other content" >&2; exit 1; }
  clear="rm -f $(q "$run/out")/*.bin && sync"
  if [ -n "$rebuild_failed" ]; then
    echo "brannix rebuild     FAILED: $rebuild_failed"
    hyperfine -N --style none --runs "$runs" --prepare "$clear" --export-json "$run/rebuild.json" \
      "$zstd_cmd" "$zstd_digests" >/dev/null 2>>"$run/hyperfine.log"
    echo "zstd --patch-from   $(timed "$run/rebuild.json" 0)"
    echo "zstd, openssl dgst -md5, -sha256  $(timed "$run/rebuild.json" 1)   (information)"
    addRow "2. $s MiB: rebuild vs zstd --patch-from" "FAILED" "$(secs "$(mean "$run/rebuild.json" 0)")" "-" "<= 1.20x" "no (ours failed)"
  else
    hyperfine -N --style none --runs "$runs" --prepare "$clear" --export-json "$run/rebuild.json" \
      "$ours_cmd" "$zstd_cmd" "$md5_cmd" "$zstd_digests" >/dev/null 2>>"$run/hyperfine.log"
    r0=$(mean "$run/rebuild.json" 0) r1=$(mean "$run/rebuild.json" 1)
    r2=$(mean "$run/rebuild.json" 2) r3=$(mean "$run/rebuild.json" 3)
    echo "brannix rebuild (MD5 + SHA-256)  $(timed "$run/rebuild.json" 0)"
    echo "zstd --patch-from                $(timed "$run/rebuild.json" 1)"
    echo "brannix rebuild, MD5 only        $(timed "$run/rebuild.json" 2)   (information)"
    echo "zstd, then openssl dgst -md5, -sha256  $(timed "$run/rebuild.json" 3)   (information)"
    x=$(ratio "$r0" "$r1")
    held=no
    atMost "$x" 1.20 && held=yes
    echo "ratio ours/zstd: ${x}x   (goal: <= 1.20x)   held: $held;   MD5 only / zstd: $(ratio "$r2" "$r1")x;   ours / (zstd, openssl dgst): $(ratio "$r0" "$r3")x"
    addRow "2. $s MiB: rebuild vs zstd --patch-from" "$(secs "$r0")" "$(secs "$r1")" "${x}x" "<= 1.20x" "$held"
    addRow "2. $s MiB: rebuild, MD5 only, vs zstd (information)" "$(secs "$r2")" "$(secs "$r1")" "$(ratio "$r2" "$r1")x" "-" "-"
    addRow "2. $s MiB: rebuild vs zstd + openssl dgst (information)" "$(secs "$r0")" "$(secs "$r3")" "$(ratio "$r0" "$r3")x" "-" "-"
  fi

  # --- 3. the whole pass ---
  echo
  echo "== 3. The update pass, patched vs whole file, on loopback"
  passTimes "$s" loopback "127.0.0.1:$port" ""
  echo
  echo "== 3. The update pass, patched vs whole file, over the emulated link (80 ms, 100 Mbit/s)"
  if [ -n "$link_skipped" ]; then
    echo "$link_skipped"
    addRow "3. $s MiB: pass on the link, patched vs whole file" "-" "-" "-" "-" "$link_skipped"
  else
    passTimes "$s" "the link" "$link_host:$link_port" "ip netns exec bxc "
  fi

  # --- 4. memory ---
  echo
  echo "== 4. Memory while rebuilding"
  if [ -n "$rebuild_failed" ]; then
    echo "brannix rebuild     FAILED: $rebuild_failed"
    addRow "4. $s MiB: peak anonymous memory of the rebuild" "FAILED" "-" "-" "< 128 MiB" "no (ours failed)"
  else
    bash -c "$clear"
    /usr/bin/time -f %M -o "$run/rss" "$rebuild" "$old" "$in" "$size" "$run/out/ours.bin" >"$run/rebuild.out"
    anon=$(awk '$1 == "peak_rss_anon_kib" { print $2 }' "$run/rebuild.out")
    ours_rss=$(awk 'END { print $1 + 0 }' "$run/rss")
    bash -c "$clear"
    /usr/bin/time -f %M -o "$run/rss" bash -c "exec $zstd_cmd"
    zstd_rss=$(awk 'END { print $1 + 0 }' "$run/rss")
    held=no
    atMost "$anon" $((128 * 1024 - 1)) && held=yes
    echo "brannix rebuild     peak RssAnon $(mibOf $((anon * 1024)))   max RSS $(mibOf $((ours_rss * 1024))) (file pages included)"
    echo "zstd --patch-from   max RSS $(mibOf $((zstd_rss * 1024)))"
    echo "goal: peak RssAnon < 128 MiB   held: $held"
    addRow "4. $s MiB: peak anonymous memory of the rebuild" "$(mibOf $((anon * 1024)))" \
      "$(mibOf $((zstd_rss * 1024))) RSS" "-" "< 128 MiB" "$held"
    addRow "4. $s MiB: max RSS of the rebuild (information)" "$(mibOf $((ours_rss * 1024)))" \
      "$(mibOf $((zstd_rss * 1024)))" "$(ratio "$ours_rss" "$zstd_rss")x" "-" "-"
  fi
  bash -c "$clear"

  # --- 5. a damaged patch ---
  echo
  echo "== 5. A damaged patch (one byte flipped, the manifest's SHA-256 that of the damaged bytes)"
  passOnce "$s" damaged
  took_patch=no took_whole=no
  wasFetched "/$s/damaged/$patch" && took_patch=yes
  echo "$fetched" | awk -v p="/$s/damaged/file.bin" -v n="$size" \
    '$1 == p && $2 == 200 && $3 == n { f = 1 } END { exit !f }' && took_whole=yes
  cmp -s "$game/file.bin" "$d/patched/file.bin" || right=no
  ok=no
  [ "$right" = yes ] && [ "$took_patch" = yes ] && [ "$took_whole" = yes ] && ok=yes
  echo "$fetched" | indent
  echo "patch fetched: $took_patch   whole file fetched: $took_whole   new file in place: $right   => $ok"
  addRow "5. $s MiB: damaged patch, whole file fetched, file right" "$ok" "-" "-" "yes" "$ok"
done

# The old files were only ever linked into the game folder: they must be as they were.
for s in "${size_list[@]}"; do
  [ "$(md5Of "$data/$s/old/file.bin")" = "$(cat "$data/$s/old.md5")" ] ||
    { echo "the old $s MiB file changed: the data must be made again (rm -rf $data/$s)" >&2; exit 1; }
done

echo
echo "== Goals: $(nproc) cores, --runs $runs, sizes $sizes MiB (times: means)"
printf '| %-58s | %-24s | %-20s | %-8s | %-10s | %-22s |\n' row ours theirs ratio goal held
printf '%s\n' "${table[@]}"
