#!/usr/bin/env bash
# The address pass of the test script, also run alone by hand after changes to
# parsers or to the daemon (after scripts/setup.sh):
#   scripts/asan.sh
# Everything it runs is built in the fuzzers' clang tree, build/fuzz, with
# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer: the agent,
# which every end-to-end program of the main tree drives, and the test programs
# of the parsers of outside input (the target ovik_sanitized_tests; the list is
# in tests/CMakeLists.txt). An overflow, a leak at the orderly exit or an
# undefined operation ends the program that made it, and its test fails. In the
# test script the suite's fuzz_Build step has built the tree already.
# Needs root: tests that use the daemon's fixed folders run in a private mount namespace.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "asan.sh: run me as root: it runs tests in private mount namespaces" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
tree=$PWD/build/fuzz
tests/fuzz/build.sh "$tree" ovik ovik_sanitized_tests >/dev/null
jobs=$(($(nproc) * 2))
((jobs < 8)) && jobs=8
# The test script, which runs it beside its thread pass, gives it fewer.
jobs=${OVIK_TEST_JOBS:-$jobs}
export ASAN_OPTIONS="detect_leaks=1 suppressions=$PWD/tests/asan.supp"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
# Every case of every program that starts the agent (the list is made from the
# sources when the main tree is configured), but those that
# tests/instrumented-skip.txt lists, and why.
skip=$(grep -v -e '^#' -e '^$' -e '^thread: ' tests/instrumented-skip.txt | paste -sd '|')
OVIK_TEST_AGENT=$tree/daemon/ovik \
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900 \
  -L "$(cat build/end-to-end-tests.regex)" -E "$skip"
ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 900 -L "$(cat "$tree/sanitized-tests.regex")"
