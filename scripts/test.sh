#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the whole test suite (the
# fuzzers of the parsers among it, built with AddressSanitizer and
# UndefinedBehaviorSanitizer), then the concurrency tests (names containing
# "Concurrent") and the end-to-end tests again under ThreadSanitizer, with the
# agent built instrumented too.
# Needs root: tests that use the daemon's fixed folders run in a private mount namespace.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "test.sh: run me as root: it installs packages and runs tests in private mount namespaces" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
# Release is the RelWithDebInfo code without debug information, which is most
# of the build's time; the sanitizer trees keep line tables for their reports.
export OVIK_BUILD_TYPE=${OVIK_BUILD_TYPE:-Release}
scripts/setup.sh

# Most end-to-end cases wait on the agent's timers, not on a processor: more
# of them at once than there are cores keeps a small machine busy. Their waits
# are for events with generous bounds, so the extra load does not fail them.
jobs=$(($(nproc) * 2))
((jobs < 8)) && jobs=8
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

started=$SECONDS
program_of() { sed -E 's#^tests/([^/]+)/([^/]+)\.cpp$#\1_\2#'; }
mapfile -t end_to_end < <(ls tests/*/*EndToEndTest.cpp | program_of)
# Only the test programs that hold concurrency tests (and what they link) are
# built here, and the agent itself with its end-to-end tests: the real daemon's
# threads (publish loop, collection, command threads, signals) run instrumented.
mapfile -t concurrent < <(grep -l 'Concurrent' tests/*/*Test.cpp | program_of)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g1 -DCMAKE_CXX_FLAGS=-g1 \
  -DOVIK_SANITIZE=thread -DOVIK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan --parallel "$(nproc)" --target ovik "${concurrent[@]}" "${end_to_end[@]}"
# The agent inherits these options: a race it reports ends it, and its test fails.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 \
  -R 'Concurrent|EndToEnd|BadServer|GarbageAnswers'
echo "test.sh: thread pass: $((SECONDS - started)) s"
