#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, moves the prefix (the package files must not
# hold absolute paths), then builds and runs one consumer through find_package and one through
# pkg-config against it. Usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
prefix="$work/moved"

library=$(find "$prefix" -name 'libvelunor_sftp.so.*.*.*' -type f)
[ -n "$library" ] || { echo "no versioned library under $prefix"; find "$prefix"; exit 1; }
libdir=$(dirname "$library")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvelunor_sftp.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
[ -L "$libdir/libvelunor_sftp.so.1" ] && [ -L "$libdir/libvelunor_sftp.so" ] || { echo "missing library links"; exit 1; }
for f in include/velunor/sftp.h include/velunor/sftp.hpp; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
if grep -rl "$work/prefix" "$prefix" >/dev/null; then
  echo "installed files name the install prefix:"; grep -rl "$work/prefix" "$prefix"; exit 1
fi

echo "== velsftp from the moved tree"
"$prefix/bin/velsftp" --version
[ -f "$prefix/share/man/man1/velsftp.1" ] || { echo "missing the man page"; exit 1; }

echo "== find_package(VelunorSftp)"
cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer_c"
"$work/cmake-build/consumer_cpp"

echo "== pkg-config velunor-sftp"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists velunor-sftp
[ "$(pkg-config --modversion velunor-sftp)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/velunor-sftp.pc")" ]
[ "$(pkg-config --variable=libdir velunor-sftp | xargs realpath)" = "$(realpath "$libdir")" ]
cc -std=c99 -Wall -Werror "$source/tests/install/consumer/consumer.c" -o "$work/pc_c" \
  $(pkg-config --cflags --libs velunor-sftp)
c++ -std=c++17 -Wall -Werror "$source/tests/install/consumer/consumer.cpp" -o "$work/pc_cpp" \
  $(pkg-config --cflags --libs velunor-sftp)
LD_LIBRARY_PATH="$libdir" "$work/pc_c"
LD_LIBRARY_PATH="$libdir" "$work/pc_cpp"
echo "install check: 5 passed, 0 failed"
