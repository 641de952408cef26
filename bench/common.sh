# Functions the benchmark scripts share; sourced, never run.

# A word quoted for the shell.
q() { printf '%q' "$1"; }
# $1 / $2 with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Whether $1 <= $2, as numbers.
atMost() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# Makes a throwaway certificate authority ($1/ca.pem) and a server certificate it signed
# ($1/server.pem, $1/server.key) for the IP addresses given after the authority's name $2, once:
# a directory made before is kept.
makeAuthority() {
  local tls=$1 name=$2 host=$3 alt
  shift 2
  [ -f "$tls/.complete" ] && return
  echo "Making a throwaway certificate authority in $tls ..."
  rm -rf "$tls" && mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=$name" -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  alt=$(printf 'IP:%s,' "$@")
  printf '%s\n' "subjectAltName=${alt%,}" "basicConstraints=CA:FALSE" \
    "extendedKeyUsage=serverAuth" >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 3650 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
  touch "$tls/.complete"
}

# Stops the nginx whose state directory is $1 (its nginx.pid), waiting up to 5 s for it to end.
stopNginx() {
  local pid
  [ -f "$1/nginx.pid" ] || return 0
  pid=$(cat "$1/nginx.pid")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
}

# The up-to-date check's set in $1 (made): $2 files of 4 KiB cut from one random stream, and
# three large files of $3 bytes.
makeCheckSet() {
  mkdir -p "$1"
  (cd "$1" &&
    head -c $(($2 * 4096)) /dev/urandom | split -b 4096 -a 5 -d - small- &&
    for i in 1 2 3; do head -c "$3" /dev/urandom >"big-$i.pak"; done)
}

# The full update's set in $1 (made), $2 bytes of mixed sizes: 2 files of 1/4, 8 of 1/32, 64 of
# 1/512, the last 1/8 in files of 64 KiB.
makeFullSet() {
  mkdir -p "$1"
  (cd "$1" &&
    for i in 1 2; do head -c $(($2 / 4)) /dev/urandom >"quarter-$i.pak"; done &&
    for i in $(seq 1 8); do head -c $(($2 / 32)) /dev/urandom >"part-$i.pak"; done &&
    for i in $(seq 1 64); do head -c $(($2 / 512)) /dev/urandom >"piece-$i.pak"; done &&
    head -c $(($2 / 8)) /dev/urandom | split -b 65536 -a 5 -d - chunk-)
}

# The manifest of the set $1/$2, in the oldest form (name and MD5 alone), as $1/$2/version.dat,
# with the set's names in $1/$2.names and its `md5sum` lines in $1/$2.md5.
listSet() {
  (cd "$1/$2" &&
    find . -maxdepth 1 -type f ! -name '.*' ! -name version.dat -printf '%P\n' | sort >../"$2.names" &&
    xargs -a ../"$2.names" -d '\n' md5sum >../"$2.md5" &&
    awk '{ print substr($0, 35) "," $1 }' ../"$2.md5" >version.dat)
}
