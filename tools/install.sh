#!/usr/bin/env bash
# install.sh: installs libcvssl and the PHP extension libcvphp system-wide.
#
#   sudo tools/install.sh
#
# - libcvssl.so goes to /usr/local/lib (then ldconfig), where the dynamic
#   loader finds the bare name "libcvssl.so" that send_stg() loads;
# - libcvphp.so goes to PHP's extension folder (php-config --extension-dir);
# - /etc/php/<version>/mods-available/libcvphp.ini enables it, and phpenmod
#   links it into every installed PHP SAPI.
#
# Builds ./build (Release; another folder with CV_BUILD_DIR=...) first if it
# has not been configured yet, and brings it up to date either way. Running it
# again changes nothing.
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

build=${CV_BUILD_DIR:-build}
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target cvssl php_ext -j"$(nproc)"

lib_dir=/usr/local/lib
ext_dir=$(php-config --extension-dir)
php_version=$(php-config --version | cut -d. -f1,2)
ini=/etc/php/$php_version/mods-available/libcvphp.ini

install -d "$lib_dir" "$ext_dir" "$(dirname "$ini")"
install -m 0755 "$build/libcvssl.so" "$lib_dir/libcvssl.so"
ldconfig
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
    echo "Installed: $lib_dir/libcvssl.so, $ext_dir/libcvphp.so, $ini (enabled)."
else
    echo "install.sh: PHP does not see send_stg() after installing" >&2
    exit 1
fi
