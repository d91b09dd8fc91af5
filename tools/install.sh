#!/usr/bin/env bash
# install.sh: installs libcvssl and the PHP extension libcvphp system-wide.
#
#   sudo tools/install.sh
#
# - `cmake --install` of the release preset's tree (build/release, prefix
#   /usr/local): libcvssl.so in /usr/local/lib (then ldconfig), where the
#   dynamic loader finds the bare name "libcvssl.so" that send_stg() loads;
#   the public headers in /usr/local/include/cvssl; cvssl.pc in
#   /usr/local/lib/pkgconfig and the CMake package in /usr/local/lib/cmake/cvssl,
#   for programs that link the library (pkg-config cvssl, find_package(cvssl));
# - libcvphp.so goes to PHP's extension folder (php-config --extension-dir);
# - /etc/php/<version>/mods-available/libcvphp.ini enables it, and phpenmod
#   links it into every installed PHP SAPI.
#
# Configures build/release with the release preset and brings what it
# installs up to date first. Running it again changes nothing.
# tools/uninstall.sh undoes it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
    echo "install.sh: run as root (sudo $0)" >&2
    exit 1
fi
for tool in cmake php-config phpenmod ldconfig; do
    if ! command -v "$tool" >/dev/null; then
        echo "install.sh: $tool not found (Debian: tools/install_deps.sh installs what is missing)" >&2
        exit 1
    fi
done

build=build/release
cmake --preset release >/dev/null
cmake --build --preset release --target cvssl php_ext -j"$(nproc)"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [[ $prefix != /usr/local ]]; then
    echo "install.sh: $build installs into \"$prefix\", not /usr/local" >&2
    exit 1
fi
lib_dir=/usr/local/lib
ext_dir=$(php-config --extension-dir)
php_version=$(php-config --version | cut -d. -f1,2)
ini=/etc/php/$php_version/mods-available/libcvphp.ini

cmake --install "$build"
[[ -f $lib_dir/libcvssl.so ]] || { echo "install.sh: $lib_dir/libcvssl.so was not installed" >&2; exit 1; }
ldconfig
install -d "$ext_dir" "$(dirname "$ini")"
install -m 0644 "$build/php-ext/modules/libcvphp.so" "$ext_dir/libcvphp.so"

cat > "$ini.tmp" <<'INI'
; The transaction extension: module "First Module", function send_stg().
; It loads libcvssl.so from the loader's search path at each call.
; priority=20
extension=libcvphp.so
INI
mv "$ini.tmp" "$ini"
phpenmod -v "$php_version" libcvphp

if php -r 'exit(function_exists("send_stg") ? 0 : 1);'; then
    echo "Installed: $lib_dir/libcvssl.so with its headers, cvssl.pc and CMake package;"
    echo "           $ext_dir/libcvphp.so, $ini (enabled)."
else
    echo "install.sh: PHP does not see send_stg() after installing" >&2
    exit 1
fi
