#!/usr/bin/env bash
# Download benchmark: a body from a loopback nginx copied into a file through pullKit, against
# "curl -o" on the same server in the same run; then the peak memory of both.
#   bench/download.sh [SIZE_MIB]     (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
port=${BENCH_PORT:-18790}

scripts/deps
scripts/build >/dev/null
tool=build/bench/pullkit_download

work=$(mktemp -d)
trap 'scripts/static-server stop "$work/nginx"; rm -rf "$work"' EXIT
mkdir -p "$work/root"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/root/body.bin"
scripts/static-server start "$work/root" "$port" "$work/nginx"
url="http://127.0.0.1:$port/body.bin"

hyperfine --warmup 1 --runs 5 --export-json "$work/times.json" \
  -n curl "curl -s -o $work/curl.out $url" \
  -n pullKit "$tool $url $work/pullkit.out"
cmp "$work/curl.out" "$work/pullkit.out"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
curl_kib=$(peak curl -s -o "$work/curl.out" "$url")
ours_kib=$(peak "$tool" "$url" "$work/pullkit.out")
python3 - "$work/times.json" "$curl_kib" "$ours_kib" "$size_mib" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
c, p = runs["curl"]["mean"], runs["pullKit"]["mean"]
print(f"download of {sys.argv[4]} MiB: pullKit/curl time ratio {p / c:.3f} "
      f"(goal <= 1.10); peak memory pullKit {int(sys.argv[3]) / 1024:.1f} MiB, "
      f"curl {int(sys.argv[2]) / 1024:.1f} MiB (goal < 64 MiB)")
PY
