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
#   8. over the long link, one file of 256 MiB: the pass vs the physical limit, and one curl for
#      information (about 45 s a run);
#   9. over a lossy link (80 ms, 100 Mbit/s, 1% of packets lost each way), 50 files of 1 MiB: as
#      row 1;
#  10. a fresh install: one file of 256 MiB listed first, then 500 files of 64 KiB: as row 1;
#  11. on loopback over http, on two cores (`taskset -c 0,1` for the pass and for the reference
#      alike), 1 GiB in 1,000 files listed by name and MD5 alone: the pass vs one curl fetching
#      them all over one kept connection followed by `md5sum -c`;
#  12. peak memory (max RSS) of the pass in every row above, in every form.
# Every row but 11 runs in each manifest form --forms names, the forms' passes interleaved in the
# same runs against one reference: "md5", the oldest form (lines of name and MD5 alone, as row 11
# always is), and "sized" (a release line, then name, MD5, size and SHA-256, as the manifest tool
# writes it). Both forms list the same files with the same bytes (hard links of one another).
# Every command runs in an empty directory and fetches the manifest (version.dat) and every
# file it lists, from nginx serving HTTP/2 over TLS 1.3 with a throwaway authority (never put
# in the system's store: the pass gets it through BRANNIX_BENCH_CA_FILE, curl through --cacert);
# row 11 is plain http. A run that ends with a failure status, or without every file in place
# with its content, fails its row instead of giving a time. Times are the fastest of the runs.
#
# The physical limit printed beside every row over the link (and the reference of row 8):
#     limit = B * 8 / R + 4 * RTT
# B the bytes of the manifest and of every file it lists, R the link's rate in bit/s, RTT its
# round trip. The four round trips no fresh pass avoids: the TCP handshake, the TLS 1.3 handshake,
# the manifest's request, and the files' requests, which wait for the manifest (the last byte
# then arrives half a round trip after it left). Not counted, so that no run reaches 1.00x: the
# packets' and the TLS records' headers (about 4% more bytes on the wire), TCP's slow start (a
# new connection begins with a window of 10 packets), the server's and the client's own time.
#
# Usage: bench/link.sh [--runs N] [--rows LIST] [--forms LIST]
#   --runs N      timed runs per command (default 3; --runs 1 is enough for row 8)
#   --rows LIST   the rows to run, separated by commas (default all, 1 to 11); the memory row
#                 covers the rows run
#   --forms LIST  the manifest forms, md5 and sized, separated by commas (default md5,sized)
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-link-bench; its data
# and certificates are kept between runs), BENCH_PORT (default 18800: it and the next 3 ports),
# BENCH_RUN_LIMIT (seconds one command may take, default 600), LINK_TOOL (the link script,
# default ../shared/tools/link/link beside the project), COMPARE_BUILD_DIR (another build, e.g.
# an older commit's: its pass runs interleaved beside ours, in every form, in rows 1 to 3 and 6
# to 11, against the same reference, and gets lines of its own in the table).
set -euo pipefail
export LC_ALL=C

runs=3
rows=1,2,3,4,5,6,7,8,9,10,11
form_list=md5,sized
usage="usage: $0 [--runs N] [--rows LIST] [--forms md5,sized]"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
    --rows) rows="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
    --forms) form_list="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a number of runs, 1 or more" >&2; exit 2; }
row_re='([1-9]|1[01])'
[[ "$rows" =~ ^$row_re(,$row_re)*$ ]] || { echo "--rows takes row numbers 1 to 11, e.g. 1,2,7" >&2; exit 2; }
[[ "$form_list" =~ ^(md5|sized)(,(md5|sized))?$ ]] ||
  { echo "--forms takes md5, sized or both, e.g. md5,sized" >&2; exit 2; }
IFS=, read -r -a forms <<<"$form_list"
[ "${#forms[@]}" -eq 2 ] && [ "${forms[0]}" = "${forms[1]}" ] && forms=("${forms[0]}")
want() { [[ ",$rows," == *",$1,"* ]]; }
wantAny() { local r; for r in "$@"; do want "$r" && return 0; done; return 1; }
# The rows over each kind of link, and on loopback.
fast_rows=(1 2 3 6 10) long_rows=(7 8) lossy_rows=(9) loopback_rows=(4 5 11)
on_link=0
wantAny "${fast_rows[@]}" "${long_rows[@]}" "${lossy_rows[@]}" && on_link=1
on_loopback=0
wantAny "${loopback_rows[@]}" && on_loopback=1
# What a form is called in the output, and in the table.
formName() { if [ "$1" = md5 ]; then echo "name and MD5 alone"; else echo "size and SHA-256"; fi; }
formShort() { if [ "$1" = md5 ]; then echo "MD5 alone"; else echo "sized"; fi; }

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/common.sh"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-link-bench}")"
port="${BENCH_PORT:-18800}"
limit="${BENCH_RUN_LIMIT:-600}"
link_tool="${LINK_TOOL:-$root/../shared/tools/link/link}"

[ "$(id -u)" -eq 0 ] || { echo "run as root: the link needs network namespaces" >&2; exit 1; }
for tool in nginx curl openssl md5sum sha256sum split python3 ip timeout taskset /usr/bin/time; do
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
if want 11; then
  taskset -c 0,1 true 2>/dev/null || { echo "row 11 needs cores 0 and 1 (taskset -c 0,1)" >&2; exit 1; }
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
link_port=$port lo_https=$((port + 1)) lo_http=$((port + 2)) proxy_port=$((port + 3))

# --- certificates and data, made once and kept in BENCH_DIR ----------------------------------
tls="$work/tls"
ca="$tls/ca.pem"
makeAuthority "$tls" "Brannix link benchmark CA" "$link_host" 127.0.0.1

# The files of data set BASE live in $work/data/files/BASE/ with their sums; each form's set,
# BASE-FORM, in $work/data/BASE-FORM/downloads/ (hard links of those files, and its manifest,
# version.dat), with $work/data/BASE-FORM.sums for md5sum -c. Every set is served under
# /BASE-FORM/downloads/. The bytes come from AES-CTR over zeros keyed by the set's name, the same
# on every machine.
files="$work/data/files"

# Starts the files of set $1, described as $2, afresh (and drops the forms made of the files
# before); returns 1 when they were made so before and kept.
newFiles() {
  [ "$(cat "$files/$1.complete" 2>/dev/null)" = "$2" ] && return 1
  echo "Making the files of data set $1: $2 ..."
  rm -rf "$files/$1" "$files/$1".* "$work/data/$1"-*
  mkdir -p "$files/$1"
}
# $1 bytes keyed by $2.
stream() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:brannix-link-$2"; }
# Cuts standard input into files of $2 bytes, file-NNN.pak from number $3 on ($4 digits), in set $1.
cutInto() {
  (cd "$files/$1" &&
    split -b "$2" -a "$4" -d --numeric-suffixes="$3" --additional-suffix=.pak - file-)
}
# Ends the files of set $1, described as $2, with their sums.
endFiles() {
  (cd "$files/$1" && md5sum file-*.pak >"$files/$1.sums")
  echo "$2" >"$files/$1.complete"
}
# Set $1 in form $2 ("md5": lines "name,md5" alone; "sized": a release line, then
# "name,md5,size=N,sha256=HEX" lines), from the files of set $1, made once.
formSet() {
  local set="$1-$2" what dir
  what="$(cat "$files/$1.complete"), $2"
  [ "$(cat "$work/data/$set.complete" 2>/dev/null)" = "$what" ] && return 0
  dir="$work/data/$set/downloads"
  rm -rf "$work/data/$set" "$work/data/$set".*
  mkdir -p "$dir"
  cp -l "$files/$1"/file-*.pak "$dir/"
  cp "$files/$1.sums" "$work/data/$set.sums"
  if [ "$2" = md5 ]; then
    awk '{ print $2 "," $1 }' "$files/$1.sums" >"$dir/version.dat"
  else
    {
      echo "#brannix serial=1"
      (cd "$dir" && sha256sum file-*.pak | awk 'FILENAME == ARGV[1] { md5[$2] = $1; next }
          FILENAME == ARGV[2] { size[$1] = $2; next }
          { print $2 "," md5[$2] ",size=" size[$2] ",sha256=" $1 }' \
          "$files/$1.sums" <(stat -c '%n %s' file-*.pak) -)
    } >"$dir/version.dat"
  fi
  echo "$what" >"$work/data/$set.complete"
}
# Set $1 in each form asked ($2 "md5": in that form alone): $3 files of $4 bytes each.
makeSet() {
  local f
  if newFiles "$1" "$3 files of $4 bytes"; then
    stream $(($3 * $4)) "$1" | cutInto "$1" "$4" 0 "$((($3 > 1000) + 3))"
    endFiles "$1" "$3 files of $4 bytes"
  fi
  if [ "$2" = md5 ]; then formSet "$1" md5; else for f in "${forms[@]}"; do formSet "$1" "$f"; done; fi
}
# Set $1 for a fresh install, in each form asked: one file of $2 bytes (file-000.pak, listed
# first), then $3 files of $4 bytes.
makeInstall() {
  local what="one file of $2 bytes, then $3 files of $4 bytes" f
  if newFiles "$1" "$what"; then
    stream "$2" "$1" >"$files/$1/file-000.pak"
    stream $(($3 * $4)) "$1-small" | cutInto "$1" "$4" 1 3
    endFiles "$1" "$what"
  fi
  for f in "${forms[@]}"; do formSet "$1" "$f"; done
}
wantAny 1 7 && makeSet r1 all 200 $((16 * kib))
wantAny 2 9 && makeSet r2 all 50 "$mib"
want 3 && makeSet r3 all 4 $((200 * mib))
want 4 && makeSet r4 all 300 $((4 * kib))
want 5 && makeSet r5 all 1 "$gib"
want 6 && makeSet r6 all 2000 $((4 * kib))
want 8 && makeSet r8 all 1 $((256 * mib))
want 10 && makeInstall r10 $((256 * mib)) 500 $((64 * kib))
want 11 && makeSet r11 md5 1000 "$mib"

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

# every set at port $1 of host $2, over TLS when $3 is "ssl"
server() {
  local listen="$2:$1"
  [ "$3" = ssl ] && listen="$listen ssl http2"
  echo "  server { listen $listen; root $work/data; }"
}
# The address of set $1 over the link, and on loopback over https, over http.
linkBase() { echo "https://$link_host:$link_port/$1/downloads/"; }
httpsBase() { echo "https://127.0.0.1:$1/$2/downloads/"; }
httpBase() { echo "http://127.0.0.1:$lo_http/$1/downloads/"; }
# Brings the link up with $1 ms each way, $2 Mbit/s and $3% loss (after taking down the one
# this script brought up before), and nginx in the server's namespace serving every set.
link_mbit=100 link_rtt_ms=80
linkUp() {
  stopNginx "$run/nginx-link"
  [ "$link_is_ours" -eq 1 ] && "$link_tool" down >"$work/link-down.log" 2>&1
  link_is_ours=1
  "$link_tool" up "$1" "$2" "$3"
  link_mbit=$2 link_rtt_ms=$((2 * $1))
  startNginx "$run/nginx-link" "$(server "$link_port" "$link_host" ssl)" ip netns exec bxs
}
if [ "$on_loopback" -eq 1 ]; then
  startNginx "$run/nginx-lo" "$(server "$lo_https" 127.0.0.1 ssl)"$'\n'"$(server "$lo_http" 127.0.0.1 plain)"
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

# Sets lim to the physical limit of set $1 over the link as it is up, in seconds (see the
# header), and limit_bytes to the bytes it counts.
physicalLimit() {
  limit_bytes=$(cat "$work/data/$1/downloads/"* | wc -c)
  lim=$(awk -v b="$limit_bytes" -v m="$link_mbit" -v r="$link_rtt_ms" \
    'BEGIN { printf "%.3f", b * 8 / (m * 1000000) + 4 * r / 1000 }')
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
tableLine() { printf '| %-72s | %-14s | %-14s | %-6s | %-8s | %-22s | %-16s |' "$@"; }
addGoal() { goals[row_now]+="$(tableLine "$@")"$'\n'; }
addMemory() {  # row label, peak KiB
  local held=no
  atMost "$2" $((64 * 1024 - 1)) && held=yes
  memory[row_now]+="$(tableLine "12. peak memory, $1" "$(mibOf "$2") MiB" "-" "-" "< 64 MiB" "$held" "-")"$'\n'
}
# the table's cell of command $1: its time, or FAILED
cell() { if [ -n "${fail[$1]}" ]; then echo FAILED; else echo "${best[$1]} s"; fi; }
# "12.345 s", or FAILED with the reason
shown() { if [ -n "$2" ]; then echo "FAILED: $2"; else echo "$1 s"; fi; }
# A line of the output: what ($1) and its figure ($2 and after).
say() { printf '%-36s %s\n' "$1" "${*:2}"; }
# Prints the line of a comparison and adds it to the table: row label, goal (a ratio), ours index,
# reference index, and the physical limit in seconds ("-" where there is none).
compare() {
  local label=$1 goal=$2 o=$3 t=$4 lim=${5:--} x="-" held lcell="-"
  if [ -n "${fail[o]}" ]; then
    held="no (ours failed)"
  elif [ -n "${fail[t]}" ]; then
    held="no (reference failed)"
  else
    x=$(ratio "${best[o]}" "${best[t]}")
    held=no
    atMost "$x" "$goal" && held=yes
  fi
  [ "$lim" != - ] && [ -z "${fail[o]}" ] && lcell="$lim s ($(ratio "${best[o]}" "$lim")x)"
  echo "ratio ours/reference: $x   (goal: <= $goal)   held: $held"
  addGoal "$label" "$(cell "$o")" "$(cell "$t")" "$x" "<= $goal" "$held" "$lcell"
}
# Prints the figures of the pass of index $1, in form $2, with the physical limit $3 ("-": none).
passLine() {
  local what="brannix pass${other_pass:+ (ours)}, $(formShort "$2")" lim=${3:--}
  [ "${4:-}" = other ] && what="compared build's pass, $(formShort "$2")"
  if [ -n "${fail[$1]}" ] || [ "$lim" = - ]; then
    say "$what" "$(shown "${best[$1]}" "${fail[$1]}")   peak $(mibOf "${peak[$1]}") MiB"
  else
    say "$what" "${best[$1]} s   peak $(mibOf "${peak[$1]}") MiB   $(ratio "${best[$1]}" "$lim")x the physical limit"
  fi
}
# With two forms, how the oldest form's time compares with the sized one's: indices $1 and $2.
formsLine() {
  [ "${#forms[@]}" -eq 2 ] && [ -z "${fail[$1]}${fail[$2]}" ] || return 0
  say "$(formShort "${forms[0]}") / $(formShort "${forms[1]}")" "$(ratio "${best[$1]}" "${best[$2]}")x"
}
# Goal of row $1 in form $2: the ratio that row's line of the goals below names.
goalOf() {
  case "$1:$2" in
    1:md5) echo 0.45 ;; 1:sized) echo 0.60 ;;
    2:*) echo 1.20 ;;
    3:*) echo 1.05 ;;
    4:*) echo 1.50 ;;
    5:*) echo 1.10 ;;
    6:md5) echo 0.15 ;; 6:sized) echo 0.50 ;;
    7:md5) echo 0.40 ;; 7:sized) echo 0.50 ;;
    8:md5) echo 1.08 ;; 8:sized) echo 1.05 ;;
    9:* | 10:*) echo 1.10 ;;
    11:*) echo 0.50 ;;
  esac
}

echo
echo "Cores: $(nproc), load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared)"
echo "pass: $pass built from $(git -C "$root" log -1 --format='%h %s' | cut -c1-70)"
echo "Runs per command: $runs (times are the fastest); each run in an empty directory"
echo "Manifest forms: $(for f in "${forms[@]}"; do printf '%s (%s); ' "$f" "$(formName "$f")"; done)row 11: name and MD5 alone"
[ -n "$other_pass" ] &&
  echo "Compared build: $other_pass, built from $(git -C "$other_build/.." log -1 --format='%h %s' 2>/dev/null | cut -c1-60)"

# Row $1 over the link as it is up: set $2 (in each form) described as $3, against
# `curl --parallel --parallel-max 8` (row 3, "one": against one kept curl connection;
# "physical": against the physical limit, one curl shown for information). The forms' passes
# (and the compared build's) run interleaved with the reference, which fetches the first form's
# set (the same files).
link_rows() {
  local row=$1 base=$2 what=$3 against=${4:-parallel} f k n=${#forms[@]} ref_set config
  local link="${link_rtt_ms} ms round trip, ${link_mbit} Mbit/s${link_loss:+, $link_loss% loss}"
  local cmds=() ns="ip netns exec bxc " curl_cmd lims=() first_other=-1 ref=$n label against_label
  row_now=$row
  ref_set="$base-${forms[0]}"
  for f in "${forms[@]}"; do cmds+=("pass:$ns$(q "$pass") $(linkBase "$base-$f")"); done
  config=$(curlConfig "$ref_set" "$(linkBase "$ref_set")")
  curl_cmd="${ns}curl -sS --fail --cacert $(q "$ca")"
  case "$against" in
    one | physical) cmds+=("$curl_cmd -K $(q "$config")") ;;
    *)
      cmds+=("$curl_cmd --parallel --parallel-max 8 -K $(q "$config")")
      # One kept curl connection for information where it takes seconds, not minutes.
      [ "$row" -le 2 ] && cmds+=("$curl_cmd -K $(q "$config")")
      ;;
  esac
  if [ -n "$other_pass" ]; then
    first_other=${#cmds[@]}
    for f in "${forms[@]}"; do cmds+=("pass:$ns$(q "$other_pass") $(linkBase "$base-$f")"); done
  fi
  echo
  echo "== $row. $what, over the link ($link, HTTP/2 over TLS 1.3)"
  measure "$ref_set" "${cmds[@]}"
  for ((k = 0; k < n; k++)); do
    physicalLimit "$base-${forms[k]}"
    lims[k]=$lim
    say "physical limit, $(formShort "${forms[k]}")" "${lims[k]} s ($limit_bytes bytes at $link_mbit Mbit/s, 4 round trips)"
  done
  case "$against" in
    one) say "curl, one kept connection" "$(shown "${best[n]}" "${fail[n]}")"
      against_label="curl, one connection" ;;
    physical) say "curl, one kept connection" "$(shown "${best[n]}" "${fail[n]}")   (information)"
      against_label="the physical limit" ;;
    *) say "curl --parallel --parallel-max 8" "$(shown "${best[n]}" "${fail[n]}")"
      [ "$row" -le 2 ] &&
        say "curl, one kept connection" "$(shown "${best[n + 1]}" "${fail[n + 1]}")   (information)"
      against_label="curl --parallel-max 8" ;;
  esac
  for ((k = 0; k < n; k++)); do
    f=${forms[k]}
    label="$row. $what, $(formShort "$f") vs $against_label"
    if [ "$against" = physical ]; then
      ref=$((measured + k))
      best[ref]=${lims[k]} fail[ref]=""
    fi
    echo "-- $(formName "$f")"
    passLine "$k" "$f" "${lims[k]}"
    compare "$label" "$(goalOf "$row" "$f")" "$k" "$ref" "${lims[k]}"
    if [ "$first_other" -ge 0 ]; then
      passLine $((first_other + k)) "$f" "${lims[k]}" other
      compare "$label (compared build)" "$(goalOf "$row" "$f")" $((first_other + k)) "$ref" "${lims[k]}"
    fi
    addMemory "row $row ($what, $(formShort "$f"))" "${peak[k]}"
  done
  formsLine 0 1
}

link_loss=""
if wantAny "${fast_rows[@]}"; then
  linkUp 40 100 0
  want 1 && link_rows 1 r1 "200 x 16 KiB"
  want 2 && link_rows 2 r2 "50 x 1 MiB"
  want 3 && link_rows 3 r3 "4 x 200 MiB" one
  want 6 && link_rows 6 r6 "2,000 x 4 KiB"
  want 10 && link_rows 10 r10 "256 MiB, then 500 x 64 KiB"
fi
if wantAny "${long_rows[@]}"; then
  linkUp 150 50 0
  want 7 && link_rows 7 r1 "200 x 16 KiB, long link"
  want 8 && link_rows 8 r8 "1 x 256 MiB, long link" physical
fi
if wantAny "${lossy_rows[@]}"; then
  linkUp 40 100 1
  link_loss=1
  want 9 && link_rows 9 r2 "50 x 1 MiB, 1% loss"
  link_loss=""
fi

if want 4; then
  row_now=4
  echo
  echo "== 4. 300 x 4 KiB on loopback: the pass over https (HTTP/2, TLS 1.3) vs over http"
  cmds=()
  for f in "${forms[@]}"; do
    cmds+=("pass:$(q "$pass") $(httpsBase "$lo_https" "r4-$f")" "pass:$(q "$pass") $(httpBase "r4-$f")")
  done
  measure "r4-${forms[0]}" "${cmds[@]}"
  for ((k = 0; k < ${#forms[@]}; k++)); do
    f=${forms[k]}
    echo "-- $(formName "$f")"
    say "brannix pass over https" "$(shown "${best[2 * k]}" "${fail[2 * k]}")   peak $(mibOf "${peak[2 * k]}") MiB"
    say "brannix pass over http" "$(shown "${best[2 * k + 1]}" "${fail[2 * k + 1]}")   peak $(mibOf "${peak[2 * k + 1]}") MiB"
    compare "4. 300 x 4 KiB, loopback, $(formShort "$f"), https vs http" "$(goalOf 4 "$f")" $((2 * k)) $((2 * k + 1))
    addMemory "row 4 (loopback, $(formShort "$f"), https and http)" \
      $((peak[2 * k] > peak[2 * k + 1] ? peak[2 * k] : peak[2 * k + 1]))
  done
  formsLine 0 2
fi

# One run of row 5 in form $1: sets x (bytes sent / file size), was_cut, and t, rss and why as
# runOnce does.
resumeOnce() {
  rm -f "$run/proxy.report" "$run/proxy.out"
  python3 "$root/bench/cut_proxy.py" "$proxy_port" "$lo_https" "$cut" "$run/proxy.report" \
    >"$run/proxy.out" 2>"$run/proxy.err" &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q ready "$run/proxy.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$run/proxy.out" || { echo "the cutting proxy did not start:" >&2; cat "$run/proxy.err" >&2; exit 1; }
  runOnce "$(q "$pass") $(httpsBase "$proxy_port" "r5-$1")" "r5-$1" pass
  kill "$proxy_pid"
  wait "$proxy_pid" || true
  proxy_pid=""
  [ -f "$run/proxy.report" ] || { echo "the cutting proxy failed:" >&2; cat "$run/proxy.err" >&2; exit 1; }
  read -r sent connections was_cut <"$run/proxy.report"
  x=$(awk -v a="$sent" -v b="$size" 'BEGIN { printf "%.3f", a / b }')
  echo "run $r, $(formShort "$1"): $sent bytes to the pass on $connections connections ($x x the file), cut: $([ "$was_cut" = 1 ] && echo yes || echo no), $(shown "$t" "$why")"
}

if want 5; then
  row_now=5
  size=$gib cut=$((gib * 6 / 10))
  echo
  echo "== 5. Resume: 1 GiB over https on loopback (chosen over the link: 90 s a run there), the"
  echo "      first connection to carry $cut bytes (60%) cut there by a proxy"
  declare -A worst=() inplace=() nocut=() best5=() peak5=() fail5=()
  for f in "${forms[@]}"; do worst[$f]="" inplace[$f]=0 nocut[$f]=0 best5[$f]="" peak5[$f]=0 fail5[$f]=""; done
  for ((r = 1; r <= runs; r++)); do
    for f in "${forms[@]}"; do
      resumeOnce "$f"
      ((rss > peak5[$f])) && peak5[$f]=$rss
      [ "$was_cut" = 1 ] || nocut[$f]=$((nocut[$f] + 1))
      if [ -z "$why" ]; then
        inplace[$f]=$((inplace[$f] + 1))
        if [ -z "${best5[$f]}" ] || atMost "$t" "${best5[$f]}"; then best5[$f]=$t; fi
      else
        [ -n "${fail5[$f]}" ] || fail5[$f]=$why
      fi
      if [ -z "${worst[$f]}" ] || ! atMost "$x" "${worst[$f]}"; then worst[$f]=$x; fi
    done
  done
  for f in "${forms[@]}"; do
    echo "-- $(formName "$f")"
    echo "file in place (exit 0, MD5 matches): ${inplace[$f]} of $runs runs${fail5[$f]:+ (first failure: ${fail5[$f]})}"
    echo "bytes to the pass / file size, worst run: ${worst[$f]}   (goal: <= 1.10; without resume about 1.6)   peak $(mibOf "${peak5[$f]}") MiB"
    if [ "${nocut[$f]}" -gt 0 ]; then
      held="no (not cut in ${nocut[$f]} runs)"
    elif [ "${inplace[$f]}" -ne "$runs" ]; then
      held="no (file not in place)"
    elif atMost "${worst[$f]}" "$(goalOf 5 "$f")"; then
      held=yes
    else
      held=no
    fi
    echo "held: $held"
    addGoal "5. resume of 1 GiB cut at 60% (loopback), $(formShort "$f")" \
      "$(awk -v a="${worst[$f]}" -v b="$size" 'BEGIN { printf "%.0f MiB", a * b / 1048576 }')" \
      "1024 MiB" "${worst[$f]}" "<= $(goalOf 5 "$f")" "$held" "-"
    addMemory "row 5 (resume, $(formShort "$f"))" "${peak5[$f]}"
  done
fi

if want 11; then
  row_now=11
  echo
  echo "== 11. 1 GiB in 1,000 files listed by name and MD5 alone, over http on loopback, on cores 0"
  echo "       and 1 (taskset -c 0,1): the pass vs one curl over one kept connection, then md5sum -c"
  base=$(httpBase r11-md5)
  config=$(curlConfig r11-md5 "$base")
  two="taskset -c 0,1 "
  cmds=("pass:$two$(q "$pass") $base"
    "${two}bash -c $(q "curl -sS --fail -K $(q "$config") && md5sum -c --quiet $(q "$work/data/r11-md5.sums")")")
  [ -n "$other_pass" ] && cmds+=("pass:$two$(q "$other_pass") $base")
  measure r11-md5 "${cmds[@]}"
  passLine 0 md5
  say "curl, then md5sum -c" "$(shown "${best[1]}" "${fail[1]}")"
  label="11. 1 GiB / 1,000 files, MD5 alone, loopback, 2 cores"
  compare "$label" "$(goalOf 11 md5)" 0 1
  if [ -n "$other_pass" ]; then
    passLine 2 md5 - other
    compare "$label (compared build)" "$(goalOf 11 md5)" 2 1
  fi
  addMemory "row 11 (1 GiB, MD5 alone, loopback)" "${peak[0]}"
fi

echo
echo "== Goals: $(nproc) cores (row 11: 2), load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), --runs $runs, rows $rows, forms $form_list"
echo "   (ours and reference: fastest run; row 5: bytes sent; limit: the physical limit, ours/limit)"
tableLine row ours reference ratio goal held "limit"
echo
for ((k = 1; k <= 11; k++)); do printf '%s' "${goals[k]}"; done
for ((k = 1; k <= 11; k++)); do printf '%s' "${memory[k]}"; done
