#!/usr/bin/env bash
# run_transaction_bench.sh: the cost of one transaction, side by side.
#
#   bash bench/run_transaction_bench.sh [ROUNDS [BATCH]]
#
# Builds with the release preset in build/release (libcvssl, the PHP
# extension, the test server, the test PKI, transaction_bench), starts the
# test server on 127.0.0.1 (client certificates required) and times sequential
# transactions of these variants:
#   (a)  send_stg() through the real php command
#   (a') Cvssl\Client::send, the second interface, one Client per process
#   (b)  PHP stream_socket_client('tls://...'), PHP's defaults
#   (b') the same with tcp_nodelay
#   (c)  a C++ loop calling cv_send
#   (d)  the limit: one context made once, then a full handshake, write and
#        read per transaction
#   (e)  the resumed limit: the same, every handshake a resumption of the
#        previous transaction's session
# once with SSL_CERT_FILE holding the test CA alone and once with the test CA
# followed by the system bundle. The variants run interleaved: ROUNDS rounds
# (default 10, or $ROUNDS), each running every variant for one batch of BATCH
# transactions (default 20, or $BATCH) in a process of its own. (c) and (d)
# also run paired, alternating per transaction in one process; (a), (a'),
# (c) and (e) run paired too, ROUNDS x BATCH rounds of one transaction each
# in turn (php_variants.php paired), with each call's CPU time beside its
# wall time. It ends with the cost of createRandom(4095) and the goals
# checked.
#
# BUILD_DIR names another build folder than build/release; it is then
# configured as the release preset configures its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build/release}

rounds=${1:-${ROUNDS:-10}}
batch=${2:-${BATCH:-20}}
random_calls=${RANDOM_CALLS:-2000}
for n in "$rounds" "$batch" "$random_calls"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS [BATCH]] (positive integers)" >&2; exit 2; }
done

system_bundle=/etc/ssl/certs/ca-certificates.crt

# The system trust bundle comes from the ca-certificates package.
if ! dpkg-query -W -f='${Status}' ca-certificates 2>/dev/null | grep -q 'install ok installed' ||
        [[ ! -s $system_bundle ]]; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        echo "Installing ca-certificates (the system trust bundle)"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ca-certificates
    fi
    [[ -s $system_bundle ]] || { echo "$0: $system_bundle is missing: install ca-certificates" >&2; exit 1; }
fi
command -v php >/dev/null || { echo "$0: php is missing (Debian: php8.2-cli)" >&2; exit 1; }

if [[ -n ${BUILD_DIR:-} ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_BENCH=ON >/dev/null
else
    cmake --preset release >/dev/null
fi
cmake --build "$build" --target cvssl php_ext cv_test_server test_pki transaction_bench \
    -j"$(nproc)" >/dev/null

pki=$build/pki
bench=$build/bench/transaction_bench
extension=$build/php-ext/modules/libcvphp.so
work=$(mktemp -d "${TMPDIR:-/tmp}/cv-bench.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/..
source "$root/tools/test_server.sh"
server_pid='' port=''
trap 'stop_test_server "$server_pid"; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# SERVER_FLAGS adds options of the test server, e.g. --no-tickets for a
# server where resumption cannot help.
read -r -a server_flags <<< "${SERVER_FLAGS:-}"
start_test_server "$0" server_pid port "$work/port" \
    "$build/tools/cv_test_server" --host 127.0.0.1 --port 0 --mode fixed \
    --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" --quiet \
    "${server_flags[@]}" || exit 1

# The two trust stores.
cp "$pki/ca.pem" "$work/trust-ca.pem"
cat "$pki/ca.pem" "$system_bundle" > "$work/trust-system.pem"
trusts=(ca system)
declare -A trust_label=([ca]="test CA" [system]="CA+system")

variants=(a a2 b b1 c d e)
declare -A variant_label=(
    [a]="(a) send_stg"
    [a2]="(a') Cvssl\\Client::send"
    [b]="(b) php stream, defaults"
    [b1]="(b') php stream, tcp_nodelay"
    [c]="(c) cv_send loop"
    [d]="(d) limit, context kept"
    [e]="(e) limit, resumed"
)

# Runs one batch of one variant; prints one duration (microseconds) per line.
run_batch() {
    local variant=$1 trust_file=$2
    local php=(env LD_LIBRARY_PATH="$build" SSL_CERT_FILE="$trust_file"
               php -n -d extension="$extension" "$root/bench/php_variants.php")
    case $variant in
        a)  "${php[@]}" send_stg "$batch" "$pki/client.pem" localhost "$port" ;;
        a2) "${php[@]}" client "$batch" "$pki/client.pem" localhost "$port" ;;
        b)  "${php[@]}" stream "$batch" "$pki/client.pem" localhost "$port" ;;
        b1) "${php[@]}" stream-nodelay "$batch" "$pki/client.pem" localhost "$port" ;;
        c)  SSL_CERT_FILE=$trust_file "$bench" send "$batch" "$pki/client.pem" localhost "$port" ;;
        d)  SSL_CERT_FILE=$trust_file "$bench" limit "$batch" "$pki/client.pem" localhost "$port" ;;
        e)  SSL_CERT_FILE=$trust_file "$bench" resumed "$batch" "$pki/client.pem" localhost "$port" ;;
    esac
}

paired_variants=(send_stg client cv_send limit_resumed)
declare -A paired_label=(
    [send_stg]="(a) send_stg"
    [client]="(a') Cvssl\\Client::send"
    [cv_send]="(c) cv_send"
    [limit_resumed]="(e) limit, resumed"
)

echo "Test server on 127.0.0.1:$port (mode fixed, client certificate required${SERVER_FLAGS:+, $SERVER_FLAGS})."
echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)."
echo "Running $rounds rounds x $batch transactions per variant and trust..." >&2
for trust in "${trusts[@]}"; do
    for ((round = 0; round < rounds; round++)); do
        # Each round starts with another variant, so that none always runs
        # right after the same neighbour.
        for ((k = 0; k < ${#variants[@]}; k++)); do
            v=${variants[(round + k) % ${#variants[@]}]}
            run_batch "$v" "$work/trust-$trust.pem" > "$work/batch"
            [[ $(wc -l < "$work/batch") -eq $batch ]] || { echo "$0: $v printed no full batch" >&2; exit 1; }
            cat "$work/batch" >> "$work/$trust.$v"
            head -n1 "$work/batch" >> "$work/$trust.$v.first"
        done
    done
    # (c) and (d) once more, alternating per transaction in one process.
    SSL_CERT_FILE=$work/trust-$trust.pem \
        "$bench" pair $((rounds * batch)) "$pki/client.pem" localhost "$port" > "$work/pair"
    cut -d' ' -f1 "$work/pair" > "$work/$trust.pair-c"
    cut -d' ' -f2 "$work/pair" > "$work/$trust.pair-d"
    # (a), (a'), (c) and (e) in turn, each call with its CPU time.
    env LD_LIBRARY_PATH="$build" SSL_CERT_FILE="$work/trust-$trust.pem" \
        php -n -d extension="$extension" "$root/bench/php_variants.php" paired $((rounds * batch)) \
        "$pki/client.pem" localhost "$port" "$bench" > "$work/paired"
    for v in "${paired_variants[@]}"; do
        awk -v v="$v" '$1 == v { print $2 }' "$work/paired" > "$work/$trust.paired-wall-$v"
        awk -v v="$v" '$1 == v { print $3 }' "$work/paired" > "$work/$trust.paired-cpu-$v"
        [[ $(wc -l < "$work/$trust.paired-wall-$v") -eq $((rounds * batch)) ]] ||
            { echo "$0: the paired run printed no full count of $v" >&2; exit 1; }
    done
    echo "  done: ${trust_label[$trust]}" >&2
done
"$bench" random "$random_calls" > "$work/random"

# Prints "median p10 p90" of a file of microseconds, in milliseconds, or in
# microseconds when the second argument is "us" (percentiles interpolated
# between the sorted values).
stats() {
    local scale=1000
    [[ ${2:-} == us ]] && scale=1
    sort -g "$1" | awk -v scale="$scale" '
        { v[NR] = $1 / scale }
        function pct(p,   h, lo) {
            h = (NR - 1) * p + 1; lo = int(h)
            return lo >= NR ? v[NR] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])
        }
        END { printf "%.4f %.4f %.4f\n", pct(0.5), pct(0.1), pct(0.9) }'
}

declare -A median p10 p90 first
for trust in "${trusts[@]}"; do
    for v in "${paired_variants[@]}"; do
        for m in wall cpu; do
            read -r "median[$trust.paired-$m-$v]" "p10[$trust.paired-$m-$v]" "p90[$trust.paired-$m-$v]" \
                < <(stats "$work/$trust.paired-$m-$v")
        done
    done
    for v in pair-c pair-d; do
        read -r "median[$trust.$v]" "p10[$trust.$v]" "p90[$trust.$v]" < <(stats "$work/$trust.$v")
    done
    for v in "${variants[@]}"; do
        read -r "median[$trust.$v]" "p10[$trust.$v]" "p90[$trust.$v]" < <(stats "$work/$trust.$v")
        read -r "first[$trust.$v]" _ _ < <(stats "$work/$trust.$v.first")
    done
done
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }

echo
echo "Per-transaction time, $((rounds * batch)) transactions per row ($rounds interleaved rounds x $batch),"
echo "measured inside each process (process start not included). Every batch is a"
echo "process of its own, so its first transaction pays the one-time set-up: for"
echo "(a) and (c) loading the trust store and the key once per process, spread over"
echo "the batch as in a PHP worker; (b) parses the trust store on every transaction;"
echo "(d) makes its context before the timed loop. 'first' is the median of the"
echo "batches' first transactions; the other columns are over all transactions."
echo "SSL_CERT_FILE is the trust: the test CA alone, or it followed by"
echo "$system_bundle ($(grep -c 'BEGIN CERTIFICATE' "$system_bundle") certificates)."
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
printf '%-30s %-10s %10s %17s %10s %8s\n' variant trust "median ms" "p10-p90 ms" "first ms" "x (d)"
for trust in "${trusts[@]}"; do
    for v in "${variants[@]}"; do
        k=$trust.$v
        printf '%-30s %-10s %10.2f %17s %10.2f %8s\n' "${variant_label[$v]}" "${trust_label[$trust]}" \
            "${median[$k]}" "$(printf '%.2f-%.2f' "${p10[$k]}" "${p90[$k]}")" "${first[$k]}" \
            "$(ratio "${median[$k]}" "${median[$trust.d]}")"
    done
done

echo
echo "(c) and (d) again in one process, alternating per transaction ($((rounds * batch)) pairs"
echo "after one untimed transaction each), so that both see the same load:"
for trust in "${trusts[@]}"; do
    printf '  %-10s (c) median %.2f ms (p10-p90 %.2f-%.2f), (d) median %.2f ms (p10-p90 %.2f-%.2f): %sx\n' \
        "${trust_label[$trust]}" "${median[$trust.pair-c]}" "${p10[$trust.pair-c]}" "${p90[$trust.pair-c]}" \
        "${median[$trust.pair-d]}" "${p10[$trust.pair-d]}" "${p90[$trust.pair-d]}" \
        "$(ratio "${median[$trust.pair-c]}" "${median[$trust.pair-d]}")"
done

echo
echo "(a), (a'), (c) and (e) in turn, one transaction each per round ($((rounds * batch)) rounds after"
echo "an untimed one; the order turns by one each round): wall time and the CPU time"
echo "(user + system, all threads) of the process that made the call, medians in ms:"
printf '  %-24s %-10s %9s %15s %9s %15s %9s %9s\n' variant trust wall "p10-p90" cpu "p10-p90" "wall x(e)" "cpu x(e)"
for trust in "${trusts[@]}"; do
    for v in "${paired_variants[@]}"; do
        w=$trust.paired-wall-$v c=$trust.paired-cpu-$v
        printf '  %-24s %-10s %9.3f %15s %9.3f %15s %9s %9s\n' "${paired_label[$v]}" "${trust_label[$trust]}" \
            "${median[$w]}" "$(printf '%.3f-%.3f' "${p10[$w]}" "${p90[$w]}")" \
            "${median[$c]}" "$(printf '%.3f-%.3f' "${p10[$c]}" "${p90[$c]}")" \
            "$(ratio "${median[$w]}" "${median[$trust.paired-wall-limit_resumed]}")" \
            "$(ratio "${median[$c]}" "${median[$trust.paired-cpu-limit_resumed]}")"
    done
done

read -r rnd_median rnd_p10 rnd_p90 < <(stats "$work/random" us)
echo
printf 'createRandom(4095): median %.2f us (p10-p90 %.2f-%.2f us) over %d calls\n' \
    "$rnd_median" "$rnd_p10" "$rnd_p90" "$random_calls"

# The goals, as ratios of medians from this one run.
verdict() { awk -v x="$1" -v op="$2" -v y="$3" 'BEGIN {
    ok = (op == "<=") ? x <= y : (op == ">=") ? x >= y : x < y
    print ok ? "met" : "MISSED" }'; }
echo
echo "Goals:"
r=$(ratio "${median[system.a]}" "${median[system.d]}")
printf '  (a) / (d), CA+system:           %6sx  (at most 0.6x, resumed)   %s\n' "$r" "$(verdict "$r" '<=' 0.6)"
r=$(ratio "${median[system.a]}" "${median[system.e]}")
printf '  (a) / (e), CA+system:           %6sx  (at most 1.1x)   %s\n' "$r" "$(verdict "$r" '<=' 1.1)"
for trust in "${trusts[@]}"; do
    r=$(ratio "${median[$trust.paired-wall-send_stg]}" "${median[$trust.paired-wall-limit_resumed]}")
    printf '  (a) / (e), %-10s paired    %6sx  (at most 1.05x)  %s\n' "${trust_label[$trust]}," "$r" "$(verdict "$r" '<=' 1.05)"
done
r=$(ratio "${median[system.a2]}" "${median[system.a]}")
printf "  (a') / (a), CA+system:          %6sx  (at most 1.1x)   %s\n" "$r" "$(verdict "$r" '<=' 1.1)"
r=$(ratio "${median[system.b]}" "${median[system.a]}")
printf '  (b) defaults / (a), CA+system:  %6sx  (at least 8x)    %s\n' "$r" "$(verdict "$r" '>=' 8)"
for trust in "${trusts[@]}"; do
    r=$(ratio "${median[$trust.c]}" "${median[$trust.d]}")
    printf '  (c) / (d), %-10s           %6sx  (at most 1.1x)   %s\n' "${trust_label[$trust]}:" "$r" "$(verdict "$r" '<=' 1.1)"
    r=$(ratio "${median[$trust.pair-c]}" "${median[$trust.pair-d]}")
    printf '  (c) / (d), %-10s paired    %6sx  (at most 1.1x)   %s\n' "${trust_label[$trust]}," "$r" "$(verdict "$r" '<=' 1.1)"
done
# Against the smaller of the two (d) medians: the stricter test.
d_min=$(awk -v x="${median[ca.d]}" -v y="${median[system.d]}" 'BEGIN { print (x < y ? x : y) }')
r=$(awk -v x="$rnd_median" -v y="$d_min" 'BEGIN { printf "%.2f", 100 * x / (1000 * y) }')
printf '  createRandom(4095) / (d):       %6s%%  (under 1%%)      %s\n' "$r" "$(verdict "$r" '<' 1)"
