#!/usr/bin/env bash
# Runs the C test program against the test server, which it starts first
# (mode fixed, replying REPLY, client certificate required) and stops after.
#
#   run_c_api_test.sh SERVER PKI_DIR REPLY PROGRAM
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 SERVER PKI_DIR REPLY PROGRAM" >&2; exit 2; }
server=$1 pki=$2 reply=$3 program=$4
root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/cv-c-api.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/../..
source "$root/tools/test_server.sh"
server_pid='' port=''
trap 'stop_test_server "$server_pid"; rm -rf "$work"' EXIT

start_test_server "$0" server_pid port "$work/port" \
    "$server" --host 127.0.0.1 --port 0 --mode fixed --reply "$reply" --quiet \
    --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" || exit 1

SSL_CERT_FILE=$pki/ca.pem "$program" "$pki/client.pem" "$port" "$reply"
