#!/usr/bin/env bash
# Builds the Windows updater for the tests (pointed at 127.0.0.1:PORT, a 3 s stall limit, a
# publisher key made for the tests) with the Windows-only tests, and runs them all with ctest
# in a headless Wine session; the end-to-end cases' loopback servers run on this side.
#
#   windows-test.sh DIR PORT      (DIR/test: the build, with the https updater and its
#                                  authority in DIR/test/tls; DIR/deps: the libraries;
#                                  DIR/testkey: the key; the Wine prefix is temporary)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
port=$2
started=$SECONDS

key=$(bash "$root/scripts/make-test-key.sh" "$dir/testkey" minisign second)  # two trusted keys
bash "$root/scripts/windows-build.sh" "$dir/test" "$dir/deps" -DQV_UPDATE_HOST="127.0.0.1:$port" \
  -DQV_PUBLISHER_KEY="$key" -DQV_STALL_SECONDS=3 -DQV_WINDOWS_TESTS=ON -DQV_TEST_PORT="$port" \
  -DQV_TEST_KEYS="$dir/testkey" -DQV_WERROR=ON
echo "build: $((SECONDS - started)) s"

wineprefix=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine.XXXXXX")
stop_wine() {
  bash "$root/scripts/windows-wine.sh" stop "$wineprefix"
  rm -rf "$wineprefix"
}
trap stop_wine EXIT
started=$SECONDS
bash "$root/scripts/windows-wine.sh" start "$wineprefix"
echo "Wine session: $((SECONDS - started)) s"

started=$SECONDS
export WINEPREFIX=$wineprefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
status=0
# QV_CTEST_ARGS (e.g. "-R e2e_windows_log") picks some of the tests.
(cd "$dir/test" && ctest --output-on-failure ${QV_CTEST_ARGS:-}) || status=$?
echo "tests under Wine: $((SECONDS - started)) s"
exit $status
