#!/usr/bin/env bash
# Configures and builds the fuzz harnesses with clang (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in a build tree of their own. The same tree
# builds the parsers' test programs with those sanitizers (target
# ovik_sanitized_tests) and the instrumented agent (target ovik).
#   tests/fuzz/build.sh [build folder] [harness targets...]
# Defaults: build-fuzz/ in the repository, every harness. OVIK_FUZZ_JOBS sets
# the build's parallelism (default: the processors this process may use).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build-fuzz}
shift $(($# < 1 ? $# : 1))
targets=("$@")
((${#targets[@]})) || targets=(ovik_fuzzers)

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
# -O1 and line tables only, rather than -O2 and full debug information: the
# harnesses run about as fast and their reports still name files and lines,
# while the tree, which the suite builds on every clean run, builds in
# clearly less time.
flags="-O1 -gline-tables-only"
# The libraries only the agent runs, which only the tests run, are built
# without optimisation (the daemon's and the scripts' libraries, the tree's
# largest, 32 -> 17 s a batch), and those no harness reaches and the test
# programs without the harnesses' coverage (CMakeLists.txt).
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DOVIK_BUILD_TESTS=ON -DOVIK_BUILD_BENCHMARKS=OFF -DOVIK_BUILD_FUZZERS=ON \
  -DOVIK_SANITIZE="address,undefined,fuzzer-no-link" -DOVIK_AGENT_OPTIONS=-O0 \
  -DOVIK_UNFUZZED_OPTIONS=-fno-sanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --parallel "${OVIK_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"
