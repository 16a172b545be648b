#!/usr/bin/env bash
# Builds one fuzz harness (build.sh) and runs it over its seeds.
#   tests/fuzz/run.sh <harness> [seconds] [build folder] [extra libFuzzer options...]
# Harnesses: the names in CMakeLists.txt (soap_answer, encoding, archive, ...).
# Defaults: 60 seconds (0: no limit), build-fuzz/ in the repository. The run
# fails on the first finding; the input that caused it is left under
# <build>/findings/<harness>/. OVIK_FUZZ_NO_BUILD=1 skips the build (the
# suite builds the tree once for all harnesses).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if (($# < 1)); then
  echo "usage: $0 <harness> [seconds] [build folder] [libFuzzer options...]" >&2
  exit 2
fi
harness=$1
seconds=${2:-60}
build=${3:-$repo/build-fuzz}
shift $(($# < 3 ? $# : 3))

if [[ -z ${OVIK_FUZZ_NO_BUILD:-} ]]; then
  "$repo/tests/fuzz/build.sh" "$build" "${harness}_fuzzer" >/dev/null
fi
fuzzer=$build/${harness}_fuzzer
[[ -x $fuzzer ]] || { echo "run.sh: no harness $fuzzer (built?)" >&2; exit 2; }

# The seeds stay in the repository; the corpus the fuzzer grows stays in the
# build folder. The SOAP seeds name the service namespace by a placeholder.
seeds=$repo/tests/fixtures/fuzz/$harness
if [[ $harness == soap_answer ]]; then
  namespace=$(sed -n 's/^OVIK_SOAP_NAMESPACE:STRING=//p' "$build/CMakeCache.txt")
  seeds=$build/seeds/$harness
  rm -rf "$seeds"
  mkdir -p "$seeds"
  for f in "$repo"/tests/fixtures/soap/fuzz/*; do
    sed "s|@NAMESPACE@|$namespace|g" "$f" >"$seeds/$(basename "$f")"
  done
fi
corpus=$build/corpus/$harness
findings=$build/findings/$harness
mkdir -p "$corpus" "$findings"
dict=()
[[ -f $repo/tests/fuzz/$harness.dict ]] && dict=(-dict="$repo/tests/fuzz/$harness.dict")

# The harnesses that unpack archives or write config files do it below TMPDIR;
# in memory where possible, since the config writers sync every file they write.
if [[ -z ${TMPDIR:-} ]]; then
  TMPDIR=/tmp
  [[ -d /dev/shm && -w /dev/shm ]] && TMPDIR=/dev/shm
fi
export TMPDIR
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:suppressions=$repo/tests/fuzz/asan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# A slow input (10 s) and memory growth (a 1 GiB allocation, 2 GiB resident) are findings.
command=("$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048
  -malloc_limit_mb=1024 "${dict[@]}" -artifact_prefix="$findings/" -print_final_stats=1
  "$@" "$corpus" "$seeds")
if [[ -z ${OVIK_FUZZ_SUMMARY:-} ]]; then
  exec "${command[@]}"
fi

# In the suite: a CI log keeps only the start of a failed test's output, where
# the fuzzer's progress lines would hide the report. Print the report and the
# finding itself (base64, so it can be replayed from the log alone) first.
log=$(mktemp)
started=$(mktemp)
trap 'rm -f "$log" "$started"' EXIT
status=0
"${command[@]}" >"$log" 2>&1 || status=$?
if ((status == 0)); then
  grep -E '^(Done|stat::)' "$log" || true
  exit 0
fi
echo "run.sh: $harness failed (exit $status)"
while IFS= read -r -d '' finding; do
  size=$(stat -c %s "$finding")
  echo "run.sh: finding $finding, $size bytes"
  if ((size <= 16384)); then
    echo "run.sh: base64 of the finding (replay: base64 -d > input):"
    base64 -w 100 "$finding"
  fi
done < <(find "$findings" -type f -newer "$started" -print0)
echo "run.sh: the report (the progress lines left out):"
grep -v -E '^(#[0-9]+\s|\s+NEW_FUNC)' "$log" | tail -n 80
exit "$status"
