// The cost of finding processes by name, which the service monitor pays once a
// minute per configured program: one scan of every process folder.

#include "monitoring/probes/ProcessLookup.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

// A process folder of `count` entries, every tenth of them named "worker".
class FakeProc
{
  public:
    explicit FakeProc(int count)
    {
        std::string pattern = (fs::temp_directory_path() / "ovik-bench-proc.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return;
        m_root = pattern;
        for (int pid = 1; pid <= count; ++pid)
        {
            fs::create_directories(m_root / std::to_string(pid));
            std::ofstream(m_root / std::to_string(pid) / "comm")
                << (pid % 10 == 0 ? "worker\n" : "kworker/3:1\n");
        }
        fs::create_directories(m_root / "self");
    }
    ~FakeProc()
    {
        std::error_code ignored;
        if (!m_root.empty())
            fs::remove_all(m_root, ignored);
    }
    std::string Root() const { return m_root.string() + "/"; }

  private:
    fs::path m_root;
};

void BM_FindPidsByNameThisMachine(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(find_pids_by_name("ovik-absent"));
}
BENCHMARK(BM_FindPidsByNameThisMachine)->Unit(benchmark::kMicrosecond);

void BM_FindPidsByNameFakeProc(benchmark::State& state)
{
    const FakeProc proc(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state)
    {
        const auto pids = find_pids_by_name("worker", proc.Root());
        found = pids ? pids->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindPidsByNameFakeProc)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
} // namespace
