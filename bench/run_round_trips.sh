#!/usr/bin/env bash
# run_round_trips.sh: how many network round trips one transaction takes.
#
#   sudo bash bench/run_round_trips.sh [N]
#
# Runs as root. Builds with the release preset in build/release (libcvssl,
# the PHP extension, the test server, the test PKI, transaction_bench and
# delay_line), then makes two network namespaces joined by delay_line, a
# user-space link that holds every packet DELAY_MS (default 25) ms each way:
# a round trip takes 2 x DELAY_MS. The client namespace has 10.201.0.1, the
# server namespace 10.201.0.2; nothing leaves them. The test server listens
# on 10.201.0.2 (client certificates required). Clients run with a private
# /etc/hosts in which "localhost" is 10.201.0.2, so that they name the
# server as its certificate does.
#
# For each server set-up
#   TLS 1.2 full      --tls-max 1.2 --no-tickets
#   TLS 1.2 resumed   --tls-max 1.2 (tickets issued)
#   TLS 1.3 full      --tls-min 1.3 --no-tickets
#   TLS 1.3 resumed   --tls-min 1.3 (tickets issued)
# it times N (default 10, or $N) sequential transactions of each variant,
# after one untimed transaction in the same process (which pays the set-up
# and, where the client resumes, gets the first session):
#   (a)  send_stg() through the real php command
#   (a') Cvssl\Client::send
#   (b)  PHP stream_socket_client('tls://...'), PHP's defaults
#   (b') the same with tcp_nodelay
#   (c)  a C++ loop calling cv_send
#   (d)  the limit: one OpenSSL context, a full handshake per transaction
#   (e)  the resumed limit: the same, resuming the previous session
# The whole matrix runs twice: across the delay, and across the same line
# with no delay (the local cost: CPU, the relay, the TUN devices).
#
# The table gives, per set-up and variant: the median time with the delay,
# the median with none, round trips = median / RTT, and the net round trips
# = (median - median without delay) / RTT, both rounded to 0.1; the RTT is
# 2 x DELAY_MS. "resumed" counts the timed transactions whose handshake the
# server reports as resumed. A compact matrix of the net round trips ends it.
#
# Every namespace, the relay and the servers go on every way out; each client
# run is bounded by CLIENT_TIMEOUT (default 120) seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release

count=${1:-${N:-10}}
delay_ms=${DELAY_MS:-25}
client_timeout=${CLIENT_TIMEOUT:-120}
for n in "$count" "$delay_ms" "$client_timeout"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [N] (N, DELAY_MS, CLIENT_TIMEOUT: positive integers)" >&2; exit 2; }
done
((count <= 1000)) || { echo "$0: at most 1000 transactions per variant" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "$0: run as root (network namespaces, TUN devices)" >&2; exit 1; }
for tool in ip unshare php timeout; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[[ -c /dev/net/tun ]] || { echo "$0: /dev/net/tun is missing" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release -j2 \
    --target cvssl php_ext cv_test_server test_pki transaction_bench delay_line >/dev/null

pki=$build/pki
bench=$build/bench/transaction_bench
relay=$build/bench/delay_line
extension=$build/php-ext/modules/libcvphp.so
client_ns=cvdl-client-$$
server_ns=cvdl-server-$$
client_addr=10.201.0.1
server_addr=10.201.0.2
rtt_ms=$((2 * delay_ms))
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-round-trips.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/..
source "$root/tools/test_server.sh"

server_pid='' port='' relay_pid='' namespaces_made=0
stop_relay() {
    [[ -n $relay_pid ]] || return 0
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=''
}
cleanup() {
    stop_test_server "$server_pid"
    stop_relay
    if ((namespaces_made)); then
        ip netns delete "$client_ns" 2>/dev/null || true
        ip netns delete "$server_ns" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

namespaces_made=1
ip netns add "$client_ns"
ip netns add "$server_ns"
ip -n "$client_ns" link set lo up
ip -n "$server_ns" link set lo up
printf '%s localhost\n' "$server_addr" > "$work/hosts"

# Starts the relay with a delay of $1 ms each way and gives both ends their
# address once its devices exist.
start_line() {
    rm -f "$work/ready"
    echo "$1 ms each way:" >> "$work/relay.log"
    "$relay" --client-ns "$client_ns" --server-ns "$server_ns" --delay-ms "$1" \
        --ready-file "$work/ready" 2>>"$work/relay.log" &
    relay_pid=$!
    local _
    for _ in $(seq 100); do
        [[ -s $work/ready ]] && break
        kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.log" >&2; echo "$0: the delay line did not start" >&2; exit 1; }
        sleep 0.05
    done
    [[ -s $work/ready ]] || { echo "$0: the delay line did not get ready" >&2; exit 1; }
    ip -n "$client_ns" addr add "$client_addr/24" dev cvdl0
    ip -n "$server_ns" addr add "$server_addr/24" dev cvdl0
    ip -n "$client_ns" link set cvdl0 up
    ip -n "$server_ns" link set cvdl0 up
}

# Runs a command in the client namespace, in a mount namespace of its own
# where /etc/hosts is ours.
in_client() {
    # shellcheck disable=SC2016  # expanded by the inner sh
    timeout "$client_timeout" ip netns exec "$client_ns" \
        unshare --mount --propagation private \
        sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" \
        env LD_LIBRARY_PATH="$build" SSL_CERT_FILE="$pki/ca.pem" "$@"
}

cases=(tls12-full tls12-resumed tls13-full tls13-resumed)
declare -A case_label=(
    [tls12-full]="TLS 1.2 full" [tls12-resumed]="TLS 1.2 resumed"
    [tls13-full]="TLS 1.3 full" [tls13-resumed]="TLS 1.3 resumed")
declare -A case_flags=(
    [tls12-full]="--tls-max 1.2 --no-tickets" [tls12-resumed]="--tls-max 1.2"
    [tls13-full]="--tls-min 1.3 --no-tickets" [tls13-resumed]="--tls-min 1.3")
variants=(a a2 b b1 c d e)
declare -A variant_label=(
    [a]="(a) send_stg"
    [a2]="(a') Client::send"
    [b]="(b) php stream"
    [b1]="(b') stream, nodelay"
    [c]="(c) cv_send loop"
    [d]="(d) limit, full"
    [e]="(e) limit, resumed"
)

# Runs count+1 transactions of one variant in one process against $port;
# prints one duration (microseconds) per line, the first one left out.
run_variant() {
    local total=$((count + 1))
    local php=(php -n -d extension="$extension" "$root/bench/php_variants.php")
    case $1 in
        a)  in_client "${php[@]}" send_stg "$total" "$pki/client.pem" localhost "$port" ;;
        a2) in_client "${php[@]}" client "$total" "$pki/client.pem" localhost "$port" ;;
        b)  in_client "${php[@]}" stream "$total" "$pki/client.pem" localhost "$port" ;;
        b1) in_client "${php[@]}" stream-nodelay "$total" "$pki/client.pem" localhost "$port" ;;
        c)  in_client "$bench" send "$total" "$pki/client.pem" localhost "$port" ;;
        d)  in_client "$bench" limit "$total" "$pki/client.pem" localhost "$port" ;;
        e)  in_client "$bench" resumed "$total" "$pki/client.pem" localhost "$port" ;;
    esac | tail -n +2
}

# Handshakes the server logged from line $1 on: of the last $count, how many
# it resumed.
resumed_since() {
    tail -n +"$1" "$work/server.log" | grep 'handshake done' | tail -n "$count" | grep -c ', resumed' || true
}

declare -A median p10 p90 resumed
for delay in "$delay_ms" 0; do
    start_line "$delay"
    echo "Delay line up: $delay ms each way; load average $(cut -d' ' -f1-3 /proc/loadavg)." >&2
    for c in "${cases[@]}"; do
        : > "$work/server.log"
        rm -f "$work/port"
        # shellcheck disable=SC2086  # the flags are words
        start_test_server "$0" server_pid port "$work/port" \
            ip netns exec "$server_ns" "$build/tools/cv_test_server" --host "$server_addr" --port 0 \
            --mode fixed --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" \
            ${case_flags[$c]} 2>>"$work/server.log" || exit 1
        for v in "${variants[@]}"; do
            from=$(($(wc -l < "$work/server.log") + 1))
            if ! run_variant "$v" > "$work/times" || [[ $(wc -l < "$work/times") -ne $count ]]; then
                echo "$0: ${variant_label[$v]} (${case_label[$c]}, $delay ms each way) failed" >&2
                exit 1
            fi
            k=$delay.$c.$v
            read -r "median[$k]" "p10[$k]" "p90[$k]" < <(sort -g "$work/times" | awk '
                { v[NR] = $1 / 1000 }
                function pct(p,   h, lo) {
                    h = (NR - 1) * p + 1; lo = int(h)
                    return lo >= NR ? v[NR] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])
                }
                END { printf "%.3f %.3f %.3f\n", pct(0.5), pct(0.1), pct(0.9) }')
            resumed[$k]=$(resumed_since "$from")
        done
        stop_test_server "$server_pid"
        server_pid=''
        echo "  done: ${case_label[$c]}" >&2
    done
    stop_relay
done

round_trips() { awk -v t="$1" -v z="${2:-0}" -v r="$rtt_ms" 'BEGIN { printf "%.1f", (t - z) / r }'; }

echo "Round trips per transaction across a delay line of $delay_ms ms each way (RTT $rtt_ms ms),"
echo "$count timed transactions per row after one untimed one in the same process;"
echo "times measured inside the client process (process start not included)."
echo "'no delay' is the same line with 0 ms: the local cost. RT = median / RTT;"
echo "net RT = (median - median with no delay) / RTT. 'resumed': timed handshakes"
echo "the server reports as resumed."
echo "The relay's counts:"
sed 's/^delay_line: /    /; s/^\([0-9]\)/  \1/' "$work/relay.log"
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)."
echo
printf '%-16s %-22s %10s %15s %10s %6s %7s %8s\n' \
    server variant "median ms" "p10-p90 ms" "no delay" RT "net RT" resumed
for c in "${cases[@]}"; do
    for v in "${variants[@]}"; do
        k=$delay_ms.$c.$v z=0.$c.$v
        printf '%-16s %-22s %10.1f %15s %10.1f %6s %7s %8s\n' "${case_label[$c]}" "${variant_label[$v]}" \
            "${median[$k]}" "$(printf '%.1f-%.1f' "${p10[$k]}" "${p90[$k]}")" "${median[$z]}" \
            "$(round_trips "${median[$k]}")" "$(round_trips "${median[$k]}" "${median[$z]}")" \
            "${resumed[$k]}/$count"
    done
done

echo
echo "Net round trips per transaction:"
printf '%-22s' ''
for c in "${cases[@]}"; do printf ' %16s' "${case_label[$c]}"; done
echo
for v in "${variants[@]}"; do
    printf '%-22s' "${variant_label[$v]}"
    for c in "${cases[@]}"; do
        printf ' %16s' "$(round_trips "${median[$delay_ms.$c.$v]}" "${median[0.$c.$v]}")"
    done
    echo
done
