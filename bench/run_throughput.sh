#!/usr/bin/env bash
# run_throughput.sh: transactions per second with several PHP processes at
# once against one server.
#
#   bash bench/run_throughput.sh [K [PROCS...]]
#
# Builds with the release preset in build/release (libcvssl, the PHP
# extension, the test server, the test PKI) and starts the test server on
# 127.0.0.1 (mode fixed, client certificate required, TLS 1.3 unless
# SERVER_FLAGS says otherwise), once issuing session tickets (the clients
# resume) and once with --no-tickets (every handshake full). For each count
# P of PROCS (default 1 2 4 8) it starts P php processes at once, each doing
# K (default 200, or $K) send_stg() calls in a row, and prints:
#   tx/s wall     P x K over the wall time from the first start to the last
#                 exit (process start and PHP's own set-up included)
#   tx/s in loop  P x K over the longest process's summed transaction times
#                 (what the processes sustain once running)
#   median, p90   per-transaction time over all processes, in ms
#   server CPU    the server's CPU time over the wall time (100% = one core)
#   load          the 1-minute load average at the end of the row
# Each process is bounded by CLIENT_TIMEOUT (default 300) seconds; a failed
# transaction stops the run. The machine's CPU count is printed: with P above
# it, clients and server share the cores and the rate stops growing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release

calls=${1:-${K:-200}}
shift $(($# > 0 ? 1 : 0))
procs=("$@")
((${#procs[@]})) || procs=(1 2 4 8)
client_timeout=${CLIENT_TIMEOUT:-300}
server_flags=${SERVER_FLAGS:---tls-min 1.3}
for n in "$calls" "$client_timeout" "${procs[@]}"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [K [PROCS...]] (positive integers)" >&2; exit 2; }
done
((calls <= 100000)) || { echo "$0: at most 100000 calls per process" >&2; exit 2; }
for p in "${procs[@]}"; do
    ((p <= 64)) || { echo "$0: at most 64 processes at once" >&2; exit 2; }
done
for tool in php timeout; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target cvssl php_ext cv_test_server test_pki >/dev/null

pki=$build/pki
extension=$build/php-ext/modules/libcvphp.so
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-throughput.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/..
source "$root/tools/test_server.sh"

server_pid='' port='' client_pids=()
cleanup() {
    local pid
    for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${client_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    stop_test_server "$server_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ticks=$(getconf CLK_TCK)
# CPU time of a process so far, in clock ticks (user + system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now_ns() { date +%s%N; }

declare -A setup_label=([resumed]="resumed (tickets)" [full]="full (--no-tickets)")
declare -A setup_flags=([resumed]="" [full]="--no-tickets")

echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)."
echo "$calls send_stg() calls per PHP process; server on 127.0.0.1, $server_flags."
echo
printf '%-20s %5s %8s %10s %12s %9s %8s %10s %6s\n' \
    server procs calls "tx/s wall" "tx/s in loop" "median ms" "p90 ms" "server CPU" load
for setup in resumed full; do
    rm -f "$work/port"
    # shellcheck disable=SC2086  # the flags are words
    start_test_server "$0" server_pid port "$work/port" \
        "$build/tools/cv_test_server" --host 127.0.0.1 --port 0 --mode fixed \
        --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" --quiet \
        $server_flags ${setup_flags[$setup]} || exit 1
    for p in "${procs[@]}"; do
        rm -f "$work"/times.*
        cpu_before=$(cpu_ticks "$server_pid")
        start=$(now_ns)
        client_pids=()
        for ((i = 0; i < p; i++)); do
            timeout "$client_timeout" env LD_LIBRARY_PATH="$build" SSL_CERT_FILE="$pki/ca.pem" \
                php -n -d extension="$extension" "$root/bench/php_variants.php" \
                send_stg "$calls" "$pki/client.pem" localhost "$port" > "$work/times.$i" &
            client_pids+=($!)
        done
        failed=0
        for pid in "${client_pids[@]}"; do wait "$pid" || failed=1; done
        client_pids=()
        end=$(now_ns)
        cpu_after=$(cpu_ticks "$server_pid")
        ((failed == 0)) || { echo "$0: a PHP process failed (${setup_label[$setup]}, $p processes)" >&2; exit 1; }
        for ((i = 0; i < p; i++)); do
            [[ $(wc -l < "$work/times.$i") -eq $calls ]] ||
                { echo "$0: a PHP process printed no full run" >&2; exit 1; }
        done
        # The longest process's summed transaction times, in microseconds.
        busiest=$(for ((i = 0; i < p; i++)); do
            awk '{ s += $1 } END { print s }' "$work/times.$i"; done | sort -g | tail -n1)
        read -r med p90 < <(cat "$work"/times.* | sort -g | awk '
            { v[NR] = $1 / 1000 }
            function pct(q,   h, lo) {
                h = (NR - 1) * q + 1; lo = int(h)
                return lo >= NR ? v[NR] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])
            }
            END { printf "%.2f %.2f\n", pct(0.5), pct(0.9) }')
        awk -v label="${setup_label[$setup]}" -v p="$p" -v k="$calls" -v ns=$((end - start)) \
            -v busy="$busiest" -v med="$med" -v p90="$p90" -v cpu=$((cpu_after - cpu_before)) \
            -v hz="$ticks" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
                printf "%-20s %5d %8d %10.0f %12.0f %9.2f %8.2f %9.0f%% %6s\n", label, p, p * k,
                    p * k / (ns / 1e9), p * k / (busy / 1e6), med, p90,
                    100 * (cpu / hz) / (ns / 1e9), load }'
    done
    stop_test_server "$server_pid"
    server_pid=''
done
echo
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)."
