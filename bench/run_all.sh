#!/bin/sh
# Every performance ratio of the project in one run, on a release build:
#  - the Google Benchmarks against their OpenSSL counterparts (Base64, SM3 through EVP on
#    both sides and by direct call, SM4-CBC, SM2, Vyr_Sign over HTTP against RSA-2048
#    signing), each side's median of interleaved rounds and the lowest and highest ratio of
#    the rounds, on CPU time (the whole process's for Vyr_Sign, whose work spans threads);
#  - Vyr_Sign of 1 MiB and 16 MiB of data: CPU per body byte and peak memory of the signing
#    path;
#  - server_bench's own 10 MiB / 1 MiB line and its peak memory per request;
#  - the server program itself under Vyr_Sign of 1 MiB and 16 MiB posted by curl: its CPU
#    time and minor page faults per request (bench/large_requests.sh);
#  - the server's listener against nginx (one worker, the same 30-byte answer, the same
#    RSA-2048 server key, the key type the credential reader takes): requests per second
#    under wrk with "Connection: close", one connection at a time; p99 latency of whole
#    connections (connect, TLS handshake, request, answer) timed by curl at 1 and 16
#    connections; and wrk's p99 at 16 connections, whose clock starts only after connect and
#    handshake; medians of the rounds with their range.
# Each side runs pinned to a core of its own, wrk to a third. nginx is installed here when
# missing (never by the test command). The measurements run in a private network namespace
# so that no other program's ports get in the way.
#
# Environment: VELMO_BENCH_BUILD (default build/release), VELMO_BENCH_ROUNDS (5),
# VELMO_BENCH_WRK_SECONDS (5), VELMO_BENCH_CORES ("1 2 3": ours, theirs, wrk).
set -eu
cd "$(dirname "$0")/.."
build=${VELMO_BENCH_BUILD:-build/release}
rounds=${VELMO_BENCH_ROUNDS:-5}
seconds=${VELMO_BENCH_WRK_SECONDS:-5}
set -- ${VELMO_BENCH_CORES:-1 2 3}
ours_core=$1 theirs_core=$2 load_core=$3

if [ -z "${VELMO_BENCH_INSIDE:-}" ]; then
  if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx wrk
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON >/dev/null
  cmake --build "$build" -j3 >/dev/null
  exec unshare -n env VELMO_BENCH_INSIDE=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

bench="$build/bench"
work=$(mktemp -d /tmp/velmo-run-all-XXXXXX)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "== Google Benchmarks: ours against OpenSSL ($rounds interleaved rounds, pinned to core $ours_core)"
for program in base64_bench sm3_bench sm4_bench sm2_bench sign_bench; do
  echo "-- $program"
  VELMO_BENCH_ROUNDS=$rounds taskset -c "$ours_core" "$bench/$program" --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true --benchmark_color=false 2>&1 |
    sed -n '/ours\/OpenSSL/,$p;/BM_VyrSignOverHttp.*_median/p'
done

echo "== server_bench: request completion"
VELMO_BENCH_WRK_SECONDS=1 taskset -c "$ours_core" "$bench/server_bench" --benchmark_repetitions="$rounds" \
  --benchmark_enable_random_interleaving=true --benchmark_color=false 2>/dev/null |
  grep -E '_median|time ratio|peak memory' || true

VELMO_LARGE_INSIDE=1 VELMO_BENCH_ROUNDS=$rounds VELMO_BENCH_CORES="$ours_core $load_core" bench/large_requests.sh "$build"

# --- the listener against nginx ---
answer='{"version":"3.0.26","err":"0"}'
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/temp"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  server {
    listen 127.0.0.1:18080 backlog=128;
    listen 127.0.0.1:18443 ssl backlog=128;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { default_type text/html; return 200 '$answer'; }
  }
}
CONF
taskset -c "$theirs_core" nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "method=Vyr_GetVersion&"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Connection"] = "close"
LUA

# start_ours <http|https>: our listener on core ours_core; its port in $port. Its standard
# input stays open on descriptor 3 until stop_ours.
start_ours() {
  rm -f "$work/ours.in" "$work/ours.out"
  mkfifo "$work/ours.in"
  taskset -c "$ours_core" "$bench/listener_bench" "$1" <"$work/ours.in" >"$work/ours.out" 2>&1 &
  exec 3>"$work/ours.in"
  port=
  for _ in $(seq 100); do
    port=$(awk '/^port /{print $2}' "$work/ours.out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "listener_bench $1 did not start: $(cat "$work/ours.out")" >&2
  exit 1
}
stop_ours() { exec 3>&-; wait "$!" 2>/dev/null || true; }

# wrk_rate <url>: requests per second, one connection, Connection: close.
wrk_rate() {
  taskset -c "$load_core" wrk -t1 -c1 -d"${seconds}s" -s "$work/post.lua" "$1" |
    awk '/Requests\/sec/{print $2}'
}
# wrk_p99 <url> <errors file>: the 99th percentile latency in milliseconds at 16
# connections; wrk's socket error line, if any, is appended to the errors file.
wrk_p99() {
  taskset -c "$load_core" wrk -t1 -c16 -d"${seconds}s" --latency -s "$work/post.lua" "$1" >"$work/wrk.out"
  grep -E 'Socket errors|Non-2xx' "$work/wrk.out" | sed "s|^|  $1: |" >>"$2" || true
  awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) sub(/ms/,"",v); else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$work/wrk.out"
}

# curl_p99 <url> <connections> <requests>: the 99th percentile in milliseconds of whole
# requests on fresh connections (connect, handshake, request, answer: curl's time_total),
# with at most <connections> at once.
curl_p99() {
  : >"$work/curl.cfg"
  for _ in $(seq "$3"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1" >>"$work/curl.cfg"; done
  taskset -c "$load_core" curl -sk -Z --parallel-immediate --parallel-max "$2" -H 'Connection: close' \
    -d 'method=Vyr_GetVersion&' -w '%{time_total}\n' -K "$work/curl.cfg" |
    sort -n | awk '{v[NR]=$1} END{i=int(NR*0.99); if (i<1) i=1; printf "%.3f\n", v[i]*1000}'
}

# summary <label> <file of "ours theirs" lines> <higher|lower>: median of each side, the
# ratio of the medians (ours/nginx for rates, nginx-relative multiple for latency) and
# the range of the per-round ratios.
summary() {
  sort -n -k1 "$2" | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}' >"$work/m1"
  sort -n -k2 "$2" | awk '{a[NR]=$2} END{print a[int((NR+1)/2)]}' >"$work/m2"
  awk -v label="$1" -v kind="$3" -v m1="$(cat "$work/m1")" -v m2="$(cat "$work/m2")" '
    { r = $1 / $2; lo = (NR == 1 || r < lo) ? r : lo; hi = (NR == 1 || r > hi) ? r : hi }
    END {
      if (kind == "higher")
        printf "%s: ours %.0f/s, nginx %.0f/s, ours/nginx %.2f (rounds: %.2f-%.2f of %d)\n", label, m1, m2, m1 / m2, lo, hi, NR
      else
        printf "%s: ours %.2f ms, nginx %.2f ms, ours/nginx %.2f (rounds: %.2f-%.2f of %d)\n", label, m1, m2, m1 / m2, lo, hi, NR
    }' "$2"
}

for mode in http https; do
  start_ours "$mode"
  ours_url="$mode://127.0.0.1:$port/"
  theirs_url="$mode://127.0.0.1:$([ "$mode" = http ] && echo 18080 || echo 18443)/"
  : >"$work/rate-$mode"
  : >"$work/p99-$mode"
  : >"$work/errors-$mode"
  : >"$work/whole1-$mode"
  : >"$work/whole16-$mode"
  for _ in $(seq "$rounds"); do
    echo "$(wrk_rate "$ours_url") $(wrk_rate "$theirs_url")" >>"$work/rate-$mode"
    echo "$(curl_p99 "$ours_url" 1 300) $(curl_p99 "$theirs_url" 1 300)" >>"$work/whole1-$mode"
    echo "$(curl_p99 "$ours_url" 16 1000) $(curl_p99 "$theirs_url" 16 1000)" >>"$work/whole16-$mode"
    echo "$(wrk_p99 "$ours_url" "$work/errors-$mode") $(wrk_p99 "$theirs_url" "$work/errors-$mode")" >>"$work/p99-$mode"
  done
  stop_ours
  echo "== $mode against nginx ($rounds rounds; wrk ${seconds}s, curl 300 and 1000 requests; Connection: close)"
  summary "$mode requests per second, 1 connection (wrk)" "$work/rate-$mode" higher
  summary "$mode p99 of whole connections, 1 connection (curl)" "$work/whole1-$mode" lower
  summary "$mode p99 of whole connections, 16 connections (curl)" "$work/whole16-$mode" lower
  summary "$mode p99 after connect and handshake, 16 connections (wrk)" "$work/p99-$mode" lower
  if [ -s "$work/errors-$mode" ]; then echo "wrk errors at 16 connections:"; cat "$work/errors-$mode"; fi
done
