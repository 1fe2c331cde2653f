#!/usr/bin/env bash
# Installs the MinGW-w64 cross compiler and Wine, and cross-builds static libcurl (HTTP, and
# HTTPS through Schannel, the system's own TLS), minizip, libsodium, libzstd (from Debian's
# own source packages) and GoogleTest for 64-bit Windows into DIR/prefix, each once: a library whose
# stamp DIR/prefix/.built-NAME-N exists is kept.
#
#   windows-deps.sh DIR     (DIR/prefix: the libraries; DIR/src: the sources; DIR/*.log)
#
# The sources come through a private apt configuration in DIR/apt (a deb-src list derived
# from this machine's Debian archive), so the machine's own apt set-up stays untouched.
set -euo pipefail
deps=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$deps/prefix
triplet=x86_64-w64-mingw32
toolchain=$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64-x86_64.cmake
jobs=2

bash "$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 autoconf \
  automake libtool dpkg-dev pkg-config cmake make xz-utils googletest

# A library's stamp: its name and the number of its recipe below, raised when that changes.
stamp() { echo "$prefix/.built-$1"; }
built() { [ -f "$(stamp "$1")" ]; }
mkdir -p "$prefix/lib/pkgconfig" "$deps/build"

# Runs a build step with its output in a log, shown only when the step fails.
step() {
  local log=$deps/$1.log
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "failed: see $log" >&2; exit 1; }
}

if ! built googletest-1; then
  echo "building GoogleTest"
  started=$SECONDS
  rm -rf "$deps/build/googletest"
  step googletest cmake -S /usr/src/googletest -B "$deps/build/googletest" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -DBUILD_SHARED_LIBS=OFF
  step googletest cmake --build "$deps/build/googletest" -j$jobs
  step googletest cmake --install "$deps/build/googletest"
  touch "$(stamp googletest-1)"
  echo "  GoogleTest: $((SECONDS - started)) s"
fi

if built sodium-1 && built minizip-1 && built curl-2 && built zstd-1; then
  rm -rf "$deps/build"
  exit 0
fi
rm -rf "$deps/src"
mkdir -p "$deps/apt/sources.list.d" "$deps/apt/lists/partial" "$deps/src"

# The first stanza of the machine's Debian list (the release itself, main), as deb-src.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  awk -v release="$release" 'BEGIN { RS = ""; ORS = "\n\n" }
    NR == 1 { sub(/Types: deb/, "Types: deb-src"); sub(/Suites: [^\n]*/, "Suites: " release);
              sub(/Components: [^\n]*/, "Components: main"); print }' \
    /etc/apt/sources.list.d/debian.sources >"$deps/apt/sources.list.d/source.sources"
else
  awk -v release="$release" '$1 == "deb" && $3 == release { $1 = "deb-src"; print; exit }' \
    /etc/apt/sources.list >"$deps/apt/sources.list.d/source.list"
fi
apt_private=(-o "Dir::Etc::SourceParts=$deps/apt/sources.list.d" -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::State::Lists=$deps/apt/lists" -o "APT::Sandbox::User=root")
echo "fetching the sources of curl, zlib, libsodium and libzstd"
apt-get "${apt_private[@]}" update -qq
(cd "$deps/src" &&
  apt-get "${apt_private[@]}" source -qq curl zlib libsodium libzstd >"$deps/source.log" 2>&1) ||
  { cat "$deps/source.log" >&2; exit 1; }
source_of() { find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1; }
curl_src=$(source_of curl)
zlib_src=$(source_of zlib)
sodium_src=$(source_of libsodium)
zstd_src=$(source_of libzstd)

if ! built sodium-1; then
  echo "building libsodium"
  started=$SECONDS
  (cd "$sodium_src" && step sodium autoreconf -fi)
  mkdir -p "$deps/build/sodium"
  (cd "$deps/build/sodium" &&
    step sodium "$sodium_src/configure" --host=$triplet --prefix="$prefix" --disable-shared \
      --enable-static --disable-dependency-tracking CC=$triplet-gcc-posix &&
    step sodium make -j$jobs install)
  echo "  libsodium: $((SECONDS - started)) s"
  touch "$(stamp sodium-1)"
fi

if ! built minizip-1; then
  echo "building minizip"
  started=$SECONDS
  mkdir -p "$deps/build/minizip" "$prefix/lib" "$prefix/include/minizip" "$prefix/lib/pkgconfig"
  (cd "$deps/build/minizip" &&
    for file in ioapi unzip zip; do
      step minizip $triplet-gcc-posix -O2 -c "$zlib_src/contrib/minizip/$file.c" -o $file.o
    done &&
    step minizip $triplet-ar rcs "$prefix/lib/libminizip.a" ioapi.o unzip.o zip.o)
  cp "$zlib_src"/contrib/minizip/{ioapi.h,unzip.h,zip.h,crypt.h} "$prefix/include/minizip/"
  cat >"$prefix/lib/pkgconfig/minizip.pc" <<EOF
prefix=$prefix
Name: minizip
Description: zip archive access from zlib's contrib/minizip, static
Version: 1.2
Libs: -L\${prefix}/lib -lminizip -lz
Cflags: -I\${prefix}/include/minizip
EOF
  echo "  minizip: $((SECONDS - started)) s"
  touch "$(stamp minizip-1)"
fi

# The library alone (no programs, no threads: the updater decompresses on its own thread, and
# qv_publish makes one patch at a time), installed with its libzstd.pc.
if ! built zstd-1; then
  echo "building libzstd"
  started=$SECONDS
  step zstd cmake -S "$zstd_src/build/cmake" -B "$deps/build/zstd" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
  step zstd cmake --build "$deps/build/zstd" -j$jobs
  step zstd cmake --install "$deps/build/zstd"
  echo "  libzstd: $((SECONDS - started)) s"
  touch "$(stamp zstd-1)"
fi

# Schannel verifies against the Windows store, or against authorities handed over in memory
# (CURLOPT_CAINFO_BLOB); no bundle path is compiled in, so no file on disk is ever trusted.
if ! built curl-2; then
  echo "building libcurl (HTTP, HTTPS over Schannel)"
  started=$SECONDS
  step curl cmake -S "$curl_src" -B "$deps/build/curl" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_SCHANNEL=ON -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/$triplet/include
  step curl cmake --build "$deps/build/curl" -j$jobs
  step curl cmake --install "$deps/build/curl"
  echo "  libcurl: $((SECONDS - started)) s"
  rm -f "$(stamp curl-1)"
  touch "$(stamp curl-2)"
fi

rm -rf "$deps/build"
