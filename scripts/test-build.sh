#!/usr/bin/env bash
# Configures and builds the test build: the updater pointed at a loopback port, a short stall
# limit, and a publisher key made for the tests (its secret half stays in the build folder).
set -euo pipefail
build=${1:-build-test}
port=${2:-47613}
shift 2 || true   # anything further goes to cmake as it is (e.g. -DQV_SANITIZE=ON)
mkdir -p "$build/testkey"
if [ ! -f "$build/testkey/minisign.key" ]; then
  rm -f "$build/testkey/minisign.pub"
  minisign -G -W -f -p "$build/testkey/minisign.pub" -s "$build/testkey/minisign.key" >/dev/null
fi
key=$(sed -n 2p "$build/testkey/minisign.pub")
cmake -S . -B "$build" -DQV_UPDATE_HOST="127.0.0.1:$port" -DQV_PUBLISHER_KEY="$key" \
  -DQV_STALL_SECONDS=3 -DQV_TEST_PORT="$port" "$@" >/dev/null
cmake --build "$build" -j2
