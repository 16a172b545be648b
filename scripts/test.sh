#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the whole test suite, then the
# concurrency tests (names containing "Concurrent") again under ThreadSanitizer.
# Needs root: tests that use the daemon's fixed folders run in a private mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVIK_SANITIZE=thread \
  -DOVIK_BUILD_BENCHMARKS=OFF >/dev/null
# Only the test programs that hold concurrency tests (and what they link) are built here.
mapfile -t tsan_targets < <(grep -l 'Concurrent' tests/*/*Test.cpp |
  sed -E 's#^tests/([^/]+)/([^/]+)\.cpp$#\1_\2#')
cmake --build build-tsan --parallel "$(nproc)" --target "${tsan_targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" --timeout 600 -R Concurrent
