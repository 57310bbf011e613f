#!/usr/bin/env bash
# A newcomer's paths through the README, in a fresh HOME, with the README's own commands
# (the blocks marked "<!-- check: NAME -->") against the programs of an existing build:
#
#   readme_paths.sh demo|own|page|sm2|trypage|port|foreign|bench|choose|softhsm|sm2detached|trypagewait|upgrade|accounts|reinstall|umask002 <build folder>
#
# demo: the run command serves and the README's curl signs with the demo certificate, which
#       openssl verifies; with a second certificate the printed curl answers -1005 (the
#       chooser, with neither display nor terminal, ends as cancelled); a second run says
#       a server is already serving and adds its origin; in a HOME where Chromium made its own
#       NSS database and the user trusts a root of their own there, the README's certutil lines
#       make headless Chromium trust the server and keep the user's root trusted, and its
#       uninstall lines, run from another folder, take the trust and the installation away and
#       leave the user's root.
# own:  the user's own PKCS#12 and a SoftHSM2 token each sign, verified by openssl; a
#       signing-log folder that is not there is told at start.
# page: the README's page, served by try_page.sh, signs in headless Chromium, and after a
#       cancelled PIN says that nothing was signed.
# sm2:  an SM2 PKCS#12 in the store and an SM2 key on the software SKF token each sign, raw
#       and as a SignedData, and the README's recipes for each store's form have openssl
#       verify them; the signing log holds no error about stores that are not there.
# trypage: on a machine without Chromium, certutil, node or puppeteer-core, try_page.sh
#       installs them before anything else, and where npm cannot reach its registry it
#       shows npm's reason and what to do.
# port: with 8023 and 8024 taken the run command ends with the server's start failure and
#       its status 1; with 8023 taken the server says it listens on 8024, and the curl the
#       run command prints for it signs.
# foreign: another account's program answering "version" over plain HTTP on 8023 is no
#       server of this user's: the run command starts one on 8024 and its curl goes there.
# bench: after the run command's configure of build/release, the README's benchmark command
#       configures it with the benchmarks, and its build and run lines name a benchmark
#       target of that build and its program (configured, not built: see the path).
# choose: the README's raw recipe signs with algType=RSA beside an SM2 certificate, and with
#       a second RSA certificate stops with the server's answer (the chooser, with neither
#       display nor terminal, ends as cancelled); its serial recipe gives the form that
#       selects a serial whose first byte is 0x80 or above, which OpenSSL's form does not;
#       the signing log's [ERR] lines are those docs/api.md tells of.
# softhsm: a run with SOFTHSM2_CONF while the set-up's server serves says that the server does
#       not see it; after the README's stop and a new run the README's SoftHSM2 token,
#       registered as it says, signs through the server in the README's raw recipe, which
#       openssl verifies, and after a cancelled PIN the recipe says that nothing was signed.
# sm2detached: a detached SM2 SignedData from the store and from the software SKF token, each
#       verified over the data sent by the README's recipe for the detached form.
# trypagewait: while npm installs puppeteer-core, try_page.sh says what it installs before
#       npm starts and then every 15 s that npm is still at work, and stops saying so when
#       npm has ended.
# upgrade: the user's server runs an earlier build whose program file a rebuild replaced:
#       the run command ends it as Exit does, says so and serves with the new build; a run
#       with nothing rebuilt leaves it alone (and, for a server the keeper started, says how
#       the service gets a token setting); the README's stop command ends it and no
#       process of another account's, nor one of the server's name of another data folder.
# accounts: another account's server started first and has 8023: this account's gets 8024,
#       the README's recipe pointed at it (VELMO_URL) verifies, and at its default address it
#       meets the other server's closed connection (curl error 35), as the README says; the
#       README's page signs in headless Chromium through its port parameter, and fails as
#       the README says when sent to 8023.
# reinstall: under umask 000, the folders the run command makes are the user's alone and
#       root.pem is 0644; the server writes the Firefox line into a profile; two
#       installations each trusted by the README's lines leave one root per database (Chromium's
#       ~/.pki/nssdb where that is there, and no other); the README's stop and uninstall lines
#       leave no root in any database, prefs.js as it was byte for byte, and no ~/.local.
# umask002: an installation the earlier run command made under umask 002 (a private group
#       per user), whose folders are writable by the user's group (0775): the README's
#       upgrade, a plain run again, makes the data folder and ~/.local/lib/velmo the user's
#       alone, says so once and serves; a data folder writable by a group that holds another
#       account is left as it is, and the run stops with the programs' mend.
set -euo pipefail
path=$1
build=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
server_pid=""
holder=""
# Processes a path started besides the server (another account's, an earlier server).
others=()
cleanup() {
  [[ -z "$holder" ]] || kill "$holder" 2>/dev/null || true
  for pid in "${others[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
mkdir -p "$HOME"
unset VELMO_PLATFORM_ROOT DISPLAY WAYLAND_DISPLAY VELMO_DIALOG_SCRIPT VELMO_DIALOG_TRACE
export PATH="$HOME/.local/bin:$PATH" VELMO_BUILD="$build"
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/run.out" ]] && sed 's/^/  run: /' "$work/run.out" >&2
  exit 1
}

# The fenced block that follows "<!-- check: NAME -->" in the README.
readme_block() {
  awk -v marker="<!-- check: $1 -->" '
    $0 == marker { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$src/README.md"
}

run_readme_block() {
  local text
  text=$(readme_block "$1")
  [[ -n "$text" ]] || fail "the README has no block '$1'"
  bash -euo pipefail -c "$text"
}

# Runs a command every 0.1 s until it succeeds; false once $1 seconds have passed (of the
# clock, however busy the machine) without.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# The README's run command in the foreground (no keeper), until its server listens.
start_server() {
  # Emptied here, not only by the job's redirection: the first look may come before the job
  # has opened the file and would read an earlier run's lines.
  : >"$work/run.out"
  "$src/scripts/run.sh" --foreground "$@" </dev/null >"$work/run.out" 2>&1 &
  server_pid=$!
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    grep -q 'listening on https://127.0.0.1:' "$work/run.out" && grep -q 'curl -sS' "$work/run.out" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the run command ended before its server listened"
    sleep 0.1
  done
  fail "no 'listening on' line within 120 s"
}

# A silent listener of this account's on 127.0.0.1:$1 (it may follow an earlier server's
# connections in TIME_WAIT), ended with the path; its process in held_pid once it listens.
hold_port() {
  : >"$work/held.$1"
  python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("held", flush=True); time.sleep(600)' "$1" \
    >"$work/held.$1" 2>&1 &
  held_pid=$!
  others+=("$held_pid")
  wait_until 60 grep -q held "$work/held.$1" || fail "port $1 could not be taken for the test: $(cat "$work/held.$1")"
}

# The URL-safe Base64 of a file's bytes.
url_b64() { base64 -w0 "$1" | tr '+/=' '-_~'; }
unb64() { tr -- '-_~' '+/=' | base64 -d; }
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
ask() {
  curl -sS --cacert "$HOME/.local/share/velmo-platform/root.pem" --data-binary "$1" https://127.0.0.1:8023/
}

# Selects the certificate cert.pem by its serial with algType alg, signs data.txt with it,
# and writes the signature to base.sig and the certificate's public key to base.pub.pem.
select_and_sign() {
  local cert=$1 alg=$2 base=$3 serial answer
  serial=$(openssl x509 -in "$cert" -noout -serial | sed 's/serial=//')
  answer=$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=$alg&")
  [[ "$(echo "$answer" | field err)" == 0 ]] || fail "selecting $serial: $answer"
  answer=$(ask "method=Vyr_Sign&algType=$alg&oriData=$(url_b64 data.txt)&")
  [[ "$(echo "$answer" | field err)" == 0 ]] || fail "signing with $serial: $answer"
  echo "$answer" | field signData | unb64 >"$base.sig"
  openssl x509 -in "$cert" -noout -pubkey >"$base.pub.pem"
}

# Signs data.txt with the RSA certificate cert.pem and has openssl verify the signature.
sign_with_serial_of() {
  select_and_sign "$1" ALL own
  openssl dgst -sha1 -verify own.pub.pem -signature own.sig data.txt || fail "openssl refuses the signature of $1"
}

# Signs data.txt with the SM2 certificate cert.pem into data.sig, with its public key in
# signer.pub.pem, as the README's SM2 recipes expect them.
sign_sm2_with() {
  select_and_sign "$1" SM2 data
  mv data.pub.pem signer.pub.pem
}

# Signs data.txt with the SM2 certificate cert.pem into the attached SignedData data.p7, which
# openssl cms refuses; the README's recipe takes its content and signature out and verifies
# them with signer.pub.pem.
verify_sm2_signed_data_of() {
  local cert=$1 serial answer out
  serial=$(openssl x509 -in "$cert" -noout -serial | sed 's/serial=//')
  answer=$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=SM2&")
  [[ "$(echo "$answer" | field err)" == 0 ]] || fail "selecting $serial: $answer"
  answer=$(ask "method=Vyr_P7_Sign&isDetached=0&algType=SM2&oriData=$(url_b64 data.txt)&")
  [[ "$(echo "$answer" | field err)" == 0 ]] || fail "a SignedData with $serial: $answer"
  echo "$answer" | field signData | unb64 >data.p7
  ! openssl cms -verify -inform DER -in data.p7 -noverify -out /dev/null 2>/dev/null ||
    fail "openssl cms verifies the SM2 SignedData: the README need not give its own recipe"
  rm -f content.txt p7.sig
  out=$(run_readme_block verify-sm2-p7 2>&1) || fail "the README's recipe for an SM2 SignedData of $cert: $out"
  [[ "$out" == *"Signature Verified Successfully"* ]] || fail "openssl did not verify the SignedData of $cert: $out"
  cmp -s data.txt content.txt || fail "the recipe's content is not the data signed"
}

# A self-signed SM2 certificate NAME.pem with its key NAME.key.
make_sm2_cert() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$1.key" 2>/dev/null
  openssl req -x509 -new -key "$1.key" -sm3 -sigopt distid:1234567812345678 -days 30 -subj "/CN=$2/O=Desk" \
    -addext 'keyUsage=critical,digitalSignature,nonRepudiation' -out "$1.pem" 2>/dev/null
}

# The user's own root NAME-root.pem and, issued by it for 127.0.0.1, NAME.pem with its key NAME.key.
make_root_and_leaf() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2" -keyout "$1-root.key" -out "$1-root.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$1-root.pem" -CAkey "$1-root.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

# Opens URL in headless Debian Chromium with this HOME (so with the NSS database Chromium picks
# there) and a profile of its own; prints the page's DOM once it has loaded, or Chromium's
# line that names why it did not load.
chromium_load() {
  local sandbox=() profile
  # Chromium's sandbox refuses to run as root.
  [[ "$(id -u)" -ne 0 ]] || sandbox=(--no-sandbox)
  profile=$(mktemp -d "$work/chromium.XXXXXX")
  timeout 120 chromium --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --dump-dom "$1" 2>"$profile.log" || true
  grep -o 'Page load failed: .*' "$profile.log" || true
}

# The server the run command started says it listens on 8024, and the curl it printed
# signs there.
expect_signing_on_8024() {
  local printed answer
  grep -q 'listening on https://127.0.0.1:8024/' "$work/run.out" || fail "the server does not say it listens on 8024"
  printed=$(grep -m1 'curl -sS' "$work/run.out")
  [[ "$printed" == *"https://127.0.0.1:8024/" ]] || fail "the printed curl does not go to 8024: $printed"
  answer=$(bash -c "$printed")
  [[ "$(echo "$answer" | field err)" == 0 && -n "$(echo "$answer" | field signData)" ]] ||
    fail "the printed curl did not sign: $answer"
}

# Signs data.txt with the SM2 certificate cert.pem into the detached SignedData data.p7, and
# has the README's recipe for the detached form verify it over data.txt.
verify_sm2_detached_of() {
  local cert=$1 serial answer out
  serial=$(openssl x509 -in "$cert" -noout -serial | sed 's/serial=//')
  answer=$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=SM2&")
  [[ "$(echo "$answer" | field err)" == 0 ]] || fail "selecting $serial: $answer"
  answer=$(ask "method=Vyr_P7_Sign&isDetached=1&algType=SM2&oriData=$(url_b64 data.txt)&")
  [[ "$(echo "$answer" | field err)" == 0 ]] || fail "a detached SignedData with $serial: $answer"
  echo "$answer" | field signData | unb64 >data.p7
  openssl x509 -in "$cert" -noout -pubkey >signer.pub.pem
  rm -f p7.sig
  out=$(run_readme_block verify-sm2-p7-detached 2>&1) || fail "the README's recipe for a detached SM2 SignedData of $cert: $out"
  [[ "$out" == *"Signature Verified Successfully"* ]] || fail "openssl did not verify the detached SignedData of $cert: $out"
  # The signature is over the data sent, not over anything the SignedData carries.
  printf 'other data' >other.txt
  ! openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey signer.pub.pem \
    -in other.txt -sigfile p7.sig >/dev/null 2>&1 || fail "the detached signature of $cert verifies over other data"
}

# The signing log $log's length now, and the texts of its error lines after that mark, which
# must be the lines given.
mark_log() { log_mark=$(wc -l <"$log"); }
expect_log_errors_since_mark() {
  local errors
  errors=$(tail -n +$((log_mark + 1)) "$log" | grep '\[ERR\]' | sed 's/^\[[0-9]*\] \[ERR\] \[[^]]*\] //') || true
  [[ "$errors" == "$1" ]] || fail "the signing log's error lines: $errors"
}

# An RSA certificate NAME.pem with its key NAME.key and the PKCS#12 NAME.p12 (password
# s3cret), imported into the store; the serial is OpenSSL's random one unless given.
import_rsa_cert() {
  local serial=()
  [[ -z "${3:-}" ]] || serial=(-set_serial "$3")
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2/O=Desk" "${serial[@]}" \
    -addext 'keyUsage=critical,digitalSignature,nonRepudiation' -keyout "$1.key" -out "$1.pem" 2>/dev/null
  openssl pkcs12 -export -in "$1.pem" -inkey "$1.key" -passout pass:s3cret -out "$1.p12"
  velmo_capi import --password s3cret "$1.p12" >/dev/null || fail "importing $1.p12"
}

case "$path" in
  demo)
    start_server
    grep -q "allowed page origins: *$" "$work/run.out" || fail "a first run without --origin lists an origin"
    out=$(run_readme_block verify-raw) || fail "the README's verification: $out"
    [[ "$out" == *"Verified OK"* ]] || fail "openssl did not verify the README's signature: $out"
    # With a second RSA certificate the printed curl meets the chooser, which a server with
    # neither display nor terminal ends as cancelled.
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Newcomer Second/O=Desk' \
      -addext 'keyUsage=critical,digitalSignature,nonRepudiation' -keyout second.key -out second.pem 2>/dev/null
    openssl pkcs12 -export -in second.pem -inkey second.key -passout pass:s3cret -out second.p12
    velmo_capi import --password s3cret second.p12 >/dev/null || fail "importing a second certificate"
    answer=$(bash -c "$(grep -m1 'curl -sS' "$work/run.out")")
    [[ "$answer" == '{"err":"-1005"}' ]] || fail "the printed curl with two certificates and no terminal: $answer"
    again=$("$src/scripts/run.sh" --foreground --origin https://bank.example </dev/null 2>&1) ||
      fail "a second run failed: $again"
    [[ "$again" == *"already serving on https://127.0.0.1:8023/"* ]] || fail "a second run does not say a server serves: $again"
    [[ "$again" == *"allowed page origins: https://bank.example"* ]] || fail "a later --origin is not added: $again"
    (($(grep -c 'allowed page origins:' <<<"$again") == 1)) || fail "a run with --origin names the origins more than once: $again"
    [[ "$(velmo_reg get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' AllowedOrigins)" == https://bank.example ]] ||
      fail "the origin is not in the installation's list"

    # Chromium has run in this HOME before and made its own NSS database, in which the user
    # trusts a root of their own: a page served under it calls the server.
    make_root_and_leaf own 'Newcomer Own Root'
    mkdir own-pages
    cat >own-pages/call.html <<'PAGE'
<!doctype html><title>call</title><body><script>
const call = new XMLHttpRequest();
try {
  call.open('POST', 'https://127.0.0.1:8023/', false);
  call.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
  call.send('method=Vyr_GetVersion&');
  document.body.textContent = 'answer ' + call.responseText;
} catch (e) {
  document.body.textContent = 'blocked ' + e.name;
}
</script>
PAGE
    node "$src/testing/browser/page_server.js" --cert own.pem --key own.key --port 0 --root own-pages \
      >page_server.out 2>&1 &
    others+=("$!")
    for _ in $(seq 300); do grep -q '^port ' page_server.out && break; sleep 0.1; done
    page_port=$(sed -n 's/^port //p' page_server.out)
    [[ -n "$page_port" ]] || fail "the page server does not listen: $(cat page_server.out)"
    velmo_server_install --add-origin "https://127.0.0.1:$page_port" >/dev/null || fail "allowing the page's origin"
    page="https://127.0.0.1:$page_port/call.html"
    out=$(chromium_load "$page")
    [[ "$out" == *ERR_CERT_AUTHORITY_INVALID* ]] || fail "Chromium loads the page under a root it was not given: $out"
    chromium_db="$HOME/.local/share/pki/nssdb"
    [[ -f "$chromium_db/cert9.db" && ! -e "$HOME/.pki" ]] ||
      fail "Chromium did not make its database in ~/.local/share/pki/nssdb: $(cd "$HOME" && find . -path '*pki*')"
    certutil -A -d "sql:$chromium_db" -n 'Newcomer own root' -t C,, -i own-root.pem
    out=$(chromium_load "$page")
    [[ "$out" == *"blocked NetworkError"* ]] || fail "before the trust lines Chromium reaches the server: $out"

    out=$(run_readme_block trust-root 2>&1) || fail "the README's certutil lines in a fresh profile: $out"
    out=$(chromium_load "$page")
    [[ "$out" == *'answer {"version":'* ]] ||
      fail "after the README's trust lines Chromium does not trust both the user's root and the server: $out"
    [[ ! -e "$HOME/.pki" ]] || fail "the trust lines made ~/.pki/nssdb in front of Chromium's database"
    listed=$(certutil -L -d "sql:$chromium_db")
    [[ "$listed" == *'Newcomer own root'* && "$listed" == *'Velmo installation root'* ]] ||
      fail "Chromium's database does not hold both roots: $listed"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    mkdir elsewhere
    out=$(cd elsewhere && run_readme_block uninstall 2>&1) || fail "the README's uninstall lines: $out"
    listed=$(certutil -L -d "sql:$chromium_db")
    [[ "$listed" != *'Velmo installation root'* ]] || fail "the root is still trusted: $listed"
    [[ "$listed" == *'Newcomer own root'* ]] || fail "uninstalling took the user's own root: $listed"
    for left in .local/share/velmo-platform .local/lib/velmo .local/bin/velmo_reg .local/bin/velmo_local_sign_server_hxpr; do
      [[ ! -e "$HOME/$left" ]] || fail "uninstalling leaves ~/$left"
    done
    ;;
  sm2)
    mkdir -p "$HOME/skf"
    make_sm2_cert "$HOME/skf/token" 'Newcomer SKF SM2'
    printf '[device dev1]\n[application dev1/app]\npin = 123456\n[container dev1/app/sm2]\ntype = 2\nsign_cert = %s\nsign_key = %s\n' \
      "$HOME/skf/token.pem" "$HOME/skf/token.key" >"$HOME/skf/token.conf"
    export VELMO_SOFT_SKF_CONFIG="$HOME/skf/token.conf"
    # The token's PIN for its raw signature and its SignedData.
    printf 'type 123456\nok\ntype 123456\nok\n' >"$work/dialogs.txt"
    export VELMO_DIALOG_SCRIPT="$work/dialogs.txt"
    # The signing log, to show that signing logs no error of its own making.
    mkdir "$work/log"
    "$build/platform/velmo_reg" set 'HKCU\SOFTWARE\VELMO_II\Log' SignLogPath sz "$work/log/"
    start_server
    printf 'signed with SM2 by a newcomer' >data.txt

    make_sm2_cert mine 'Newcomer Store SM2'
    openssl pkcs12 -export -in mine.pem -inkey mine.key -passout pass:s3cret -out mine.p12
    out=$(velmo_capi import --password s3cret mine.p12) || fail "importing the SM2 PKCS#12: $out"
    sign_sm2_with mine.pem
    [[ $(stat -c %s data.sig) == 64 ]] || fail "a store's SM2 signature is not 64 bytes of r and s"
    out=$(run_readme_block verify-sm2-store 2>&1) || fail "the README's recipe for a store's SM2 signature: $out"
    [[ "$out" == *"Signature Verified Successfully"* ]] || fail "openssl did not verify the store's SM2 signature: $out"
    verify_sm2_signed_data_of mine.pem

    velmo_reg set 'HKLM\SOFTWARE\VELMO_II\Cryptography\SKF\Provider\Soft' SKFImagePath sz \
      "$HOME/.local/lib/velmo/libvelmo_soft_skf.so"
    sign_sm2_with "$HOME/skf/token.pem"
    [[ $(od -An -tx1 -N1 data.sig) == " 30" ]] || fail "a token's SM2 signature is not DER"
    out=$(run_readme_block verify-sm2-token 2>&1) || fail "the README's recipe for a token's SM2 signature: $out"
    [[ "$out" == *"Signature Verified Successfully"* ]] || fail "openssl did not verify the token's SM2 signature: $out"
    verify_sm2_signed_data_of "$HOME/skf/token.pem"
    log="$work/log/velmo_local_sign_server_hxpr_server.txt"
    grep -q 'Sign end' "$log" || fail "no signing log"
    ! grep -q 'CertOpenSystemStore' "$log" || fail "signing logs a store that is not there: $(grep CertOpenSystemStore "$log")"
    ;;
  own)
    # SoftHSM2 keeps its tokens where this configuration says, for the server too.
    mkdir -p "$HOME/softhsm"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$HOME/softhsm" >"$HOME/softhsm2.conf"
    export SOFTHSM2_CONF="$HOME/softhsm2.conf"
    # The token's PIN, typed into the PIN dialog.
    printf 'type 123456\nok\n' >"$work/dialogs.txt"
    export VELMO_DIALOG_SCRIPT="$work/dialogs.txt"
    # A signing log switched on into a folder that is not there is told at start.
    "$build/platform/velmo_reg" set 'HKCU\SOFTWARE\VELMO_II\Log' SignLogPath sz "$work/no-log-here/"
    start_server
    grep -q "the signing log folder $work/no-log-here/ does not exist" "$work/run.out" ||
      fail "the server does not say that the signing log folder is missing"
    printf 'signed by a newcomer' >data.txt

    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Newcomer Own/O=Desk' \
      -addext 'keyUsage=critical,digitalSignature,nonRepudiation' -keyout mine.key -out mine.pem 2>/dev/null
    openssl pkcs12 -export -in mine.pem -inkey mine.key -passout pass:s3cret -out mine.p12
    out=$(echo s3cret | run_readme_block own-pkcs12) || fail "the README's import: $out"
    [[ "$out" == *"CN=Newcomer Own"* ]] || fail "the store does not list the imported certificate: $out"
    sign_with_serial_of mine.pem

    softhsm2-util --init-token --free --label desk --pin 123456 --so-pin 12345678 >/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Newcomer Token/O=Desk' \
      -addext 'keyUsage=critical,digitalSignature,nonRepudiation' -keyout token.key -out token.pem 2>/dev/null
    openssl pkey -in token.key -outform DER -out token.key.der
    openssl x509 -in token.pem -outform DER -out token.der
    module=/usr/lib/softhsm/libsofthsm2.so
    pkcs11-tool --module "$module" --token-label desk --login --pin 123456 --write-object token.key.der \
      --type privkey --id 01 --label desk >/dev/null
    pkcs11-tool --module "$module" --token-label desk --login --pin 123456 --write-object token.der \
      --type cert --id 01 --label desk >/dev/null
    out=$(run_readme_block token) || fail "the README's registration: $out"
    [[ "$out" == *MyToken* ]] || fail "velmo_reg keys does not list the registered module: $out"
    sign_with_serial_of token.pem
    ;;
  page)
    # A software SKF token, whose PIN dialog a server with neither display nor terminal ends as
    # cancelled.
    mkdir -p "$HOME/skf"
    make_sm2_cert "$HOME/skf/token" 'Newcomer Page SKF'
    printf '[device dev1]\n[application dev1/app]\npin = 123456\n[container dev1/app/sm2]\ntype = 2\nsign_cert = %s\nsign_key = %s\n' \
      "$HOME/skf/token.pem" "$HOME/skf/token.key" >"$HOME/skf/token.conf"
    export VELMO_SOFT_SKF_CONFIG="$HOME/skf/token.conf"
    start_server --origin https://bank.example.test:8443
    mkdir pages
    readme_block page >pages/mine.html
    try_mine() { VELMO_TRY_PAGE_DIR="$work/browser" "$src/testing/browser/try_page.sh" --pages pages --page mine.html --headless 2>&1; }
    out=$(try_mine) || fail "try_page.sh: $out"
    [[ "$out" == *"sign.status=signed"* ]] || fail "the README's page did not sign in Chromium: $out"
    [[ "$out" == *"sign.signData="?* ]] || fail "no signature on the page: $out"
    grep '^sign\.page=' <<<"$out" | grep -q ' signed ' || fail "try_page.sh does not print what the page shows: $out"
    # With the token's certificate selected the PIN dialog ends as cancelled: the page says that
    # nothing was signed.
    velmo_reg set 'HKLM\SOFTWARE\VELMO_II\Cryptography\SKF\Provider\Soft' SKFImagePath sz \
      "$HOME/.local/lib/velmo/libvelmo_soft_skf.so"
    serial=$(openssl x509 -in "$HOME/skf/token.pem" -noout -serial | cut -d= -f2)
    case $serial in [89A-F]*) serial=00$serial ;; esac
    [[ "$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=ALL&" | field err)" == 0 ]] || fail "selecting the token"
    out=$(try_mine) || fail "try_page.sh: $out"
    [[ "$out" == *"sign.status=nothing signed: the PIN dialog was cancelled"* ]] && grep -qx 'sign.signData=' <<<"$out" ||
      fail "the README's page after a cancelled PIN: $out"
    ;;
  trypage)
    # A machine without the browser tools: nothing is installed, and apt-get and npm record
    # what they are asked for (npm makes the folder it would fill).
    shims="$work/shims"
    mkdir -p "$shims"
    printf '#!/bin/sh\nexit 1\n' >"$shims/dpkg-query"
    printf '#!/bin/sh\necho "apt-get $*" >>%s/asked\n' "$work" >"$shims/apt-get"
    printf '#!/bin/sh\necho "npm $*" >>%s/asked\nmkdir -p "$3/node_modules"\n' "$work" >"$shims/npm"
    chmod +x "$shims"/*
    out=$(PATH="$shims:$PATH" NODE_PATH="" VELMO_TRY_PAGE_DIR="$work/browser" \
      "$src/testing/browser/try_page.sh" --headless 2>&1) && fail "try_page.sh ran without an installation: $out"
    [[ "$out" == *"start ./scripts/run.sh --origin https://bank.example.test:8443 first"* ]] ||
      fail "try_page.sh does not say to start the server: $out"
    grep -q '^apt-get install .*chromium libnss3-tools nodejs' "$work/asked" ||
      fail "try_page.sh does not install the browser tools: $(cat "$work/asked" 2>/dev/null)"
    grep -q "^npm install --prefix $work/browser/npm .*puppeteer-core@" "$work/asked" ||
      fail "try_page.sh does not install puppeteer-core: $(cat "$work/asked" 2>/dev/null)"
    # Without the package registry npm fails (silently under --silent, as npm does): its
    # reason and what to do are shown.
    printf '#!/bin/sh\nif [ "$1" = config ]; then echo https://registry.npmjs.org/; exit 0; fi\n%s\n%s\n%s\nexit 1\n' \
      'case " $* " in *" --silent "*) exit 1 ;; esac' \
      'echo "npm error code EAI_AGAIN" >&2' \
      'echo "npm error request to https://registry.npmjs.org/puppeteer-core failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org" >&2' \
      >"$shims/npm"
    out=$(PATH="$shims:$PATH" NODE_PATH="" VELMO_TRY_PAGE_DIR="$work/browser2" \
      "$src/testing/browser/try_page.sh" --headless 2>&1) && fail "try_page.sh ran without puppeteer-core: $out"
    [[ "$out" == *"getaddrinfo EAI_AGAIN registry.npmjs.org"* ]] || fail "try_page.sh hides npm's reason: $out"
    [[ "$out" == *"could not install puppeteer-core@"*"from https://registry.npmjs.org/"* && "$out" == *NODE_PATH* ]] ||
      fail "try_page.sh does not say what to do without the registry: $out"
    ;;
  port)
    # Both ports taken: the server cannot start, and the run command, which runs it in the
    # foreground, ends with its text and its status.
    hold_port 8023
    hold_port 8024
    second=$held_pid
    status=0
    out=$("$src/scripts/run.sh" --foreground </dev/null 2>&1) || status=$?
    [[ "$out" == *"ERROR: bind fail,Unable to start service"* ]] || fail "with both ports taken the run command does not say why: $out"
    ((status == 1)) || fail "with both ports taken the run command ended with status $status: $out"
    kill "$second"
    wait "$second" 2>/dev/null || true
    start_server
    expect_signing_on_8024
    ;;
  foreign)
    # uid 65534's program on 8023 answers every request as a server would.
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import http.server
class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = b"{\"version\":\"3.0.26\",\"err\":\"0\"}"
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 8023), Answer)
print("held", flush=True)
server.serve_forever()' >"$work/held" 2>&1 &
    holder=$!
    wait_until 60 grep -q held "$work/held" || fail "port 8023 could not be taken by uid 65534: $(cat "$work/held")"
    [[ "$(curl -sS --data-binary 'method=Vyr_GetVersion&' http://127.0.0.1:8023/)" == *'"version"'* ]] ||
      fail "the other account's program does not answer"
    start_server
    grep -q 'already serving' "$work/run.out" && fail "another account's program was taken for a server"
    expect_signing_on_8024
    ;;
  bench)
    # The README's benchmark command after the run command, in a clone of its own (links to
    # the sources): run.sh's configure of build/release, then the README's as written. The
    # build and the run are not made here (a release build of the benchmarks takes minutes):
    # the README's build line must name a target of that build and its run line that
    # target's program.
    clone="$work/clone"
    mkdir "$clone"
    for entry in "$src"/* "$src"/.[!.]*; do
      [[ -e "$entry" && "$(basename "$entry")" != build && "$(basename "$entry")" != .git ]] && ln -s "$entry" "$clone/"
    done
    cd "$clone"
    run_configure=$(grep -m1 'cmake -S \. -B "$build"' "$src/scripts/run.sh") || fail "run.sh configures no build"
    out=$(bash -euo pipefail -c "build=build/release; $run_configure" 2>&1) || fail "run.sh's configure: $out"
    mapfile -t lines < <(readme_block bench)
    ((${#lines[@]} == 3)) || fail "the README's benchmark block is not configure, build and run: ${lines[*]}"
    [[ "${lines[0]}" == "cmake -S . -B build/release "* ]] || fail "the block does not configure build/release: ${lines[0]}"
    out=$(bash -euo pipefail -c "${lines[0]}" 2>&1) || fail "the README's configure after run.sh's: $out"
    grep -qx 'VELMO_BENCH:BOOL=ON' build/release/CMakeCache.txt ||
      fail "after run.sh the README's configure leaves the benchmarks off: $(grep VELMO_BENCH build/release/CMakeCache.txt)"
    [[ "${lines[1]}" =~ ^cmake\ --build\ build/release\ .*--target\ ([a-z0-9_]+)$ ]] ||
      fail "the block's build line names no target: ${lines[1]}"
    target=${BASH_REMATCH[1]}
    cmake --build build/release --target help >targets.txt
    grep -qx "\.\.\. $target" targets.txt || fail "build/release has no target $target"
    [[ "${lines[2]}" == "build/release/bench/$target" ]] || fail "the block does not run $target's program: ${lines[2]}"
    grep -q -- "-o $target " "build/release/bench/CMakeFiles/$target.dir/link.txt" ||
      fail "$target's program is not build/release/bench/$target"
    ;;
  choose)
    mkdir "$work/log"
    "$build/platform/velmo_reg" set 'HKCU\SOFTWARE\VELMO_II\Log' SignLogPath sz "$work/log/"
    start_server
    # An SM2 certificate beside the demo one: algType=RSA offers only the demo certificate.
    make_sm2_cert sm2 'Newcomer Choice SM2'
    openssl pkcs12 -export -in sm2.pem -inkey sm2.key -passout pass:s3cret -out sm2.p12
    velmo_capi import --password s3cret sm2.p12 >/dev/null || fail "importing the SM2 PKCS#12"
    log="$work/log/velmo_local_sign_server_hxpr_server.txt"
    mark_log
    out=$(run_readme_block verify-raw 2>&1) || fail "the README's raw recipe beside an SM2 certificate: $out"
    [[ "$out" == *"Verified OK"* ]] || fail "openssl did not verify the README's signature beside an SM2 certificate: $out"
    # A signature that succeeds leaves error lines only about the token lists not registered.
    expect_log_errors_since_mark 'ptq_acx_getPkcs11ProviderNamesByWow vcore_wreg_getKeys failed -1033(-110021)'

    # A second RSA certificate, whose serial's first byte is 0xA1: the chooser ends as
    # cancelled, and the recipe stops with the server's answer before openssl reads anything.
    import_rsa_cert mine 'Newcomer High Serial' 0xA1
    rm -f data.sig signer.pem
    out=$(run_readme_block verify-raw 2>&1) && fail "the README's raw recipe went on without a signature: $out"
    [[ "$out" == *'the server answers {"err":"-1005"}'* ]] || fail "the recipe does not show the server's answer: $out"
    [[ ! -e data.sig && ! -e signer.pem ]] || fail "the recipe went on after the server's answer: $out"

    # OpenSSL prints that serial without its leading zero byte, which selection needs.
    [[ "$(openssl x509 -in mine.pem -noout -serial)" == serial=A1 ]] || fail "the certificate's serial is not A1"
    [[ "$(ask 'method=Vyr_SelectCertBySn&SN=A1&algType=RSA&')" == '{"err":"-3011"}' ]] ||
      fail "OpenSSL's form of the serial selects"
    sn=$(run_readme_block serial) || fail "the README's serial recipe: $sn"
    [[ "$sn" == SN=00A1 ]] || fail "the README's serial recipe gives $sn"
    mark_log
    answer=$(ask "method=Vyr_SelectCertBySn&$sn&algType=ALL&")
    [[ "$(echo "$answer" | field err)" == 0 ]] || fail "selecting with $sn: $answer"
    expect_log_errors_since_mark "$(printf '%s\n' \
      'ptq_acx_getSkfProviderNamesByWow vcore_wreg_getKeys failed -1035 (-110021)' \
      'ptq_acx_getAll360SkfProvidersByWow vcore_wreg_getValue failed -1036 (-110021)' \
      'ptq_acx_getPkcs11ProviderNamesByWow vcore_wreg_getKeys failed -1033(-110021)')"
    [[ "$(echo "$answer" | field signCert | unb64 | openssl x509 -inform DER -noout -subject)" == *"Newcomer High Serial"* ]] ||
      fail "$sn selects another certificate: $answer"
    printf 'signed by a chosen serial' >data.txt
    answer=$(ask "method=Vyr_Sign&algType=RSA&oriData=$(url_b64 data.txt)&")
    echo "$answer" | field signData | unb64 >mine.sig
    openssl x509 -in mine.pem -noout -pubkey >mine.pub.pem
    openssl dgst -sha1 -verify mine.pub.pem -signature mine.sig data.txt >/dev/null ||
      fail "openssl refuses the signature of the certificate selected by $sn: $answer"
    # A serial whose first byte is below 0x80 keeps OpenSSL's form.
    mkdir low
    cp sm2.pem low/mine.pem
    sn=$(cd low && run_readme_block serial) || fail "the README's serial recipe: $sn"
    [[ "$sn" == "SN=$(openssl x509 -in sm2.pem -noout -serial | cut -d= -f2)" ]] ||
      fail "the recipe changes a serial below 0x80: $sn"
    mark_log
    [[ "$(ask "method=Vyr_SelectCertBySn&$sn&algType=SM2&" | field err)" == 0 ]] || fail "selecting with $sn"
    expect_log_errors_since_mark "$(printf '%s\n' \
      'ptq_acx_getSkfProviderNamesByWow vcore_wreg_getKeys failed -1035 (-110021)' \
      'ptq_acx_getAll360SkfProvidersByWow vcore_wreg_getValue failed -1036 (-110021)')"
    ;;
  softhsm)
    # The set-up's server runs, started before there was a token.
    start_server
    out=$(run_readme_block softhsm-token 2>&1) || fail "the README's SoftHSM2 token: $out"
    [[ -f "$HOME/softhsm2.conf" && -f token.pem ]] || fail "the README's lines make no configuration or certificate: $out"
    [[ ! -e token.key && ! -e token.key.der ]] || fail "the README's lines leave the token's key in a file"
    out=$(run_readme_block token) || fail "the README's registration: $out"
    serial=$(openssl x509 -in token.pem -noout -serial | cut -d= -f2)
    case $serial in [89A-F]*) serial=00$serial ;; esac
    # SoftHSM2 keeps its tokens where the README's configuration says, for the server too: a run
    # with it while that server serves starts none, and says that the server does not see it.
    export SOFTHSM2_CONF="$HOME/softhsm2.conf"
    again=$("$src/scripts/run.sh" --foreground </dev/null 2>&1) || fail "a run while the server serves: $again"
    [[ "$again" == *"already serving on https://127.0.0.1:8023/"* ]] || fail "a run while the server serves: $again"
    [[ "$again" == *"the running server does not see SOFTHSM2_CONF"*"./scripts/run.sh --stop"* ]] ||
      fail "a run with SOFTHSM2_CONF does not say that the running server does not see it: $again"
    [[ "$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=RSA&")" == '{"err":"-3011"}' ]] ||
      fail "the server started without SOFTHSM2_CONF offers the token"
    # The README's way: stop it, then start it with the setting. The PIN dialog is cancelled
    # once, then the token's PIN is typed.
    out=$(cd "$src" && run_readme_block stop 2>&1) || fail "the README's stop command: $out"
    wait "$server_pid" || true
    server_pid=""
    printf 'cancel\ntype 123456\nok\n' >"$work/dialogs.txt"
    export VELMO_DIALOG_SCRIPT="$work/dialogs.txt"
    start_server
    again=$("$src/scripts/run.sh" --foreground </dev/null 2>&1) || fail "a run while the server serves: $again"
    [[ "$again" == *"already serving"* && "$again" != *"does not see"* ]] ||
      fail "a run with the SOFTHSM2_CONF of the running server: $again"
    # After a cancelled PIN the README's raw recipe stops with its own sentence.
    [[ "$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=RSA&" | field err)" == 0 ]] || fail "selecting the token"
    out=$(run_readme_block verify-raw 2>&1) && fail "the README's raw recipe went on after a cancelled PIN: $out"
    [[ "$out" == *'the server signed nothing: its answer {"signCert":"","err":"0"} holds no signData'* ]] ||
      fail "the recipe does not say that a cancelled PIN signed nothing: $out"
    [[ ! -e data.sig && ! -e signer.pem ]] || fail "the recipe went on after a cancelled PIN: $out"
    # With the PIN typed the token signs, and the recipe's openssl verifies.
    [[ "$(ask "method=Vyr_SelectCertBySn&SN=$serial&algType=RSA&" | field err)" == 0 ]] || fail "selecting the token"
    out=$(run_readme_block verify-raw 2>&1) || fail "the README's raw recipe with the token: $out"
    [[ "$out" == *"Verified OK"* ]] || fail "openssl did not verify the token's signature: $out"
    [[ "$(openssl x509 -in signer.pem -noout -fingerprint)" == "$(openssl x509 -in token.pem -noout -fingerprint)" ]] ||
      fail "the token's certificate did not sign"
    ;;
  sm2detached)
    mkdir -p "$HOME/skf"
    make_sm2_cert "$HOME/skf/token" 'Newcomer Detached SKF'
    printf '[device dev1]\n[application dev1/app]\npin = 123456\n[container dev1/app/sm2]\ntype = 2\nsign_cert = %s\nsign_key = %s\n' \
      "$HOME/skf/token.pem" "$HOME/skf/token.key" >"$HOME/skf/token.conf"
    export VELMO_SOFT_SKF_CONFIG="$HOME/skf/token.conf"
    # The token's PIN for its SignedData.
    printf 'type 123456\nok\n' >"$work/dialogs.txt"
    export VELMO_DIALOG_SCRIPT="$work/dialogs.txt"
    start_server
    printf 'signed detached with SM2 by a newcomer' >data.txt
    make_sm2_cert mine 'Newcomer Detached Store'
    openssl pkcs12 -export -in mine.pem -inkey mine.key -passout pass:s3cret -out mine.p12
    velmo_capi import --password s3cret mine.p12 >/dev/null || fail "importing the SM2 PKCS#12"
    verify_sm2_detached_of mine.pem
    velmo_reg set 'HKLM\SOFTWARE\VELMO_II\Cryptography\SKF\Provider\Soft' SKFImagePath sz \
      "$HOME/.local/lib/velmo/libvelmo_soft_skf.so"
    verify_sm2_detached_of "$HOME/skf/token.pem"
    ;;
  trypagewait)
    # A machine without the browser tools, whose npm waits for a registry it cannot reach. It
    # sees try_page.sh's words only through tee's copy, which may lag behind its own start:
    # it waits there for the announcement (so that it was said while npm ran) and then for the
    # 15 s line, and gives up; the order of the words is judged from what try_page.sh printed.
    shims="$work/shims"
    mkdir -p "$shims"
    printf '#!/bin/sh\nexit 1\n' >"$shims/dpkg-query"
    printf '#!/bin/sh\nexit 0\n' >"$shims/apt-get"
    cat >"$shims/npm" <<NPM
#!/bin/sh
if [ "\$1" = config ]; then echo https://registry.npmjs.org/; exit 0; fi
deadline=\$((\$(date +%s) + 120))
said() { grep -q "\$1" '$work/said' 2>/dev/null; }
until said 'installing puppeteer-core@[0-9.]* from the npm registry'; do
  [ "\$(date +%s)" -lt "\$deadline" ] || break
  sleep 0.1
done
said 'installing puppeteer-core@[0-9.]* from the npm registry' && echo announced >'$work/npm-saw'
until said 'npm is still at work after 15 s'; do
  [ "\$(date +%s)" -lt "\$deadline" ] || break
  sleep 0.1
done
echo "npm error request to https://registry.npmjs.org/puppeteer-core failed, reason: getaddrinfo EAI_AGAIN" >&2
exit 1
NPM
    chmod +x "$shims/dpkg-query" "$shims/apt-get" "$shims/npm"
    # The output goes through a pipe that stays open while any part of try_page.sh lives.
    out=$(PATH="$shims:$PATH" NODE_PATH="" VELMO_TRY_PAGE_DIR="$work/browser" \
      "$src/testing/browser/try_page.sh" --headless 2>&1 | tee "$work/said") && fail "try_page.sh ran without puppeteer-core: $out"
    [[ -f "$work/npm-saw" ]] || fail "try_page.sh did not say what it installs while npm ran: $out"
    # The first line that holds a text, 0 when none does.
    line_of() { { grep -n -m1 -e "$1" <<<"$out" || echo 0; } | cut -d: -f1; }
    announced=$(line_of 'installing puppeteer-core@[0-9.]* from the npm registry')
    still=$(line_of 'npm is still at work after 15 s')
    npm_words=$(line_of '^  npm: ')
    ((still > 0)) || fail "try_page.sh is silent while npm works: $out"
    ((announced > 0 && announced < still && announced < npm_words)) ||
      fail "try_page.sh does not say what it installs before npm's words and before npm is still at work: $out"
    [[ "$out" != *"after 30 s"* ]] || fail "try_page.sh still says npm works after npm ended: $out"
    [[ "$out" == *"getaddrinfo EAI_AGAIN"* && "$out" == *"could not install puppeteer-core@"* ]] ||
      fail "try_page.sh does not end with npm's reason: $out"
    ;;
  upgrade)
    # A build folder of its own, with this build's tools, whose server program is this
    # build's with bytes after its end (the loader reads none of them): each rebuild below
    # writes a new file, as the linker does, and the running server keeps the deleted one.
    fake="$work/build"
    mkdir -p "$fake/server" "$fake/testing/soft_skf"
    ln -s "$build/platform" "$fake/platform"
    ln -s "$build/server/velmo_server_install" "$fake/server/"
    ln -s "$build/testing/soft_skf/libvelmo_soft_skf.so" "$fake/testing/soft_skf/"
    program="$fake/server/velmo_local_sign_server_hxpr"
    build_program() {
      { cat "$build/server/velmo_local_sign_server_hxpr"; echo "$1"; } >"$program.new"
      chmod 755 "$program.new"
      mv "$program.new" "$program"
    }
    build_program "earlier build"
    VELMO_BUILD="$fake" start_server
    earlier=$server_pid
    others+=("$earlier")
    mv "$work/run.out" "$work/earlier.out"
    build_program "this build"
    [[ "$(readlink "/proc/$earlier/exe")" == *" (deleted)" ]] || fail "the earlier server does not run a replaced file"

    VELMO_BUILD="$fake" start_server
    grep -q "your server (process $earlier) runs an earlier build" "$work/run.out" ||
      fail "the run command does not say that it replaces the earlier build's server"
    wait "$earlier" || fail "the earlier server did not end as Exit does (status $?)"
    [[ "$(stat -L -c %d:%i "/proc/$server_pid/exe")" == "$(stat -c %d:%i "$program")" ]] ||
      fail "the server that serves is not this build's: $(readlink "/proc/$server_pid/exe")"
    [[ "$(ask 'method=Vyr_GetVersion&')" == *'"version"'* ]] || fail "the new server does not answer"

    again=$(VELMO_BUILD="$fake" "$src/scripts/run.sh" --foreground </dev/null 2>&1) || fail "a run again failed: $again"
    [[ "$again" == *"already serving on https://127.0.0.1:8023/"* ]] || fail "a run with nothing rebuilt does not leave the server: $again"
    kill -0 "$server_pid" || fail "a run with nothing rebuilt ended the server"
    # A server the keeper service started (from the keeper's folder) keeps the service's
    # environment: a run with a token setting says how to give it to the service.
    printf '#!/bin/sh\n' >"$fake/server/velmo_sign_server_keeper"
    chmod 755 "$fake/server/velmo_sign_server_keeper"
    again=$(VELMO_BUILD="$fake" VELMO_SOFT_SKF_CONFIG="$work/token.conf" "$src/scripts/run.sh" --foreground </dev/null 2>&1) ||
      fail "a run with a token setting failed: $again"
    [[ "$again" == *"the running server does not see VELMO_SOFT_SKF_CONFIG"*"sudo systemctl edit velmo_sign_server_keeper.service"* ]] ||
      fail "a run with a token setting does not say how the keeper's server gets it: $again"
    rm "$fake/server/velmo_sign_server_keeper"

    # Another account's process of the server's name, and one of this account's of that name
    # that holds no lock of this data folder (a server of another data folder).
    chmod 711 "$work"
    mkdir -m 755 "$work/theirs" "$work/mine"
    cp "$(command -v sleep)" "$work/theirs/velmo_local_sign_server_hxpr"
    cp "$(command -v sleep)" "$work/mine/velmo_local_sign_server_hxpr"
    setpriv --reuid=65534 --regid=65534 --clear-groups "$work/theirs/velmo_local_sign_server_hxpr" 600 &
    theirs=$!
    others+=("$theirs")
    "$work/mine/velmo_local_sign_server_hxpr" 600 &
    mine=$!
    others+=("$mine")
    runs_from() { [[ "$(readlink "/proc/$1/exe")" == "$2/"* ]]; }
    wait_until 60 runs_from "$theirs" "$work/theirs" && wait_until 60 runs_from "$mine" "$work/mine" ||
      fail "the processes of the server's name did not start"
    [[ "$(awk '/^Uid:/ { print $2 }' "/proc/$theirs/status")" == 65534 ]] || fail "the other account's process is not uid 65534's"

    out=$(cd "$src" && run_readme_block stop 2>&1) || fail "the README's stop command: $out"
    [[ "$out" == *"your server (process $server_pid) has ended"* ]] || fail "the stop command does not say what it ended: $out"
    wait "$server_pid" || fail "the server did not end as Exit does (status $?)"
    server_pid=""
    kill -0 "$theirs" 2>/dev/null || fail "the stop command ended another account's process"
    kill -0 "$mine" 2>/dev/null || fail "the stop command ended a process of another data folder"
    out=$(cd "$src" && run_readme_block stop 2>&1) || fail "the stop command with no server: $out"
    [[ "$out" == "no server of yours runs for $HOME/.local/share/velmo-platform" ]] || fail "the stop command with no server: $out"
    ;;
  accounts)
    # Another account (uid 65534) with an installation of its own started its server first.
    chmod 711 "$work"
    other="$work/other"
    mkdir -m 700 "$other"
    chown 65534:65534 "$other"
    as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$other" VELMO_PLATFORM_ROOT="$other/data" "$@"; }
    as_other "$build/server/velmo_server_install" --root-out "$other/root.pem" >/dev/null ||
      fail "the other account's installation"
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$other" VELMO_PLATFORM_ROOT="$other/data" \
      "$build/server/velmo_local_sign_server_hxpr" </dev/null >"$work/other.out" 2>&1 &
    others+=("$!")
    wait_until 120 grep -q 'listening on' "$work/other.out" || true
    grep -q 'listening on https://127.0.0.1:8023/' "$work/other.out" ||
      fail "the other account's server does not listen on 8023: $(cat "$work/other.out")"

    start_server --origin https://bank.example.test:8443
    expect_signing_on_8024
    out=$(VELMO_URL=https://127.0.0.1:8024/ run_readme_block verify-raw 2>&1) || fail "the README's recipe on 8024: $out"
    [[ "$out" == *"Verified OK"* ]] || fail "openssl did not verify the signature from 8024: $out"
    out=$(run_readme_block verify-raw 2>&1) && fail "the recipe at its default address reached a server of this account: $out"
    # The close comes before or after curl's greeting arrives: the README gives both texts.
    told=no
    while IFS= read -r readme_error; do
      [[ "$out" == *"$readme_error"* ]] && told=yes
    done < <(grep -o 'curl: (35) [^`]*' "$src/README.md")
    [[ "$told" == yes ]] || fail "the other account's server does not answer as the README says: $out"
    # The README's page in Chromium: with the port parameter try_page.sh gives it (the port that
    # answers under this installation's root) it signs; sent to 8023 it fails as the README says.
    mkdir pages
    readme_block page >pages/mine.html
    try_mine() { VELMO_TRY_PAGE_DIR="$work/browser" "$src/testing/browser/try_page.sh" --pages pages --page mine.html --headless 2>&1; }
    out=$(try_mine) || fail "try_page.sh: $out"
    [[ "$out" == *"sign.status=signed"* ]] || fail "the README's page did not sign on 8024: $out"
    readme_blocked=$(grep -o 'shows as `blocked: [^`]*' "$src/README.md" | sed 's/.*`//')
    out=$(VELMO_SERVER_PORT=8023 try_mine) || fail "try_page.sh on 8023: $out"
    [[ -n "$readme_blocked" && "$out" == *"sign.status=$readme_blocked"* ]] ||
      fail "the page sent to another account's server does not show what the README says ($readme_blocked): $out"
    ;;
  reinstall)
    umask 000
    # A Firefox profile with its preferences and its certificate database.
    profile="$HOME/.mozilla/firefox/k2v9q1xe.default-esr"
    mkdir -p "$profile"
    printf 'user_pref("browser.startup.homepage", "about:blank");\n' >"$profile/prefs.js"
    certutil -N -d "sql:$profile" --empty-password
    cp "$profile/prefs.js" "$work/prefs.js.before"
    # Chromium's database where an earlier Chromium made it, ~/.pki/nssdb, which Chromium reads
    # while it is there.
    (umask 077 && mkdir -p "$HOME/.pki/nssdb")
    certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
    start_server
    for folder in .local .local/bin .local/lib .local/lib/velmo .local/share .local/share/velmo-platform; do
      [[ "$(stat -c %a "$HOME/$folder")" == 700 ]] || fail "under umask 000 ~/$folder is $(stat -c %a "$HOME/$folder")"
    done
    [[ "$(stat -c %a "$HOME/.local/share/velmo-platform/root.pem")" == 644 ]] ||
      fail "under umask 000 root.pem is $(stat -c %a "$HOME/.local/share/velmo-platform/root.pem")"
    writable=$(find "$HOME/.local" ! -type l -perm /022 -printf '%m %p\n')
    [[ -z "$writable" ]] || fail "under umask 000 others may write: $writable"
    grep -qx 'user_pref("security.enterprise_roots.enabled", true);' "$profile/prefs.js" ||
      fail "the server did not write the Firefox line the README names: $(cat "$profile/prefs.js")"

    # Copies of the installation's root under the README's name in the NSS database db.
    roots_in() { certutil -L -d "sql:$1" -n 'Velmo installation root' -a 2>/dev/null | grep -c 'BEGIN CERTIFICATE' || true; }
    fingerprint() { openssl x509 -noout -fingerprint -sha256 "$@"; }
    for installation in first second; do
      out=$(run_readme_block trust-root 2>&1) || fail "the README's trust lines ($installation installation): $out"
      [[ ! -e "$HOME/.local/share/pki" ]] || fail "the trust lines made a database beside Chromium's ~/.pki/nssdb"
      for db in "$HOME/.pki/nssdb" "$profile"; do
        (($(roots_in "$db") == 1)) || fail "after the $installation installation $db holds $(roots_in "$db") roots"
        [[ "$(certutil -L -d "sql:$db" -n 'Velmo installation root' -a | fingerprint)" == \
          "$(fingerprint -in "$HOME/.local/share/velmo-platform/root.pem")" ]] || fail "$db trusts another root than the installation's"
      done
      out=$(cd "$src" && run_readme_block stop 2>&1) || fail "the README's stop command: $out"
      wait "$server_pid" || true
      server_pid=""
      # A new installation: the data folder goes, the run command makes a new root.
      [[ $installation == second ]] || { rm -rf "$HOME/.local/share/velmo-platform"; start_server; }
    done

    mkdir elsewhere
    out=$(cd elsewhere && run_readme_block uninstall 2>&1) || fail "the README's uninstall lines: $out"
    for db in "$HOME/.pki/nssdb" "$profile"; do
      (($(roots_in "$db") == 0)) || fail "after uninstalling $db still holds $(roots_in "$db") roots"
    done
    cmp -s "$profile/prefs.js" "$work/prefs.js.before" ||
      fail "uninstalling leaves prefs.js other than before the installation: $(od -c "$profile/prefs.js")"
    [[ ! -e "$HOME/.local" ]] || fail "uninstalling leaves $(find "$HOME/.local")"
    ;;
  umask002)
    umask 002
    data="$HOME/.local/share/velmo-platform"
    stop_own_server() {
      out=$(cd "$src" && run_readme_block stop 2>&1) || fail "the README's stop command: $out"
      wait "$server_pid" || true
      server_pid=""
    }
    start_server
    stop_own_server
    # What the earlier run command left: every folder it made writable by the user's group.
    folders=(.local .local/bin .local/lib .local/lib/velmo .local/share .local/share/velmo-platform)
    for folder in "${folders[@]}"; do chmod 775 "$HOME/$folder"; done
    out=$("$build/platform/velmo_reg" get 'HKLM\SOFTWARE\VELMO_II\LocalSignServer' InstallationId 2>&1) &&
      fail "the fixture's data folder is not refused: $out"
    [[ "$out" == *"$data: the folder is writable by its group (mode 0775)"* ]] || fail "the fixture's data folder: $out"

    start_server
    for folder in .local/share/velmo-platform .local/lib/velmo; do
      [[ "$(stat -c %a "$HOME/$folder")" == 700 ]] || fail "after the upgrade ~/$folder is $(stat -c %a "$HOME/$folder")"
      (($(grep -c "run.sh: $HOME/$folder was writable by your group (mode 0775" "$work/run.out") == 1)) ||
        fail "the run command does not say once that ~/$folder is the user's alone again"
    done
    [[ "$(ask 'method=Vyr_GetVersion&')" == *'"version"'* ]] || fail "the upgraded installation's server does not answer"
    stop_own_server
    start_server
    ! grep -q "was writable by your group" "$work/run.out" || fail "a later run says it again: $(cat "$work/run.out")"
    stop_own_server

    # A group that holds another account: nogroup is nobody's primary group.
    chgrp 65534 "$data"
    chmod 775 "$data"
    out=$("$src/scripts/run.sh" --foreground </dev/null 2>&1) && fail "the run command served from a folder another account could write: $out"
    [[ "$out" == *"$data: the folder is writable by its group (mode 0775); to mend it: chmod 700 $data"* ]] ||
      fail "the run command does not stop with the programs' mend: $out"
    [[ "$(stat -c %a "$data")" == 775 ]] || fail "the run command changed a folder whose group holds another account"
    ;;
  *)
    echo "usage: readme_paths.sh demo|own|page|sm2|trypage|port|foreign|bench|choose|softhsm|sm2detached|trypagewait|upgrade|accounts|reinstall|umask002 <build folder>" >&2
    exit 2
    ;;
esac
echo "the README's $path path works"
