#!/usr/bin/env bash
# Builds the local signing server and starts it in the foreground with a working default
# set-up. On a fresh Debian machine it installs the packages it needs; on the first run it
# writes this installation's TLS credential and settings into the registry stand-in
# ($VELMO_PLATFORM_ROOT, default ~/.local/share/velmo-platform) with root.pem (the
# installation's root, for curl --cacert and the browsers) beside it, and imports a generated
# demo RSA signing certificate with its key into the current user's MY store and a key
# container, so that signing works at once. Later runs reuse both. Page origins allowed to
# call are given with --origin (on any run; later ones are added to the list); requests
# without an Origin header (a local program such as curl) are always served. The tools
# (velmo_reg, velmo_capi, velmo_server_install, the server) are linked into ~/.local/bin.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  echo
  echo "usage: scripts/run.sh [--origin URL]... [--foreground]"
  echo "  --origin URL   a page origin that may call, e.g. https://bank.example (a bare URL works too)"
  echo "  --foreground   serve in this terminal even where the keeper service could run it"
  echo "Reads VELMO_PLATFORM_ROOT (the platform data folder), VELMO_BUILD (an existing build"
  echo "folder to use instead of building build/release) and, in the server, the settings that"
  echo "'velmo_local_sign_server_hxpr --help' lists. Stop the server with Ctrl-C."
}

new_origins=()
foreground=0
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --origin) [[ $# -ge 2 ]] || { usage >&2; exit 2; }; new_origins+=("$2"); shift 2 ;;
    --origin=*) new_origins+=("${1#--origin=}"); shift ;;
    --foreground) foreground=1; shift ;;
    -*) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) new_origins+=("$1"); shift ;;
  esac
done

. scripts/packages.sh
install_missing_packages cmake make g++ pkg-config libssl-dev libsystemd-dev openssl curl libgtk-3-dev libxtst-dev

if [[ -n "${VELMO_BUILD:-}" ]]; then
  build=$VELMO_BUILD
else
  build=build/release
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target velmo_local_sign_server_hxpr velmo_server_install velmo_reg \
    velmo_capi velmo_soft_skf
fi
build=$(cd "$build" && pwd)
server="$build/server/velmo_local_sign_server_hxpr"

data="${VELMO_PLATFORM_ROOT:-$HOME/.local/share/velmo-platform}"
mkdir -p "$data"

# The tools where the README names them: ~/.local/bin (on PATH at the next login on Debian),
# and the software SKF token module in ~/.local/lib/velmo.
bin="$HOME/.local/bin"
lib="$HOME/.local/lib/velmo"
mkdir -p "$bin" "$lib"
for tool in platform/velmo_reg platform/velmo_capi server/velmo_server_install server/velmo_local_sign_server_hxpr; do
  ln -sfn "$build/$tool" "$bin/"
done
[[ -f "$build/testing/soft_skf/libvelmo_soft_skf.so" ]] && ln -sfn "$build/testing/soft_skf/libvelmo_soft_skf.so" "$lib/"
reg="$build/platform/velmo_reg"
install_tool="$build/server/velmo_server_install"

# The installation step, once per data folder; origins given later are added to its list.
if ! "$reg" get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' TlsCredential >/dev/null 2>&1; then
  origins=()
  for origin in "${new_origins[@]}"; do origins+=(--origin "$origin"); done
  "$install_tool" "${origins[@]}" --root-out "$data/root.pem"
elif ((${#new_origins[@]})); then
  "$install_tool" --add-origin "${new_origins[@]}"
fi
echo "allowed page origins: $("$reg" get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' AllowedOrigins 2>/dev/null || true)"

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
# The software CSPs and the stores the server searches (again on every run, for data folders
# made before the stores were).
"$build/platform/velmo_capi" register
if ! "$build/platform/velmo_capi" stores | grep -qi "$thumbprint"; then
  "$build/platform/velmo_capi" import --provider "Microsoft Enhanced RSA and AES Cryptographic Provider" \
    --container velmo-demo --password demo "$demo/demo.p12" >/dev/null
fi

message=$(printf 'hello world!' | base64)
# The curl command that signs with the demo certificate through the server at URL.
sign_line() {
  local cacert=""
  [[ "$1" == https:* ]] && cacert="--cacert $data/root.pem "
  echo "  curl -sS ${cacert}--data-binary 'method=Vyr_Sign&algType=RSA&oriData=$message&' $1"
}

# True when a server answers Vyr_GetVersion at URL (over TLS only under this installation's root).
answers_version() {
  curl -sS --max-time 3 --cacert "$data/root.pem" --data-binary 'method=Vyr_GetVersion&' "$1" 2>/dev/null |
    grep -q '"version"'
}

# True when something listens on TCP port $1 and every listener there is this user's.
own_listener() {
  local uids
  uids=$(awk -v port="$(printf '%04X' "$1")" \
    'FNR > 1 && $4 == "0A" { split($2, local, ":"); if (local[2] == port) print $8 }' /proc/net/tcp /proc/net/tcp6 \
    2>/dev/null)
  [[ -n "$uids" ]] && ! grep -qvx "$(id -u)" <<<"$uids"
}

# The address of a server of this user that answers already, if any. Any local account can
# listen on these ports: a TLS answer under this installation's root can only come from this
# user's server, a plain-HTTP answer only counts from a listener this user owns.
serving_url() {
  local port
  for port in 8023 8024; do
    if answers_version "https://127.0.0.1:$port/"; then
      echo "https://127.0.0.1:$port/"
      return 0
    fi
    if own_listener "$port" && answers_version "http://127.0.0.1:$port/"; then
      echo "http://127.0.0.1:$port/"
      return 0
    fi
  done
  return 1
}

if url=$(serving_url); then
  echo "a server is already serving on $url (this run starts none). Sign with the demo certificate:"
  sign_line "$url"
  exit 0
fi

# The keeper service, where systemd runs the machine: it then starts the server in the
# user's session and restarts it when it ends; elsewhere the server runs in the foreground.
if ((!foreground)); then
  scripts/install_keeper.sh "$build"
  if [[ "$(cat /proc/1/comm 2>/dev/null)" == systemd ]]; then
    # Token modules read these from the server's environment, which under the keeper is the
    # service's, not this shell's.
    for variable in SOFTHSM2_CONF VELMO_SOFT_SKF_CONFIG; do
      [[ -z "${!variable:-}" ]] ||
        echo "note: a server the keeper service starts does not get $variable from this shell: add it with 'sudo systemctl edit velmo_sign_server_keeper.service' (the README's token section says how) or run with --foreground" >&2
    done
    for _ in $(seq 20); do
      if url=$(serving_url); then
        echo "the keeper service started the server in your session on $url. Sign with the demo certificate:"
        sign_line "$url"
        exit 0
      fi
      sleep 1
    done
    echo "the keeper service is installed, but no server answers yet on 127.0.0.1:8023 or 8024" >&2
    exit 1
  fi
fi

# The server says where it listens; the curl command follows that line. The filter outlives
# Ctrl-C so that the server's last lines still show.
announce() {
  trap '' INT TERM
  local line
  while IFS= read -r line; do
    echo "$line"
    if [[ "$line" =~ listening\ on\ (https?://[^ ]+) ]]; then
      echo "Ctrl-C stops it. Sign with the demo certificate:"
      sign_line "${BASH_REMATCH[1]}"
    fi
  done
}
exec "$server" > >(announce)
