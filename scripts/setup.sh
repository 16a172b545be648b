#!/usr/bin/env bash
# Installs what ovik needs on Debian 12 and builds it into build/: all of it,
# or only the targets given (scripts/run.sh builds what it runs).
#   scripts/setup.sh [target...]
# Safe to run again: apt-get skips what is there, CMake rebuilds only what changed.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "setup.sh: run me as root: it installs Debian packages with apt-get" >&2
  exit 1
fi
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
  libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  lld
  util-linux mount tar gzip unzip zip python3 procps iproute2
  iputils-ping
  file
  faketime
  debootstrap systemd-container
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
targets=()
(($#)) && targets=(--target "$@")
cmake --build build --parallel "$(nproc)" "${targets[@]}"
