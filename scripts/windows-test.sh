#!/usr/bin/env bash
# Builds the Windows updater for the tests (pointed at 127.0.0.1:PORT, a 3 s stall limit, a
# publisher key made for the tests) and runs the end-to-end cases against it under a headless
# Wine, with the loopback servers on this side.
#
#   windows-test.sh DIR PORT      (DIR/test: the build; DIR/deps: the libraries;
#                                  DIR/testkey: the key; the Wine prefix is temporary)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
port=$2
started=$SECONDS

mkdir -p "$dir/testkey"
if [ ! -f "$dir/testkey/minisign.key" ]; then
  rm -f "$dir/testkey/minisign.pub"
  minisign -G -W -f -p "$dir/testkey/minisign.pub" -s "$dir/testkey/minisign.key" >/dev/null
fi
key=$(sed -n 2p "$dir/testkey/minisign.pub")
bash "$root/scripts/windows-build.sh" "$dir/test" "$dir/deps" -DQV_UPDATE_HOST="127.0.0.1:$port" \
  -DQV_PUBLISHER_KEY="$key" -DQV_STALL_SECONDS=3
installer=$dir/test/qv_test_installer.exe
x86_64-w64-mingw32-gcc-posix -O2 -s -static -mwindows -Wall -Wextra \
  "$root/tests/windows/installer.c" -o "$installer"
echo "build: $((SECONDS - started)) s"

wineprefix=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine.XXXXXX")
stop_wine() {
  bash "$root/scripts/windows-wine.sh" stop "$wineprefix"
  rm -rf "$wineprefix"
}
trap stop_wine EXIT
started=$SECONDS
bash "$root/scripts/windows-wine.sh" start "$wineprefix"
echo "wine prefix: $((SECONDS - started)) s"

started=$SECONDS
export WINEPREFIX=$wineprefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# The stand-in installer that installer cases serve (signed with the test key) on Windows.
export QV_E2E_WINDOWS_INSTALLER=$installer
status=0
python3 "$root/tests/e2e/harness.py" --exe "$dir/test/qv_upd.exe" --port "$port" \
  --keys "$dir/testkey" --wrapper /usr/lib/wine/wine64 --env "WINEPREFIX=$wineprefix" \
  --env WINEDEBUG=-all --fold-crlf --platform Windows --target windows --time-scale 3 \
  "$root"/tests/e2e/cases_*.py || status=$?
echo "end-to-end under Wine: $((SECONDS - started)) s"
exit $status
