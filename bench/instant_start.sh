#!/usr/bin/env bash
# Benchmarks of the launcher's start when the game's files are already current, which is nearly
# every start: the update pass against `md5sum -c` on the same files in the same run, as ratios
# (ours / theirs: below 1.00 means we are faster), the peak memory of every pass, and at the end a
# table of every figure beside its goal, with the core count. Run by hand, never by CI.
#   1. an unchanged install of 2 GiB in 20,000 files (four of about 110 MiB, the rest 64 to
#      100 KiB), every file listed and current:
#      (a) the first check, nothing remembered (brannix-digests.dat removed before every run);
#      (b) the second check, with what the run before remembered;
#   2. 100,000 files of a few bytes, second start: the pass's time (md5sum -c beside it);
#   3. a file of set 1 overwritten, after the pass remembered it, with other bytes of the same
#      length, its modification time put back (`touch -r`): the next pass must name it
#      ("Updating file: NAME") and end with the served content. Done on a copy of set 1 (hard
#      links, the changed file a copy of its own), removed afterwards; run last, since making the
#      copy touches the change time of every file of set 1;
#   4. peak memory of the pass with 100,000 names remembered (row 2's second start);
#   5. the first start, nothing remembered, of two 400 MiB files listed first and then 20,000
#      files of 2 KiB;
#   6. the first check, nothing remembered, of 200,000 files of a few bytes, all current: the
#      pass's time against md5sum -c and its peak memory. Run before row 3, which runs last.
# Every set is served by nginx on loopback (scripts/static-server) as an update base address of
# its own (/install/, /tiny/, /bigfirst/, /many/) and installed in a game folder of its own whose files are
# hard links of the served ones. Manifests carry size and SHA-256, as the manifest tool writes them.
# The data is made once: its bytes come from AES-CTR over zeros keyed by the set's name, the same
# on every machine, and every file is then dated an hour back. Since the pass remembers no file
# changed within 2 s before it began to read it, and a file's change time cannot be set back, a
# pass whose memory a row relies on waits until the newest change in its folder is 3 s old.
#
# Usage: bench/instant_start.sh [--runs N] [--rows LIST]
#   --runs N     timed runs per command (default 5).
#   --rows LIST  the rows to run, comma-separated (default 1,2,3,4,5,6; 4 comes with 2): only the
#                data they need is made.
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-instant; its data,
# about 3.3 GiB on disk for rows 1 to 5 and 1 GiB of small files for row 6, is kept between
# runs), BENCH_PORT (default 18770).
set -euo pipefail
export LC_ALL=C

runs=5
rows=1,2,3,4,5,6
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
    --rows) rows="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
    *) echo "usage: $0 [--runs N] [--rows LIST]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a number of runs, 1 or more" >&2; exit 2; }
[[ "$rows" =~ ^[1-6](,[1-6])*$ ]] || { echo "--rows takes rows from 1 to 6, as 2,6" >&2; exit 2; }
# Whether row $1 is to run (row 4 is measured in row 2's run).
want() { [[ ",$rows," == *",$1,"* ]] || { [ "$1" = 2 ] && [[ ",$rows," == *",4,"* ]]; }; }
wantSets15() { want 1 || want 2 || want 3 || want 5; }

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-instant}")"
port="${BENCH_PORT:-18770}"

for tool in hyperfine jq nginx openssl md5sum sha256sum split stat cmp /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target brannix_update_pass -j2 >/dev/null
pass="$build/bench/brannix_update_pass"

kib=1024
mib=$((1024 * kib))
gib=$((1024 * mib))
memory_file=brannix-digests.dat
serve="$work/serve"  # nginx's root: one folder per set, its manifest and files
game="$work/game"    # the installed game folders, one per set
sums="$work/sums"    # per set: the names in manifest order, and the sums md5sum -c checks
logs="$work/logs"
layout="instant-start data 1"  # change when the data below changes, so that it is made again

# --- data, made once --------------------------------------------------------------------------
# $2 bytes of the stream named $1: AES-CTR over zeros, keyed by the name.
stream() {
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:brannix-instant-$1"
}

# Lists the files of served set $1 (sorted, as the manifest tool lists them) and writes its
# manifest, a release line and then "name,md5,size=N,sha256=HEX" per file, and its sums.
publish() {
  local set=$1 dir="$serve/$1" list="$sums/$1"
  (cd "$dir" && find . -maxdepth 1 -type f -printf '%P\n' | sort >"$list.names")
  (cd "$dir" &&
    xargs -a "$list.names" -d '\n' md5sum >"$list.md5" &&
    xargs -a "$list.names" -d '\n' sha256sum | cut -c1-64 >"$list.sha256" &&
    xargs -a "$list.names" -d '\n' stat -c %s >"$list.sizes")
  {
    echo "#brannix serial=1"
    paste -d ' ' "$list.md5" "$list.sizes" "$list.sha256" |
      awk '{ print $2 "," $1 ",size=" $3 ",sha256=" $4 }'
  } >"$dir/version.dat"
  rm "$list.sha256" "$list.sizes"
}

if wantSets15 && [ "$(cat "$work/.complete" 2>/dev/null)" != "$layout" ]; then
  need_kib=$((4 * gib / kib))
  mkdir -p "$work"
  free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  [ "$free_kib" -ge "$need_kib" ] ||
    { echo "$work: $((free_kib / 1024)) MiB free, the data needs about 4096 MiB" >&2; exit 1; }
  echo "Making the test data in $work (about 3.3 GiB, once) ..."
  rm -rf "$serve/install" "$serve/tiny" "$serve/bigfirst" "$game/install" "$game/tiny" \
    "$game/bigfirst" "$work/.complete"
  mkdir -p "$serve/install" "$serve/tiny" "$serve/bigfirst" "$game" "$sums"

  # Set 1: 19,996 files of 64 to 100 KiB, then four large ones sharing the rest of 2 GiB.
  small_count=19996 small_total=0
  for ((i = 0; i < small_count; i++)); do small_total=$((small_total + 65536 + i * 7919 % 36865)); done
  big_size=$(((2 * gib - small_total) / 4))
  (cd "$serve/install" &&
    exec 3< <(stream install $((2 * gib))) &&
    for ((i = 0; i < small_count; i++)); do
      printf -v name 'part-%05d.pak' "$i"
      head -c $((65536 + i * 7919 % 36865)) <&3 >"$name"
    done &&
    for i in 1 2 3; do head -c "$big_size" <&3 >"big-$i.pak"; done &&
    cat <&3 >big-4.pak)
  [ "$(find "$serve/install" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%.0f", n }')" -eq $((2 * gib)) ] ||
    { echo "set install did not come out at 2 GiB" >&2; exit 1; }

  # Set 2: 100,000 files of a few bytes, each holding its own number.
  (cd "$serve/tiny" && seq 0 99999 | split -l 1 -a 6 -d - tiny-)

  # Set 5: two 400 MiB files, listed first, then 20,000 files of 2 KiB.
  (cd "$serve/bigfirst" &&
    for i in 1 2; do stream "bigfirst-$i" $((400 * mib)) >"big-$i.pak"; done &&
    stream bigfirst-small $((20000 * 2 * kib)) |
    split -b $((2 * kib)) -a 5 -d --additional-suffix=.pak - small-)

  for set in install tiny bigfirst; do
    publish "$set"
    cp -al "$serve/$set" "$game/$set"
    rm "$game/$set/version.dat"  # the pass fetches it
  done
  find "$serve/install" "$serve/tiny" "$serve/bigfirst" -type f -exec touch -d '-1 hour' {} +
  echo "$layout" >"$work/.complete"
fi

# Set 6, made apart from the others: 200,000 files of a few bytes, each holding its own number.
many_layout="instant-start many 1"
if want 6 && [ "$(cat "$work/.complete-many" 2>/dev/null)" != "$many_layout" ]; then
  echo "Making the 200,000 small files of row 6 in $work (once) ..."
  rm -rf "$serve/many" "$game/many" "$work/.complete-many"
  mkdir -p "$serve/many" "$game" "$sums"
  (cd "$serve/many" && seq 0 199999 | split -l 1 -a 6 -d - many-)
  publish many
  cp -al "$serve/many" "$game/many"
  rm "$game/many/version.dat"
  find "$serve/many" -type f -exec touch -d '-1 hour' {} +
  echo "$many_layout" >"$work/.complete-many"
fi

# --- a loopback update server -------------------------------------------------------------------
run="$work/run"
srv="$work/nginx"
cleanup() {
  "$root/scripts/static-server" stop "$srv"
  rm -rf "$run"
}
"$root/scripts/static-server" stop "$srv"
rm -rf "$run" "$logs"
mkdir -p "$run" "$logs"
trap cleanup EXIT
trap 'exit 130' INT TERM
"$root/scripts/static-server" start "$serve" "$port" "$srv"
base() { echo "http://127.0.0.1:$port/$1/"; }

# --- helpers ------------------------------------------------------------------------------------
q() { printf '%q' "$1"; }
# mean seconds of command number $2 in hyperfine's JSON $1
mean() { jq -r ".results[$2].mean" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3fx", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.3f s", a }'; }
mibOf() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
atMost() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
yesNo() { if "$@"; then echo yes; else echo no; fi; }

# Times the commands given after folder $1 and JSON file $2 with hyperfine, run in that folder
# without a shell; hyperfine's own options (--prepare, --warmup) come first among them.
timeIn() {
  local dir=$1 json=$2
  shift 2
  (cd "$dir" && hyperfine -N --style none --runs "$runs" --export-json "$json" "$@") \
    >/dev/null 2>>"$logs/hyperfine.log" ||
    { echo "hyperfine failed (a command ended with a failure status?): see $logs/hyperfine.log" >&2; exit 1; }
}

# The peak resident memory in KiB that /usr/bin/time -v wrote into file $1.
rssOf() { awk -F: '/Maximum resident set size/ { print $2 + 0 }' "$1"; }
# Peak resident memory in KiB of one run, in folder $1, of the command given after it.
peakKib() {
  local dir=$1
  shift
  (cd "$dir" && /usr/bin/time -v -o "$run/rss" "$@" >/dev/null 2>>"$logs/peak.log") ||
    { echo "failed in $dir: $* (see $logs/peak.log)" >&2; exit 1; }
  rssOf "$run/rss"
}

# Waits until no listed file of game folder $1 has changed (its content, or its inode: the change
# time) within the last 3 s, so that the memory the next pass writes there trusts every one.
settle() {
  local newest
  newest=$(find "$1" -maxdepth 1 -type f ! -name version.dat ! -name "$memory_file" \
    ! -name '.*' -printf '%C@\n' | sort -n | tail -n 1)
  sleep "$(awk -v n="${newest:-0}" -v now="$EPOCHREALTIME" \
    'BEGIN { w = n + 3 - now; printf "%.2f", (w > 0 ? w : 0) }')"
}

# One untimed pass in game folder $1 against the base address of set $2: it must end with
# "All Done!", find nothing stale, and leave its digest memory behind.
firstPass() {
  local out
  out=$(cd "$1" && "$pass" "$(base "$2")" 2>&1) ||
    { printf '%s\n' "$out" | tail -n 3 >&2; echo "the pass failed in $1" >&2; exit 1; }
  if printf '%s\n' "$out" | grep -q '^Updating file: '; then
    echo "the pass found stale files in the current set $2 (damaged data? remove $work)" >&2
    exit 1
  fi
  [ "$(printf '%s\n' "$out" | tail -n 1)" = "All Done!" ] ||
    { echo "the pass in $1 did not end with \"All Done!\"" >&2; exit 1; }
  [ -f "$1/$memory_file" ] || { echo "the pass left no $memory_file in $1" >&2; exit 1; }
}

# The goals table, filled as the rows are run (row 3 last) and printed in row order: row KEY then
# the cells (row, measured, reference, ratio, goal, held).
declare -A table
line() { printf '| %-72s | %-14s | %-18s | %-7s | %-9s | %-4s |\n' "$@"; }
row() { local key=$1; shift; table[$key]=$(line "$@"); }

echo
echo "Cores: $(nproc); pass: $pass built from $(git -C "$root" log -1 --format='%h %s' | cut -c1-60)"
echo "Runs per command: $runs (times are means); data in $work"

# --- 1. an unchanged install of 2 GiB in 20,000 files ---------------------------------------------
install="$game/install"
install_sums="$sums/install.md5"
if want 1; then
ours="$(q "$pass") $(base install)"
theirs="md5sum -c --quiet $(q "$install_sums")"
settle "$install"
firstPass "$install" install

echo
echo "== 1a. First check, nothing remembered: 2 GiB in 20,000 files, all current"
timeIn "$install" "$run/first.json" --warmup 1 --prepare "rm -f $memory_file" "$ours" "$theirs"
a0=$(mean "$run/first.json" 0) a1=$(mean "$run/first.json" 1)
rm -f "$install/$memory_file"
pa=$(peakKib "$install" "$pass" "$(base install)")
pm=$(peakKib "$install" md5sum -c --quiet "$install_sums")
echo "brannix pass        $(secs "$a0")  peak $(mibOf "$pa")"
echo "md5sum -c           $(secs "$a1")  peak $(mibOf "$pm")"
echo "ratio: ours/md5sum -c $(ratio "$a0" "$a1")   (no goal)"
row 1a "1a. first check, 2 GiB in 20,000 files, nothing remembered, vs md5sum -c" \
  "$(secs "$a0")" "$(secs "$a1")" "$(ratio "$a0" "$a1")" "-" "-"
row m1a "peak memory of the pass, row 1a (reference: md5sum -c)" "$(mibOf "$pa")" "$(mibOf "$pm")" "-" "-" "-"

echo
echo "== 1b. Second check, the digests remembered: the same files (md5sum -c as in 1a)"
firstPass "$install" install
timeIn "$install" "$run/second.json" --warmup 1 "$ours"
b0=$(mean "$run/second.json" 0)
pb=$(peakKib "$install" "$pass" "$(base install)")
held_1b=$(yesNo atMost "$(awk -v a="$b0" -v b="$a1" 'BEGIN { print a / b }')" 0.02)
echo "brannix pass        $(secs "$b0")  peak $(mibOf "$pb")   (memory: $(($(stat -c %s "$install/$memory_file") / kib)) KiB)"
echo "ratio: ours/md5sum -c $(ratio "$b0" "$a1")   (goal: <= 0.02x)   held: $held_1b"
row 1b "1b. second check, the same files, digests remembered, vs md5sum -c" \
  "$(secs "$b0")" "$(secs "$a1")" "$(ratio "$b0" "$a1")" "<= 0.02x" "$held_1b"
row m1b "peak memory of the pass, row 1b" "$(mibOf "$pb")" "-" "-" "-" "-"
fi

# --- 2 and 4. 100,000 files of a few bytes, second start ------------------------------------------
tiny="$game/tiny"
if want 2; then
echo
echo "== 2. Second start: 100,000 files of a few bytes, the digests remembered"
settle "$tiny"
firstPass "$tiny" tiny
timeIn "$tiny" "$run/tiny.json" --warmup 1 "$(q "$pass") $(base tiny)" \
  "md5sum -c --quiet $(q "$sums/tiny.md5")"
t0=$(mean "$run/tiny.json" 0) t1=$(mean "$run/tiny.json" 1)
p4=$(peakKib "$tiny" "$pass" "$(base tiny)")
held_2=$(yesNo below "$t0" 0.5)
held_4=$(yesNo below "$p4" $((64 * 1024)))
echo "brannix pass        $(secs "$t0")  peak $(mibOf "$p4")   (memory: $(($(stat -c %s "$tiny/$memory_file") / kib)) KiB)"
echo "md5sum -c           $(secs "$t1")  (reference)"
echo "pass: $(secs "$t0")   (goal: < 0.5 s)   held: $held_2"
echo
echo "== 4. Peak memory of the pass with 100,000 names remembered (row 2's second start)"
echo "brannix pass        peak $(mibOf "$p4")   (goal: < 64 MiB)   held: $held_4"
row 2 "2. second start, 100,000 files of a few bytes (reference: md5sum -c)" \
  "$(secs "$t0")" "$(secs "$t1")" "$(ratio "$t0" "$t1")" "< 0.5 s" "$held_2"
row 4 "4. peak memory of the pass, 100,000 names remembered (row 2)" "$(mibOf "$p4")" "-" "-" "< 64 MiB" "$held_4"
row m2 "peak memory of the pass, row 2 (row 4)" "$(mibOf "$p4")" "-" "-" "-" "-"
fi

# --- 5. first start: two 400 MiB files listed first, then 20,000 files of 2 KiB -----------------
bigfirst="$game/bigfirst"
if want 5; then
echo
echo "== 5. First start, nothing remembered: 2 x 400 MiB listed first, then 20,000 files of 2 KiB"
firstPass "$bigfirst" bigfirst
timeIn "$bigfirst" "$run/bigfirst.json" --warmup 1 --prepare "rm -f $memory_file" \
  "$(q "$pass") $(base bigfirst)" "md5sum -c --quiet $(q "$sums/bigfirst.md5")"
f0=$(mean "$run/bigfirst.json" 0) f1=$(mean "$run/bigfirst.json" 1)
rm -f "$bigfirst/$memory_file"
p5=$(peakKib "$bigfirst" "$pass" "$(base bigfirst)")
p5m=$(peakKib "$bigfirst" md5sum -c --quiet "$sums/bigfirst.md5")
held_5=$(yesNo atMost "$(awk -v a="$f0" -v b="$f1" 'BEGIN { print a / b }')" 0.60)
echo "brannix pass        $(secs "$f0")  peak $(mibOf "$p5")"
echo "md5sum -c           $(secs "$f1")  peak $(mibOf "$p5m")"
echo "ratio: ours/md5sum -c $(ratio "$f0" "$f1")   (goal: <= 0.60x on 2 cores)   held: $held_5"
row 5 "5. first start, 2 x 400 MiB listed first + 20,000 x 2 KiB, vs md5sum -c" \
  "$(secs "$f0")" "$(secs "$f1")" "$(ratio "$f0" "$f1")" "<= 0.60x" "$held_5"
row m5 "peak memory of the pass, row 5 (reference: md5sum -c)" "$(mibOf "$p5")" "$(mibOf "$p5m")" "-" "-" "-"
fi

# --- 6. first check: 200,000 files of a few bytes, nothing remembered ---------------------------
many="$game/many"
if want 6; then
echo
echo "== 6. First check, nothing remembered: 200,000 files of a few bytes, all current"
settle "$many"
firstPass "$many" many
timeIn "$many" "$run/many.json" --warmup 1 --prepare "rm -f $memory_file" \
  "$(q "$pass") $(base many)" "md5sum -c --quiet $(q "$sums/many.md5")"
m0=$(mean "$run/many.json" 0) m1=$(mean "$run/many.json" 1)
rm -f "$many/$memory_file"
p6=$(peakKib "$many" "$pass" "$(base many)")
p6m=$(peakKib "$many" md5sum -c --quiet "$sums/many.md5")
held_6=$(yesNo atMost "$(awk -v a="$m0" -v b="$m1" 'BEGIN { print a / b }')" 1.00)
held_m6=$(yesNo below "$p6" $((64 * 1024)))
echo "brannix pass        $(secs "$m0")  peak $(mibOf "$p6")"
echo "md5sum -c           $(secs "$m1")  peak $(mibOf "$p6m")"
echo "ratio: ours/md5sum -c $(ratio "$m0" "$m1")   (goal: <= 1.00x)   held: $held_6"
echo "peak memory         $(mibOf "$p6")   (goal: < 64 MiB)   held: $held_m6"
row 6 "6. first check, 200,000 files of a few bytes, nothing remembered, vs md5sum -c" \
  "$(secs "$m0")" "$(secs "$m1")" "$(ratio "$m0" "$m1")" "<= 1.00x" "$held_6"
row m6 "peak memory of the pass, row 6 (reference: md5sum -c)" "$(mibOf "$p6")" \
  "$(mibOf "$p6m")" "-" "< 64 MiB" "$held_m6"
fi

# --- 3. a file changed behind the memory's back ---------------------------------------------------
victim=part-10000.pak
copy="$run/changed"
if want 3; then
echo
echo "== 3. $victim of set 1 overwritten with other bytes of its length, its modification time"
echo "      put back, after the pass remembered it (on a copy of set 1)"
cp -al "$install" "$copy"
rm -f "$copy/$memory_file" "$copy/version.dat"
# The changed file gets an inode of its own, so that the served one stays as it is.
cp "$serve/install/$victim" "$copy/$victim.new"
mv "$copy/$victim.new" "$copy/$victim"
touch -d '-1 hour' "$copy/$victim"
settle "$copy"
t_read=$EPOCHREALTIME
firstPass "$copy" install
t_read=$(awk -v a="$t_read" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
before=$(stat -c '%d %i %s %y' "$copy/$victim")
touch -r "$copy/$victim" "$run/stamp"
size=$(stat -c %s "$copy/$victim")
stream "changed-$victim" "$size" >"$copy/$victim"  # the same inode, truncated and written
touch -r "$run/stamp" "$copy/$victim"
after=$(stat -c '%d %i %s %y' "$copy/$victim")
[ "$before" = "$after" ] ||
  { echo "the changed file's stamp did not come back: $before / $after" >&2; exit 1; }
! cmp -s "$copy/$victim" "$serve/install/$victim" ||
  { echo "the changed file still holds the served bytes" >&2; exit 1; }
rc=0
t_changed=$EPOCHREALTIME
(cd "$copy" && /usr/bin/time -v -o "$run/rss" "$pass" "$(base install)" >"$run/changed.out" 2>&1) ||
  rc=$?
t_changed=$(awk -v a="$t_changed" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
p3=$(rssOf "$run/rss")
named=$(yesNo grep -qFx "Updating file: $victim" "$run/changed.out")
served=$(yesNo cmp -s "$copy/$victim" "$serve/install/$victim")
held_3=no
measured_3="no"
if [ "$rc" -ne 0 ]; then
  measured_3="no (exit $rc)"
elif [ "$named" = no ]; then
  measured_3="no (not named)"
elif [ "$served" = no ]; then
  measured_3="no (old bytes)"
else
  measured_3=yes held_3=yes
fi
echo "pass exit status: $rc; names the file: $named; ends with the served content: $served"
echo "files the pass updated: $(grep -c '^Updating file: ' "$run/changed.out" || true)   peak $(mibOf "$p3")"
echo "the pass after the change: $(secs "$t_changed"); the one before, nothing remembered: $(secs "$t_read")"
echo "found stale and replaced: $measured_3   (goal: yes)   held: $held_3"
rm -rf "$copy"
grep -F "  $victim" "$install_sums" | (cd "$install" && md5sum -c --quiet -) ||
  { echo "set 1's $victim changed: remove $work to make the data again" >&2; exit 1; }
row 3 "3. a file changed, size and mtime put back: found stale, downloaded" \
  "$measured_3" "-" "-" "yes" "$held_3"
row m3 "peak memory of the pass, row 3" "$(mibOf "$p3")" "-" "-" "-" "-"
fi

# --- the goals ------------------------------------------------------------------------------------
echo
echo "== Goals: $(nproc) cores, --runs $runs (times: means of hyperfine's runs)"
line row measured reference ratio goal held
for key in 1a 1b 2 3 4 5 6 m1a m1b m2 m3 m5 m6; do
  [ -z "${table[$key]:-}" ] || printf '%s\n' "${table[$key]}"
done
