#!/bin/sh
# The real server process under large requests: Vyr_Sign of 1, 16 and 40 MiB of data
# posted by curl over HTTPS, one request at a time, to a server started from a release
# build with a fresh data folder (installation data and one demo RSA signing certificate).
# Per size: the server process's CPU time (user + system, from /proc/<pid>/stat) and minor
# page faults per request, CPU per body byte, and each larger size's ratio of CPU per byte to
# that of 1 MiB.
# Medians over the rounds after one warm-up request of each size; in each round the sizes
# take turns.
#
# Usage: bench/large_requests.sh [build folder] (default build/release, built here when
# missing). Environment: VELMO_BENCH_ROUNDS (5), VELMO_BENCH_CORES ("1 2 3": the server's
# core, curl's core). Runs inside a private network namespace so that port 8023 is free.
set -eu
cd "$(dirname "$0")/.."
build=${1:-${VELMO_BENCH_BUILD:-build/release}}
rounds=${VELMO_BENCH_ROUNDS:-5}
set -- ${VELMO_BENCH_CORES:-1 2 3}
server_core=$1 client_core=$2

if [ -z "${VELMO_LARGE_INSIDE:-}" ]; then
  if [ ! -x "$build/server/velmo_local_sign_server_hxpr" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON >/dev/null
    cmake --build "$build" -j3 --target velmo_local_sign_server_hxpr velmo_server_install velmo_capi >/dev/null
  fi
  exec unshare -n env VELMO_LARGE_INSIDE=1 VELMO_BENCH_BUILD="$build" sh -c 'ip link set lo up && exec "$0"' "$0"
fi

work=$(mktemp -d /tmp/velmo-large-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export VELMO_PLATFORM_ROOT="$work/platform"
mkdir -p "$VELMO_PLATFORM_ROOT"
"$build/server/velmo_server_install" --root-out "$work/root.pem" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Large Request Signer" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -passout pass:bench -out "$work/signer.p12"
"$build/platform/velmo_capi" register >/dev/null
"$build/platform/velmo_capi" import --provider "Microsoft Enhanced RSA and AES Cryptographic Provider" \
  --container bench --password bench "$work/signer.p12" >/dev/null

# body <MiB>: a Vyr_Sign form whose data is that many MiB of random bytes in the request's
# Base64 (the page's "+" "/" "=" sent as "-" "_" "~"), without zero bytes.
body() {
  printf 'method=Vyr_Sign&algType=RSA&oriData=' >"$work/body-$1"
  head -c $(($1 << 20)) /dev/urandom | tr '\0' '\1' | base64 -w0 | tr '+/=' '-_~' >>"$work/body-$1"
  printf '&' >>"$work/body-$1"
}
sizes="1 16 40"
for mib in $sizes; do body "$mib"; done

taskset -c "$server_core" "$build/server/velmo_local_sign_server_hxpr" </dev/null >"$work/server.out" 2>&1 &
server_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/.*listening on \(https\{0,1\}:\/\/[^ ]*\).*/\1/p' "$work/server.out" | head -n1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the server did not start: $(cat "$work/server.out")" >&2; exit 1; }

# cpu_and_faults: "<user+system ticks> <minor faults>" of the server process.
cpu_and_faults() { awk '{print $14 + $15, $10}' "/proc/$server_pid/stat"; }

# post <MiB>: one request; fails unless the answer holds a signature.
post() {
  taskset -c "$client_core" curl -sS --cacert "$work/root.pem" -H 'Expect:' \
    --data-binary "@$work/body-$1" "$url" >"$work/answer"
  grep -q '"signData":"[^"]' "$work/answer" || { echo "no signature for $1 MiB: $(head -c 300 "$work/answer")" >&2; exit 1; }
}

# measure <MiB> <requests>: "<CPU ms> <minor faults>" of the server per request, over that
# many requests of that size (the clock ticks in 10 ms).
measure() {
  before=$(cpu_and_faults)
  for _ in $(seq "$2"); do post "$1"; done
  after=$(cpu_and_faults)
  echo "$before $after" | awk -v hz="$(getconf CLK_TCK)" -v n="$2" '{print ($3 - $1) * 1000 / hz / n, ($4 - $2) / n}'
}

median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

echo "== the server process under Vyr_Sign of large data ($rounds rounds after a warm-up, $url)"
for mib in $sizes; do post "$mib"; done
# The sizes take turns, as a page's requests do: each round 16 MiB of data in 1 MiB
# requests, then one request of each larger size.
for _ in $(seq "$rounds"); do
  for mib in $sizes; do measure "$mib" $((mib == 1 ? 16 : 1)) >>"$work/rounds-$mib"; done
done
for mib in $sizes; do
  cpu=$(cut -d' ' -f1 "$work/rounds-$mib" | median)
  faults=$(cut -d' ' -f2 "$work/rounds-$mib" | median)
  bytes=$(stat -c %s "$work/body-$mib")
  echo "$cpu $faults $bytes" | awk -v mib="$mib" \
    '{printf "%2d MiB: server CPU %.1f ms per request, %.2f ns per body byte, %.0f minor page faults per request\n", mib, $1, $1 * 1e6 / $3, $2}'
  echo "$cpu $bytes" >"$work/per-byte-$mib"
done
for mib in $sizes; do
  [ "$mib" = 1 ] && continue
  paste -d' ' "$work/per-byte-1" "$work/per-byte-$mib" |
    awk -v mib="$mib" '{printf "%d MiB / 1 MiB CPU per body byte ratio %.2f\n", mib, ($3 / $4) / ($1 / $2)}'
done
