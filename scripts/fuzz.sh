#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, starting from the
# seeds in tests/fuzz/corpus. A crash leaves its input in the build folder and fails the run.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)   # absolute: a target may change its working folder
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 >/dev/null
failed=0
for target in download_name signature_compare minisign extract progress; do
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/crashes"
  log="$build/fuzz_$target.log"
  if "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/crashes/$target-" -max_len=4096 \
       "$work" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    echo "fuzz $target: ${runs:-?} executions in ${seconds}s, no findings"
  else
    echo "fuzz $target: FAILED (see $log)"
    tail -n 40 "$log"
    failed=1
  fi
done
exit $failed
