#!/usr/bin/env bash
# uninstall.sh: removes what tools/install.sh installed.
#
#   sudo tools/uninstall.sh
#
# Disables the extension (phpdismod), removes its ini file and the state that
# phpenmod keeps, the extension, and what install.sh put in /usr/local
# (libcvssl.so with its versioned names, include/cvssl, cvssl.pc, the CMake
# package), and refreshes the loader's cache. Running it again, or without an installation, changes
# nothing.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
    echo "uninstall.sh: run as root (sudo $0)" >&2
    exit 1
fi

# php (the CLI) is enough, as for install.sh --prebuilt.
php_version=$(php -n -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
ext_dir=$(php -n -r 'echo ini_get("extension_dir");')

# The ini file is cvssl.ini; earlier installs named it libcvphp.ini.
for module in cvssl libcvphp; do
    ini=/etc/php/$php_version/mods-available/$module.ini
    if [[ -f $ini ]]; then
        phpdismod -v "$php_version" "$module"
        rm -f "$ini"
    fi
    # phpenmod/phpdismod remember the module's state per SAPI; forget it, so
    # that nothing of the module is left behind.
    state=/var/lib/php/modules/$php_version
    rm -f "$state"/registry/"$module" "$state"/*/enabled_by_admin/"$module" \
          "$state"/*/disabled_by_admin/"$module" "$state"/*/enabled_by_maint/"$module"
done
# The library's file, its SONAME link and the bare name (under lib, or the
# multiarch folder of a tree configured for it).
rm -f "$ext_dir/libcvphp.so" /usr/local/lib/libcvssl.so /usr/local/lib/libcvssl.so.* \
      /usr/local/lib/*/libcvssl.so /usr/local/lib/*/libcvssl.so.* \
      /usr/local/lib/pkgconfig/cvssl.pc /usr/local/lib/*/pkgconfig/cvssl.pc
rm -rf /usr/local/include/cvssl /usr/local/lib/cmake/cvssl /usr/local/lib/*/cmake/cvssl
# The folders that the install made for these, when nothing else is in them.
rmdir --ignore-fail-on-non-empty /usr/local/lib/pkgconfig /usr/local/lib/cmake 2>/dev/null || true
ldconfig
echo "Removed libcvphp.so, its ini file, and libcvssl.so* with its headers, cvssl.pc"
echo "and CMake package from /usr/local."
