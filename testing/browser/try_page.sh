#!/usr/bin/env bash
# Opens a bank page in Debian's Chromium against a server started with
#   ./scripts/run.sh --origin https://bank.example.test:8443
# (that origin allowed, on the first run or any later one). Chromium runs with a HOME of its
# own under build/browser-page (or $VELMO_TRY_PAGE_DIR), whose NSS database trusts a test CA
# made here and the installation's root ($VELMO_PLATFORM_ROOT/root.pem, default
# ~/.local/share/velmo-platform/root.pem); the page is served from bank.example.test (mapped
# to 127.0.0.1, its address counted as public), so Chromium asks for the loopback-network
# permission as it does on a bank's site.
#
#   testing/browser/try_page.sh [--pages DIR] [--page NAME] [--headless]
#
# --pages serves your own folder of .html and .js files (default: the bank page here);
# --page names the page to open (default page.html); the server's port is found by asking
# 8023 and 8024, or taken from VELMO_SERVER_PORT. --headless grants the permission, presses
# the page's "sign" button without a display and prints what the page shows: its whole text
# ("sign.page=...") and its usual fields ("sign.FIELD=value" lines).
# What it needs and lacks it installs first: Debian's chromium, libnss3-tools (certutil) and
# nodejs, and for --headless npm and puppeteer-core (the version package.json names, into
# the npm folder beside the profile) unless NODE_PATH already offers it.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/../.."

pages=$PWD/testing/browser
page=page.html
headless=0
while (($#)); do
  case "$1" in
    --pages) pages=$2; shift 2 ;;
    --page) page=$2; shift 2 ;;
    --headless) headless=1; shift ;;
    *) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
pages=$(cd "$caller" && cd "$pages" && pwd)

data="${VELMO_PLATFORM_ROOT:-$HOME/.local/share/velmo-platform}"
root_pem="$data/root.pem"
dir=${VELMO_TRY_PAGE_DIR:-$PWD/build/browser-page}
port=8443
host=bank.example.test
origin="https://$host:$port"

# Every 15 seconds until it is ended, how long npm has been at work.
say_npm_still_works() {
  local waited=0 nap=""
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  while :; do
    sleep 15 &
    nap=$!
    wait "$nap"
    waited=$((waited + 15))
    echo "  npm is still at work after $waited s" >&2
  done
}

# What it needs, before anything else.
. scripts/packages.sh
install_missing_packages chromium libnss3-tools nodejs curl openssl
if ((headless)) && ! node -e "require.resolve('puppeteer-core')" 2>/dev/null; then
  # Some nodejs builds carry their own npm and conflict with Debian's npm package.
  command -v npm >/dev/null || install_missing_packages npm
  mkdir -p "$dir/npm"
  wanted="puppeteer-core@$(node -p "require('./testing/browser/package.json').dependencies['puppeteer-core']")"
  # npm says nothing until it ends, and where the registry cannot be reached it retries for
  # a minute or more: say what is going on meanwhile.
  echo "installing $wanted from the npm registry into $dir/npm (npm is silent until it ends; where it cannot reach the registry it gives up after a minute or more)" >&2
  say_npm_still_works &
  ticker=$!
  # npm's own words stay in a file and are shown when it fails: without the registry (no
  # network, a proxy) the reason is npm's.
  npm_status=0
  npm install --prefix "$dir/npm" --no-audit --no-fund --loglevel=error "$wanted" >"$dir/npm/install.log" 2>&1 ||
    npm_status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if ((npm_status != 0)); then
    tail -n 20 "$dir/npm/install.log" | sed 's/^/  npm: /' >&2
    echo "npm could not install $wanted from $(npm config get registry 2>/dev/null || echo 'its registry') (npm's reason above, its whole output in $dir/npm/install.log)." >&2
    echo "Point npm at a registry you can reach (npm config set registry URL), or install $wanted where you can and run this again with NODE_PATH set to its node_modules folder; without --headless the page opens in a Chromium window and needs no puppeteer-core." >&2
    exit 1
  fi
  export NODE_PATH="$(cd "$dir/npm/node_modules" && pwd)${NODE_PATH:+:$NODE_PATH}"
fi

[ -f "$root_pem" ] || { echo "no $root_pem: start ./scripts/run.sh --origin $origin first" >&2; exit 1; }

server_port=${VELMO_SERVER_PORT:-}
if [ -z "$server_port" ]; then
  for candidate in 8023 8024; do
    if curl -sS --max-time 3 --cacert "$root_pem" --data-binary 'method=Vyr_GetVersion&' \
      "https://127.0.0.1:$candidate/" 2>/dev/null | grep -q '"version"'; then
      server_port=$candidate
      break
    fi
  done
fi
[ -n "$server_port" ] || { echo "no server answers on https://127.0.0.1:8023/ or 8024: start ./scripts/run.sh --origin $origin" >&2; exit 1; }

mkdir -p "$dir/home/.pki/nssdb"
dir=$(cd "$dir" && pwd)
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

node testing/browser/page_server.js --cert "$dir/page.pem" --key "$dir/page.key" --port "$port" --root "$pages" &
page_server=$!
trap 'kill "$page_server" 2>/dev/null || true' EXIT
# Node takes a while to start on a busy machine: wait for the page server's answer.
page_server_answers() { curl -sk --max-time 5 -o /dev/null "https://127.0.0.1:$port/$page"; }
deadline=$((SECONDS + 60))
until page_server_answers; do
  kill -0 "$page_server" 2>/dev/null || { echo "the page server (node testing/browser/page_server.js) ended before it served $page" >&2; exit 1; }
  ((SECONDS < deadline)) || { echo "the page server does not serve https://127.0.0.1:$port/$page after 60 s" >&2; exit 1; }
  sleep 0.1
done

url="$origin/$page?port=$server_port"
if ((headless)); then
  HOME="$dir/home" node testing/browser/drive.js --headless --page "$url" --page-port "$port" \
    --profile "$dir/profile" --map "$host" --grant "$origin" --click sign
  exit 0
fi
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
HOME="$dir/home" chromium "${sandbox[@]}" --user-data-dir="$dir/profile" --no-first-run \
  --host-resolver-rules="MAP $host 127.0.0.1" --ip-address-space-overrides="127.0.0.1:$port=public" "$url"
