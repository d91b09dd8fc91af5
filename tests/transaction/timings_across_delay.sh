#!/usr/bin/env bash
# The phases a reply reports, measured across a delay line of DELAY_MS each
# way (a round trip of twice that) between two network namespaces of the
# test's own: connecting takes one round trip, the TLS 1.3 handshake one
# (full or resumed), the wait for the first byte one. Each must show at
# least 0.9 round trips and less than 1.9, so that a phase charged with
# another's round trip fails. Skips (exit 77) where namespaces or TUN
# devices cannot be made.
#   timings_across_delay.sh BUILD_DIR PROBE DELAY_LINE
set -euo pipefail
build=$1 probe=$2 relay=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
delay_ms=${DELAY_MS:-50}
rtt=$((2 * delay_ms))

skip() {
    echo "skipped: $1"
    exit 77
}
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1 || [[ ! -c /dev/net/tun ]]; then
    skip "needs root, ip netns and /dev/net/tun"
fi

client_ns=cvtm-client-$$ server_ns=cvtm-server-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-timings.XXXXXX")
# shellcheck source=tools/test_server.sh
source "$root/tools/test_server.sh"
server_pid='' relay_pid='' port=''
cleanup() {
    stop_test_server "$server_pid"
    [[ -n $relay_pid ]] && { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; }
    ip netns delete "$client_ns" 2>/dev/null || true
    ip netns delete "$server_ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# Where the namespaces or the line cannot be set up (a chroot, a container),
# the test skips: what it checks comes after.
ip netns add "$client_ns" 2>/dev/null && ip netns add "$server_ns" 2>/dev/null &&
    ip -n "$client_ns" link set lo up && ip -n "$server_ns" link set lo up ||
    skip "no network namespaces can be made here"

"$relay" --client-ns "$client_ns" --server-ns "$server_ns" --delay-ms "$delay_ms" \
    --ready-file "$work/ready" 2>"$work/relay.log" &
relay_pid=$!
for _ in $(seq 100); do
    [[ -s $work/ready ]] && break
    kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.log"; skip "the delay line cannot start here"; }
    sleep 0.05
done
[[ -s $work/ready ]] || { echo "the delay line did not get ready"; exit 1; }
ip -n "$client_ns" addr add 10.202.0.1/24 dev cvdl0 &&
    ip -n "$server_ns" addr add 10.202.0.2/24 dev cvdl0 &&
    ip -n "$client_ns" link set cvdl0 up && ip -n "$server_ns" link set cvdl0 up ||
    skip "the delay line's devices cannot be set up here"

pki=$build/pki
start_test_server timings server_pid port "$work/port" \
    ip netns exec "$server_ns" "$build/tools/cv_test_server" --host 10.202.0.2 --port 0 \
    --mode fixed --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" \
    --stateful-tickets --quiet

# One bare TCP connection first, so that nothing the new devices do on
# their first packets is charged to the exchanges.
ip netns exec "$client_ns" timeout 10 bash -c "exec 3<>/dev/tcp/10.202.0.2/$port" || true

ip netns exec "$client_ns" env LD_LIBRARY_PATH="$build" \
    "$probe" 10.202.0.2 "$port" "$pki/client.pem" "$pki/ca.pem" localhost > "$work/phases"
cat "$work/phases"
# Columns: resumed connect handshake write first_byte total (milliseconds).
awk -v rtt="$rtt" '
    function check(name, ms) {
        if (ms < 0.9 * rtt || ms >= 1.9 * rtt) {
            printf "exchange %d (resumed %d): %s took %.1f ms, not one round trip of %d ms\n", NR, $1, name, ms, rtt
            bad = 1
        }
    }
    { check("connecting", $2); check("the handshake", $3); check("the wait for the first byte", $5)
      if ($2 + $3 + $4 + $5 > $6) { printf "exchange %d: the phases exceed the total\n", NR; bad = 1 } }
    END { if (NR != 2) { print "expected two exchanges"; bad = 1 }; exit bad }
' "$work/phases"
[[ $(awk 'NR == 2 { print $1 }' "$work/phases") == 1 ]] || { echo "the second exchange did not resume"; exit 1; }
echo "every phase took one round trip of $rtt ms"
