#!/usr/bin/env bash
# The Debian packages, built and used the way a server uses them.
#
#   run_packages_test.sh STEP --build DIR --source DIR --work DIR
#                        --server CV_TEST_SERVER --pki DIR
#                        [--release bookworm] [--php-version X.Y]
#
# STEP is one of:
#   debs     cpack in the build tree DIR (configured for /usr): the packages
#            of this version, in WORK/debs/v1; and the packages of a second
#            version, made from a copy of the sources whose project version
#            alone is raised by one patch level, in WORK/debs/v2. Checks that
#            each set carries its version everywhere: the package versions,
#            the library's file name, cvssl.pc and the PHP module's version.
#   install  in a fresh minbase chroot of RELEASE: `apt-get install` of the v1
#            packages with php-cli, a transaction through php against the
#            test server (which runs outside, on loopback: the chroot shares
#            the network), removal and reinstallation, then purge; after the
#            purge no file of the packages, no conf.d link, no phpenmod state
#            and no loader cache entry is left.
#   web      in a fresh chroot: nginx and PHP-FPM (Debian's packages, started
#            by the test and stopped after it) serve a page that calls
#            send_stg against the test server; waves of requests, several at
#            once, run while the v2 packages replace the v1 ones. Every
#            response must be the page's full answer; the postinst reloads
#            PHP-FPM, so the waves after the upgrade must all come from the
#            new module.
#
# The base chroot is a tarball under WORK (made once by debootstrap, reused);
# downloaded packages are kept under WORK too. Every step prints its steps'
# times. Needs root; exits with 77 (skipped) otherwise.
set -euo pipefail

step=${1:-}
shift || true
build="" source="" work="" server="" pki="" release=bookworm php_version=""
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2 ;;
        --source) source=$2 ;;
        --work) work=$2 ;;
        --server) server=$2 ;;
        --pki) pki=$2 ;;
        --release) release=$2 ;;
        --php-version) php_version=$2 ;;
        *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
case $step in debs|install|web) ;; *) echo "usage: $0 debs|install|web --build DIR ..." >&2; exit 2 ;; esac
[ -n "$build" ] && [ -n "$source" ] && [ -n "$work" ] || { echo "$0: --build, --source and --work are needed" >&2; exit 2; }
# The PHP whose packages the chroot gets: the one the extension is built for.
[ -n "$php_version" ] || php_version=$(php-config --version | cut -d. -f1,2)
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the package tests need root (chroot, mount, dpkg)"
    exit 77
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packages/chroot.sh
. "$here/chroot.sh"
# shellcheck source=tools/test_server.sh
. "$source/tools/test_server.sh"

mkdir -p "$work"
work=$(realpath "$work")
tarball=$work/$release-minbase.tar.gz
apt_cache=$work/apt-archives
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
timer_start=$SECONDS
timed() {
    local name=$1 t=$SECONDS
    shift
    "$@"
    echo "== $name: $((SECONDS - t)) s" >&2
}

# The version of the project in a source tree, and that version raised by one
# patch level.
project_version() {
    sed -n 's/^project(cvssl VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}
v1=$(project_version "$source")
[ -n "$v1" ] || fail "no project version in $source/CMakeLists.txt"
v2=$(echo "$v1" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')

server_pid=""
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    stop_test_server "$server_pid"
    chroot_down || status=1
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- debs --------------------------------------------------------------------

# Checks that the three packages in $1 carry version $2 everywhere.
check_debs() {
    local dir=$1 version=$2 deb x
    for pkg in libcvssl3 libcvssl-dev php-cvssl; do
        deb=$(echo "$dir/${pkg}_${version}-"*.deb)
        [ -f "$deb" ] || fail "$pkg $version is missing in $dir"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] ||
            fail "$deb: Version $(dpkg-deb -f "$deb" Version), not $version-1"
    done
    # What the library needs from Debian, found by dpkg-shlibdeps: without
    # it the package would install where OpenSSL or the C++ runtime is
    # missing.
    local depends names
    depends=$(dpkg-deb -f "$dir/libcvssl3_$version-1_"*.deb Depends)
    names=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/ //g')
    for needed in libssl3 libc6 'libstdc++6'; do
        echo "$names" | grep -qxF -e "$needed" -e "${needed}t64" ||
            fail "libcvssl3 $version does not depend on $needed: Depends: $depends"
    done
    # The bare name comes with the development files alone (Debian's policy
    # for library packages named after their SONAME).
    # (Listings are read whole first: grep -q would stop reading early and
    # dpkg-deb, killed by the closed pipe, fail the pipeline.)
    local listing
    listing=$(dpkg-deb -c "$dir/libcvssl3_$version-1_"*.deb)
    grep -q 'libcvssl\.so -> ' <<<"$listing" && fail "libcvssl3 $version holds the bare libcvssl.so"
    listing=$(dpkg-deb -c "$dir/libcvssl-dev_$version-1_"*.deb)
    grep -q 'libcvssl\.so -> ' <<<"$listing" || fail "libcvssl-dev $version lacks the bare libcvssl.so"
    x=$(mktemp -d "$work/x.XXXXXX")
    dpkg-deb -x "$dir/libcvssl3_$version-1_"*.deb "$x"
    dpkg-deb -x "$dir/libcvssl-dev_$version-1_"*.deb "$x"
    dpkg-deb -x "$dir/php-cvssl_$version-1_"*.deb "$x"
    [ -f "$x$libdir/libcvssl.so.$version" ] || fail "libcvssl.so.$version is not in the package"
    [ "$(readlink "$x$libdir/libcvssl.so.${version%%.*}")" = "libcvssl.so.$version" ] ||
        fail "libcvssl.so.${version%%.*} does not name libcvssl.so.$version"
    [ "$(readlink -f "$x$libdir/libcvssl.so")" = "$x$libdir/libcvssl.so.$version" ] ||
        fail "the bare libcvssl.so does not lead to libcvssl.so.$version"
    readelf -d "$x$libdir/libcvssl.so.$version" | grep -q "Library soname: \[libcvssl.so.${version%%.*}\]" ||
        fail "SONAME of libcvssl.so.$version is not libcvssl.so.${version%%.*}"
    grep -qx "Version: $version" "$x$libdir/pkgconfig/cvssl.pc" || fail "cvssl.pc is not of $version"
    x_module=$(php -n -d "extension=$(echo "$x"/usr/lib/php/*/libcvphp.so)" -r 'echo phpversion("First Module");')
    [ "$x_module" = "$version" ] || fail "the module of the $version packages says $x_module"
    rm -rf "$x"
    echo "packages of $version: $(cd "$dir" && echo *.deb)"
}

step_debs() {
    rm -rf "$work/debs" "$work/v2-src" "$work/v2-build"
    timed "cpack (v1, $v1)" cpack --config "$build/CPackConfig.cmake" -B "$work/debs/v1" >"$work/cpack-v1.log" ||
        { cat "$work/cpack-v1.log"; fail "cpack failed"; }
    # The release's libssl is a dependency, as dpkg-shlibdeps found it.
    local ssl
    ssl=$(dpkg -S "$(readlink -f "$libdir/libssl.so.3")" | cut -d: -f1)
    dpkg-deb -f "$work/debs/v1/libcvssl3_$v1-1_"*.deb Depends | grep -q "\b$ssl\b" ||
        fail "libcvssl3 does not depend on $ssl"
    dpkg-deb -f "$work/debs/v1/php-cvssl_$v1-1_"*.deb Depends | grep -q "phpapi-$(php-config --phpapi)" ||
        fail "php-cvssl does not depend on phpapi-$(php-config --phpapi)"
    check_debs "$work/debs/v1" "$v1"
    # Debian's own checks of packages. The library's maintainer scripts call
    # ldconfig because cpack writes them so for every library in /usr/lib;
    # its ldconfig trigger does the same work once per dpkg run.
    if command -v lintian >/dev/null; then
        local report
        report=$(lintian --fail-on error,warning --suppress-tags maintscript-calls-ldconfig \
                 "$work/debs/v1/"*.deb 2>&1) ||
            { echo "$report"; fail "lintian found errors or warnings in the packages"; }
        echo "lintian: no errors or warnings"
    else
        echo "lintian is not installed: the packages were not checked by it"
    fi

    # The second version: the project version is the one thing changed.
    mkdir -p "$work/v2-src"
    tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/v2-src" -xf -
    sed -i "s/^project(cvssl VERSION $v1/project(cvssl VERSION $v2/" "$work/v2-src/CMakeLists.txt"
    [ "$(project_version "$work/v2-src")" = "$v2" ] || fail "could not raise the version to $v2"
    timed "configure and build (v2, $v2)" bash -c '
        cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
              -DCV_BUILD_TESTS=OFF -DCV_BUILD_TOOLS=OFF -DCV_BUILD_BENCH=OFF >"$2.log" 2>&1 &&
        cmake --build "$2" -j"$(nproc)" >>"$2.log" 2>&1' _ "$work/v2-src" "$work/v2-build" ||
        { tail -n 30 "$work/v2-build.log"; fail "the v2 build failed"; }
    timed "cpack (v2, $v2)" cpack --config "$work/v2-build/CPackConfig.cmake" -B "$work/debs/v2" >"$work/cpack-v2.log" ||
        { cat "$work/cpack-v2.log"; fail "cpack of v2 failed"; }
    check_debs "$work/debs/v2" "$v2"
    rm -rf "$work/v2-src" "$work/v2-build"
}

# --- chroot steps ----------------------------------------------------------------

# A fresh chroot with the package lists, the test PKI in /srv/pki (the key
# readable by root and the group www-data only) and the packages in
# /srv/debs.
fresh_chroot() {
    local root=$work/root-$step
    [ -d "$work/debs/v1" ] || fail "no packages in $work/debs (the step debs makes them)"
    timed "base chroot (debootstrap once, then reused)" chroot_base_tarball "$release" "$tarball"
    if mountpoint -q "$root" 2>/dev/null || [ -e "$root" ]; then
        # Left by a run that was killed outright.
        CHROOT_ROOT=$(realpath "$root")
        chroot_down
    fi
    timed "unpack the chroot" chroot_up "$tarball" "$root" "$apt_cache"
    mkdir -p "$root/srv/pki" "$root/srv/debs"
    cp "$pki/ca.pem" "$pki/client.pem" "$root/srv/pki/"
    cp -r "$work/debs/." "$root/srv/debs/"
    # Local files and the shared download folder belong to root here.
    echo 'APT::Sandbox::User "root";' >"$root/etc/apt/apt.conf.d/99cvssl-test"
    timed "apt-get update" in_chroot "apt-get update -qq"
}

pki_for_www_data() {
    in_chroot "chown -R root:www-data /srv/pki && chmod 0750 /srv/pki && chmod 0640 /srv/pki/*"
}

start_server() {
    rm -f "$work/server-$step.port"
    start_test_server packages server_pid server_port "$work/server-$step.port" \
        "$server" --host 127.0.0.1 --port 0 --cert "$pki/server.pem" --key "$pki/server.key" \
        --ca "$pki/ca.pem" --mode "$@" --quiet
}

# Files and links (not folders) that the packages in $1 hold.
package_files() {
    local deb
    for deb in "$1"/*.deb; do
        dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||'
    done
}

step_install() {
    local root out
    fresh_chroot
    root=$CHROOT_ROOT
    start_server fixed --reply '<reply status="ok" id="7"/>'

    # What a server installs: the library and the extension, no
    # development files (the extension then loads the library by its SONAME).
    timed "apt-get install ./libcvssl3 ./php-cvssl php-cli" in_chroot \
        "apt-get install -y -qq --no-install-recommends /srv/debs/v1/libcvssl3_*.deb /srv/debs/v1/php-cvssl_*.deb php$php_version-cli >/srv/apt.log 2>&1 || { cat /srv/apt.log; exit 1; }"
    [ ! -e "$root$libdir/libcvssl.so" ] || fail "libcvssl.so is there without libcvssl-dev"
    [ "$(in_chroot "php -d cvssl.cafile=/srv/pki/ca.pem -r 'echo send_stg(\"<request id=\\\"7\\\"/>\", \"/srv/pki/client.pem\", \"127.0.0.1\", $server_port);'")" = '<reply status="ok" id="7"/>' ] ||
        fail "send_stg does not reach the server through libcvssl.so.${v1%%.*} alone"
    timed "apt-get install ./libcvssl-dev" in_chroot \
        "apt-get install -y -qq --no-install-recommends /srv/debs/v1/libcvssl-dev_*.deb >/srv/apt.log 2>&1 || { cat /srv/apt.log; exit 1; }"
    in_chroot "dpkg-query -W -f '\${Package} \${Version} \${db:Status-Abbrev}\n' libcvssl3 libcvssl-dev php-cvssl"
    for pkg in libcvssl3 libcvssl-dev php-cvssl; do
        [ "$(in_chroot "dpkg-query -W -f '\${db:Status-Abbrev}' $pkg")" = "ii " ] || fail "$pkg is not installed"
    done
    in_chroot "ldconfig -p" | grep -c "libcvssl.so.${v1%%.*} " >/dev/null || fail "the loader's cache lacks libcvssl.so.${v1%%.*}"
    [ -L "$root/etc/php/$php_version/cli/conf.d/20-cvssl.ini" ] || fail "phpenmod did not enable cvssl for the CLI"

    # The module comes from the ini file, as on a server, not from -d.
    run_demo() {
        in_chroot "php -d cvssl.cafile=/srv/pki/ca.pem -r '
            echo phpversion(\"First Module\"), \"\\n\";
            echo send_stg(\"<request id=\\\"7\\\"/>\", \"/srv/pki/client.pem\", \"127.0.0.1\", $server_port), \"\\n\";'"
    }
    out=$(run_demo) || fail "php failed: $out"
    echo "demo: $out"
    [ "$out" = "$v1"$'\n''<reply status="ok" id="7"/>' ] || fail "unexpected demo output: $out"

    # Removal keeps the ini file (a conffile) and disables the module; a new
    # install enables it again.
    timed "apt-get remove" in_chroot "apt-get remove -y -qq php-cvssl >/dev/null"
    [ -f "$root/etc/php/$php_version/mods-available/cvssl.ini" ] || fail "remove took the ini file"
    [ ! -e "$root/etc/php/$php_version/cli/conf.d/20-cvssl.ini" ] || fail "remove left the module enabled"
    in_chroot "php -r 'exit(extension_loaded(\"First Module\") ? 1 : 0);'" || fail "the module loads after remove"
    timed "reinstall" in_chroot "apt-get install -y -qq --no-install-recommends /srv/debs/v1/php-cvssl_*.deb >/dev/null"
    out=$(run_demo) || fail "php failed after reinstalling: $out"
    [ "$out" = "$v1"$'\n''<reply status="ok" id="7"/>' ] || fail "unexpected demo output after reinstalling: $out"

    timed "apt-get purge" in_chroot "apt-get purge -y -qq libcvssl3 libcvssl-dev php-cvssl >/dev/null"
    local left=0 f
    while IFS= read -r f; do
        if [ -e "$root$f" ] || [ -L "$root$f" ]; then
            echo "left after purge: $f" >&2
            left=1
        fi
        if in_chroot "dpkg -S '$f'" >/dev/null 2>&1; then
            echo "dpkg still knows $f" >&2
            left=1
        fi
    done < <(package_files "$work/debs/v1")
    for f in "$root"/etc/php/*/*/conf.d/*cvssl* "$root"/var/lib/php/modules/*/*/*/cvssl \
             "$root"/var/lib/php/modules/*/registry/cvssl "$root"/usr/lib/php/*/libcvphp.so; do
        if [ -e "$f" ] || [ -L "$f" ]; then
            echo "left after purge: ${f#"$root"}" >&2
            left=1
        fi
    done
    [ -z "$(in_chroot "dpkg-query -W -f '\${Package}\n' 'libcvssl*' 'php-cvssl' 2>/dev/null")" ] ||
        { echo "dpkg still lists a package" >&2; left=1; }
    ! in_chroot "ldconfig -p" | grep -q libcvssl || { echo "the loader's cache still names libcvssl" >&2; left=1; }
    in_chroot "php -r 'exit(extension_loaded(\"First Module\") ? 1 : 0);'" || { echo "php still loads the module" >&2; left=1; }
    [ "$left" -eq 0 ] || fail "the purge left something behind"
    echo "purge: nothing left"
}

# --- web ---------------------------------------------------------------------

free_port() {
    local port
    for _ in $(seq 50); do
        port=$(shuf -i 20000-60000 -n 1)
        ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return 0; }
    done
    return 1
}

# Waves of requests from the host, $wave_size each, 8 at a time, until the
# file $1 exists; bounded by $max_waves and $max_seconds. Each wave's bodies
# and status lines go to $out_dir.
loader() {
    local stop=$1 wave=0 started=$SECONDS
    while [ ! -e "$stop" ] && [ "$wave" -lt "$max_waves" ] && [ $((SECONDS - started)) -lt "$max_seconds" ]; do
        wave=$((wave + 1))
        curl --silent --show-error --parallel --parallel-max 8 --max-time 30 \
             -w '%{http_code} %{url_effective}\n' -o "$out_dir/w$wave-#1.body" \
             "http://127.0.0.1:$web_port/tx.php?w=$wave&i=[1-$wave_size]" \
             >"$out_dir/w$wave.status" 2>"$out_dir/w$wave.err" || true
        echo "$wave $SECONDS" >>"$out_dir/waves"
    done
}

waves_done() {
    [ -f "$out_dir/waves" ] && wc -l <"$out_dir/waves" || echo 0
}

step_web() {
    local root
    fresh_chroot
    root=$CHROOT_ROOT
    start_server echo

    timed "apt-get install nginx php-fpm ./v1/*.deb" in_chroot \
        "apt-get install -y -qq --no-install-recommends nginx php$php_version-fpm /srv/debs/v1/*.deb >/srv/apt.log 2>&1 || { cat /srv/apt.log; exit 1; }"
    pki_for_www_data

    # The chroot refuses every service start, but lets the packages reload a
    # running service, as they would on a server.
    cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
for arg; do
    case $arg in reload|force-reload) exit 0 ;; esac
done
exit 101
EOF

    web_port=$(free_port) || fail "no free port"
    mkdir -p "$root/srv/www"
    cat >"$root/srv/www/tx.php" <<EOF
<?php
// One transaction per request: the reply of the echo server is the request.
\$request = '<request id="' . (int) \$_GET['w'] . '-' . (int) \$_GET['i'] . '"/>';
\$reply = send_stg(\$request, '/srv/pki/client.pem', '127.0.0.1', $server_port);
header('Content-Type: text/plain');
echo phpversion('First Module'), "\n", \$reply, "\n";
EOF
    cat >"$root/srv/www/batch.php" <<EOF
<?php
// A batch from one FPM worker: five orders at once, each with its outcome.
\$client = new Cvssl\\Client(Cvssl\\Credentials::fromPemFile('/srv/pki/client.pem'),
                           new Cvssl\\Options(caFile: '/srv/pki/ca.pem', timeout: 10));
\$items = [];
foreach (range(1, 5) as \$n) {
    \$items["order-\$n"] = ["<order n=\\"\$n\\"/>", '127.0.0.1', $server_port];
}
header('Content-Type: text/plain');
foreach (\$client->sendAll(\$items, 4, 20.0) as \$key => \$outcome) {
    echo \$key, ' ', \$outcome instanceof Cvssl\\Reply ? \$outcome->body : \$outcome->message, "\\n";
}
EOF
    rm -f "$root"/etc/nginx/sites-enabled/* "$root"/etc/php/"$php_version"/fpm/pool.d/*.conf
    cat >"$root/etc/nginx/sites-enabled/cvssl" <<EOF
server {
    listen 127.0.0.1:$web_port;
    root /srv/www;
    location ~ \.php\$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/cvssl-fpm.sock;
        fastcgi_read_timeout 30s;
    }
}
EOF
    cat >"$root/etc/php/$php_version/fpm/pool.d/cvssl.conf" <<EOF
[cvssl]
user = www-data
group = www-data
listen = /run/php/cvssl-fpm.sock
listen.owner = www-data
listen.group = www-data
pm = static
pm.max_children = 4
php_admin_value[cvssl.cafile] = /srv/pki/ca.pem
php_admin_value[default_socket_timeout] = 20
EOF
    # On a reload, workers finish the request they serve before they go.
    sed -i 's/^\[global\]$/[global]\nprocess_control_timeout = 20s/' "$root/etc/php/$php_version/fpm/php-fpm.conf"

    timed "start php-fpm and nginx" in_chroot "mkdir -p /run/php &&
        php-fpm$php_version --fpm-config /etc/php/$php_version/fpm/php-fpm.conf && nginx"
    local i first=""
    for i in $(seq 50); do
        first=$(curl -sf "http://127.0.0.1:$web_port/tx.php?w=0&i=0") && break
        sleep 0.2
    done
    [ "$first" = "$v1"$'\n''<request id="0-0"/>' ] ||
        fail "the page does not answer: $first $(tail -n 3 "$root/var/log/nginx/error.log"; kill -0 "$server_pid" && echo server runs on $server_port; ss -tlnp | grep cv_test)"
    local batch expected_batch n
    batch=$(curl -sf "http://127.0.0.1:$web_port/batch.php") || fail "the batch page does not answer"
    expected_batch=$(for n in 1 2 3 4 5; do echo "order-$n <order n=\"$n\"/>"; done)
    [ "$batch" = "$expected_batch" ] || fail "a batch under PHP-FPM gives: $batch"
    out_dir=$work/web-out
    rm -rf "$out_dir"
    mkdir -p "$out_dir"
    wave_size=60 max_waves=150 max_seconds=240
    local stop=$out_dir/stop t upgrade_end_wave
    loader "$stop" &
    local loader_pid=$!
    # Two waves before the upgrade, and two that start after it ends.
    t=$SECONDS
    while [ "$(waves_done)" -lt 2 ] && [ $((SECONDS - t)) -lt 120 ]; do sleep 0.2; done
    [ "$(waves_done)" -ge 2 ] || fail "the first waves did not finish"
    timed "upgrade to $v2 under load" in_chroot \
        "apt-get install -y -qq --no-install-recommends /srv/debs/v2/*.deb >/srv/upgrade.log 2>&1 || { cat /srv/upgrade.log; exit 1; }"
    grep -i "reload\|php-cvssl" "$root/srv/upgrade.log" || true
    # The wave running now may have started before the upgrade ended.
    upgrade_end_wave=$(( $(waves_done) + 1 ))
    t=$SECONDS
    while [ "$(waves_done)" -lt $((upgrade_end_wave + 2)) ] && [ $((SECONDS - t)) -lt 120 ]; do sleep 0.2; done
    touch "$stop"
    wait "$loader_pid"
    timed "stop nginx and php-fpm" in_chroot "nginx -s quit; kill -QUIT \$(cat /run/php/php$php_version-fpm.pid)"

    # Every response of every wave: status 200 and the page's full answer.
    local waves bad=0 total=0 w status url body expected version new_only
    waves=$(waves_done)
    [ "$waves" -ge $((upgrade_end_wave + 2)) ] || fail "only $waves waves ran (the upgrade ended in wave $upgrade_end_wave)"
    for w in $(seq "$waves"); do
        [ "$(wc -l <"$out_dir/w$w.status")" -eq "$wave_size" ] ||
            { echo "wave $w: $(wc -l <"$out_dir/w$w.status") of $wave_size responses; $(head -c 300 "$out_dir/w$w.err")" >&2; bad=1; }
        new_only=1
        [ "$w" -gt "$upgrade_end_wave" ] || new_only=0
        while read -r status url; do
            total=$((total + 1))
            i=${url##*i=}
            body=$(cat "$out_dir/w$w-$i.body" 2>/dev/null || true)
            version=${body%%$'\n'*}
            expected="$version"$'\n''<request id="'"$w-$i"'"/>'
            if [ "$status" != 200 ] || [ "$body" != "$expected" ] ||
               { [ "$version" != "$v1" ] && [ "$version" != "$v2" ]; } ||
               { [ "$new_only" -eq 1 ] && [ "$version" != "$v2" ]; }; then
                [ "$bad" -gt 5 ] || echo "wave $w request $i: status $status, body: $body" >&2
                bad=$((bad + 1))
            fi
        done <"$out_dir/w$w.status"
        echo "wave $w: versions $(head -q -n1 "$out_dir"/w"$w"-*.body | sort | uniq -c | tr -s ' \n' ' ')"
    done
    echo "requests: $total in $waves waves of $wave_size, 8 at a time; the upgrade ended in wave $upgrade_end_wave"
    [ "$bad" -eq 0 ] || fail "$bad bad responses"
    [ "$total" -ge 300 ] || fail "only $total requests"
    [ "$(in_chroot "dpkg-query -W -f '\${Version}' php-cvssl")" = "$v2-1" ] || fail "php-cvssl is not at $v2-1"
}

case $step in
    debs) step_debs ;;
    install) step_install ;;
    web) step_web ;;
esac
echo "== $step: $((SECONDS - timer_start)) s in all"
