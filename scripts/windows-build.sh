#!/usr/bin/env bash
# Cross-builds qv_upd.exe and qv_publish.exe for 64-bit Windows into BUILD, with the third-
# party libraries built once into DEPS. Further arguments go to cmake (-DQV_UPDATE_HOST=...).
#
#   windows-build.sh BUILD DEPS [-DNAME=VALUE...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
deps=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
bash "$root/scripts/windows-deps.sh" "$deps"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQV_WINDOWS_PREFIX="$deps/prefix" -DQV_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j2
