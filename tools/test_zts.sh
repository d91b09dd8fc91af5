#!/usr/bin/env bash
# Builds and tests the PHP extension against a thread-safe (ZTS) PHP. Debian
# ships PHP without thread safety only, so that PHP is built here from the
# source of the release's own default PHP package.
#
#   bash tools/test_zts.sh        # as root, or with sudo for missing packages
#
# Steps, each timed:
#   1. packages: what a minimal PHP build, phpize and the repository's build
#      need, installed when missing;
#   2. source: the upstream tarball of php-cli's source package (php8.2 on
#      Debian 12), fetched with `apt-get source` from the Debian archives
#      among this machine's apt sources, at the version apt would install,
#      or, when the mirror lacks that version's source, the newest version
#      of the same package that it has. The deb-src entries and their
#      indexes live in a private apt folder in the work folder: the
#      machine's apt configuration and locks are left alone;
#   3. PHP: `./configure --enable-zts --enable-debug --disable-all
#      --enable-cli --with-openssl` (openssl because the tests make pins and
#      PKCS#12 files with it; all else they call is in the standard
#      extension), make and make install into the work folder. The debug
#      build's memory manager reports on stderr what a request leaks, which
#      fails the test, and the engine's assertions are on; unoptimised, it
#      also builds faster. CV_ZTS_DEBUG=0 leaves
#      --enable-debug out. A PHP made there before for the same source
#      package, version and CV_ZTS_DEBUG, thread-safe, with openssl, is
#      reused, and steps 2 and 3 are skipped;
#   4. C++ build: the repository configured in a build tree of its own with
#      that PHP's php, phpize and php-config (CV_PHP_EXECUTABLE, CV_PHPIZE,
#      CV_PHP_CONFIG); libcvssl.so, the test server and the test PKI built;
#   5. extension build: the php_ext target, phpize and make in a copy of
#      php/;
#   6. test run: ctest's php_tests alone, the .phpt suite under that PHP with
#      its own run-tests.php.
#
# The work folder is $CV_ZTS_DIR, by default build/zts in the repository.
# The last line is "N passed, N failed" for the .phpt tests; the exit status
# is non-zero when a test failed or a step went wrong.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${CV_ZTS_DIR:-$repo/build/zts}
mkdir -p "$work"
work=$(cd "$work" && pwd)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
prefix=$work/php
debug=${CV_ZTS_DEBUG:-1}
case $debug in
    0) debug_flag="" ;;
    1) debug_flag="--enable-debug" ;;
    *) echo "$0: CV_ZTS_DEBUG is 0 or 1" >&2; exit 2 ;;
esac
export LC_ALL=C.UTF-8

# One run at a time per work folder.
exec 9>"$work/.lock"
flock -n 9 || { echo "$0: $work is in use by another run" >&2; exit 1; }

started=$SECONDS
times=()
step_started=$SECONDS
step() {
    step_started=$SECONDS
    echo "== $1"
}
step_done() {
    times+=("$1: $((SECONDS - step_started)) s")
}

# Runs a long command with its output in a log; on failure the log's end is
# shown.
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "$0: '$*' failed (log: $log)" >&2
        return 1
    fi
}

step "packages"
bash "$repo/tools/install_deps.sh" zts
step_done "packages"

# The release's default PHP: the package php-cli depends on, its source
# package and the version apt would install.
php_binary=$(apt-cache depends php-cli 2>/dev/null | awk '$1 == "Depends:" { print $2; exit }')
[ -n "$php_binary" ] || { echo "$0: apt knows no php-cli" >&2; exit 1; }
php_info=$(apt-cache show --no-all-versions "$php_binary")
php_source=$(awk '$1 == "Source:" { print $2; exit }' <<<"$php_info")
php_source=${php_source:-$php_binary}
debian_version=$(awk '$1 == "Version:" { print $2; exit }' <<<"$php_info")
echo "== the release's PHP: source package $php_source $debian_version"

# What a build in the prefix was made for: the source package and the version
# apt would install, whichever version of that source was built in the end.
stamp=$prefix/.cvssl-zts-source
php_ready() {
    [ -x "$prefix/bin/php" ] && [ -x "$prefix/bin/phpize" ] && [ -x "$prefix/bin/php-config" ] &&
        [ "$(cat "$stamp" 2>/dev/null)" = "$php_source $debian_version debug=$debug" ] &&
        "$prefix/bin/php" -n -r "exit(PHP_ZTS && PHP_DEBUG == $debug && extension_loaded('openssl') ? 0 : 1);" 2>/dev/null
}

if php_ready; then
    echo "== reusing the thread-safe PHP in $prefix"
    times+=("source: reused" "PHP build: reused")
else
    step "source of $php_source $debian_version"
    # deb-src entries for every Debian archive (the release, its updates,
    # its security archive) among this machine's apt sources.
    apt_dir=$work/apt
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    signed_by=""
    [ -r "$keyring" ] && signed_by="[signed-by=$keyring] "
    # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
    apt-get indextargets --format '$(ORIGIN)|$(REPO_URI)|$(RELEASE)|$(COMPONENT)' 'Identifier: Packages' |
        awk -F'|' -v sb="$signed_by" '$1 == "Debian" && !seen[$2 " " $3 " " $4]++ { print "deb-src " sb $2 " " $3 " " $4 }' \
        >"$apt_dir/sources.list"
    [ -s "$apt_dir/sources.list" ] || { echo "$0: no Debian archive among apt's sources" >&2; exit 1; }
    cat "$apt_dir/sources.list"
    apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o "Acquire::Languages=none" -o "APT::Sandbox::User=root")
    [ "$(id -u)" -eq 0 ] || apt_opts+=(-o "Debug::NoLocking=1")
    logged "$work/apt-update.log" apt-get "${apt_opts[@]}" update
    # The version apt would install first; when a mirror lacks its source
    # (some carry the security archive's binaries only), the newest other
    # version of the same source package that it has. Any of them is the
    # same PHP branch with the same extension API.
    versions=("$debian_version")
    while read -r v; do
        [ "$v" = "$debian_version" ] || versions+=("$v")
    done < <(apt-cache "${apt_opts[@]}" showsrc "$php_source" | awk '$1 == "Version:" { print $2 }' |
             sort -u | sort -r -V)
    rm -rf "$work/download"
    mkdir -p "$work/download"
    built_version=""
    for v in "${versions[@]}"; do
        if (cd "$work/download" &&
            apt-get "${apt_opts[@]}" source --download-only "$php_source=$v" >"$work/apt-source.log" 2>&1); then
            built_version=$v
            break
        fi
        echo "$php_source $v: its source cannot be fetched:"
        grep '^E: ' "$work/apt-source.log" | head -n 1
    done
    [ -n "$built_version" ] || { echo "$0: no version of $php_source could be fetched" >&2; exit 1; }
    upstream=${built_version#*:}
    upstream=${upstream%-*}
    echo "fetched $php_source $built_version"
    orig=""
    for f in "$work/download/${php_source}_${upstream}".orig.tar.*; do
        case $f in *.asc) ;; *) orig=$f ;; esac
    done
    [ -n "$orig" ] || { echo "$0: no upstream tarball among the files apt fetched" >&2; exit 1; }
    rm -rf "$work/php-src"
    mkdir -p "$work/php-src"
    tar -xf "$orig" -C "$work/php-src" --strip-components=1
    step_done "source"

    step "PHP $upstream with ZTS (configure, make -j$jobs, make install into $prefix)"
    rm -rf "$prefix"
    cd "$work/php-src"
    logged "$work/php-configure.log" ./configure --prefix="$prefix" --enable-zts \
        --disable-all --enable-cli --disable-cgi --disable-phpdbg --without-pear --with-openssl ${debug_flag:+"$debug_flag"}
    logged "$work/php-make.log" make -j"$jobs"
    logged "$work/php-install.log" make install
    cd "$repo"
    echo "$php_source $debian_version debug=$debug" >"$stamp"
    # An extension configured against the PHP this one replaces.
    rm -rf "$work/cmake/php-ext"
    php_ready || { echo "$0: $prefix/bin/php is not a thread-safe PHP with openssl" >&2; exit 1; }
    step_done "PHP build"
fi
"$prefix/bin/php" -n -v | head -n 1

# The repository's own build, configured with the thread-safe PHP's php,
# phpize and php-config in place of the system's: the extension is built and
# its tests run exactly as ctest's php_tests does it elsewhere. Only the
# targets the tests need are built.
step "libcvssl.so, the test server and the test PKI"
build=$work/cmake
# A build tree made from another checkout is made again.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi
logged "$work/cmake-configure.log" cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCV_BUILD_TESTS=ON -DCV_BUILD_TOOLS=ON -DCV_BUILD_PHP=ON -DCV_BUILD_BENCH=OFF -DCV_BUILD_FUZZ=OFF \
    -DCV_SANITIZE=OFF -DCV_PHP_EXECUTABLE="$prefix/bin/php" -DCV_PHPIZE="$prefix/bin/phpize" \
    -DCV_PHP_CONFIG="$prefix/bin/php-config"
logged "$work/cmake-build.log" cmake --build "$build" -j"$jobs" --target cvssl cv_test_server test_pki
step_done "C++ build"

step "the extension with the thread-safe PHP's phpize"
cmake --build "$build" -j"$jobs" --target php_ext
step_done "extension build"

step "the .phpt tests under the thread-safe PHP"
set +e
ctest --test-dir "$build" -R '^php_tests$' --no-tests=error -V 2>&1 | tee "$work/phpt.log"
rc=${PIPESTATUS[0]}
set -e
step_done "test run"

summary=""
for t in "${times[@]}"; do summary+="$t; "; done
echo "== times: ${summary}total $((SECONDS - started)) s"
# run-tests.php's summary: "Tests passed    :   21 (100.0%) (100.0%)".
count() {
    sed 's/^[0-9]*: //' "$work/phpt.log" |
        awk -v what="$1" '$1 == "Tests" && $2 == what && $3 == ":" { n = $4 } END { print n + 0 }'
}
passed=$(count passed)
failed=$(($(count failed) + $(count borked) + $(count leaked) + $(count warned)))
skipped=$(count skipped)
[ "$skipped" -eq 0 ] || echo "$skipped skipped"
if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    # The run stopped before or after the tests (the extension did not load,
    # a test skipped for want of it, nothing ran): counted as one failure.
    failed=1
fi
echo "$passed passed, $failed failed"
[ "$rc" -eq 0 ] && [ "$failed" -eq 0 ]
