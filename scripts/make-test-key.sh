#!/usr/bin/env bash
# Makes the publisher key pair for a test or demo build in DIR (minisign.pub, and the secret
# half minisign.key without a password) unless it is there already; prints the public key.
#
#   make-test-key.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-key.sh DIR}
mkdir -p "$dir"
if [ ! -f "$dir/minisign.key" ]; then
  rm -f "$dir/minisign.pub"
  minisign -G -W -f -p "$dir/minisign.pub" -s "$dir/minisign.key" >/dev/null </dev/null
fi
sed -n 2p "$dir/minisign.pub"
