#!/usr/bin/env bash
# Opens the bank page by hand in Debian's Chromium on this desktop, against a server started
# with ./scripts/run.sh https://bank.example.test:8443 (that origin allowed at installation).
# Chromium runs with a HOME of its own under build/browser-page, whose NSS database trusts a
# test CA made here and the installation's root (build/release/root.pem); the page is served
# from bank.example.test (mapped to 127.0.0.1, its address counted as public), so Chromium
# asks for the loopback-network permission as it does on a bank's site.
set -euo pipefail
cd "$(dirname "$0")/../.."

root_pem=build/release/root.pem
dir=build/browser-page
port=8443
host=bank.example.test
[ -f "$root_pem" ] || { echo "no $root_pem: start ./scripts/run.sh https://$host:$port first" >&2; exit 1; }

mkdir -p "$dir/home/.pki/nssdb"
if [ ! -f "$dir/page.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 30 \
    -subj '/CN=Velmo test page CA' -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/page.key" -out "$dir/page.csr" -subj "/CN=$host" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' \
    "$host" >"$dir/page.ext"
  openssl x509 -req -in "$dir/page.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
    -extfile "$dir/page.ext" -out "$dir/page.pem" 2>/dev/null
fi
# The installation's root changes with each installation: trust the current one.
db="sql:$dir/home/.pki/nssdb"
[ -f "$dir/home/.pki/nssdb/cert9.db" ] || certutil -N -d "$db" --empty-password
certutil -D -d "$db" -n 'Velmo installation root' 2>/dev/null || true
certutil -A -d "$db" -n 'Velmo installation root' -t C,, -i "$root_pem"
certutil -A -d "$db" -n 'Velmo test page CA' -t C,, -i "$dir/ca.pem"

node testing/browser/page_server.js --cert "$dir/page.pem" --key "$dir/page.key" --port "$port" &
page_server=$!
trap 'kill "$page_server"' EXIT

sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
HOME="$PWD/$dir/home" chromium "${sandbox[@]}" --user-data-dir="$PWD/$dir/profile" --no-first-run \
  --host-resolver-rules="MAP $host 127.0.0.1" --ip-address-space-overrides="127.0.0.1:$port=public" \
  "https://$host:$port/page.html?port=${VELMO_SERVER_PORT:-8023}"
