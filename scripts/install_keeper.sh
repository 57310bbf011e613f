#!/usr/bin/env bash
# Installs the keeper service with the local signing server in one folder (default
# /opt/velmo, or $VELMO_KEEPER_PREFIX) and starts it, where systemd runs the machine; the
# keeper then starts the server in the active user's session within about 3 seconds and
# again whenever it is not running. Elsewhere (a container without systemd) it says that
# the keeper is not started and changes nothing. The build folder is the first argument
# (default build/release); it is configured and built when needed.
set -euo pipefail
cd "$(dirname "$0")/.."

init=$(cat /proc/1/comm 2>/dev/null || echo unknown)
if [ "$init" != systemd ]; then
  echo "systemd is not running this machine (PID 1 is $init): the keeper service is not started"
  exit 0
fi

build=${1:-build/release}
prefix=${VELMO_KEEPER_PREFIX:-/opt/velmo}
unit=velmo_sign_server_keeper.service
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target velmo_sign_server_keeper velmo_local_sign_server_hxpr

# The keeper starts the server from its own folder only, so both go into the same one.
$sudo install -d -m 0755 "$prefix"
$sudo install -m 0755 "$build/keeper/velmo_sign_server_keeper" "$build/server/velmo_local_sign_server_hxpr" "$prefix/"
sed "s|/opt/velmo/|$prefix/|" "keeper/$unit" | $sudo tee "/etc/systemd/system/$unit" >/dev/null
$sudo systemctl daemon-reload
$sudo systemctl enable "$unit"
$sudo systemctl restart "$unit"
echo "the keeper service runs: systemctl status $unit"
