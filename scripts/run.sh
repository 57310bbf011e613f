#!/usr/bin/env bash
# Builds the local signing server and starts it in the foreground with a working default
# set-up: on the first run the installation step writes this installation's TLS credential
# and settings into the registry stand-in ($VELMO_PLATFORM_ROOT, default
# ~/.local/share/velmo-platform), and root.pem (the installation's root, for curl --cacert)
# into the build folder. Page origins allowed to call are given as arguments on that first
# run, e.g. ./scripts/run.sh https://bank.example; requests without an Origin header (a local
# program such as curl) are always served.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
install_missing_packages cmake make g++ pkg-config libssl-dev openssl

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target velmo_local_sign_server_hxpr velmo_server_install velmo_reg

if ! "$build/platform/velmo_reg" get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' TlsCredential >/dev/null 2>&1; then
  origins=()
  for origin in "$@"; do origins+=(--origin "$origin"); done
  "$build/server/velmo_server_install" "${origins[@]}" --root-out "$build/root.pem"
fi

echo "serving on 127.0.0.1:8023 (8024 when 8023 is taken); try:"
echo "  curl -sS --cacert $build/root.pem --data-binary 'method=Vyr_GetVersion&' https://127.0.0.1:8023/"
exec "$build/server/velmo_local_sign_server_hxpr"
