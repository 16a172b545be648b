#pragma once

// The data collection thread: one pass every five seconds samples processor
// and memory load into the shared histories, republishes the network
// interfaces, records traffic rates and lets the trackable commands expire.

#include "data/HardwareTypes.h"
#include "data/NetworkTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

constexpr std::size_t ShortHistorySize = 50;
constexpr std::size_t DayHistorySize = 17280;

extern std::mutex g_cpuMutex;
// Also read without the mutex by the registration.
extern std::atomic<std::int32_t> g_lastCpuUsage;
extern std::deque<int> g_cpuHistory;
extern std::deque<int> g_cpuDayHistory;

extern std::mutex g_memoryMutex;
extern std::uint64_t g_lastTotalMemory;
extern std::uint64_t g_lastFreeMemory;
extern std::deque<int> g_memoryHistory;
extern std::deque<int> g_freeMemoryDayHistory;

extern std::mutex g_networkHistoryMutex;
extern std::map<std::string, std::deque<double>> g_networkSentHistory;
extern std::map<std::string, std::deque<double>> g_networkReceivedHistory;

// Rounds half away from zero, as every percentage of the pass does.
int RoundPercent(double value);

// The steps of one pass on given samples; an absent sample changes nothing.
void RecordCpuSample(const std::optional<Types::CpuUsage>& sample);
void RecordMemorySample(const std::optional<Types::MemoryData>& sample);
void RecordNetworkUsage(const std::optional<std::vector<Types::NetworkUsage>>& usage);
// Empties every history (tests, shutdown).
void ClearMonitoringData();

// One collection pass over the process-wide data source.
void RunDataCollectionPass();
void UpdateNetworkHistories();

// Refreshes the service monitor's state (the monitor limits that to once a
// minute). Started on a thread of its own by every pass while the monitor
// exists; the argument is ignored.
void* service_watcher_thread(void* argument);
// Starts service_watcher_thread when there is a service monitor.
void StartServiceWatcher();
// Pings the group policy's targets through the ping monitor. Started on a
// thread of its own by every pass while the monitor has targets; the argument
// is ignored.
void* ping_watcher_thread(void* argument);
// Starts ping_watcher_thread when the ping monitor has targets.
void StartPingWatcher();
// Watcher threads running now.
std::size_t RunningWatcherThreads();
// Waits until no watcher thread runs; false when some still run after the
// timeout. For the shutdown, after the collection thread has stopped. The
// watchers that ended have wholly ended (their exit clean-up included) when it
// returns.
bool WaitForWatcherThreads(std::chrono::milliseconds timeout);

// The seconds to wait after a pass that took `took` seconds.
int DataCollectionPause(int took);

// Owns the thread; Stop wakes it from its pause and joins it.
class DataCollectionThread
{
  public:
    // The pause between passes, from the seconds the last pass took (tests
    // give it one no run would sit out).
    explicit DataCollectionThread(int (*pause)(int took) = DataCollectionPause) : m_pause(pause) {}
    ~DataCollectionThread();
    DataCollectionThread(const DataCollectionThread&) = delete;
    DataCollectionThread& operator=(const DataCollectionThread&) = delete;

    void Start();
    void Stop();
    // Waits at most timeout for the thread to end; false when it still runs
    // (a pass blocked on a mount that does not answer): the object must then
    // outlive it, and the agent's stop ends the process instead.
    bool Stop(std::chrono::milliseconds timeout);

  private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    // Run has returned.
    bool m_done = false;
    std::condition_variable m_ended;
    int (*m_pause)(int took);
    std::thread m_thread;
};
