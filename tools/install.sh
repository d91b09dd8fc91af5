#!/usr/bin/env bash
# install.sh: installs libcvssl and the PHP extension libcvphp system-wide,
# under /usr/local (on Debian, the packages of `cpack -G DEB` are the other
# way: see cmake/packaging.cmake).
#
#   sudo tools/install.sh                  build/release, then install it
#   tools/install.sh --stage DIR           build/release, copied into DIR
#   sudo tools/install.sh --prebuilt DIR   install DIR (made by --stage)
#
# What is installed:
# - libcvssl.so.X.Y.Z with its SONAME link libcvssl.so.X and the bare
#   libcvssl.so that send_stg() loads, in /usr/local/lib (then ldconfig); the
#   public headers in /usr/local/include/cvssl; cvssl.pc in
#   /usr/local/lib/pkgconfig and the CMake package in /usr/local/lib/cmake/cvssl;
# - libcvphp.so in PHP's extension folder, and
#   /etc/php/<version>/mods-available/cvssl.ini, enabled by phpenmod for every
#   installed PHP SAPI; PHP-FPM and Apache are reloaded when they run.
#
# Every file is written under a temporary name in its target folder and then
# renamed over the old one, so that a process that loads the library or the
# extension meanwhile sees either the old file or the new one, never a
# partial one, and a running process keeps the old file it has mapped.
#
# --stage runs on the build machine (cmake, php-dev). --prebuilt needs
# neither: only php (the CLI, for the extension folder and the PHP API, which
# must be the one the extension was built for), phpenmod and ldconfig.
# Running it again changes nothing. tools/uninstall.sh undoes it.
set -euo pipefail

usage() {
    echo "usage: $0 [--stage DIR | --prebuilt DIR]" >&2
    exit 2
}
mode=build
dir=""
case ${1:-} in
    "") ;;
    --stage|--prebuilt) mode=${1#--}; dir=${2:-}; [ -n "$dir" ] || usage; [ $# -eq 2 ] || usage ;;
    *) usage ;;
esac
[ -z "$dir" ] || dir=$(realpath -m "$dir")
cd "$(dirname "$0")/.."

need() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null || {
            echo "install.sh: $tool not found (Debian: tools/install_deps.sh installs what is missing)" >&2
            exit 1
        }
    done
}

# Copies the release tree's files into $1: lib/, include/, lib/pkgconfig,
# lib/cmake (as `cmake --install --prefix` lays them out), php/libcvphp.so,
# php/cvssl.ini and php/phpapi (the PHP API the extension was built for).
stage() {
    local out=$1 build=build/release
    need cmake php-config
    cmake --preset release >/dev/null
    cmake --build --preset release --target cvssl php_ext -j"$(nproc)"
    rm -rf "$out"
    cmake --install "$build" --prefix "$out" >/dev/null
    # The staged cvssl.pc and CMake package name their prefix relative to
    # their own place, so they hold in /usr/local as well.
    mkdir -p "$out/php"
    cp "$build/php-ext/modules/libcvphp.so" "$out/php/libcvphp.so"
    cp packaging/cvssl.ini "$out/php/cvssl.ini"
    php-config --phpapi >"$out/php/phpapi"
    sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt" >"$out/libdir"
}

# install_file SRC DEST [MODE]: SRC (a file or a symbolic link) becomes DEST
# by rename from a temporary name in DEST's folder.
install_file() {
    local src=$1 dest=$2 mode=${3:-0644} tmp
    mkdir -p "$(dirname "$dest")"
    tmp=$(mktemp "$(dirname "$dest")/.$(basename "$dest").XXXXXX")
    if [ -L "$src" ]; then
        rm -f "$tmp"
        ln -s "$(readlink "$src")" "$tmp"
    else
        cp "$src" "$tmp"
        chmod "$mode" "$tmp"
    fi
    mv -fT "$tmp" "$dest"
}

# Reloads the service $1 when it runs; a failure is reported, not fatal.
reload_if_running() {
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
        if systemctl is-active --quiet "$1" 2>/dev/null; then
            systemctl reload "$1" || echo "install.sh: could not reload $1" >&2
            echo "Reloaded $1."
        fi
    elif [ -x "/etc/init.d/$1" ] && command -v invoke-rc.d >/dev/null; then
        if "/etc/init.d/$1" status >/dev/null 2>&1; then
            invoke-rc.d "$1" reload || echo "install.sh: could not reload $1" >&2
        fi
    fi
    return 0
}

install_prebuilt() {
    local from=$1 prefix=/usr/local libdir php_version phpapi ext_dir ini f rel mode
    for f in php/libcvphp.so php/cvssl.ini php/phpapi libdir include/cvssl/cvssl.h; do
        [ -e "$from/$f" ] || { echo "install.sh: $from/$f is missing (make DIR with --stage)" >&2; exit 1; }
    done
    need php phpenmod ldconfig
    libdir=$(cat "$from/libdir")
    php_version=$(php -n -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
    phpapi=$(php -n -i | sed -n 's/^PHP API => //p')
    if [ "$phpapi" != "$(cat "$from/php/phpapi")" ]; then
        echo "install.sh: the extension in $from is built for PHP API $(cat "$from/php/phpapi"), this PHP has $phpapi" >&2
        exit 1
    fi
    ext_dir=$(php -n -r 'echo ini_get("extension_dir");')
    ini=/etc/php/$php_version/mods-available/cvssl.ini

    # The library's real file first, then the links that lead to it, so that
    # every name resolves to a complete file at each moment.
    while IFS= read -r -d '' f; do
        rel=${f#"$from"/}
        mode=0644
        case $rel in "$libdir"/libcvssl.so*) mode=0755 ;; esac
        install_file "$f" "$prefix/$rel" "$mode"
    done < <(find "$from/$libdir" "$from/include" -type f -print0 | sort -z)
    # libcvssl.so.X before libcvssl.so, which leads to it.
    while IFS= read -r -d '' f; do
        install_file "$f" "$prefix/${f#"$from"/}"
    done < <(find "$from/$libdir" "$from/include" -type l -print0 | sort -rz)
    ldconfig
    install_file "$from/php/libcvphp.so" "$ext_dir/libcvphp.so" 0644
    install_file "$from/php/cvssl.ini" "$ini" 0644
    # An earlier install named the ini file libcvphp.ini.
    if [ -f "/etc/php/$php_version/mods-available/libcvphp.ini" ]; then
        phpdismod -v "$php_version" libcvphp || true
        rm -f "/etc/php/$php_version/mods-available/libcvphp.ini"
    fi
    phpenmod -v "$php_version" cvssl
    reload_if_running "php$php_version-fpm"
    reload_if_running apache2

    if php -r 'exit(function_exists("send_stg") ? 0 : 1);'; then
        echo "Installed: $prefix/$libdir/libcvssl.so (SONAME $(readlink "$prefix/$libdir/libcvssl.so")) with its"
        echo "           headers, cvssl.pc and CMake package; $ext_dir/libcvphp.so, $ini (enabled)."
    else
        echo "install.sh: PHP does not see send_stg() after installing" >&2
        exit 1
    fi
}

case $mode in
    stage)
        stage "$dir"
        echo "Staged in $dir; install it with: sudo $0 --prebuilt $dir"
        ;;
    build|prebuilt)
        if [[ $(id -u) -ne 0 ]]; then
            echo "install.sh: run as root (sudo $0)" >&2
            exit 1
        fi
        if [ "$mode" = build ]; then
            prefix=$(cmake --preset release >/dev/null && sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/release/CMakeCache.txt)
            if [[ $prefix != /usr/local ]]; then
                echo "install.sh: build/release installs into \"$prefix\", not /usr/local" >&2
                exit 1
            fi
            dir=$PWD/build/release/stage
            stage "$dir"
        fi
        install_prebuilt "$dir"
        ;;
esac
