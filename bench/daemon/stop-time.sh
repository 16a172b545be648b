#!/usr/bin/env bash
# Times the stop of the real agent with work in flight: each row of the stop
# end-to-end tests (tests/daemon/StopEndToEndTest.cpp: a hung trackable command,
# ad-hoc script, automation task, installer script or installer download, or a
# terminal session; the first four also sending their output elsewhere; an
# ad-hoc script with children in a session and a job-control group of their
# own, and one that ended leaving a job; tests/daemon/StopWaitsEndToEndTest.cpp: a slow report query
# or a certificate probe nobody answers; each stopped with SIGINT or SIGTERM) is run the given number of
# times, each in a fresh sandbox with a fresh agent, and the time from the
# signal to the agent's exit is summed up per row as median and worst. The
# goal: every stop ends the process within 5 s of the signal.
#
#   bench/daemon/stop-time.sh [build folder] [stops per row, default 10] [rows run at once, default 1]
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "stop-time.sh: run me as root: the agent runs in a private mount namespace" >&2
  exit 1
fi
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
stops=${2:-10}
parallel=${3:-1}
programs=("$build/tests/daemon/daemon_StopEndToEndTest" "$build/tests/daemon/daemon_StopWaitsEndToEndTest")
# tests/daemon/StopBodiesEndToEndTest.cpp: a 5,000-file folder listing stopped
# by SIGINT (its row stops ten agents and gives the worst time), a hung
# run-level tool and queued scripts at SIGTERM.
programs+=("$build/tests/daemon/daemon_StopBodiesEndToEndTest")
# tests/daemon/StopHeldEndToEndTest.cpp: SIGINT while the main thread is held
# by a name lookup that gets no answer (20 s x 3 attempts), by a hung wall, by
# an unpack of 1,000,000 entries, a start-up held by the lookup (its row stops
# nine agents and gives the worst time), an agent whose lookups end at the
# connect time-out, and the next exchange's lookup held beside a forking script
# that ignores SIGTERM (ten agents, each within 4.5 s).
programs+=("$build/tests/daemon/daemon_StopHeldEndToEndTest")
# tests/daemon/StopReachEndToEndTest.cpp: a session child that forks every
# 10 ms and ignores SIGTERM, a script with 1,100 children and a session child,
# and an agent in its launcher's group beside two processes that are not its
# own (a folder listing on a mount that does not answer holds a command
# thread, so SIGINT ends the process itself), a member left by its leader and
# a forking session child beside 3,000 idle processes with the forced end
# coming (SIGINT, and SIGINT then SIGTERM 0.5 s later), and the agent first in
# a shell's pipeline with tee; each row stops several agents and gives the
# worst time. Its Loaded rows stop one agent each, in each way (control group
# v2, v1 freezer, /proc), whose script ignores SIGTERM with 1,000 children
# that ignore it too, beside 8,000 idle processes, the agent bound to two
# processors on which two processes spin: STOP_TIME_ROWS=Loaded and 3 stops
# per row give 3 SIGINT and 3 SIGTERM stops in each way. OVIK_TEST_AGENT=<an
# agent binary> times another build (an older one, for a before and after;
# the tests then allow it the longer waits of an instrumented agent, so that
# a stop past 5 s shows as a figure rather than a failed run).
programs+=("$build/tests/daemon/daemon_StopReachEndToEndTest")
for program in "${programs[@]}"; do
  [[ -x $program ]] || { echo "build $program first" >&2; exit 2; }
done

results=$(mktemp -d /tmp/ovik-stop-time.XXXXXX)
# Kept when a run failed, for its output.
trap 'compgen -G "$results/*.failed.*" >/dev/null && echo "failed runs: $results" >&2 || rm -rf "$results"' EXIT
export OVIK_SOURCE_DIR=$PWD OVIK_BINARY_DIR=$build

# A row is "program:name"; every case of the programs is a row.
rows=()
for program in "${programs[@]}"; do
  mapfile -t -O "${#rows[@]}" rows < <("$program" --gtest_list_tests |
    awk -v p="$program" '/^[^ ]/{suite=$1} /^  /{split($1, name, "/"); print p ":" suite $1}')
done
# STOP_TIME_ROWS=<regular expression> times only the rows it matches.
if [[ -n ${STOP_TIME_ROWS:-} ]]; then
  mapfile -t rows < <(printf '%s\n' "${rows[@]}" | grep -E -- "$STOP_TIME_ROWS")
fi
run_one() { # program:test
  local program=${1%%:*} test=${1#*:} row=${1##*/} output time
  output=$(tests/sandbox.sh "$program" --gtest_filter="$test" 2>&1 || true)
  time=$(awk '/^stop time: /{print $3}' <<<"$output")
  # A run whose checks failed (something left behind, files damaged) is no figure.
  if [[ -z $time ]] || ! grep -q '^\[  PASSED  \] 1 test' <<<"$output"; then
    time=failed
    printf '%s\n' "$output" >"$results/$row.failed.$BASHPID"
  fi
  echo "$time" >>"$results/$row"
}
export -f run_one
export results
for ((i = 0; i < stops; i++)); do
  printf '%s\n' "${rows[@]}"
done | xargs -P "$parallel" -I{} bash -c 'run_one {}'

printf '%-36s %6s %10s %10s\n' row stops "median ms" "worst ms"
for entry in "${rows[@]}"; do
  row=${entry##*/}
  sort -n "$results/$row" | awk -v row="$row" '
    /failed/ { failed++; next }
    { v[n++] = $1 }
    END {
      median = n ? (n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2) : 0
      printf "%-36s %6d %10d %10d%s\n", row, n, median, n ? v[n - 1] : 0,
             failed ? "  (" failed " runs failed)" : ""
    }'
done
