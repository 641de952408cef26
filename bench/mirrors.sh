#!/usr/bin/env bash
# Benchmark of the update pass with several sources (the update base address and mirrors) over an
# emulated internet link (80 ms round trip, 100 Mbit/s), one source failing in a different way in
# each row, against the same pass with one healthy source in the same run, printed as ratios;
# then a table of every figure beside its goal. Run by hand, as root (network namespaces and
# packet filters); never by CI.
#   0. the reference: the healthy source alone;
#   1. the first source refuses connections (nothing listens on its port), the second is healthy;
#   2. the first source never answers: iptables in the server's namespace drops every packet to
#      its port; the second is healthy;
#   3. the first source stops sending in the middle of the large file: cut_proxy.py --hold in
#      front of a second nginx forwards half the large file's size on its connection (so the
#      large file, asked for first, is under way and unfinished), then holds every connection
#      open with nothing more sent (the source hangs; a new connection is accepted and never
#      answered); the second source is healthy. Besides the time, the bytes received of each
#      file caught by the hold (started on the first source, fetched again from the second)
#      divided by its size, from the nginx access logs ($bytes_sent, and the range the pass asked
#      the second source for: see caughtFiles);
#   4. the first source at a tenth of the link's rate: cut_proxy.py --rate paces everything it
#      sends, all connections together, to 1.25 MB/s (a tenth of 100 Mbit/s, whatever the number
#      of transfers the pass puts on it); the second is healthy at the link's full rate;
#   5. every source dead: a dropped one, a refusing one and a dropped one; the pass must fail
#      with the failure of the last (the last line of its standard error, its "after N ms" left
#      out, equal to that of a pass against the last alone), within the connect limit of each
#      source;
#   6. row 4 with the same files listed by name and MD5 alone (under /plain/, beside the release),
#      against its own reference "0m", the healthy source alone with those lines: a crawling
#      download moves whatever its line lists.
# The connect limits (a source's while another is left, and the last's) and the stall time are
# the launcher's own (brannix_update_pass --limits prints them; nothing is shortened). The release: 200 files, the first an eighth of it, listed
# first, the other 199 equal, with size= and sha256= in the manifest; served by nginx over HTTP/2
# and TLS 1.3 with a throwaway authority (never put in the system's store: the pass gets it through
# BRANNIX_BENCH_CA_FILE). Every run starts in an empty directory; a run that should succeed and
# ends with a failure status, or without every file in place with its content, fails its row.
# Times are the fastest of the runs; bytes the worst.
#
# Usage: bench/mirrors.sh [--size MIB] [--runs N] [--rows LIST]
#   --size MIB   the release's size (default 1024, 16 or more)
#   --runs N     runs of every row (default 3)
#   --rows LIST  the rows to run, separated by commas (default 1,2,3,4,5,6); row 0 runs with any
#                of 1 to 4, row 0m with 6
# Environment: BUILD_DIR (default build), BENCH_DIR (default /tmp/brannix-mirrors-bench; its data
# and certificates are kept between runs), BENCH_PORT (default 18820: it and the next 6 ports),
# BENCH_RUN_LIMIT (seconds one run may take, default 900), LINK_TOOL (the link script, default
# ../shared/tools/link/link beside the project).
set -euo pipefail
export LC_ALL=C

size_mib=1024
runs=3
rows=1,2,3,4,5,6
usage="usage: $0 [--size MIB] [--runs N] [--rows LIST]"
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size_mib="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if ! [[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || [ "$size_mib" -lt 16 ]; then
  echo "--size takes MiB, 16 or more" >&2
  exit 2
fi
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a number of runs, 1 or more" >&2; exit 2; }
[[ "$rows" =~ ^[1-6](,[1-6])*$ ]] || { echo "--rows takes row numbers 1 to 6, e.g. 1,3" >&2; exit 2; }
want() { [[ ",$rows," == *",$1,"* ]]; }
reference=0
for r in 1 2 3 4; do want "$r" && reference=1; done

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/common.sh"
build="$(realpath -m "${BUILD_DIR:-$root/build}")"
work="$(realpath -m "${BENCH_DIR:-/tmp/brannix-mirrors-bench}")"
port="${BENCH_PORT:-18820}"
limit="${BENCH_RUN_LIMIT:-900}"
link_tool="${LINK_TOOL:-$root/../shared/tools/link/link}"

[ "$(id -u)" -eq 0 ] || { echo "run as root: the link needs network namespaces" >&2; exit 1; }
for tool in nginx openssl md5sum sha256sum split python3 ip iptables timeout; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps installs it)" >&2; exit 1; }
done
nginx -V 2>&1 | grep -q http_v2_module || { echo "nginx lacks HTTP/2" >&2; exit 1; }
[ -x "$link_tool" ] || { echo "missing: the link script $link_tool (set LINK_TOOL)" >&2; exit 1; }
if ip netns list | grep -qwE 'bxc|bxs'; then
  echo "the emulated link is up already (another run, or a leftover: $link_tool down)" >&2
  exit 1
fi

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target brannix_update_pass -j2 >/dev/null
pass="$build/bench/brannix_update_pass"
proxy="$root/bench/cut_proxy.py"
read -r _ connect_ms < <("$pass" --limits x | grep '^connect ')
read -r _ next_ms < <("$pass" --limits x | grep '^connect-before-next ')
read -r _ stall_ms < <("$pass" --limits x | grep '^stall ')
connect_s=$(awk -v m="$connect_ms" 'BEGIN { printf "%.1f", m / 1000 }')
next_s=$(awk -v m="$next_ms" 'BEGIN { printf "%.1f", m / 1000 }')
stall_s=$(awk -v m="$stall_ms" 'BEGIN { printf "%.1f", m / 1000 }')

host=10.200.0.1
link_mbit=100
slow_rate=$((link_mbit * 1000000 / 8 / 10))  # bytes a second
healthy_port=$port behind_port=$((port + 1)) refused_port=$((port + 2)) dropped_port=$((port + 3))
held_port=$((port + 4)) slow_port=$((port + 5)) dropped_last_port=$((port + 6))
listing=downloads  # the folder of the manifest the pass is pointed at: the release's, or plain
url() { echo "https://$host:$1/$listing/"; }

# --- certificates and the release, made once and kept in BENCH_DIR ---------------------------
tls="$work/tls"
ca="$tls/ca.pem"
makeAuthority "$tls" "Brannix mirrors benchmark CA" "$host"

# The release of --size MiB under $data/downloads/: file-000.pak an eighth of it, file-001.pak to
# file-199.pak equal shares of the rest, and version.dat; $sums for md5sum -c. The bytes come from
# AES-CTR over zeros, the same on every machine.
total=$((size_mib * 1024 * 1024))
large=$((total / 8 / 1024 * 1024))
small=$(((total - large) / 199 / 1024 * 1024))
data="$work/data/m$size_mib"
sums="$data.sums"
stream() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:brannix-mirrors-$2"; }
if [ "$(cat "$data.complete" 2>/dev/null)" != "$large $small" ]; then
  echo "Making the release: 1 file of $large bytes and 199 of $small bytes ..."
  rm -rf "$data" "$data".*
  mkdir -p "$data/downloads"
  stream "$large" large >"$data/downloads/file-000.pak"
  stream $((199 * small)) small | (cd "$data/downloads" &&
    split -b "$small" -a 3 -d --numeric-suffixes=1 --additional-suffix=.pak - file-)
  (cd "$data/downloads" && md5sum file-*.pak >"$sums")
  {
    echo "#brannix serial=1"
    (cd "$data/downloads" && sha256sum file-*.pak) |
      awk -v large="$large" -v small="$small" 'NR == FNR { md5[$2] = $1; next }
        { print $2 "," md5[$2] ",size=" ($2 == "file-000.pak" ? large : small) ",sha256=" $1 }' \
        "$sums" -
  } >"$data/downloads/version.dat"
  echo "$large $small" >"$data.complete"
fi
release=$(cat "$data"/downloads/* | wc -c)
# The same files under $data/plain/ (links to the release's), listed by name and MD5 alone.
if [ ! -f "$data/plain/version.dat" ]; then
  mkdir -p "$data/plain"
  (cd "$data/downloads" && for f in file-*.pak; do ln -sf "../downloads/$f" "$data/plain/$f"; done)
  awk '{ print $2 "," $1 }' "$sums" >"$data/plain/version.dat.tmp"
  mv "$data/plain/version.dat.tmp" "$data/plain/version.dat"
fi
held_after=$((large / 2))

# --- servers, the link, cleanup ---------------------------------------------------------------
run="$work/run"
client="$run/client"
logs="$work/logs"  # of the last benchmark: the access logs and the pass's output of every run
nginx_state="$run/nginx"
link_is_ours=0
proxy_pid=""
stopProxy() {
  [ -n "$proxy_pid" ] || return 0
  kill "$proxy_pid" 2>/dev/null
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=""
}
cleanup() {
  set +e  # every step, whatever the one before did
  stopProxy
  stopNginx "$nginx_state"
  [ "$link_is_ours" -eq 1 ] && "$link_tool" down >"$work/link-down.log" 2>&1
  rm -rf "$run"
}
rm -rf "$run" "$logs"
mkdir -p "$run" "$nginx_state/tmp" "$logs"
trap cleanup EXIT
trap 'exit 130' INT TERM

link_is_ours=1
"$link_tool" up 40 "$link_mbit" 0
# every packet to the ports that never answer is dropped in the server's namespace (the rules go
# with the namespace)
for p in "$dropped_port" "$dropped_last_port"; do
  ip netns exec bxs iptables -A INPUT -p tcp --dport "$p" -j DROP
done
# The healthy source; the source behind the proxies, with a small send buffer so that little of
# what it sends waits between it and a holding proxy.
cat >"$nginx_state/nginx.conf" <<CONF
user root;
daemon on;
pid $nginx_state/nginx.pid;
error_log $nginx_state/error.log;
worker_processes 1;
events { worker_connections 256; }
http {
  log_format sent '\$request_uri \$status \$bytes_sent "\$http_range"';
  client_body_temp_path $nginx_state/tmp;
  proxy_temp_path $nginx_state/tmp;
  fastcgi_temp_path $nginx_state/tmp;
  uwsgi_temp_path $nginx_state/tmp;
  scgi_temp_path $nginx_state/tmp;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  ssl_certificate $tls/server.pem;
  ssl_certificate_key $tls/server.key;
  ssl_protocols TLSv1.3;
  server { listen $host:$healthy_port ssl http2; root $data; access_log $nginx_state/healthy.log sent; }
  server { listen $host:$behind_port ssl http2 sndbuf=128k; root $data; access_log $nginx_state/behind.log sent; }
}
CONF
ip netns exec bxs nginx -p "$nginx_state" -c "$nginx_state/nginx.conf" -e "$nginx_state/error.log"
export BRANNIX_BENCH_CA_FILE="$ca"

# Starts cut_proxy.py in the server's namespace on port $1 in front of the source behind, cutting
# at $2 bytes ("none": never), with the options given after.
startProxy() {
  local listen=$1 cut=$2
  shift 2
  rm -f "$run/proxy.report" "$run/proxy.out"
  ip netns exec bxs python3 "$proxy" --host "$host" "$@" "$listen" "$behind_port" "$cut" \
    "$run/proxy.report" >"$run/proxy.out" 2>"$run/proxy.err" &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q ready "$run/proxy.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$run/proxy.out" || { echo "the proxy did not start:" >&2; cat "$run/proxy.err" >&2; exit 1; }
}

# --- measuring ----------------------------------------------------------------------------------
sumSent() { awk '{ s += $3 } END { printf "%d", s }' "$1"; }
# the pass's command with sources $1, $2, ...: the update base address first, then the mirrors
passWith() {
  local cmd first=$1
  shift
  cmd="ip netns exec bxc $(q "$pass")"
  for m in "$@"; do cmd+=" --mirror $(url "$m")"; done
  echo "$cmd $(url "$first")"
}
# the last line of standard error, the milliseconds of "after N ms" left out
lastFailure() { tail -n 1 "$1" | sed -E 's/after [0-9]+ ms/after N ms/g'; }

# Runs command $1 once in an empty client directory, bounded by BENCH_RUN_LIMIT, the access logs
# emptied first. Sets rc, t (seconds) and why (empty when the pass ended with "All Done!" and
# every file in place with its content; otherwise what failed).
runOnce() {
  local t0 t1 bad
  rm -rf "$client" && mkdir -p "$client"
  : >"$nginx_state/healthy.log"
  : >"$nginx_state/behind.log"
  rc=0
  t0=$EPOCHREALTIME
  # --foreground: an interrupt reaches the command, which then ends with it, and so does the script
  (cd "$client" && timeout --foreground -k 5 "$limit" bash -c "exec $1" >"$run/out" 2>"$run/err") ||
    rc=$?
  t1=$EPOCHREALTIME
  [ "$rc" -eq 130 ] || [ "$rc" -eq 143 ] && exit "$rc"
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  why=""
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    why="did not end within ${limit} s"
  elif [ "$rc" -ne 0 ]; then
    why="exit status $rc: $(tail -n 1 "$run/err" | cut -c1-160)"
  else
    bad=$(cd "$client" && { md5sum -c --quiet "$sums" 2>/dev/null || true; } | wc -l)
    if [ "$bad" -ne 0 ]; then
      why="$bad of 200 files missing or wrong"
    elif [ "$(tail -n 1 "$run/out")" != "All Done!" ]; then
      why="exit status 0 without \"All Done!\" at the end"
    fi
  fi
}

# For row 3, from the access logs: the files caught by the hold, started on the held source and
# fetched again from the healthy one, and the worst of what was received of each divided by its
# size. Received of a file: what the healthy source sent of it, and before that what the pass
# held of it when it moved, which is what its first request to the healthy source says: every
# line is checked whole, so the pass asks for "bytes=X-" when it holds X bytes, and for the whole
# file when it holds none (the held source's nginx may have sent some of it into the proxy's
# buffers, which never reached the pass). Prints "COUNT WORST".
caughtFiles() {
  awk -v dir="$data/downloads" -v behind="$nginx_state/behind.log" '
    {
      n = $1; sub(/.*\//, "", n)
      if (n == "version.dat") next
      if (FILENAME == behind) { held[n] += $3; next }
      healthy[n] += $3
      if (!(n in kept)) kept[n] = match($4, /bytes=[0-9]+-/) ? substr($4, RSTART + 6, RLENGTH - 7) : 0
    }
    END {
      worst = 0; count = 0
      for (n in healthy) {
        if (!(n in held)) continue
        cmd = "stat -c %s \"" dir "/" n "\""; cmd | getline size; close(cmd)
        count++
        x = (kept[n] + healthy[n]) / size
        if (x > worst) worst = x
      }
      printf "%d %.3f\n", count, worst
    }' "$nginx_state/behind.log" "$nginx_state/healthy.log"
}

best=() fail=()
for k in 0 1 2 3 4 5 6 7; do best[k]="" fail[k]=""; done
held_worst="" held_missed=0 held_caught=""
dead_slowest="" dead_expected=""

# Keeps the fastest successful time of row $1, or its first failure.
keep() {
  if [ -n "$why" ]; then
    [ -n "${fail[$1]}" ] || fail[$1]=$why
  elif [ -z "${best[$1]}" ] || atMost "$t" "${best[$1]}"; then
    best[$1]=$t
  fi
}
shown() { if [ -n "$why" ]; then echo "FAILED: $why"; else echo "$t s"; fi; }
bytesShown() { echo "$1 bytes sent ($(ratio "$1" "$release") x the release)"; }

# Row 7 is row 6's reference, "0m".
rowName() { if [ "$1" -eq 7 ]; then echo 0m; else echo "$1"; fi; }
runRow() {
  local k=$1 sent count worst forwarded connections was_held got
  case "$k" in
    0) runOnce "$(passWith "$healthy_port")" ;;
    1) runOnce "$(passWith "$refused_port" "$healthy_port")" ;;
    2) runOnce "$(passWith "$dropped_port" "$healthy_port")" ;;
    3) startProxy "$held_port" "$held_after" --hold
       runOnce "$(passWith "$held_port" "$healthy_port")" ;;
    4) startProxy "$slow_port" none --rate "$slow_rate"
       runOnce "$(passWith "$slow_port" "$healthy_port")" ;;
    5) runOnce "$(passWith "$dropped_port" "$refused_port" "$dropped_last_port")" ;;
    6) startProxy "$slow_port" none --rate "$slow_rate"
       listing=plain
       runOnce "$(passWith "$slow_port" "$healthy_port")"
       listing=downloads ;;
    7) listing=plain
       runOnce "$(passWith "$healthy_port")"
       listing=downloads ;;
  esac
  if [ "$k" -eq 3 ] || [ "$k" -eq 4 ] || [ "$k" -eq 6 ]; then
    stopProxy
    sleep 1  # the source behind logs the requests of a held connection once the proxy closed it
    read -r forwarded connections was_held <"$run/proxy.report"
  fi
  for f in healthy.log behind.log; do cp "$nginx_state/$f" "$logs/row$k-run$r.$f"; done
  cp "$run/out" "$logs/row$k-run$r.out" && cp "$run/err" "$logs/row$k-run$r.err"
  sent=$(sumSent "$nginx_state/healthy.log")
  if [ "$k" -eq 3 ] || [ "$k" -eq 4 ] || [ "$k" -eq 6 ]; then sent=$((sent + forwarded)); fi
  case "$k" in
    0 | 1 | 2 | 4 | 6 | 7) keep "$k"; echo "  row $(rowName "$k"): $(shown), $(bytesShown "$sent")" ;;
    3)
      keep 3
      read -r count worst < <(caughtFiles)
      echo "  row 3: $(shown), $(bytesShown "$sent"); held: $([ "$was_held" = 1 ] && echo yes || echo no)," \
        "$count files caught (started there, fetched again from the healthy source), the worst" \
        "received $worst x its size" \
        "(the held source's nginx sent $(sumSent "$nginx_state/behind.log"), the proxy forwarded" \
        "$forwarded on $connections connections)"
      [ "$was_held" = 1 ] || held_missed=$((held_missed + 1))
      if [ -z "$held_caught" ] || [ "$count" -lt "$held_caught" ]; then held_caught=$count; fi
      if [ -z "$held_worst" ] || ! atMost "$worst" "$held_worst"; then held_worst=$worst; fi
      ;;
    5)
      got=$(lastFailure "$run/err")
      if [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        why="exit status $rc"
      elif [ "$got" != "$dead_expected" ]; then
        why="another failure: $got"
      else
        why=""
      fi
      [ -z "$why" ] || [ -n "${fail[5]}" ] || fail[5]=$why
      if [ -z "$dead_slowest" ] || ! atMost "$t" "$dead_slowest"; then dead_slowest=$t; fi
      echo "  row 5: $t s, exit status $rc, last line: $(tail -n 1 "$run/err" | cut -c1-160)"
      ;;
  esac
}

echo
echo "Cores: $(nproc); pass: $pass built from $(git -C "$root" log -1 --format='%h %s' | cut -c1-70)"
echo "Release: $release bytes in 200 files ($size_mib MiB, the first $large bytes); link: 80 ms" \
  "round trip, $link_mbit Mbit/s, HTTP/2 over TLS 1.3"
echo "Limits of the pass: connect $connect_s s ($next_s s while another source is left), stall" \
  "$stall_s s; runs per row: $runs"
if want 5; then
  echo "The last failure, from a pass against the last dead source alone ..."
  runOnce "$(passWith "$dropped_last_port")"
  dead_expected=$(lastFailure "$run/err")
  echo "  $t s, exit status $rc: $dead_expected"
  [ "$rc" -ne 0 ] || { echo "a pass against a dead source succeeded" >&2; exit 1; }
fi
for ((r = 1; r <= runs; r++)); do
  echo "== run $r of $runs"
  [ "$reference" -eq 1 ] && runRow 0
  for k in 1 2 3 4 5; do want "$k" && runRow "$k"; done
  if want 6; then runRow 7; runRow 6; fi
done

# --- the table ----------------------------------------------------------------------------------
table=()
addRow() { table+=("$(printf '| %-52s | %-30s | %-28s | %-22s |' "$@")"); }
base=${best[0]}
# Row $1 (label $2) against the reference: at most $3 times it and $4 seconds more; $5, when
# given, says why the row holds not whatever its time.
timeRow() {
  local k=$1 label=$2 factor=$3 extra=$4 broken=${5:-} goal held figure
  goal="<= ${factor}x"
  [ "$extra" = 0 ] || goal+=" + $extra s"
  if [ -n "${fail[k]}" ]; then
    figure=FAILED held="no (failed)"
  elif [ -z "$base" ]; then
    figure="${best[k]} s" held="no (the reference failed)"
  else
    figure="$(ratio "${best[k]}" "$base")x (${best[k]} s)" held=no
    atMost "${best[k]}" "$(awk -v b="$base" -v f="$factor" -v e="$extra" 'BEGIN { print b * f + e }')" &&
      held=yes
  fi
  [ -z "$broken" ] || held="no ($broken)"
  addRow "$label" "$figure" "$goal" "$held"
}
if [ "$reference" -eq 1 ]; then
  if [ -n "${fail[0]}" ]; then
    addRow "0. one healthy source (the reference)" FAILED - "no (failed)"
  else
    addRow "0. one healthy source (the reference)" "$base s" - -
  fi
fi
want 1 && timeRow 1 "1. first source refuses connections" 1.1 0
want 2 && timeRow 2 "2. first source never answers (packets dropped)" 1.1 "$next_s"
if want 3; then
  not_held=""
  [ "$held_missed" -eq 0 ] || not_held="not held in $held_missed runs"
  timeRow 3 "3. first source stops sending mid-file: time" 1.1 "$stall_s" "$not_held"
  if [ -n "$not_held" ]; then
    held="no ($not_held)"
  elif [ "${held_caught:-0}" -eq 0 ]; then
    held="no (no file caught in a run)"
  elif atMost "$held_worst" 1.05; then
    held=yes
  else
    held=no
  fi
  addRow "3. ... bytes received of a file caught by the hold" "${held_worst}x the file (worst)" \
    "<= 1.05x the file" "$held"
fi
want 4 && timeRow 4 "4. first at a tenth of the link's rate, second full" 1.3 0
if want 6; then
  base=${best[7]}
  if [ -n "${fail[7]}" ]; then
    addRow "0m. one healthy source, lines of MD5 alone" FAILED - "no (failed)"
  else
    addRow "0m. one healthy source, lines of MD5 alone" "$base s" - -
  fi
  timeRow 6 "6. row 4, lines of MD5 alone (against 0m)" 1.3 0
  base=${best[0]}
fi
if want 5; then
  dead_goal=$(awk -v c="$connect_s" -v n="$next_s" 'BEGIN { printf "%.1f", 2 * n + c }')
  held=yes
  if [ -n "${fail[5]}" ]; then
    held="no (${fail[5]%%:*})"
  elif ! atMost "$dead_slowest" "$dead_goal"; then
    held=no
  fi
  addRow "5. every source dead (dropped, refused, dropped)" "$dead_slowest s (slowest)" \
    "the last failure, <= $dead_goal s" "$held"
fi

echo
echo "== Goals: $(nproc) cores, --size $size_mib, --runs $runs, rows $rows (connect limit $connect_s s," \
  "$next_s s before another source, stall time $stall_s s; times: fastest run, row 5 slowest; bytes: worst run)"
printf '| %-52s | %-30s | %-28s | %-22s |\n' row figure goal holds
printf '%s\n' "${table[@]}"
