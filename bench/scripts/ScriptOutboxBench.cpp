// The script outbox with 50,000 records an earlier run left (ad-hoc results
// and task progress of 1 KB of output each, a tenth of them left waiting or
// running): what its start costs in time and resident memory, and a page of
// the records the senders offer first. Run as
//   build/bench/bench_scripts_ScriptOutboxBench
// Also what results held in memory while the store refuses writes cost, and
// how soon they are in it once it takes them.
// The database lives in a folder of /tmp of its own, removed afterwards.

#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int Records = 50000;

long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

// The peak resident set from now on.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::filesystem::path Filled()
{
    char pattern[] = "/tmp/ovik-outbox-bench-XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    const auto file = folder / "outbox.db";
    auto outputs = std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), 4ULL << 30);
    Scripts::ScriptOutbox outbox(file, outputs);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Records; ++i)
    {
        Scripts::OutboxRecord record;
        record.kind = i % 2 == 0 ? Scripts::OutboxRecord::AdHoc : Scripts::OutboxRecord::Task;
        record.phase = i % 10 == 0 ? Scripts::OutboxRecord::Running : Scripts::OutboxRecord::Ended;
        record.accountId = "7";
        record.executionId = "e" + std::to_string(i);
        record.uuid = "u" + std::to_string(i);
        record.taskId = 12;
        record.taskExecutionId = i;
        record.sequence = 1;
        record.state = 2;
        record.output = std::string(1024, 'o');
        if (record.kind == Scripts::OutboxRecord::AdHoc)
            for (const char* name : {"V1", "V2"})
                record.variables.push_back({1, name, std::string(100, 'v'), 0, true, false});
        outbox.Add(record, "a benchmark record");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("written: %d records in %.2f s (%.0f a second), %ju bytes on disk\n", Records, seconds,
                Records / seconds, static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
    return folder;
}

// The start: the database opened, what was left running ended, the bytes
// counted within the budget, and the first page each sender offers read whole.
void BM_StartWithFiftyThousandRecords(benchmark::State& state)
{
    const auto folder = Filled();
    auto outputs = std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), 4ULL << 30);
    long rssDelta = 0, peakDelta = 0;
    double openMs = 0, pageMs = 0;
    for (auto _ : state)
    {
        ResetPeak();
        const long before = StatusKb("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        Scripts::ScriptOutbox outbox(folder / "outbox.db", outputs);
        const auto opened = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (const int kind : {Scripts::OutboxRecord::AdHoc, Scripts::OutboxRecord::Task})
            for (const auto id : outbox.Ended(kind, 0, outbox.LeftByEarlierRun(), 8))
                if (const auto record = outbox.Read(id))
                    bytes += record->output.size();
        const auto paged = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bytes);
        openMs = std::chrono::duration<double, std::milli>(opened - start).count();
        pageMs = std::chrono::duration<double, std::milli>(paged - opened).count();
        rssDelta = StatusKb("VmRSS") - before;
        peakDelta = StatusKb("VmHWM") - before;
        // The first start also ends what was left running.
        std::printf("start: open %.1f ms, first pages %.2f ms, resident %+ld kB, peak %+ld kB\n", openMs,
                    pageMs, rssDelta, peakDelta);
        outputs->Release(outbox.Bytes());
    }
    state.counters["open_ms"] = openMs;
    state.counters["first_pages_ms"] = pageMs;
    state.counters["rss_delta_kB"] = static_cast<double>(rssDelta);
    state.counters["peak_delta_kB"] = static_cast<double>(peakDelta);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_StartWithFiftyThousandRecords)->Iterations(3)->Unit(benchmark::kMillisecond);

// The waiting rows the publish loop writes for each script command, while a
// sender removes eight results of 30 MB the server took: how long each
// write takes, the worst of them beside the removals' vacuum.
void BM_WaitingRowsBesideRemovals(benchmark::State& state)
{
    double worstMs = 0, medianMs = 0;
    for (auto _ : state)
    {
        char pattern[] = "/tmp/ovik-outbox-bench-XXXXXX";
        const std::filesystem::path folder = mkdtemp(pattern);
        auto outputs = std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), 1ULL << 30);
        Scripts::ScriptOutbox outbox(folder / "outbox.db", outputs);
        std::vector<std::int64_t> big;
        for (int i = 0; i < 8; ++i)
        {
            Scripts::OutboxRecord record;
            record.accountId = "7";
            record.executionId = "big" + std::to_string(i);
            record.uuid = "u";
            record.output = std::string(30 << 20, 'o');
            big.push_back(outbox.Add(record, "a benchmark record"));
        }
        outbox.WaitForVacuum();
        std::atomic<bool> removing{true};
        std::thread sender(
            [&]
            {
                // One at a time, as the server takes them.
                for (const auto id : big)
                {
                    outbox.Remove(id);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                outbox.WaitForVacuum();
                removing = false;
            });
        std::vector<double> times;
        for (int i = 0; removing; ++i)
        {
            Scripts::OutboxRecord waiting;
            waiting.phase = Scripts::OutboxRecord::Waiting;
            waiting.accountId = "7";
            waiting.executionId = "w" + std::to_string(i);
            waiting.uuid = "u";
            const auto start = std::chrono::steady_clock::now();
            outbox.Add(waiting, "a benchmark record");
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        sender.join();
        std::sort(times.begin(), times.end());
        worstMs = times.empty() ? 0 : times.back();
        medianMs = times.empty() ? 0 : times[times.size() / 2];
        std::printf("waiting rows beside removals: %zu written, median %.2f ms, worst %.2f ms\n",
                    times.size(), medianMs, worstMs);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    state.counters["median_ms"] = medianMs;
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_WaitingRowsBesideRemovals)->Iterations(3)->Unit(benchmark::kMillisecond);

// 1,000 results while another process holds the store (the first waits out
// the store's lock, the others are held behind it at once), then the store
// is free: what holding them costs in memory, next to the budget, and how
// long after the store is free the last of them is in it, as read beside.
void BM_ResultsHeldWhileTheStoreRefusesWrites(benchmark::State& state)
{
    constexpr int Held = 1000;
    double addMs = 0, writtenMs = 0;
    long heldKb = 0, heapKb = 0;
    for (auto _ : state)
    {
        char pattern[] = "/tmp/ovik-outbox-bench-XXXXXX";
        const std::filesystem::path folder = mkdtemp(pattern);
        const auto file = folder / "outbox.db";
        auto outputs = std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), 1ULL << 30);
        Scripts::ScriptOutbox outbox(file, outputs);
        auto holder = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE, 5000);
        holder->exec("BEGIN EXCLUSIVE");
        holder->exec("UPDATE records SET state = state");
        malloc_trim(0);
        const long before = StatusKb("VmRSS");
        const std::size_t heapBefore = mallinfo2().uordblks;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Held; ++i)
        {
            Scripts::OutboxRecord record;
            record.accountId = "7";
            record.executionId = "e" + std::to_string(i);
            record.uuid = "u";
            // Twice what memory holds of them all: the oldest give up their output.
            record.output = std::string(2 * Scripts::ScriptOutputs::MemoryBudget / Held, 'o');
            outbox.Add(record, "a benchmark record");
        }
        addMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // What the allocator keeps of the outputs given up is not held.
        malloc_trim(0);
        heldKb = StatusKb("VmRSS") - before;
        heapKb = static_cast<long>((mallinfo2().uordblks - heapBefore) / 1024);
        holder->exec("ROLLBACK");
        const auto freed = std::chrono::steady_clock::now();
        for (;;)
        {
            const int rows = holder->execAndGet("SELECT COUNT(*) FROM records").getInt();
            if (rows >= Held)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        writtenMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - freed).count();
        holder.reset();
        std::printf(
            "held: %d results in %.0f ms (the first waits out the lock), heap %+ld kB, resident %+ld kB "
            "(budget %zu kB), all in the store %.0f ms after it is free\n",
            Held, addMs, heapKb, heldKb, Scripts::ScriptOutputs::MemoryBudget / 1024, writtenMs);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    state.counters["add_ms"] = addMs;
    state.counters["heap_kB"] = static_cast<double>(heapKb);
    state.counters["resident_kB"] = static_cast<double>(heldKb);
    state.counters["written_after_ms"] = writtenMs;
}
BENCHMARK(BM_ResultsHeldWhileTheStoreRefusesWrites)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace
