#!/usr/bin/env bash
# Installs what ovik needs on Debian 12 and builds it into build/.
# Safe to run again: apt-get skips what is there, CMake rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev openssl libcurl4-openssl-dev
  gsoap libgsoap-dev
  libprotobuf-dev protobuf-compiler
  libsqlitecpp-dev libsqlite3-dev
  zlib1g-dev libarchive-dev
  libboost-log-dev libboost-filesystem-dev libboost-thread-dev
  libboost-system-dev libboost-date-time-dev
  libjansson-dev librapidxml-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux mount tar gzip unzip zip python3 procps iproute2
  file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_type=${OVIK_BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
cmake --build build --parallel "$(nproc)"
