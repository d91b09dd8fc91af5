#!/usr/bin/env bash
# soak.sh: long runs of the transaction client that must leave nothing behind.
#
#   bash bench/soak.sh [options]
#
# Starts the test server on 127.0.0.1 (echo mode, client certificate
# required) and runs, one after the other:
#   1. CPP_CALLS (10000) sequential cv_send transactions in one C++ process
#      (bench/soak_client.cpp);
#   2. PHP_CALLS (2000) send_stg() calls in one PHP process (bench/soak.php);
#      every call opens and closes libcvssl, as in a web worker;
#   3. PAR_PROCS (4) PHP processes at once, PAR_CALLS (2000) calls each.
# Every call sends its own request and must get exactly that text back.
# Each process prints its open descriptors (/proc/self/fd) and resident
# memory (VmRSS) at the start, after its warm-up (CPP_WARMUP 500 calls,
# PHP_WARMUP 200 calls) and at the end; PHP adds memory_get_usage().
#
# The summary gives, per run: failed transactions, the descriptor change from
# start to end, and the RSS growth from the end of the warm-up to the end.
# The script exits 1 when a transaction failed, a descriptor was left open,
# or the RSS of one of the two sequential runs (1 and 2) grew by more than
# RSS_LIMIT_KIB (1024) after its warm-up; 0 otherwise. The concurrent
# processes warm up as the PHP run does; their growth is reported only.
#
# Options (each also as the environment variable in parentheses):
#   --cpp-calls N     C++ calls (CPP_CALLS, 10000)
#   --cpp-warmup N    C++ warm-up calls (CPP_WARMUP, 500)
#   --php-calls N     calls in the single PHP process (PHP_CALLS, 2000)
#   --php-warmup N    PHP warm-up calls (PHP_WARMUP, 200)
#   --procs N         PHP processes at once (PAR_PROCS, 4)
#   --proc-calls N    calls in each of them (PAR_CALLS, 2000)
#   --rss-limit-kib N RSS growth allowed after warm-up (RSS_LIMIT_KIB, 1024;
#                     0: reported, not checked)
#   --no-php          leave out the PHP runs
#   --build DIR       build folder (BUILD_DIR), configured as a Release build
#                     and brought up to date first; without it, build/release
#                     of the release preset
# ctest names the programs instead of a build folder, and builds nothing:
#   --client FILE --server FILE --pki DIR --lib-dir DIR [--php FILE --php-ext FILE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cpp_calls=${CPP_CALLS:-10000}
cpp_warmup=${CPP_WARMUP:-500}
php_calls=${PHP_CALLS:-2000}
php_warmup=${PHP_WARMUP:-200}
par_procs=${PAR_PROCS:-4}
par_calls=${PAR_CALLS:-2000}
rss_limit=${RSS_LIMIT_KIB:-1024}
build=${BUILD_DIR:-}
use_php=1
client='' server='' pki='' lib_dir='' php='' php_ext=''

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [[ $# -gt 0 ]]; do
    [[ $1 == --no-php ]] && { use_php=0; shift; continue; }
    [[ $# -ge 2 ]] || usage
    case $1 in
        --cpp-calls) cpp_calls=$2 ;;
        --cpp-warmup) cpp_warmup=$2 ;;
        --php-calls) php_calls=$2 ;;
        --php-warmup) php_warmup=$2 ;;
        --procs) par_procs=$2 ;;
        --proc-calls) par_calls=$2 ;;
        --rss-limit-kib) rss_limit=$2 ;;
        --build) build=$2 ;;
        --client) client=$2 ;;
        --server) server=$2 ;;
        --pki) pki=$2 ;;
        --lib-dir) lib_dir=$2 ;;
        --php) php=$2 ;;
        --php-ext) php_ext=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for n in "$cpp_calls" "$cpp_warmup" "$php_calls" "$php_warmup" "$par_procs" "$par_calls" "$rss_limit"; do
    [[ $n =~ ^[0-9]+$ ]] || { echo "$0: counts are whole numbers, not \"$n\"" >&2; exit 2; }
done
((cpp_warmup <= cpp_calls && php_warmup <= php_calls)) ||
    { echo "$0: a warm-up is longer than its run" >&2; exit 2; }

if [[ -z $client ]]; then
    # The release preset's tree (build/release), or the Release folder given
    # with --build, brought up to date.
    targets=(cvssl cv_test_server test_pki soak_client)
    ((use_php)) && targets+=(php_ext)
    if [[ -z $build ]]; then
        build=$root/build/release
        (cd "$root" && cmake --preset release >/dev/null &&
            cmake --build --preset release --target "${targets[@]}" -j"$(nproc)" >/dev/null)
    else
        php_option=ON
        ((use_php)) || php_option=OFF
        if [[ ! -f $build/CMakeCache.txt ]]; then
            cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_TESTS=ON \
                -DCV_BUILD_TOOLS=ON -DCV_BUILD_PHP=$php_option >/dev/null
        fi
        cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
    fi
    client=$build/tests/soak/soak_client
    server=$build/tools/cv_test_server
    pki=$build/pki
    lib_dir=$build
    if ((use_php)); then
        php=$(command -v php) || { echo "$0: php is missing (Debian: php8.2-cli), or use --no-php" >&2; exit 1; }
        php_ext=$build/php-ext/modules/libcvphp.so
    fi
elif [[ -z $php || -z $php_ext ]]; then
    use_php=0
fi
for f in "$client" "$server"; do
    [[ -x $f ]] || { echo "$0: $f is missing" >&2; exit 1; }
done
[[ -f $pki/ca.pem && -f $pki/client.pem ]] || { echo "$0: no test PKI in $pki" >&2; exit 1; }
((use_php == 0)) || [[ -f $php_ext ]] || { echo "$0: $php_ext is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cv-soak.XXXXXX")
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/..
source "$root/tools/test_server.sh"
server_pid='' port=''
trap 'stop_test_server "$server_pid"; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

start_test_server "$0" server_pid port "$work/port" \
    "$server" --host 127.0.0.1 --port 0 --mode echo --quiet \
    --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" || exit 1
export SSL_CERT_FILE=$pki/ca.pem
echo "Test server on 127.0.0.1:$port (echo, client certificate required)."

# The value of KEY on the measurement line LABEL of a run's output.
field() { awk -v label="$2" -v key="$3" '
    $1 == "measure" && $2 == "label=" label {
        for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' "$1"; }
done_calls() { awk '$1 == "done" { split($2, kv, "="); print kv[2] }' "$1"; }
done_failed() { awk '$1 == "done" { split($3, kv, "="); print kv[2] }' "$1"; }

php_run() {
    env LD_LIBRARY_PATH="$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$php" -n -d extension="$php_ext" "$root/bench/soak.php" "$@"
}

verdict=0
summary=()
# Judges one finished run: its exit status, the figures of its output.
judge() {
    local name=$1 out=$2 status=$3 check_rss=$4
    local failed fd0 fd1 rss0 rssw rss1 growth notes=""
    failed=$(done_failed "$out")
    if [[ $status -ne 0 || -z $failed ]]; then
        summary+=("$(printf '%-26s did not finish (exit %d), see above' "$name" "$status")")
        echo "--- $name, standard error:"
        head -n 60 "$out.err"
        verdict=1
        return
    fi
    fd0=$(field "$out" start fds) fd1=$(field "$out" end fds)
    rss0=$(field "$out" start rss_kib) rssw=$(field "$out" warmup rss_kib) rss1=$(field "$out" end rss_kib)
    growth=$((rss1 - rssw))
    ((failed == 0)) || { notes+=" FAILED CALLS ($(head -n1 "$out.err"))"; verdict=1; }
    ((fd1 == fd0)) || { notes+=" DESCRIPTORS LEFT OPEN"; verdict=1; }
    if ((check_rss && rss_limit > 0 && growth > rss_limit)); then
        notes+=" RSS GREW BEYOND ${rss_limit} KiB"
        verdict=1
    fi
    summary+=("$(printf '%-26s %6s %7d %9s %+6d %8d %8d %8d %+9d%s' "$name" \
        "$(done_calls "$out")" "$failed" \
        "$fd0->$fd1" $((fd1 - fd0)) "$rss0" "$rssw" "$rss1" "$growth" "$notes")")
}

show() { grep '^measure' "$1" | sed 's/^measure /  /' || true; }

started=$SECONDS
echo "C++: $cpp_calls cv_send calls in one process (warm-up $cpp_warmup)..."
status=0
"$client" "$cpp_calls" "$cpp_warmup" "$pki/client.pem" localhost "$port" \
    >"$work/cpp" 2>"$work/cpp.err" || status=$?
show "$work/cpp"
judge "C++ cv_send" "$work/cpp" "$status" 1
echo "  $((SECONDS - started)) s"

if ((use_php)); then
    started=$SECONDS
    echo "PHP: $php_calls send_stg calls in one process (warm-up $php_warmup)..."
    status=0
    php_run "$php_calls" "$php_warmup" "$pki/client.pem" localhost "$port" \
        >"$work/php" 2>"$work/php.err" || status=$?
    show "$work/php"
    judge "PHP send_stg" "$work/php" "$status" 1
    echo "  $((SECONDS - started)) s"

    if ((par_procs > 0)); then
        started=$SECONDS
        par_warmup=$php_warmup
        ((par_warmup <= par_calls)) || par_warmup=0
        echo "PHP: $par_procs processes at once, $par_calls send_stg calls each (warm-up $par_warmup)..."
        pids=()
        for ((i = 1; i <= par_procs; i++)); do
            php_run "$par_calls" "$par_warmup" "$pki/client.pem" localhost "$port" \
                >"$work/par$i" 2>"$work/par$i.err" &
            pids+=($!)
        done
        for ((i = 1; i <= par_procs; i++)); do
            status=0
            wait "${pids[i - 1]}" || status=$?
            judge "PHP process $i of $par_procs" "$work/par$i" "$status" 0
        done
        echo "  $((SECONDS - started)) s"
    fi
else
    echo "PHP runs left out (no PHP extension given)."
fi

echo
printf '%-26s %6s %7s %9s %6s %8s %8s %8s %9s\n' run calls failed fds delta \
    "rss KiB" warm-up end growth
printf '%s\n' "${summary[@]}"
echo "(rss KiB: VmRSS at the start, after the warm-up and at the end; growth: end"
if ((rss_limit > 0)); then
    echo " less warm-up. Limits: no failed call, fd delta 0; growth at most $rss_limit KiB"
    echo " in the two sequential runs, reported only for the concurrent ones.)"
else
    echo " less warm-up. Limits: no failed call, fd delta 0; growth not checked.)"
fi
if ((verdict == 0)); then echo "Soak passed."; else echo "Soak FAILED."; fi
exit "$verdict"
