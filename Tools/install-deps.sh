#!/usr/bin/env bash
# Installs the Debian packages the suite builds with, only those that are missing,
# so that a machine that has them all pays one dpkg query and nothing else.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config make
  zlib1g-dev libdeflate-dev libssl-dev openssl libxxhash-dev nlohmann-json3-dev libpugixml-dev
  libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev xvfb xauth fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
