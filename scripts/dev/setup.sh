#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, when missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfreetype-dev fonts-dejavu-core
  libqrencode-dev zxing-cpp-tools libdmtx-dev dmtx-utils zint libzint-dev
  libubootenv-tool u-boot-tools strace
  python3-shapely python3-fonttools python3-pil hershey-fonts-data
  zlib1g-dev
  libmodbus-dev mbpoll
  libssl-dev python3-cryptography
  stress-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
