#!/usr/bin/env bash
# Builds the local signing server and starts it in the foreground with a working default
# set-up. On a fresh Debian machine it installs the packages it needs; on the first run it
# writes this installation's TLS credential and settings into the registry stand-in
# ($VELMO_PLATFORM_ROOT, default ~/.local/share/velmo-platform) with root.pem (the
# installation's root, for curl --cacert) beside it, and imports a generated
# demo RSA signing certificate with its key into the current user's MY store and a key
# container, so that signing works at once. Later runs reuse both. Page origins allowed to
# call are given as arguments on the first run, e.g. ./scripts/run.sh https://bank.example;
# requests without an Origin header (a local program such as curl) are always served.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  echo
  echo "usage: scripts/run.sh [page origin]..."
  echo "Reads VELMO_PLATFORM_ROOT (the platform data folder) and, in the server, the settings"
  echo "that 'velmo_local_sign_server_hxpr --help' lists. Stop the server with Ctrl-C."
  exit 0
fi

. scripts/packages.sh
install_missing_packages cmake make g++ pkg-config libssl-dev libsystemd-dev openssl curl libgtk-3-dev libxtst-dev

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmo_local_sign_server_hxpr velmo_server_install velmo_reg velmo_capi

data="${VELMO_PLATFORM_ROOT:-$HOME/.local/share/velmo-platform}"

# The installation step, once per data folder.
if ! "$build/platform/velmo_reg" get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' TlsCredential >/dev/null 2>&1; then
  origins=()
  for origin in "$@"; do origins+=(--origin "$origin"); done
  mkdir -p "$data"
  "$build/server/velmo_server_install" "${origins[@]}" --root-out "$data/root.pem"
fi

# The keeper service, where systemd runs the machine: it then starts the server in the
# user's session and restarts it when it ends; elsewhere the server runs in the foreground.
keeper_runs=0
scripts/install_keeper.sh "$build"
[[ "$(cat /proc/1/comm 2>/dev/null)" == systemd ]] && keeper_runs=1

# A demo signing certificate: a self-signed RSA certificate and its key as a PKCS#12,
# imported into the MY store and a key container of the software CSP. Reused while the
# store still holds it.
demo="$data/demo"
mkdir -p "$demo"
chmod 700 "$demo"
if [[ ! -f "$demo/demo.p12" ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 730 -subj "/CN=Velmo Demo Signer/O=Velmo Demo" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation" \
    -keyout "$demo/demo.key.pem" -out "$demo/demo.pem" 2>/dev/null
  openssl pkcs12 -export -in "$demo/demo.pem" -inkey "$demo/demo.key.pem" -passout pass:demo \
    -out "$demo/demo.p12"
  rm -f "$demo/demo.key.pem"
fi
thumbprint=$(openssl x509 -in "$demo/demo.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
if ! "$build/platform/velmo_capi" stores | grep -qi "$thumbprint"; then
  "$build/platform/velmo_capi" register
  "$build/platform/velmo_capi" import --provider "Microsoft Enhanced RSA and AES Cryptographic Provider" \
    --container velmo-demo --password demo "$demo/demo.p12" >/dev/null
fi

cacert=()
[[ -f "$data/root.pem" ]] && cacert=(--cacert "$data/root.pem")
message=$(printf 'hello world!' | base64)
sign_line="  curl -sS ${cacert[*]} --data-binary 'method=Vyr_Sign&algType=RSA&oriData=$message&' https://127.0.0.1:8023/"
if ((keeper_runs)); then
  echo "the keeper service starts the server in your session (127.0.0.1:8023, 8024 when 8023 is"
  echo "taken). Sign with the demo certificate:"
  echo "$sign_line"
  exit 0
fi
echo "serving on 127.0.0.1:8023 (8024 when 8023 is taken; plain HTTP when the TLS credential"
echo "is not valid); Ctrl-C stops it. Sign with the demo certificate:"
echo "$sign_line"
exec "$build/server/velmo_local_sign_server_hxpr"
