#!/usr/bin/env bash
# run_demo.sh: the first thing to run after cloning.
#
#   bash examples/run_demo.sh
#
# On Debian 12 or 13 it installs the packages that are missing, builds libcvssl, the
# PHP extension, the test server and a throw-away PKI in build/dev (the dev
# preset, shared with tools/run_tests.sh), starts the test server on
# 127.0.0.1 (client certificates required), runs examples/demo.php against it
# through send_stg(), and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/dev

# Installing and building say a line each; their whole output goes to a log
# that is shown only when they fail.
mkdir -p "$build"
log=$build/run_demo.log
: > "$log"
step() {
    local what=$1
    shift
    echo "$what (log: $log)"
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log"
        echo "run_demo.sh: $what failed; the whole log is $log" >&2
        exit 1
    fi
}
step "Installing the Debian packages that are missing" bash tools/install_deps.sh
# The dev preset, as tools/run_tests.sh uses it, so that both share one
# build; only what the demo needs is built here.
step "Configuring build/dev" cmake --preset dev
step "Building libcvssl, the PHP extension, the test server and the test PKI" \
    cmake --build --preset dev --target cvssl php_ext cv_test_server test_pki -j"$(nproc)"

pki=$build/pki
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-demo.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/..
source "$root/tools/test_server.sh"
server_pid='' port=''
trap 'stop_test_server "$server_pid"; rm -rf "$work"' EXIT

start_test_server run_demo.sh server_pid port "$work/port" \
    "$build/tools/cv_test_server" --host 127.0.0.1 --port 0 \
    --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" \
    --reply '<reply status="ok">Hello from the test server</reply>' --quiet || exit 1
echo "Test server listening on 127.0.0.1:$port"

# libcvssl.so is found through LD_LIBRARY_PATH; the test CA is trusted through
# OpenSSL's default verify locations. -n keeps an installed copy of the
# extension from loading beside this one.
LD_LIBRARY_PATH=$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
SSL_CERT_FILE=$pki/ca.pem \
    php -n -d extension="$build/php-ext/modules/libcvphp.so" examples/demo.php \
        "$pki/client.pem" 127.0.0.1 "$port" '<request type="ping" id="1"/>'
