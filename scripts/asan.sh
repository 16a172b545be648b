#!/usr/bin/env bash
# The agent's end-to-end tests, the tests of the parsers of outside input and
# the notification manager's (senders still running when it is destroyed),
# built with AddressSanitizer and UndefinedBehaviorSanitizer (the agent too):
# an overflow, a leak or an undefined operation ends the program that made it,
# and its test fails. The test script runs the end-to-end tests against an
# instrumented agent (the fuzzers' clang tree) and the parsers through their
# fuzzers; building every parser's test program instrumented as well is too
# long for its two-core budget. Run by hand, as root, after changes to parsers
# or to the daemon:
#   scripts/asan.sh                 (after scripts/setup.sh)
# Needs root: tests that use the daemon's fixed folders run in a private mount namespace.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "asan.sh: run me as root: it runs tests in private mount namespaces" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
program_of() { sed -E 's#^tests/([^/]+)/([^/]+)\.cpp$#\1_\2#'; }
mapfile -t programs < <({
  ls tests/*/*EndToEndTest.cpp
  ls tests/config/Configuration*Test.cpp tests/policy/*Test.cpp tests/data/*Test.cpp tests/services/*Test.cpp
  ls tests/util/{Archive,Encoding,PackageManager,StringUtils,TextPattern,TextSanitizer,LogText,ValueProtection}Test.cpp
  ls tests/core/{CommandParameters,FileContent,LoggedInUsersPayload,SystemFields}Test.cpp
  ls tests/daemon/{CommandDispatcher,InlineCommands}Test.cpp
  ls tests/monitoring/NotificationManagerTest.cpp
} | program_of)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g1 -DCMAKE_CXX_FLAGS=-g1 \
  -DOVIK_SANITIZE=address,undefined -DOVIK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan --parallel "$(nproc)" --target ovik "${programs[@]}"
labels=$(IFS='|'; echo "^(${programs[*]})\$")
# verify_asan_link_order: the clock-step test preloads libfaketime into the agent.
ASAN_OPTIONS="detect_leaks=1 verify_asan_link_order=0 suppressions=$PWD/tests/asan.supp" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest --test-dir build-asan --output-on-failure -j "$(($(nproc) * 2))" --timeout 900 -L "$labels"
