#!/usr/bin/env bash
# Configures and builds the test build: the updater pointed at a loopback port, a short stall
# limit, two publisher keys made for the tests (their secret halves stay in the build
# folder), and every compiler warning an error. The same build holds the https programs the
# https tests run, with the authority they trust in BUILD/tls (cmake/https-tests.cmake).
set -euo pipefail
build=${1:-build-test}
port=${2:-47613}
shift 2 || true   # anything further goes to cmake as it is (e.g. -DQV_SANITIZE=ON)
mkdir -p "$build"
build=$(cd "$build" && pwd)   # the tests run from elsewhere: absolute paths only
# Two trusted key pairs, as while keys are rotated: minisign.* signs the tests' installers,
# second.* shows that an installer signed by the other trusted key runs too.
key=$(bash "$(dirname "$0")/make-test-key.sh" "$build/testkey" minisign second)
cmake -S . -B "$build" -DQV_UPDATE_HOST="127.0.0.1:$port" -DQV_PUBLISHER_KEY="$key" \
  -DQV_STALL_SECONDS=3 -DQV_TEST_PORT="$port" -DQV_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j2
