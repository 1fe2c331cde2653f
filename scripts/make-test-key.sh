#!/usr/bin/env bash
# Makes publisher key pairs for a test or demo build in DIR (NAME.pub, and the secret half
# NAME.key without a password) unless they are there already; prints the public keys, joined
# by commas, as QV_PUBLISHER_KEY takes them. NAME defaults to "minisign"; the test builds ask
# for "minisign second", two trusted keys as while keys are rotated.
#
#   make-test-key.sh DIR [NAME...]
set -euo pipefail
dir=${1:?usage: make-test-key.sh DIR [NAME...]}
shift
[ $# -gt 0 ] || set -- minisign
mkdir -p "$dir"
keys=()
for pair in "$@"; do
  if [ ! -f "$dir/$pair.key" ]; then
    rm -f "$dir/$pair.pub"
    minisign -G -W -f -p "$dir/$pair.pub" -s "$dir/$pair.key" >/dev/null </dev/null
  fi
  keys+=("$(sed -n 2p "$dir/$pair.pub")")
done
(IFS=,; echo "${keys[*]}")
