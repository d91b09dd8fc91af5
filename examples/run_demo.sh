#!/usr/bin/env bash
# run_demo.sh: the first thing to run after cloning.
#
#   bash examples/run_demo.sh
#
# On Debian 12 it installs the packages that are missing, builds libcvssl, the
# PHP extension, the test server and a throw-away PKI in ./build, starts the
# test server on 127.0.0.1 (client certificates required), runs
# examples/demo.php against it through send_stg(), and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build

bash tools/install_deps.sh

# Configured once, with the same settings as tools/run_tests.sh so that both
# share one build; only what the demo needs is built here.
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target cvssl php_ext cv_test_server test_pki -j"$(nproc)"

pki=$build/pki
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-demo.XXXXXX")
server_pid=
stop() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop EXIT

"$build/tools/cv_test_server" --host 127.0.0.1 --port 0 \
    --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" \
    --reply '<reply status="ok">Hello from the test server</reply>' \
    --port-file "$work/port" --quiet >/dev/null &
server_pid=$!
for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "run_demo.sh: the test server did not start" >&2; exit 1; }
    sleep 0.1
done
[[ -s $work/port ]] || { echo "run_demo.sh: the test server did not report its port" >&2; exit 1; }
port=$(head -n1 "$work/port")
echo "Test server listening on 127.0.0.1:$port"

# libcvssl.so is found through LD_LIBRARY_PATH; the test CA is trusted through
# OpenSSL's default verify locations. -n keeps an installed copy of the
# extension from loading beside this one.
LD_LIBRARY_PATH=$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
SSL_CERT_FILE=$pki/ca.pem \
    php -n -d extension="$build/php-ext/modules/libcvphp.so" examples/demo.php \
        "$pki/client.pem" 127.0.0.1 "$port" '<request type="ping" id="1"/>'
