#!/usr/bin/env bash
# An end-to-end program run by hand, as one runs it against an instrumented
# agent: from another folder and without the variables that ctest sets. It
# must still find its fixtures and its agent; with the fixtures looked up in
# the working folder it wrote the agent an empty config.xml ("No 'config' node
# found") and the agent never registered.
#
# usage: run_by_hand_test.sh <build folder> <source folder>
set -euo pipefail

build=$1
source=$2
cd /
# Without any of them, and with only the agent named (a run against an
# instrumented agent).
for agent in "" "$build/daemon/ovik"; do
  env -u OVIK_SOURCE_DIR -u OVIK_BINARY_DIR OVIK_TEST_AGENT="$agent" \
    "$build/tests/ovik-test-sandbox" "$build/tests/daemon/daemon_AgentEndToEndTest" \
    --gtest_filter=AgentEndToEnd.FirstStartRegistersThenPublishesOnline
done
