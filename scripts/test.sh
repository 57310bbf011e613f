#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, builds the fuzz
# targets with clang, and runs all tests (the fuzz targets for a short time each).
# Installs what the build and the tests need when it is missing. Exit status: the tests'.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
install_missing_packages cmake make g++ clang pkg-config libssl-dev openssl libgtest-dev libgmock-dev \
  libbenchmark-dev libsystemd-dev locales nodejs softhsm2 opensc libp11-kit-dev curl python3 wrk strace \
  libgtk-3-dev libxtst-dev xvfb xauth xdotool trayer fonts-wqy-microhei

# Conversion tests run under a GBK locale too.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN.gbk$'; then
  as_root localedef -i zh_CN -f GBK zh_CN.GBK 2>/dev/null || true
fi
# The desktop screenshots are taken in Simplified Chinese too.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN.utf-\?8$'; then
  as_root localedef -i zh_CN -f UTF-8 zh_CN.UTF-8 2>/dev/null || true
fi

# The plug-in's browser host runs page scripts in Duktape.
install_missing_packages duktape-dev

jobs=$(nproc)

# The libFuzzer targets need clang and a build of their own; the test build below runs each
# of them briefly on its corpus. The benchmarks are compiled here too (under clang, without
# the test build's sanitizers getting in the way of what they measure); both builds treat
# warnings as errors.
fuzz_build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_FUZZ=ON \
  -DVELMO_TESTS=OFF -DVELMO_BENCH=ON -DVELMO_WERROR=ON
cmake --build "$fuzz_build" -j "$jobs"

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_BENCH=OFF -DVELMO_WERROR=ON \
  -DVELMO_FUZZ_BUILD_DIR="$PWD/$fuzz_build"
cmake --build "$build" -j "$jobs"

# A second opinion on SM2 from the npm package sm-crypto, kept inside the build folder.
# Some nodejs builds carry their own npm and conflict with Debian's npm package.
if ! command -v npm >/dev/null; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm ||
    echo "warning: npm could not be installed" >&2
fi
if command -v npm >/dev/null && [ ! -d "$build/npm/node_modules/sm-crypto" ]; then
  npm install --prefix "$build/npm" --no-audit --no-fund --silent sm-crypto@0.5.8 ||
    echo "warning: sm-crypto could not be installed; its cross-checks will be skipped" >&2
fi

# The browser checks: Debian's Chromium under an Xvfb display of their own, certutil for the
# NSS database of their test HOME, xdotool for the desktop dialogs, and puppeteer-core (the
# version testing/browser/package.json names) beside sm-crypto.
install_missing_packages chromium xvfb xauth libnss3-tools xdotool
if command -v npm >/dev/null && [ ! -d "$build/npm/node_modules/puppeteer-core" ]; then
  npm install --prefix "$build/npm" --no-audit --no-fund --silent \
    "puppeteer-core@$(node -p "require('./testing/browser/package.json').dependencies['puppeteer-core']")" ||
    echo "warning: puppeteer-core could not be installed; the browser checks will fail" >&2
fi

# intercept_tls_get_addr=0: up to GCC 13 the runtime takes a dynamic TLS block that happens to
# start 16 bytes into a page for an old glibc header and reads the words before it, so the
# leak checker's tracer now and then dies on the way out of a process that loaded the plug-in.
# Those blocks stay reachable through the thread's DTV, so leaks in them are still found.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
