#!/bin/sh
# Regenerates libcvphp_arginfo.h from libcvphp.stub.php with PHP's own
# gen_stub.php. That script wants PHP-Parser in a folder beside itself and
# would download it there; this runs a copy of it in a scratch folder where
# that folder is Debian's php-parser package (apt-get install php-parser).
#
#   sh php/gen_arginfo.sh
set -eu

here=$(cd "$(dirname "$0")" && pwd)
gen_stub=$(ls "$(php-config --extension-dir)/build/gen_stub.php" 2>/dev/null || true)
[ -n "$gen_stub" ] || gen_stub=$(ls /usr/lib/php/*/build/gen_stub.php | head -n 1)
parser=/usr/share/php/PhpParser
[ -d "$parser" ] || { echo "$0: $parser is missing: apt-get install php-parser" >&2; exit 1; }
version=$(sed -n 's/.*\$version = "\([0-9.]*\)";.*/\1/p' "$gen_stub" | head -n 1)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/PHP-Parser-$version"
ln -s /usr/share/php "$scratch/PHP-Parser-$version/lib"
cp "$gen_stub" "$scratch/gen_stub.php"
cp "$here/libcvphp.stub.php" "$scratch/"
php "$scratch/gen_stub.php" -f "$scratch/libcvphp.stub.php"
cp "$scratch/libcvphp_arginfo.h" "$here/libcvphp_arginfo.h"
