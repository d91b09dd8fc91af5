#!/usr/bin/env bash
# Installs a build tree into a staging prefix (`cmake --install --prefix`)
# and uses the staged copy the way a user's program would:
#   - the installed headers: cvssl/cvssl.h among them, none of the library's
#     internal headers, and every header compiles with the staged include
#     folder alone;
#   - a C program built with `cc $(pkg-config --cflags --libs cvssl)`, where
#     every -I and -L that cvssl.pc gives must lie in the staging prefix;
#   - the same program built as a CMake project with find_package(cvssl),
#     which must find the staged package;
#   - both run against the test server, loading the staged libcvssl.so, and
#     must get the server's reply.
#
#   run_consumer_test.sh --build DIR --work DIR --libdir D --includedir D
#       --cc CC --cxx CXX --cmake CMAKE --server FILE --pki DIR --reply TEXT
#       [--flags "COMPILER AND LINKER FLAGS"]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
src=$(cd "$(dirname "$0")" && pwd)/project

build='' work='' libdir='' includedir='' cc='' cxx='' cmake='' server='' pki='' reply=''
flags=''
while [[ $# -ge 2 ]]; do
    case $1 in
        --build) build=$2 ;; --work) work=$2 ;;
        --libdir) libdir=$2 ;; --includedir) includedir=$2 ;; --cc) cc=$2 ;;
        --cxx) cxx=$2 ;; --cmake) cmake=$2 ;; --server) server=$2 ;; --pki) pki=$2 ;;
        --reply) reply=$2 ;; --flags) flags=$2 ;;
        *) echo "$0: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
[[ $# -eq 0 && -n $build && -n $work && -n $libdir && -n $includedir && -n $cc &&
   -n $cxx && -n $cmake && -n $server && -n $pki && -n $reply ]] ||
    { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
command -v pkg-config >/dev/null || { echo "$0: pkg-config is missing (Debian: pkg-config)" >&2; exit 1; }
read -r -a flag_words <<< "$flags"

fail() { echo "consumer_install: $*" >&2; exit 1; }
[[ $libdir != /* && $includedir != /* ]] ||
    fail "the install folders must be relative to the prefix (libdir $libdir, includedir $includedir)"

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" > "$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
staged_lib=$stage/$libdir
staged_include=$stage/$includedir

# The headers.
[[ -f $staged_include/cvssl/cvssl.h ]] || fail "cvssl/cvssl.h was not installed in $staged_include"
[[ -f $staged_lib/libcvssl.so ]] || fail "libcvssl.so was not installed in $staged_lib"
internal=(context_cache.h sslglobal.h ssl_handles.h wordreduce.h wordio.h makerand_internal.h)
for name in "${internal[@]}"; do
    found=$(find "$stage" -name "$name")
    [[ -z $found ]] || fail "an internal header was installed: $found"
done
while IFS= read -r -d '' header; do
    "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -I"$staged_include" -x c++ "$header" ||
        fail "$header does not compile on its own with the installed headers"
done < <(find "$staged_include" -name '*.h' -print0)
"$cc" -std=c11 -fsyntax-only -Wall -Wextra -Wpedantic -I"$staged_include" -x c \
    "$staged_include/cvssl/cvssl.h" || fail "cvssl/cvssl.h does not compile as C"

# Built with pkg-config.
pc_flags=$(PKG_CONFIG_PATH=$staged_lib/pkgconfig pkg-config --cflags --libs cvssl) ||
    fail "pkg-config does not find cvssl in $staged_lib/pkgconfig"
echo "pkg-config --cflags --libs cvssl: $pc_flags"
read -r -a pc_words <<< "$pc_flags"
for word in "${pc_words[@]}"; do
    case $word in
        -I* | -L*)
            dir=$(realpath -m "${word:2}")
            [[ $dir == "$stage"/* ]] || fail "cvssl.pc points outside the staging prefix: $word"
            ;;
    esac
done
"$cc" -std=c11 -Wall -Wextra -Wpedantic "${flag_words[@]}" "$src/consumer.c" "${pc_words[@]}" \
    -o "$work/consumer-pkg-config" || fail "building with pkg-config failed"

# Built as a CMake project with find_package(cvssl).
"$cmake" -S "$src" -B "$work/cmake-build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_PREFIX_PATH="$stage" > "$work/cmake-configure.log" ||
    { cat "$work/cmake-configure.log"; fail "configuring the find_package project failed"; }
found_dir=$(sed -n 's/^cvssl_DIR:PATH=//p' "$work/cmake-build/CMakeCache.txt")
[[ $found_dir == "$staged_lib/cmake/cvssl" ]] ||
    fail "find_package(cvssl) found \"$found_dir\", not the staged $staged_lib/cmake/cvssl"
"$cmake" --build "$work/cmake-build" > "$work/cmake-build.log" ||
    { cat "$work/cmake-build.log"; fail "building the find_package project failed"; }

# Both against the test server, with the staged library.
# shellcheck source=tools/test_server.sh source-path=SCRIPTDIR/../..
source "$root/tools/test_server.sh"
server_pid='' port=''
trap 'stop_test_server "$server_pid"' EXIT
start_test_server consumer_install server_pid port "$work/port" \
    "$server" --host 127.0.0.1 --port 0 --mode fixed --reply "$reply" --quiet \
    --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" || exit 1

for program in "$work/consumer-pkg-config" "$work/cmake-build/consumer"; do
    # The program names the library by its SONAME, libcvssl.so.MAJOR.
    loaded=$(LD_LIBRARY_PATH=$staged_lib ldd "$program" | awk '$1 ~ /^libcvssl\.so\.[0-9]+$/ { print $3 }')
    [[ -n $loaded && $(dirname "$loaded") == "$staged_lib" ]] ||
        fail "$program loads libcvssl from \"$loaded\", not from $staged_lib"
    LD_LIBRARY_PATH=$staged_lib SSL_CERT_FILE=$pki/ca.pem \
        "$program" "$pki/client.pem" "$port" "$reply" || fail "$program failed"
done
echo "consumer_install: passed"
