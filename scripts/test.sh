#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the whole test suite (the
# fuzzers of the parsers among it, built with AddressSanitizer and
# UndefinedBehaviorSanitizer), the end-to-end tests again against the agent
# built with those two sanitizers and the parsers' tests built with them, and
# beside them the concurrency tests (names containing "Concurrent") under
# ThreadSanitizer and the end-to-end tests against the agent built with it.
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
# Each part's time is printed as it ends: a slow part is found from the log.
started=$SECONDS
scripts/setup.sh
echo "test.sh: setup and build: $((SECONDS - started)) s"

# Most end-to-end cases wait on the agent's timers, not on a processor: more
# of them at once than there are cores keeps a small machine busy. Their waits
# are for events with generous bounds, so the extra load does not fail them.
jobs=$(($(nproc) * 2))
((jobs < 8)) && jobs=8

# tests/daemon/commands/XTest.cpp is the program daemon_commands_XTest.
program_of() { sed -E 's#^tests/##; s#\.cpp$##; s#/#_#g'; }
# The thread pass builds the agent instrumented, and the test programs that
# hold concurrency tests (with what they link). The end-to-end programs of the
# main tree drive the instrumented agent: its threads (publish loop,
# collection, command threads, signals) are what they test, and building them
# again would add minutes on a small machine. -Og keeps the instrumented
# code's build short (a third less than -O2), and it optimises no memory
# access away from the checks; -g1 gives the reports their lines. It builds
# one to four test programs of an area: with the shared precompiled gtest and
# gmock, without the areas' own headers, which cost more there than they save.
mapfile -t concurrent < <(grep -rl --include='*Test.cpp' 'Concurrent' tests | sort | program_of)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-Og -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-Og -g1 -DNDEBUG" \
  -DOVIK_SANITIZE=thread -DOVIK_BUILD_BENCHMARKS=OFF -DOVIK_TEST_AREA_HEADERS=OFF >/dev/null
# It builds from the start of the main pass, at the lowest priority: in the
# processors that pass leaves idle once the fuzzers' tree is built and its
# cases mostly wait on the agent's timers (half of two cores for minutes),
# then beside the address pass.
nice -n 19 cmake --build build-tsan --parallel "$(nproc)" --target ovik "${concurrent[@]}" \
  >build-tsan/build.log 2>&1 &
tsan_build=$!
trap 'kill "$tsan_build" 2>/dev/null || true' EXIT

started=$SECONDS
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900
echo "test.sh: main pass: $((SECONDS - started)) s"

# The address pass (scripts/asan.sh): the end-to-end programs drive the agent
# of the fuzzers' clang tree, and the parsers' test programs built there run,
# all with AddressSanitizer and UndefinedBehaviorSanitizer (the suite's
# fuzz_Build step above built them).
# It runs beside the thread pass, each with three quarters of the slots (6 on
# two cores): alone, its cases (most of them waiting on the agent's timers)
# kept two cores 56 % busy at 8 slots, the thread pass's 88 %; side by side
# at 6 each they were 80 % busy. With the address pass at 8 beside them, the
# pair took no less time, and under the thread checker the stop of a big
# group by /proc looks did not end it in time in 4 runs of 6. Each pass's
# lines carry its name.
side_jobs=$((jobs * 3 / 4))
started=$SECONDS
(
  set -o pipefail
  status=0
  OVIK_TEST_JOBS=$side_jobs scripts/asan.sh 2>&1 | sed -u 's/^/address pass: /' || status=$?
  echo "test.sh: address pass: $((SECONDS - started)) s"
  exit $status
) &
address_pass=$!

# The thread pass.
if ! wait "$tsan_build"; then
  tail -n 100 build-tsan/build.log
  echo "test.sh: the thread pass's build failed" >&2
  wait "$address_pass" || true
  exit 1
fi
trap - EXIT
echo "test.sh: thread pass: its build done $((SECONDS - started)) s after the main pass"
# A race ends the program that made it, and its test fails. The concurrency
# tests also report a thread that ended without being joined: they check that
# each owner's stop joins its threads.
tsan_options="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
# The end-to-end cases of the address pass but those that
# tests/instrumented-skip.txt leaves out of the thread pass. The agent
# inherits these options without the report of unjoined threads: a SIGTERM,
# and an orderly stop that a busy thread outlasts, end the process with _exit
# and leave running threads behind on purpose, and any of them that finished
# in the meantime would be reported, whoever started it. What the report would
# have caught at an orderly exit the end-to-end cases check themselves: such a
# stop logs no thread still running. Nor does the runtime sleep its second at
# the process's end: a stop that uses its whole time (a delivery cut at its
# bound) would meet the hard end there.
# The case of big kept results takes four times its recorded time against
# this agent (3.7 minutes on two cores): by the recorded times it started
# late, and ended the pass alone.
# Its ctest works in a folder of its own (its logs and recorded times apart
# from the address pass's, which uses the main tree's at the same time),
# which holds the main tree's cases and starts from its recorded times.
skip=$(grep -v -e '^#' -e '^$' tests/instrumented-skip.txt | sed 's/^thread: //' | paste -sd '|')
thread_tree=$PWD/build/thread-pass
mkdir -p "$thread_tree/Testing/Temporary"
printf 'subdirs("%s")\n' "$PWD/build" >"$thread_tree/CTestTestfile.cmake"
cp build/Testing/Temporary/CTestCostData.txt "$thread_tree/Testing/Temporary/" 2>/dev/null || true
thread_status=0
(
  set -o pipefail
  {
    TSAN_OPTIONS=$tsan_options ctest --test-dir build-tsan --output-on-failure -j "$side_jobs" --timeout 900 \
      -R 'Concurrent' &&
      TSAN_OPTIONS="$tsan_options report_thread_leaks=0 atexit_sleep_ms=0" \
        OVIK_TEST_AGENT=$PWD/build-tsan/daemon/ovik \
        OVIK_TEST_FIRST='^ScriptOutboxEndToEnd[.]BigKeptResultsArriveWholeAfterARestart$' \
        ctest --test-dir "$thread_tree" --output-on-failure -j "$side_jobs" --timeout 900 \
        -L "$(cat build/end-to-end-tests.regex)" -E "$skip"
  } 2>&1 | sed -u 's/^/thread pass: /'
) || thread_status=$?
echo "test.sh: thread pass: $((SECONDS - started)) s"
address_status=0
wait "$address_pass" || address_status=$?
((address_status == 0)) || echo "test.sh: the address pass failed" >&2
((thread_status == 0)) || echo "test.sh: the thread pass failed" >&2
((address_status == 0 && thread_status == 0))
