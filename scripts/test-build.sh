#!/usr/bin/env bash
# Configures and builds the test build: the updater pointed at a loopback port, a short stall
# limit, and two publisher keys made for the tests (their secret halves stay in the build folder).
set -euo pipefail
build=${1:-build-test}
port=${2:-47613}
shift 2 || true   # anything further goes to cmake as it is (e.g. -DQV_SANITIZE=ON)
mkdir -p "$build/testkey"
# Two trusted key pairs, as while keys are rotated: minisign.* signs the tests' installers,
# second.* shows that an installer signed by the other trusted key runs too.
for pair in minisign second; do
  if [ ! -f "$build/testkey/$pair.key" ]; then
    rm -f "$build/testkey/$pair.pub"
    minisign -G -W -f -p "$build/testkey/$pair.pub" -s "$build/testkey/$pair.key" >/dev/null
  fi
done
key=$(sed -n 2p "$build/testkey/minisign.pub"),$(sed -n 2p "$build/testkey/second.pub")
cmake -S . -B "$build" -DQV_UPDATE_HOST="127.0.0.1:$port" -DQV_PUBLISHER_KEY="$key" \
  -DQV_STALL_SECONDS=3 -DQV_TEST_PORT="$port" "$@" >/dev/null
cmake --build "$build" -j2
