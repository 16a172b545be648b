#include "util/TextPattern.h"

#include <benchmark/benchmark.h>
#include <string>

namespace
{
// The worst lines the parsers meet, at lengths up to the 4096-byte line limit:
// a backtracking matcher needed cubic time for the first (minutes at the
// limit), quadratic time for the others. Here each should grow linearly.
void BM_DmiKeyPatternOnABlankLine(benchmark::State& state)
{
    static const Util::TextPattern pattern(R"(\s*(.+):\s+(.+)$)");
    const std::string line(static_cast<std::size_t>(state.range(0)), ' ');
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern.Search(line));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DmiKeyPatternOnABlankLine)->RangeMultiplier(4)->Range(64, 4096);

void BM_PkgVersionPatternOnWords(benchmark::State& state)
{
    static const Util::TextPattern pattern(R"(^(\S+)\s+\S\s+.+\s+(\S+)\))");
    std::string line = "a < ";
    while (line.size() + 2 <= static_cast<std::size_t>(state.range(0)))
        line += "x ";
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern.Search(line));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PkgVersionPatternOnWords)->RangeMultiplier(4)->Range(64, 4096);

void BM_SystemdUnitPatternWithoutAUnit(benchmark::State& state)
{
    static const Util::TextPattern pattern(R"(([^\s]+\.service)\s+([^\s]+)\s+([^\s]+)\s+[^\s]+\s+(.+))");
    const std::string line(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern.Search(line));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SystemdUnitPatternWithoutAUnit)->RangeMultiplier(4)->Range(64, 4096);
} // namespace
