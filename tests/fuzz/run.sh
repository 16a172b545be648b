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
exec "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -malloc_limit_mb=1024 "${dict[@]}" -artifact_prefix="$findings/" -print_final_stats=1 \
  "$@" "$corpus" "$seeds"
