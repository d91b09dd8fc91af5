#!/usr/bin/env bash
# run_batch_bench.sh: batches, TCP Fast Open and stateful tickets across a
# delay line.
#
#   sudo bash bench/run_batch_bench.sh [PART...]
#
# Runs as root. Builds with the release preset in build/release (or in
# BUILD_DIR, configured as the release preset configures its own): libcvssl,
# the PHP extension, the test server, the test PKI, multi_bench and
# delay_line. Then makes two network namespaces joined by delay_line, which
# holds every packet DELAY_MS (default 10) ms each way, so a round trip
# takes 2 x DELAY_MS (20 ms). The client namespace has 10.202.0.1, the
# server namespace 10.202.0.2; nothing leaves them. In both,
# net.ipv4.tcp_fastopen is 3 (client and server), a setting of those
# namespaces alone: the machine's own stays as it is. Clients run with a
# private /etc/hosts in which "localhost" is 10.202.0.2, so that they name
# the server as its certificate does. The test server runs TLS 1.3 (its
# default) with a client certificate required.
#
# PARTs (default: all three, in this order):
#   tickets   the server with stateless tickets (its default) and with
#             --stateful-tickets, on the server namespace's own loopback
#             (no delay): TICKETS (default 500) resumed cvssl_send calls in
#             a row; the resumed ClientHello's size (from the server's log),
#             the server's CPU time per call and the client's
#   batch     N (default 2000) transactions at the delay, server
#             --stateful-tickets: cvssl_send in a row and cvssl_multi at
#             each concurrency of CONCURRENCY (default "8 32 128"), from C
#             (multi_bench); Client::send in a row and Client::sendAll at the
#             same concurrencies, from one PHP process. Wall time, CPU time
#             per transaction against the one in a row, resumed handshakes,
#             and the growth of resident memory at its peak. SEQUENTIAL_N
#             (default N) sets the count of the runs in a row, which take
#             three round trips each (2 minutes for 2000 at 20 ms)
#   fastopen  round trips of a resumed transaction with and without Fast
#             Open (CVSSL_OPT_TCP_FAST_OPEN, Options(tcpFastOpen: true)),
#             server --fast-open --stateful-tickets: RT_COUNT (default 20)
#             sequential transactions after an untimed one, at the delay
#             and at none; net round trips = (median - median at no delay)
#             / RTT. The server namespace's TcpExtTCPFastOpenPassive counter
#             says how many connections came with data in their SYN
#
# Each client run is bounded by CLIENT_TIMEOUT (default 600) seconds. A run
# that fails shows as "failed" in its table (its messages are printed) and
# the script ends with status 1. Every namespace, the relay and the servers
# go on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build/release}

count=${N:-2000}
sequential_count=${SEQUENTIAL_N:-$count}
ticket_count=${TICKETS:-500}
rt_count=${RT_COUNT:-20}
delay_ms=${DELAY_MS:-10}
client_timeout=${CLIENT_TIMEOUT:-600}
read -r -a concurrencies <<< "${CONCURRENCY:-8 32 128}"
for n in "$count" "$sequential_count" "$ticket_count" "$rt_count" "$delay_ms" "$client_timeout" \
         "${concurrencies[@]}"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] ||
        { echo "usage: $0 [tickets|batch|fastopen...] (N, SEQUENTIAL_N, TICKETS, RT_COUNT, DELAY_MS, CLIENT_TIMEOUT, CONCURRENCY: positive integers)" >&2; exit 2; }
done
((count <= 100000 && sequential_count <= 100000 && ticket_count <= 100000 && rt_count <= 1000)) ||
    { echo "$0: at most 100000 transactions per run (1000 for RT_COUNT)" >&2; exit 2; }
for c in "${concurrencies[@]}"; do
    ((c <= 1024)) || { echo "$0: a concurrency is at most 1024" >&2; exit 2; }
done
parts=("$@")
((${#parts[@]})) || parts=(tickets batch fastopen)
for p in "${parts[@]}"; do
    [[ $p == tickets || $p == batch || $p == fastopen ]] ||
        { echo "$0: unknown part $p (tickets, batch, fastopen)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "$0: run as root (network namespaces, TUN devices)" >&2; exit 1; }
for tool in ip unshare php timeout nstat; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[[ -c /dev/net/tun ]] || { echo "$0: /dev/net/tun is missing" >&2; exit 1; }

if [[ -n ${BUILD_DIR:-} ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_BENCH=ON >/dev/null
else
    cmake --preset release >/dev/null
fi
cmake --build "$build" -j2 \
    --target cvssl php_ext cv_test_server test_pki multi_bench delay_line >/dev/null

pki=$build/pki
bench=$build/bench/multi_bench
relay=$build/bench/delay_line
extension=$build/php-ext/modules/libcvphp.so
client_ns=cvbb-client-$$
server_ns=cvbb-server-$$
client_addr=10.202.0.1
server_addr=10.202.0.2
rtt_ms=$((2 * delay_ms))
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-batch-bench.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/..
source "$root/tools/test_server.sh"

server_pid='' port='' relay_pid='' namespaces_made=0 failures=0
stop_relay() {
    [[ -n $relay_pid ]] || return 0
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=''
}
stop_server() {
    stop_test_server "$server_pid"
    server_pid=''
}
cleanup() {
    stop_server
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
for ns in "$client_ns" "$server_ns"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_fastopen=3
done
printf '%s localhost\n' "$server_addr" > "$work/hosts"

# Starts the relay with a delay of $1 ms each way and gives both ends their
# address once its devices exist.
start_line() {
    rm -f "$work/ready"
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

# Starts the test server in the server namespace on address $1 with the
# further options $2...; its log goes to $work/server.log.
start_server() {
    local address=$1
    shift
    : > "$work/server.log"
    rm -f "$work/port"
    start_test_server "$0" server_pid port "$work/port" \
        ip netns exec "$server_ns" "$build/tools/cv_test_server" --host "$address" --port 0 \
        --mode fixed --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" \
        "$@" 2>>"$work/server.log" || exit 1
}

# Runs a command in namespace $1, in a mount namespace of its own where
# /etc/hosts is ours, with the build's library and the test CA.
in_ns() {
    local ns=$1
    shift
    # shellcheck disable=SC2016  # expanded by the inner sh
    timeout "$client_timeout" ip netns exec "$ns" \
        unshare --mount --propagation private \
        sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" \
        env LD_LIBRARY_PATH="$build" SSL_CERT_FILE="$pki/ca.pem" "$@"
}
php_variants=(php -n -d extension="$extension" "$root/bench/php_variants.php")

# Runs "$@" in namespace $ns into $work/out; on failure shows its messages,
# counts the failure and returns 1.
measure() {
    local label=$1 ns=$2
    shift 2
    if ! in_ns "$ns" "$@" > "$work/out" 2> "$work/err"; then
        echo "$0: $label failed:" >&2
        cat "$work/out" "$work/err" | tail -n 20 | sed 's/^/    /' >&2
        failures=$((failures + 1))
        return 1
    fi
}

# The value of field NAME=VALUE in the last line of $work/out.
field() { tail -n1 "$work/out" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
# CPU time of a process so far, in clock ticks (user + system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
median() { sort -g | awk '{ v[NR] = $1 } END { h = (NR - 1) * 0.5 + 1; lo = int(h)
    printf "%.3f", (lo >= NR ? v[NR] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])) }'; }
tfo_passive() {
    ip netns exec "$server_ns" nstat -az TcpExtTCPFastOpenPassive | awk '$1 == "TcpExtTCPFastOpenPassive" { print $2 }'
}

echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)."
echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); Linux $(uname -r);"
echo "$(openssl version); PHP $(php -r 'echo PHP_VERSION;')."

for part in "${parts[@]}"; do
case $part in
tickets)
    echo
    echo "Stateless and stateful tickets: $ticket_count resumed cvssl_send calls in a row on the"
    echo "server namespace's loopback (TLS 1.3, no delay), after one untimed call."
    printf '%-20s %16s %12s %18s %18s %9s\n' server "ClientHello B" "wall ms" "server CPU us/tx" "client CPU us/tx" resumed
    for setup in stateless stateful; do
        flags=()
        [[ $setup == stateful ]] && flags=(--stateful-tickets)
        start_server 127.0.0.1 "${flags[@]}"
        before=$(cpu_ticks "$server_pid")
        if measure "tickets, $setup" "$server_ns" "$bench" sequential "$ticket_count" \
                "$pki/client.pem" 127.0.0.1 "$port"; then
            after=$(cpu_ticks "$server_pid")
            # The ClientHello of the timed, resumed handshakes.
            hello=$(grep ', resumed, ClientHello' "$work/server.log" | tail -n "$ticket_count" |
                    sed 's/.*ClientHello \([0-9]*\) bytes.*/\1/' | median)
            awk -v s="$setup" -v h="$hello" -v w="$(field wall_ms)" -v c="$((after - before))" \
                -v hz="$ticks" -v n="$ticket_count" -v cc="$(field cpu_us_per_tx)" \
                -v r="$(field resumed)" 'BEGIN {
                    printf "%-20s %16.0f %12.1f %18.0f %18.0f %9s\n", s, h, w, 1e6 * c / hz / n, cc, r "/" n }'
        else
            printf '%-20s %16s\n' "$setup" failed
        fi
        stop_server
    done
    echo "(The server's CPU comes from clock ticks of $((1000 / ticks)) ms over the run; it logs"
    echo "each connection in both set-ups.)"
    ;;

batch)
    start_line "$delay_ms"
    start_server "$server_addr" --stateful-tickets --quiet
    echo
    echo "Batches of $count transactions across the delay line (RTT $rtt_ms ms), server"
    echo "--stateful-tickets; in a row: $sequential_count. CPU: the client process, user + system."
    printf '%-6s %-22s %9s %10s %12s %10s %10s %14s %10s\n' client run "wall s" "tx/s" "CPU us/tx" \
        "x in a row" resumed "peak RSS +KiB" "heap KiB"
    # C
    declare -A cpu_seq
    runs=(sequential)
    for c in "${concurrencies[@]}"; do runs+=("$c"); done
    for run in "${runs[@]}"; do
        if [[ $run == sequential ]]; then
            n=$sequential_count label="cvssl_send in a row"
            ok=1; measure "C, in a row" "$client_ns" "$bench" sequential "$n" "$pki/client.pem" localhost "$port" || ok=0
        else
            n=$count label="cvssl_multi, $run at once"
            ok=1; measure "C, multi $run" "$client_ns" "$bench" multi "$n" "$pki/client.pem" localhost "$port" \
                --concurrency "$run" || ok=0
        fi
        if ((ok)); then
            per=$(field cpu_us_per_tx)
            [[ $run == sequential ]] && cpu_seq[c]=$per
            awk -v l="$label" -v w="$(field wall_ms)" -v n="$n" -v per="$per" -v seq="${cpu_seq[c]:-0}" \
                -v r="$(field resumed)" -v rss="$(field rss_kib)" -v peak="$(field peak_rss_kib)" \
                -v heap="$(field heap_kib)" 'BEGIN {
                    printf "%-6s %-22s %9.2f %10.0f %12.0f %10s %10s %14d %10d\n", "C", l, w / 1000,
                        n / (w / 1000), per, (seq > 0 ? sprintf("%.2f", per / seq) : "-"), r "/" n,
                        peak - rss, heap }'
        else
            printf '%-6s %-22s %9s\n' C "$label" failed
        fi
    done
    # PHP
    for run in "${runs[@]}"; do
        if [[ $run == sequential ]]; then
            n=$sequential_count label="Client::send in a row"
            ok=1; measure "PHP, in a row" "$client_ns" "${php_variants[@]}" batch-send "$n" "$pki/client.pem" \
                localhost "$port" || ok=0
        else
            n=$count label="sendAll, $run at once"
            ok=1; measure "PHP, sendAll $run" "$client_ns" "${php_variants[@]}" batch-sendall "$n" \
                "$pki/client.pem" localhost "$port" "$run" || ok=0
        fi
        if ((ok)); then
            # K WALL_US CPU_US RESUMED RSS_KIB PEAK_RSS_KIB PHP_HEAP_KIB
            read -r k wall cpu resumed rss peak php_heap < "$work/out"
            per=$(awk -v c="$cpu" -v k="$k" 'BEGIN { printf "%.1f", c / k }')
            [[ $run == sequential ]] && cpu_seq[php]=$per
            awk -v l="$label" -v w="$wall" -v n="$k" -v per="$per" -v seq="${cpu_seq[php]:-0}" \
                -v r="$resumed" -v rss="$rss" -v peak="$peak" -v heap="$php_heap" 'BEGIN {
                    printf "%-6s %-22s %9.2f %10.0f %12.0f %10s %10s %14d %10d\n", "PHP", l, w / 1e6,
                        n / (w / 1e6), per, (seq > 0 ? sprintf("%.2f", per / seq) : "-"), r "/" n,
                        peak - rss, heap }'
        else
            printf '%-6s %-22s %9s\n' PHP "$label" failed
        fi
    done
    echo "(peak RSS +KiB: how far resident memory rose above its size before the batch, at"
    echo "its peak. heap KiB: for C what the finished batch holds in malloc's heap (replies"
    echo "included) until it is freed; for PHP how far PHP's own allocations rose at their"
    echo "peak (the replies' objects; the library allocates outside PHP's heap).)"
    stop_server
    stop_relay
    ;;

fastopen)
    echo
    echo "Round trips of a resumed transaction, with and without TCP Fast Open: $rt_count in a row"
    echo "after an untimed one, server --fast-open --stateful-tickets; RTT $rtt_ms ms."
    declare -A rt_median rt_tfo
    variants=(c c-tfo php php-tfo)
    declare -A variant_label=([c]="cvssl_send" [c-tfo]="cvssl_send, Fast Open"
        [php]="Client::send" [php-tfo]="Client::send, Fast Open")
    for delay in "$delay_ms" 0; do
        start_line "$delay"
        start_server "$server_addr" --fast-open --stateful-tickets --quiet
        for v in "${variants[@]}"; do
            before=$(tfo_passive)
            case $v in
                c)       cmd=("$bench" sequential $((rt_count)) "$pki/client.pem" localhost "$port" --times) ;;
                c-tfo)   cmd=("$bench" sequential $((rt_count)) "$pki/client.pem" localhost "$port" --times --fast-open) ;;
                php)     cmd=("${php_variants[@]}" client $((rt_count + 1)) "$pki/client.pem" localhost "$port") ;;
                php-tfo) cmd=("${php_variants[@]}" client-fast-open $((rt_count + 1)) "$pki/client.pem" localhost "$port") ;;
            esac
            if measure "${variant_label[$v]}, $delay ms" "$client_ns" "${cmd[@]}"; then
                # multi_bench leaves its untimed call out itself; PHP's first line is it.
                if [[ $v == c* ]]; then
                    rt_median[$delay.$v]=$(grep -v '=' "$work/out" | median)
                else
                    rt_median[$delay.$v]=$(tail -n +2 "$work/out" | median)
                fi
                rt_tfo[$delay.$v]=$(($(tfo_passive) - before))
            else
                rt_median[$delay.$v]=failed
            fi
        done
        stop_server
        stop_relay
    done
    printf '%-26s %12s %12s %6s %7s %14s\n' variant "median ms" "no delay ms" RT "net RT" "SYN with data"
    for v in "${variants[@]}"; do
        m=${rt_median[$delay_ms.$v]} z=${rt_median[0.$v]}
        if [[ $m == failed || $z == failed ]]; then
            printf '%-26s %12s\n' "${variant_label[$v]}" failed
            continue
        fi
        awk -v l="${variant_label[$v]}" -v m="$m" -v z="$z" -v r="$rtt_ms" \
            -v t="${rt_tfo[$delay_ms.$v]}" -v n="$((rt_count + 1))" 'BEGIN {
                printf "%-26s %12.1f %12.1f %6.1f %7.1f %14s\n", l, m / 1000, z / 1000, m / 1000 / r,
                    (m - z) / 1000 / r, t "/" n }'
    done
    echo "(SYN with data: connections the server accepted with the ClientHello in the SYN,"
    echo "of the run's transactions, untimed one included.)"
    ;;
esac
done

echo
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)."
if ((failures)); then
    echo "$0: $failures run(s) failed (see above)" >&2
    exit 1
fi
