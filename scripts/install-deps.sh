#!/usr/bin/env bash
# Installs Debian packages, only those that are missing: the ones named as arguments, or by
# default those the build and the tests need. Needs root to install; without it, it only
# says what is missing.
set -euo pipefail
packages=(cmake g++ pkg-config make libcurl4-openssl-dev libminizip-dev zlib1g-dev
  libsodium-dev libzstd-dev libgtest-dev libbenchmark-dev libssl-dev nginx-light minisign
  python3 zip unzip zstd curl time strace rsync faketime squid openssl)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The package starts a system-wide nginx on port 80; the tests run their own.
if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
  (service nginx stop || nginx -s stop || true) >/dev/null 2>&1
fi
# Likewise Squid on port 3128: the proxy tests start their own on loopback.
if [[ " ${missing[*]} " == *" squid "* ]]; then
  (service squid stop || true) >/dev/null 2>&1
fi
