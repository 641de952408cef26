#!/usr/bin/env bash
# Benchmarks of the update pass's downloads over an emulated internet link and on loopback, each
# against what a user would otherwise run on the same data in the same run, printed as ratios
# (ours / theirs: below 1.00 means we are faster), then a table of every figure beside its goal,
# and the peak memory of the pass in every row. Run by hand, as root (network namespaces); never
# by CI. The link: 80 ms round trip at 100 Mbit/s unless a row says otherwise.
#   1. 200 files of 16 KiB: the pass vs `curl --parallel --parallel-max 8` (and, for
#      information, one curl fetching them all over one kept connection: rows 1 and 2 only, where
#      it takes seconds);
#   2. 50 files of 1 MiB: the same;
#   3. 4 files of 200 MiB: the pass vs one curl over one kept connection (about 70 s a run);
#   4. on loopback, 300 files of 4 KiB: the pass over https vs the pass over http;
#   5. on loopback (the link would take about 90 s a run), a 1 GiB file through a proxy that
#      cuts the first connection carrying 60% of it: the bytes sent to the pass divided by the
#      file's size, and whether the pass ended with the file in place;
#   6. 2,000 files of 4 KiB: as row 1;
#   7. over a long link (300 ms round trip, 50 Mbit/s), 200 files of 16 KiB: as row 1;
#   8. over the long link, one file of 256 MiB: the pass vs the physical limit (the bytes at the
#      link's rate and one round trip), and one curl for information (about 45 s a run);
#   9. over a lossy link (80 ms, 100 Mbit/s, 1% of packets lost each way), 50 files of 1 MiB: as
#      row 1;
#  10. a fresh install: one file of 256 MiB listed first, then 500 files of 64 KiB: as row 1;
#  11. on loopback over http, 1 GiB in 1,000 files listed by name and MD5 alone: the pass vs one
#      curl fetching them all over one kept connection followed by `md5sum -c`;
#  12. peak memory (max RSS) of the pass in every row above.
# Every command runs in an empty directory and fetches the manifest (version.dat) and every
# file it lists, from nginx serving HTTP/2 over TLS 1.3 with a throwaway authority (never put
# in the system's store: the pass gets it through BRANNIX_BENCH_CA_FILE, curl through --cacert);
# row 11 is plain http. A run that ends with a failure status, or without every file in place
# with its content, fails its row instead of giving a time. Times are the fastest of the runs.
#
# Usage: bench/link.sh [--runs N] [--rows LIST]
#   --runs N     timed runs per command (default 3)
#   --rows LIST  the rows to run, separated by commas (default all, 1 to 11); the memory row
#                covers the rows run
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-link-bench, with
# "-md5" after it under BENCH_MANIFEST=md5; its data and certificates are kept between runs),
# BENCH_PORT (default 18800: it and the next 11 ports), BENCH_RUN_LIMIT (seconds one command may
# take, default 600), LINK_TOOL (the link script, default ../shared/tools/link/link beside the
# project), BENCH_MANIFEST (sized, the default: every set but row 11's listed with release line,
# size and SHA-256, as the manifest tool writes it; md5: every set listed by name and MD5 alone,
# the oldest form, as row 11 always is), COMPARE_BUILD_DIR (another build, e.g. an older commit's:
# its pass runs interleaved beside ours in rows 1 to 3 and 6 to 11, against the same reference,
# and gets a line of its own in the table).
set -euo pipefail
export LC_ALL=C

runs=3
rows=1,2,3,4,5,6,7,8,9,10,11
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--rows LIST]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a number of runs, 1 or more" >&2; exit 2; }
row_re='([1-9]|1[01])'
[[ "$rows" =~ ^$row_re(,$row_re)*$ ]] || { echo "--rows takes row numbers 1 to 11, e.g. 1,2,7" >&2; exit 2; }
want() { [[ ",$rows," == *",$1,"* ]]; }
wantAny() { local r; for r in "$@"; do want "$r" && return 0; done; return 1; }
# The rows over each kind of link, and on loopback.
fast_rows=(1 2 3 6 10) long_rows=(7 8) lossy_rows=(9) loopback_rows=(4 5 11)
on_link=0
wantAny "${fast_rows[@]}" "${long_rows[@]}" "${lossy_rows[@]}" && on_link=1
on_loopback=0
wantAny "${loopback_rows[@]}" && on_loopback=1

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/common.sh"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
manifest_form="${BENCH_MANIFEST:-sized}"
case "$manifest_form" in
  sized) form_suffix="" ;;
  md5) form_suffix="-md5" ;;
  *) echo "BENCH_MANIFEST takes sized or md5" >&2; exit 2 ;;
esac
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-link-bench$form_suffix}")"
port="${BENCH_PORT:-18800}"
limit="${BENCH_RUN_LIMIT:-600}"
link_tool="${LINK_TOOL:-$root/../shared/tools/link/link}"

[ "$(id -u)" -eq 0 ] || { echo "run as root: the link needs network namespaces" >&2; exit 1; }
for tool in nginx curl openssl md5sum sha256sum split python3 ip timeout /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done
curl -V | grep -qw HTTP2 || { echo "curl lacks HTTP/2" >&2; exit 1; }
nginx -V 2>&1 | grep -q http_v2_module || { echo "nginx lacks HTTP/2" >&2; exit 1; }
if [ "$on_link" -eq 1 ]; then
  [ -x "$link_tool" ] || { echo "missing: the link script $link_tool (set LINK_TOOL)" >&2; exit 1; }
  if ip netns list | grep -qwE 'bxc|bxs'; then
    echo "the emulated link is up already (another run, or a leftover: $link_tool down)" >&2
    exit 1
  fi
fi

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target brannix_update_pass -j2 >/dev/null
pass="$build/bench/brannix_update_pass"
other_pass=""
if [ -n "${COMPARE_BUILD_DIR:-}" ]; then
  other_build="$(realpath -m "$COMPARE_BUILD_DIR")"
  [ -f "$other_build/CMakeCache.txt" ] || { echo "COMPARE_BUILD_DIR: no build in $other_build" >&2; exit 1; }
  cmake --build "$other_build" --target brannix_update_pass -j2 >/dev/null
  other_pass="$other_build/bench/brannix_update_pass"
fi

kib=1024
mib=$((1024 * kib))
gib=$((1024 * mib))
link_host=10.200.0.1
link_port1=$((port + 1)) link_port2=$((port + 2)) link_port3=$((port + 3))
lo_https=$((port + 4)) lo_http=$((port + 5)) lo_resume=$((port + 6)) proxy_port=$((port + 7))
link_port6=$((port + 8)) link_port8=$((port + 9)) link_port10=$((port + 10)) lo_plain=$((port + 11))

# --- certificates and data, made once and kept in BENCH_DIR ----------------------------------
tls="$work/tls"
ca="$tls/ca.pem"
makeAuthority "$tls" "Brannix link benchmark CA" "$link_host" 127.0.0.1

# Data sets live under $work/data/SET/downloads/ with their manifest (version.dat), and
# $work/data/SET.sums for md5sum -c. Their bytes come from AES-CTR over zeros keyed by the set's
# name, the same on every machine.

# Starts data set $1, described as $2, afresh; returns 1 when it was made so before and kept.
newSet() {
  [ "$(cat "$work/data/$1.complete" 2>/dev/null)" = "$2" ] && return 1
  echo "Making data set $1: $2 ..."
  rm -rf "$work/data/$1" "$work/data/$1".*
  mkdir -p "$work/data/$1/downloads"
}
# $1 bytes keyed by $2.
stream() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:brannix-link-$2"; }
# Cuts standard input into files of $2 bytes, file-NNN.pak from number $3 on, in set $1.
cutInto() {
  (cd "$work/data/$1/downloads" &&
    split -b "$2" -a "$4" -d --numeric-suffixes="$3" --additional-suffix=.pak - file-)
}
# Ends set $1, described as $2, with its sums and its manifest: lines "name,md5" alone when $3 is
# "plain", else a release line, then "name,md5,size=N,sha256=HEX" lines.
endSet() {
  local dir="$work/data/$1/downloads" sums="$work/data/$1.sums"
  (cd "$dir" && md5sum file-*.pak >"$sums")
  if [ "$3" = plain ]; then
    awk '{ print $2 "," $1 }' "$sums" >"$dir/version.dat"
  else
    {
      echo "#brannix serial=1"
      (cd "$dir" && sha256sum file-*.pak | awk 'FILENAME == ARGV[1] { md5[$2] = $1; next }
          FILENAME == ARGV[2] { size[$1] = $2; next }
          { print $2 "," md5[$2] ",size=" size[$2] ",sha256=" $1 }' \
          "$sums" <(stat -c '%n %s' file-*.pak) -)
    } >"$dir/version.dat"
  fi
  echo "$2" >"$work/data/$1.complete"
}
# The manifest form of the sets whose rows do not name one: "plain" under BENCH_MANIFEST=md5.
set_form=""
[ "$manifest_form" = md5 ] && set_form=plain
# Set $1: $2 files of $3 bytes each, with a checked manifest ($4 "plain": names and MD5s alone;
# unset: as BENCH_MANIFEST says).
makeSet() {
  set -- "$1" "$2" "$3" "${4:-$set_form}"
  newSet "$1" "$2 files of $3 bytes${4:+, $4}" || return 0
  stream $(($2 * $3)) "$1" | cutInto "$1" "$3" 0 "$((($2 > 1000) + 3))"
  endSet "$1" "$2 files of $3 bytes${4:+, $4}" "${4:-checked}"
}
# Set $1 for a fresh install: one file of $2 bytes (file-000.pak, listed first), then $3 files of
# $4 bytes.
makeInstall() {
  local what="one file of $2 bytes, then $3 files of $4 bytes${set_form:+, $set_form}"
  newSet "$1" "$what" || return 0
  stream "$2" "$1" >"$work/data/$1/downloads/file-000.pak"
  stream $(($3 * $4)) "$1-small" | cutInto "$1" "$4" 1 3
  endSet "$1" "$what" "${set_form:-checked}"
}
wantAny 1 7 && makeSet r1 200 $((16 * kib))
wantAny 2 9 && makeSet r2 50 "$mib"
want 3 && makeSet r3 4 $((200 * mib))
want 4 && makeSet r4 300 $((4 * kib))
want 5 && makeSet r5 1 "$gib"
want 6 && makeSet r6 2000 $((4 * kib))
want 8 && makeSet r8 1 $((256 * mib))
want 10 && makeInstall r10 $((256 * mib)) 500 $((64 * kib))
want 11 && makeSet r11 1000 "$mib" plain

# --- servers, the link, cleanup ---------------------------------------------------------------
run="$work/run"
client="$run/client"
link_is_ours=0
proxy_pid=""
cleanup() {
  set +e  # every step, whatever the one before did
  [ -n "$proxy_pid" ] && { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null; }
  stopNginx "$run/nginx-link"
  stopNginx "$run/nginx-lo"
  [ "$link_is_ours" -eq 1 ] && "$link_tool" down >"$work/link-down.log" 2>&1
  rm -rf "$run"
}

# Writes an nginx configuration for state directory $1 with the server blocks $2 and starts it,
# with the command prefix given after (e.g. ip netns exec bxs).
startNginx() {
  local state=$1 servers=$2
  shift 2
  mkdir -p "$state/tmp"
  cat >"$state/nginx.conf" <<CONF
user root;
daemon on;
pid $state/nginx.pid;
error_log $state/error.log;
worker_processes 1;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $state/tmp;
  proxy_temp_path $state/tmp;
  fastcgi_temp_path $state/tmp;
  uwsgi_temp_path $state/tmp;
  scgi_temp_path $state/tmp;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  ssl_certificate $tls/server.pem;
  ssl_certificate_key $tls/server.key;
  ssl_protocols TLSv1.3;
$servers
}
CONF
  "$@" nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log"
}

rm -rf "$run"
mkdir -p "$run"
trap cleanup EXIT
trap 'exit 130' INT TERM

# set $1 served at port $2 of host $3, over TLS when $4 is "ssl"
server() {
  local listen="$3:$2"
  [ "$4" = ssl ] && listen="$listen ssl http2"
  echo "  server { listen $listen; root $work/data/$1; }"
}
# Brings the link up with $1 ms each way, $2 Mbit/s and $3% loss (after taking down the one
# this script brought up before), and nginx in the server's namespace serving every link set.
link_mbit=100 link_rtt_ms=80
linkUp() {
  local blocks=""
  stopNginx "$run/nginx-link"
  [ "$link_is_ours" -eq 1 ] && "$link_tool" down >"$work/link-down.log" 2>&1
  link_is_ours=1
  "$link_tool" up "$1" "$2" "$3"
  link_mbit=$2 link_rtt_ms=$((2 * $1))
  wantAny 1 7 && blocks+="$(server r1 "$link_port1" "$link_host" ssl)"$'\n'
  wantAny 2 9 && blocks+="$(server r2 "$link_port2" "$link_host" ssl)"$'\n'
  want 3 && blocks+="$(server r3 "$link_port3" "$link_host" ssl)"$'\n'
  want 6 && blocks+="$(server r6 "$link_port6" "$link_host" ssl)"$'\n'
  want 8 && blocks+="$(server r8 "$link_port8" "$link_host" ssl)"$'\n'
  want 10 && blocks+="$(server r10 "$link_port10" "$link_host" ssl)"$'\n'
  startNginx "$run/nginx-link" "$blocks" ip netns exec bxs
}
if [ "$on_loopback" -eq 1 ]; then
  blocks=""
  want 4 && blocks+="$(server r4 "$lo_https" 127.0.0.1 ssl)"$'\n'"$(server r4 "$lo_http" 127.0.0.1 plain)"$'\n'
  want 5 && blocks+="$(server r5 "$lo_resume" 127.0.0.1 ssl)"$'\n'
  want 11 && blocks+="$(server r11 "$lo_plain" 127.0.0.1 plain)"$'\n'
  startNginx "$run/nginx-lo" "$blocks"
fi
export BRANNIX_BENCH_CA_FILE="$ca"

# --- measuring ----------------------------------------------------------------------------------
mibOf() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# A curl configuration fetching version.dat and every file of set $1 from base address $2 into
# the working directory; prints its name.
curlConfig() {
  local config="$run/$1.curl"
  {
    printf 'url = "%sversion.dat"\noutput = "version.dat"\n' "$2"
    awk -v base="$2" '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", base, $2, $2 }' \
      "$work/data/$1.sums"
  } >"$config"
  echo "$config"
}

# Runs shell command $1 once in an empty client directory, bounded by BENCH_RUN_LIMIT, and checks
# there the files of set $2; $3 is "pass" when the command is the update pass, which must also end
# with "All Done!". Sets t (seconds), rss (KiB) and why (empty when the run succeeded; otherwise
# what failed).
runOnce() {
  local cmd=$1 set=$2 kind=$3 rc=0 t0 t1 bad
  rm -rf "$client" && mkdir -p "$client"
  t0=$EPOCHREALTIME
  # --foreground: an interrupt reaches the command, which then ends with it, and so does the script
  (cd "$client" && /usr/bin/time -f %M -o "$run/rss" timeout --foreground -k 5 "$limit" \
    bash -c "exec $cmd" >"$run/out" 2>"$run/err") || rc=$?
  t1=$EPOCHREALTIME
  [ "$rc" -eq 130 ] || [ "$rc" -eq 143 ] && exit "$rc"
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  rss=$(awk 'END { print $1 + 0 }' "$run/rss")
  why=""
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    why="did not end within ${limit} s"
  elif [ "$rc" -ne 0 ]; then
    why="exit status $rc: $(tail -n 1 "$run/err" | cut -c1-160)"
  else
    bad=$(cd "$client" && { md5sum -c --quiet "$work/data/$set.sums" 2>/dev/null || true; } | wc -l)
    if [ "$bad" -ne 0 ]; then
      why="$bad of $(wc -l <"$work/data/$set.sums") files missing or wrong"
    elif [ "$kind" = pass ] && [ "$(tail -n 1 "$run/out")" != "All Done!" ]; then
      why="exit status 0 without \"All Done!\" at the end"
    fi
  fi
}

# Runs each of the commands given after set $1, interleaved, --runs times. For command i sets
# best[i] (the fastest successful run, seconds), peak[i] (KiB, over all its runs) and fail[i]
# (empty, or why its first failed run failed: any failure fails the command). Commands named
# with the prefix "pass:" are the update pass.
measure() {
  local set=$1 i n r cmd kind
  shift
  n=$#
  measured=$n
  best=() peak=() fail=()
  for ((i = 0; i < n; i++)); do best[i]="" peak[i]=0 fail[i]=""; done
  for ((r = 1; r <= runs; r++)); do
    i=0
    for cmd in "$@"; do
      kind=other
      [[ "$cmd" == pass:* ]] && kind=pass cmd=${cmd#pass:}
      runOnce "$cmd" "$set" "$kind"
      ((rss > peak[i])) && peak[i]=$rss
      if [ -n "$why" ]; then
        [ -n "${fail[i]}" ] || fail[i]=$why
      elif [ -z "${best[i]}" ] || atMost "$t" "${best[i]}"; then
        best[i]=$t
      fi
      i=$((i + 1))
    done
  done
}

# The goals table and the memory rows, filled as rows run and printed in the rows' order.
goals=() memory=()
for ((k = 0; k <= 11; k++)); do goals[k]="" memory[k]=""; done
row_now=0  # the row whose figures are being added
addGoal() { goals[row_now]+="$(printf '| %-50s | %-14s | %-14s | %-6s | %-8s | %-24s |' "$@")"$'\n'; }
addMemory() {  # row label, peak KiB
  local held=no
  atMost "$2" $((64 * 1024 - 1)) && held=yes
  memory[row_now]+="$(printf '| %-50s | %-14s | %-14s | %-6s | %-8s | %-24s |' \
    "12. peak memory, $1" "$(mibOf "$2") MiB" "-" "-" "< 64 MiB" "$held")"$'\n'
}
# the table's cell of command $1: its time, or FAILED
cell() { if [ -n "${fail[$1]}" ]; then echo FAILED; else echo "${best[$1]} s"; fi; }
# "12.345 s", or FAILED with the reason
shown() { if [ -n "$2" ]; then echo "FAILED: $2"; else echo "$1 s"; fi; }
# The update pass of COMPARE_BUILD_DIR as a command for measure, run with prefix $1 (e.g. "ip
# netns exec bxc ") against base address $2; nothing when there is no such build.
otherCmd() { if [ -n "$other_pass" ]; then echo "pass:$1$(q "$other_pass") $2"; fi; }
# With COMPARE_BUILD_DIR, prints the figures of its pass (the last command measured) against
# reference index $2 and adds them to the table as row label $1 with goal $3.
compareOther() {
  [ -n "$other_pass" ] || return 0
  local o=$((measured - 1))
  echo "compared build's pass             $(shown "${best[o]}" "${fail[o]}")   peak $(mibOf "${peak[o]}") MiB"
  compare "$1 (compared build)" "$3" "$o" "$2"
}
# Prints the line of a comparison and adds it to the table: row label, goal (a ratio), ours index,
# reference index.
compare() {
  local label=$1 goal=$2 o=$3 t=$4 x="-" held
  if [ -n "${fail[o]}" ]; then
    held="no (ours failed)"
  elif [ -n "${fail[t]}" ]; then
    held="no (reference failed)"
  else
    x=$(ratio "${best[o]}" "${best[t]}")
    held=no
    atMost "$x" "$goal" && held=yes
  fi
  echo "ratio ours/reference: $x   (goal: <= $goal)   held: $held"
  addGoal "$label" "$(cell "$o")" "$(cell "$t")" "$x" "<= $goal" "$held"
}

echo
echo "Cores: $(nproc); pass: $pass built from $(git -C "$root" log -1 --format='%h %s' | cut -c1-70)"
echo "Runs per command: $runs (times are the fastest); each run in an empty directory"
echo "Manifests: $([ "$manifest_form" = md5 ] && echo "name and MD5 alone, every row" ||
  echo "release line, size and SHA-256 (row 11: name and MD5 alone)")"
[ -n "$other_pass" ] &&
  echo "Compared build: $other_pass, built from $(git -C "$other_build/.." log -1 --format='%h %s' 2>/dev/null | cut -c1-60)"

# Row $1 over the link as it is up: set $2 at port $3, described as $4, with goal $5 against
# `curl --parallel --parallel-max 8` (row 3: against one kept curl connection; "physical": against
# the bytes at the link's rate plus one round trip, one curl shown for information).
link_rows() {
  local row=$1 set=$2 lport=$3 what=$4 goal=$5 against=${6:-parallel} base config ours one par
  local link="${link_rtt_ms} ms round trip, ${link_mbit} Mbit/s${link_loss:+, $link_loss% loss}"
  local bytes physical other
  row_now=$row
  base="https://$link_host:$lport/downloads/"
  config=$(curlConfig "$set" "$base")
  ours="pass:ip netns exec bxc $(q "$pass") $base"
  other=$(otherCmd "ip netns exec bxc " "$base")
  one="ip netns exec bxc curl -sS --fail --cacert $(q "$ca") -K $(q "$config")"
  par="ip netns exec bxc curl -sS --fail --cacert $(q "$ca") --parallel --parallel-max 8 -K $(q "$config")"
  echo
  echo "== $row. $what over the link ($link, HTTP/2 over TLS 1.3)"
  case "$against" in
    one)
      measure "$set" "$ours" "$one" ${other:+"$other"}
      echo "brannix pass                      $(shown "${best[0]}" "${fail[0]}")   peak $(mibOf "${peak[0]}") MiB"
      echo "curl, one kept connection         $(shown "${best[1]}" "${fail[1]}")"
      compare "$row. $what vs curl, one connection" "$goal" 0 1
      compareOther "$row. $what vs curl, one connection" 1 "$goal"
      ;;
    physical)
      measure "$set" "$ours" "$one" ${other:+"$other"}
      bytes=$(cat "$work/data/$set/downloads/"* | wc -c)
      physical=$(awk -v b="$bytes" -v m="$link_mbit" -v r="$link_rtt_ms" \
        'BEGIN { printf "%.3f", b * 8 / (m * 1000000) + r / 1000 }')
      best[measured]=$physical fail[measured]=""
      echo "brannix pass                      $(shown "${best[0]}" "${fail[0]}")   peak $(mibOf "${peak[0]}") MiB"
      echo "the physical limit                $physical s ($bytes bytes at $link_mbit Mbit/s, one round trip)"
      echo "curl, one kept connection         $(shown "${best[1]}" "${fail[1]}")   (information)"
      compare "$row. $what vs the physical limit" "$goal" 0 "$measured"
      compareOther "$row. $what vs the physical limit" "$measured" "$goal"
      ;;
    *)
      # One kept curl connection for information where it takes seconds, not minutes.
      if [ "$row" -le 2 ]; then
        measure "$set" "$ours" "$par" "$one" ${other:+"$other"}
      else
        measure "$set" "$ours" "$par" ${other:+"$other"}
      fi
      echo "brannix pass                      $(shown "${best[0]}" "${fail[0]}")   peak $(mibOf "${peak[0]}") MiB"
      echo "curl --parallel --parallel-max 8  $(shown "${best[1]}" "${fail[1]}")"
      [ "$row" -le 2 ] &&
        echo "curl, one kept connection         $(shown "${best[2]}" "${fail[2]}")   (information)"
      compare "$row. $what vs curl --parallel-max 8" "$goal" 0 1
      compareOther "$row. $what vs curl --parallel-max 8" 1 "$goal"
      ;;
  esac
  addMemory "row $row ($what)" "${peak[0]}"
}

link_loss=""
if wantAny "${fast_rows[@]}"; then
  linkUp 40 100 0
  want 1 && link_rows 1 r1 "$link_port1" "200 x 16 KiB" 0.60
  want 2 && link_rows 2 r2 "$link_port2" "50 x 1 MiB" 1.20
  want 3 && link_rows 3 r3 "$link_port3" "4 x 200 MiB" 1.05 one
  want 6 && link_rows 6 r6 "$link_port6" "2,000 x 4 KiB" 0.50
  want 10 && link_rows 10 r10 "$link_port10" "256 MiB, then 500 x 64 KiB" 1.10
fi
if wantAny "${long_rows[@]}"; then
  linkUp 150 50 0
  want 7 && link_rows 7 r1 "$link_port1" "200 x 16 KiB" 0.50
  want 8 && link_rows 8 r8 "$link_port8" "1 x 256 MiB" 1.05 physical
fi
if wantAny "${lossy_rows[@]}"; then
  linkUp 40 100 1
  link_loss=1
  want 9 && link_rows 9 r2 "$link_port2" "50 x 1 MiB" 1.10
  link_loss=""
fi

if want 4; then
  row_now=4
  echo
  echo "== 4. 300 x 4 KiB on loopback: the pass over https (HTTP/2, TLS 1.3) vs over http"
  measure r4 "pass:$(q "$pass") https://127.0.0.1:$lo_https/downloads/" \
    "pass:$(q "$pass") http://127.0.0.1:$lo_http/downloads/"
  echo "brannix pass over https           $(shown "${best[0]}" "${fail[0]}")   peak $(mibOf "${peak[0]}") MiB"
  echo "brannix pass over http            $(shown "${best[1]}" "${fail[1]}")   peak $(mibOf "${peak[1]}") MiB"
  compare "4. 300 x 4 KiB, loopback, https vs http" 1.50 0 1
  addMemory "row 4 (loopback, https and http)" $((peak[0] > peak[1] ? peak[0] : peak[1]))
fi

if want 5; then
  row_now=5
  size=$gib cut=$((gib * 6 / 10))
  echo
  echo "== 5. Resume: 1 GiB over https on loopback (chosen over the link: 90 s a run there), the"
  echo "      first connection to carry $cut bytes (60%) cut there by a proxy"
  worst="" inplace=0 nocut=0 best5="" peak5=0 fail5=""
  for ((r = 1; r <= runs; r++)); do
    rm -f "$run/proxy.report" "$run/proxy.out"
    python3 "$root/bench/cut_proxy.py" "$proxy_port" "$lo_resume" "$cut" "$run/proxy.report" \
      >"$run/proxy.out" 2>"$run/proxy.err" &
    proxy_pid=$!
    for _ in $(seq 100); do grep -q ready "$run/proxy.out" 2>/dev/null && break; sleep 0.05; done
    grep -q ready "$run/proxy.out" || { echo "the cutting proxy did not start:" >&2; cat "$run/proxy.err" >&2; exit 1; }
    runOnce "$(q "$pass") https://127.0.0.1:$proxy_port/downloads/" r5 pass
    kill "$proxy_pid"
    wait "$proxy_pid" || true
    proxy_pid=""
    [ -f "$run/proxy.report" ] || { echo "the cutting proxy failed:" >&2; cat "$run/proxy.err" >&2; exit 1; }
    read -r sent connections was_cut <"$run/proxy.report"
    x=$(awk -v a="$sent" -v b="$size" 'BEGIN { printf "%.3f", a / b }')
    echo "run $r: $sent bytes to the pass on $connections connections ($x x the file), cut: $([ "$was_cut" = 1 ] && echo yes || echo no), $(shown "$t" "$why")"
    ((rss > peak5)) && peak5=$rss
    [ "$was_cut" = 1 ] || nocut=$((nocut + 1))
    if [ -z "$why" ]; then
      inplace=$((inplace + 1))
      if [ -z "$best5" ] || atMost "$t" "$best5"; then best5=$t; fi
    else
      [ -n "$fail5" ] || fail5=$why
    fi
    if [ -z "$worst" ] || ! atMost "$x" "$worst"; then worst=$x; fi
  done
  echo "file in place (exit 0, MD5 matches): $inplace of $runs runs${fail5:+ (first failure: $fail5)}"
  echo "bytes to the pass / file size, worst run: $worst   (goal: <= 1.10; without resume about 1.6)   peak $(mibOf "$peak5") MiB"
  if [ "$nocut" -gt 0 ]; then
    held="no (not cut in $nocut runs)"
  elif [ "$inplace" -ne "$runs" ]; then
    held="no (file not in place)"
  elif atMost "$worst" 1.10; then
    held=yes
  else
    held=no
  fi
  echo "held: $held"
  addGoal "5. resume of 1 GiB cut at 60% (loopback)" \
    "$(awk -v a="$worst" -v b="$size" 'BEGIN { printf "%.0f MiB", a * b / 1048576 }')" \
    "1024 MiB" "$worst" "<= 1.10" "$held"
  addMemory "row 5 (resume)" "$peak5"
fi

if want 11; then
  row_now=11
  echo
  echo "== 11. 1 GiB in 1,000 files listed by name and MD5 alone, over http on loopback: the pass vs"
  echo "       one curl over one kept connection, then md5sum -c"
  base="http://127.0.0.1:$lo_plain/downloads/"
  config=$(curlConfig r11 "$base")
  other=$(otherCmd "" "$base")
  measure r11 "pass:$(q "$pass") $base" \
    "bash -c $(q "curl -sS --fail -K $(q "$config") && md5sum -c --quiet $(q "$work/data/r11.sums")")" \
    ${other:+"$other"}
  echo "brannix pass                      $(shown "${best[0]}" "${fail[0]}")   peak $(mibOf "${peak[0]}") MiB"
  echo "curl, then md5sum -c              $(shown "${best[1]}" "${fail[1]}")"
  compare "11. 1 GiB / 1,000 files, MD5 alone, loopback" 0.60 0 1
  compareOther "11. 1 GiB / 1,000 files, MD5 alone, loopback" 1 0.60
  addMemory "row 11 (1 GiB, MD5 alone, loopback)" "${peak[0]}"
fi

echo
echo "== Goals: $(nproc) cores, --runs $runs, rows $rows (ours and reference: fastest run; row 5: bytes sent)"
printf '| %-50s | %-14s | %-14s | %-6s | %-8s | %-24s |\n' row ours reference ratio goal held
for ((k = 1; k <= 11; k++)); do printf '%s' "${goals[k]}"; done
for ((k = 1; k <= 11; k++)); do printf '%s' "${memory[k]}"; done
