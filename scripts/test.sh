#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the whole test suite, then the
# concurrency tests (names containing "Concurrent") and the agent's end-to-end
# tests again under ThreadSanitizer, with the agent built instrumented too.
# Needs root: tests that use the daemon's fixed folders run in a private mount namespace.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "test.sh: run me as root: it installs packages and runs tests in private mount namespaces" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVIK_SANITIZE=thread \
  -DOVIK_BUILD_BENCHMARKS=OFF >/dev/null
# Only the test programs that hold concurrency tests (and what they link) are
# built here, and the agent itself with its end-to-end tests: the real daemon's
# threads (publish loop, collection, command threads, signals) run instrumented.
mapfile -t tsan_targets < <(grep -l 'Concurrent' tests/*/*Test.cpp |
  sed -E 's#^tests/([^/]+)/([^/]+)\.cpp$#\1_\2#')
mapfile -t end_to_end < <(ls tests/*/*EndToEndTest.cpp |
  sed -E 's#^tests/([^/]+)/([^/]+)\.cpp$#\1_\2#')
cmake --build build-tsan --parallel "$(nproc)" --target ovik "${tsan_targets[@]}" "${end_to_end[@]}"
# The agent inherits these options: a race it reports ends it, and its test fails.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" --timeout 600 \
  -R 'Concurrent|EndToEnd|BadServer|GarbageAnswers'

