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
# When this user's server already runs an earlier build, it is ended and this build's is
# started; --stop only ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  echo
  echo "usage: scripts/run.sh [--origin URL]... [--foreground]"
  echo "       scripts/run.sh --stop"
  echo "  --origin URL   a page origin that may call, e.g. https://bank.example (a bare URL works too)"
  echo "  --foreground   serve in this terminal even where the keeper service could run it"
  echo "  --stop         end your own server (the one of this data folder) as the tray's Exit does,"
  echo "                 after a method it is running; builds and installs nothing"
  echo "Reads VELMO_PLATFORM_ROOT (the platform data folder), VELMO_BUILD (an existing build"
  echo "folder to use instead of building build/release) and, in the server, the settings that"
  echo "'velmo_local_sign_server_hxpr --help' lists. Stop the server with Ctrl-C or --stop."
}

new_origins=()
foreground=0
stop=0
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --stop) stop=1; shift ;;
    --origin) [[ $# -ge 2 ]] || { usage >&2; exit 2; }; new_origins+=("$2"); shift 2 ;;
    --origin=*) new_origins+=("${1#--origin=}"); shift ;;
    --foreground) foreground=1; shift ;;
    -*) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) new_origins+=("$1"); shift ;;
  esac
done
if ((stop && (foreground || ${#new_origins[@]}))); then
  echo "run.sh: --stop takes no other option" >&2
  exit 2
fi

data="${VELMO_PLATFORM_ROOT:-$HOME/.local/share/velmo-platform}"
program=velmo_local_sign_server_hxpr

# The process of this user's server for this data folder: a process whose real and effective
# user is this user, that runs the server's program and holds the data folder's
# single-instance lock open. Another account's process is never it, whatever its name, and
# neither is a server of another data folder.
own_server_pid() {
  local lock_prefix entry pid comm uids exe fd
  lock_prefix="$(realpath -m "$data")/mutex/$program."
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    # The kernel keeps 15 characters of the name.
    read -r comm 2>/dev/null <"$entry/comm" || continue
    [[ "$comm" == "${program:0:15}" ]] || continue
    uids=$(awk '/^Uid:/ { print $2, $3 }' "$entry/status" 2>/dev/null) || continue
    [[ "$uids" == "$(id -u) $(id -u)" ]] || continue
    exe=$(readlink "$entry/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    [[ "${exe##*/}" == "$program" ]] || continue
    for fd in "$entry"/fd/*; do
      if [[ "$(readlink "$fd" 2>/dev/null)" == "$lock_prefix"* ]]; then
        echo "$pid"
        return 0
      fi
    done
  done
  return 1
}

# True once process $1, started at clock tick $2, has ended (gone, a zombie, or its number
# taken by a later process).
process_ended() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  [[ "${fields[0]}" == Z || "${fields[19]}" != "$2" ]]
}

# Ends the server process $1 as the tray's Exit does: SIGTERM lets a running method finish,
# cancels an open dialog and releases the signing state. Waits until the process has ended.
stop_server() {
  local pid=$1 stat started fields
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  started=${fields[19]}
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 600); do
    process_ended "$pid" "$started" && return 0
    sleep 0.1
  done
  echo "run.sh: your server (process $pid) did not end within 60 s of SIGTERM" >&2
  return 1
}

keeper_unit=velmo_sign_server_keeper.service
keeper_active() {
  [[ "$(cat /proc/1/comm 2>/dev/null)" == systemd ]] && systemctl is-active --quiet "$keeper_unit" 2>/dev/null
}

if ((stop)); then
  if ! pid=$(own_server_pid); then
    echo "no server of yours runs for $data"
    exit 0
  fi
  stop_server "$pid" || exit 1
  echo "your server (process $pid) has ended"
  keeper_active && echo "note: the keeper service starts it again within about 3 seconds: 'sudo systemctl disable --now $keeper_unit' keeps it stopped" >&2
  exit 0
fi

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
server="$build/server/$program"

# The tools where the README names them: ~/.local/bin (on PATH at the next login on Debian),
# and the software SKF token module in ~/.local/lib/velmo. The folders made here (their
# parents included) are the user's alone whatever the umask: another account that could
# write one could put its own program or token module in the server's way.
bin="$HOME/.local/bin"
lib="$HOME/.local/lib/velmo"
(umask 077 && mkdir -p "$data" "$bin" "$lib")

# True when no account but this user belongs to group $1: none has it as its primary group
# and its member list names no one else (a private group per user, as login.defs'
# USERGROUPS_ENAB gives).
group_holds_only_me() {
  local entry members accounts
  entry=$(getent group "$1") || return 1
  members=${entry##*:}
  [[ -z "$members" || "$members" == "$(id -un)" ]] || return 1
  accounts=$(getent passwd) || return 1
  awk -F: -v gid="$1" -v uid="$(id -u)" '$4 == gid && $3 != uid { other = 1 } END { exit other }' <<<"$accounts"
}

# Run under umask 002, an earlier run.sh made the folders that only this system uses writable
# by the user's group, which the programs refuse. Where that group holds no one but the user,
# no other account could have written there: the folder is made private again, once. Any
# other folder writable by others is left for the programs to name with its mend.
for folder in "$data" "$lib"; do
  [[ -d "$folder" && ! -L "$folder" ]] || continue
  read -r folder_mode folder_owner folder_group < <(stat -c '%a %u %g' "$folder")
  [[ "$folder_owner" == "$(id -u)" ]] && (((8#$folder_mode & 8#022) == 8#020)) &&
    group_holds_only_me "$folder_group" || continue
  chmod 700 "$folder"
  printf 'run.sh: %s was writable by your group (mode %04o, made by an earlier run under umask 002); no other account is in your group, and the folder is yours alone again (mode 0700)\n' \
    "$folder" "$((8#$folder_mode))"
done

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
  "$install_tool" --add-origin "${new_origins[@]}" >/dev/null
fi
echo "allowed page origins: $("$reg" get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' AllowedOrigins 2>/dev/null || true)"

# A demo signing certificate: a self-signed RSA certificate and its key as a PKCS#12,
# imported into the MY store and a key container of the software CSP. Reused while the
# store still holds it.
demo="$data/demo"
(umask 077 && mkdir -p "$demo")
chmod 700 "$demo"
if [[ ! -f "$demo/demo.p12" ]]; then
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 730 -subj "/CN=Velmo Demo Signer/O=Velmo Demo" \
      -addext "keyUsage=critical,digitalSignature,nonRepudiation" \
      -keyout "$demo/demo.key.pem" -out "$demo/demo.pem" 2>/dev/null
    openssl pkcs12 -export -in "$demo/demo.pem" -inkey "$demo/demo.key.pem" -passout pass:demo \
      -out "$demo/demo.p12"
    rm -f "$demo/demo.key.pem"
  )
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

# True when process $1 runs the program file $2: that very file, or a copy of its bytes (the
# keeper's). A server of an earlier build runs a file that a later build replaced.
runs_program() {
  [[ "$(stat -L -c '%d:%i' "/proc/$1/exe" 2>/dev/null)" == "$(stat -L -c '%d:%i' "$2")" ]] ||
    cmp -s "/proc/$1/exe" "$2"
}

# True when the keeper service started process $1: the keeper starts the server from its own folder.
started_by_keeper() {
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  [[ -x "${exe%/*}/velmo_sign_server_keeper" ]]
}

# This user's server when it runs another program than this build's: it is ended and this
# build's serves instead. A run that built nothing new leaves a running server alone.
stale=""
if pid=$(own_server_pid) && ! runs_program "$pid" "$server"; then
  stale=$pid
fi

# Token modules read SOFTHSM2_CONF and VELMO_SOFT_SKF_CONFIG from the server's environment,
# which a running server took when it started: says so for each one set here that the running
# server ($1, when known) does not have, and how to restart it with them.
note_unseen_token_settings() {
  local pid=$1 variable
  for variable in SOFTHSM2_CONF VELMO_SOFT_SKF_CONFIG; do
    [[ -n "${!variable:-}" ]] || continue
    if [[ -n "$pid" ]] && grep -qzxF -- "$variable=${!variable}" "/proc/$pid/environ" 2>/dev/null; then
      continue
    fi
    if [[ -n "$pid" ]] && started_by_keeper "$pid"; then
      echo "note: the running server does not see $variable from this shell: the keeper service started it with the service's environment; add $variable with 'sudo systemctl edit $keeper_unit', then 'sudo systemctl restart $keeper_unit' (the README's token section says how)" >&2
    else
      echo "note: the running server does not see $variable from this shell (a server keeps the environment it started with): stop it with './scripts/run.sh --stop', then run './scripts/run.sh --foreground' again with $variable exported" >&2
    fi
  done
}

if [[ -z "$stale" ]] && url=$(serving_url); then
  echo "a server is already serving on $url (this run starts none). Sign with the demo certificate:"
  sign_line "$url"
  note_unseen_token_settings "$(own_server_pid || true)"
  exit 0
fi

# The keeper service, where systemd runs the machine: it then starts the server in the
# user's session and restarts it when it ends; elsewhere the server runs in the foreground.
# A server the keeper runs is replaced through the keeper, also under --foreground: the
# keeper would start its earlier copy again.
if ((!foreground)) || { [[ -n "$stale" ]] && started_by_keeper "$stale"; }; then
  scripts/install_keeper.sh "$build"
  if [[ "$(cat /proc/1/comm 2>/dev/null)" == systemd ]]; then
    # Token modules read these from the server's environment, which under the keeper is the
    # service's, not this shell's.
    for variable in SOFTHSM2_CONF VELMO_SOFT_SKF_CONFIG; do
      [[ -z "${!variable:-}" ]] ||
        echo "note: a server the keeper service starts does not get $variable from this shell: add it with 'sudo systemctl edit $keeper_unit' (the README's token section says how) or run with --foreground" >&2
    done
    started="started the server"
    if [[ -n "$stale" ]]; then
      echo "your server (process $stale) runs an earlier build: it ends as the tray's Exit does, and the keeper service starts this build's"
      stop_server "$stale" || exit 1
      started="started this build's server"
    fi
    for _ in $(seq 20); do
      if url=$(serving_url); then
        echo "the keeper service $started in your session on $url. Sign with the demo certificate:"
        sign_line "$url"
        exit 0
      fi
      sleep 1
    done
    echo "the keeper service is installed, but no server answers yet on 127.0.0.1:8023 or 8024" >&2
    exit 1
  fi
fi

if [[ -n "$stale" ]]; then
  echo "your server (process $stale) runs an earlier build: it ends as the tray's Exit does, and this build's starts"
  stop_server "$stale" || exit 1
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
