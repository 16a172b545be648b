#!/usr/bin/env bash
# Builds the SOAP answer fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build tree of its own and runs it.
#   tests/fuzz/run.sh [seconds] [build folder] [extra libFuzzer options...]
# Defaults: 60 seconds, build-fuzz/ in the repository. The run fails on the
# first finding; the input that caused it is left under <build>/findings/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=${2:-$repo/build-fuzz}
shift $(($# < 2 ? $# : 2))

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DOVIK_BUILD_TESTS=OFF -DOVIK_BUILD_BENCHMARKS=OFF \
  -DOVIK_SANITIZE="address,undefined,fuzzer-no-link" >/dev/null
cmake --build "$build" --target ovik_soap >/dev/null

gen=$build/soap/schema/generated
namespace=$(sed -n 's/^OVIK_SOAP_NAMESPACE:STRING=//p' "$build/CMakeCache.txt")
fuzzer=$build/soap_answer_fuzzer
# shellcheck disable=SC2046 # pkg-config prints several words on purpose
"$cxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  $(pkg-config --cflags gsoapssl++) -I"$gen" -I"$repo" \
  -DOVIK_SOAP_NAMESPACE="\"$namespace\"" -DOVIK_SOAP_NSMAP="\"$gen/TessalineSoap.nsmap\"" \
  "$repo/tests/fuzz/SoapAnswerFuzzer.cpp" "$build/soap/schema/libovik_soap.a" \
  $(pkg-config --libs gsoapssl++) -lssl -lcrypto -lz -o "$fuzzer"

# The seeds name the service namespace by a placeholder; the corpus that the
# fuzzer grows stays in the build folder, so the repository keeps only seeds.
seeds=$build/seeds
corpus=$build/corpus
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$build/findings"
for f in "$repo"/tests/fixtures/soap/fuzz/*; do
  sed "s|@NAMESPACE@|$namespace|g" "$f" >"$seeds/$(basename "$f")"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:suppressions=$repo/tests/fuzz/asan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict="$repo/tests/fuzz/soap.dict" -artifact_prefix="$build/findings/" -print_final_stats=1 \
  "$@" "$corpus" "$seeds"
