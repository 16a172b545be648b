#include "daemon/monitoring/DataCollection.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "core/ITrackableCommandHandler.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RecordHelpers.h"
#include "monitoring/Ping.h"
#include "monitoring/TargetWatchers.h"
#include "services/ServiceMonitor.h"
#include "util/FinishedThreads.h"
#include "util/MemoryRelease.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>

std::mutex g_cpuMutex;
std::atomic<std::int32_t> g_lastCpuUsage{0};
std::deque<int> g_cpuHistory;
std::deque<int> g_cpuDayHistory;

std::mutex g_memoryMutex;
std::uint64_t g_lastTotalMemory = 0;
std::uint64_t g_lastFreeMemory = 0;
std::deque<int> g_memoryHistory;
std::deque<int> g_freeMemoryDayHistory;

std::mutex g_networkHistoryMutex;
std::map<std::string, std::deque<double>> g_networkSentHistory;
std::map<std::string, std::deque<double>> g_networkReceivedHistory;

namespace
{
template <typename T> void Append(std::deque<T>& history, T value, std::size_t capacity)
{
    history.push_back(value);
    if (history.size() > capacity)
        history.pop_front();
}

// Counts the watcher threads, so that the shutdown can wait for them. Never
// destroyed: a watcher may still end while the process exits. The threads are
// joined by the wait and by the next start: the certificate and web-site
// watchers' TLS state is freed at their thread's exit, which must not run
// beside the process's own.
struct WatcherThreads
{
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    Util::FinishedThreads finished;
};
WatcherThreads& Watchers()
{
    static auto* watchers = new WatcherThreads;
    return *watchers;
}

// `self`: the watcher's own thread, to be joined; none when it never started.
void WatcherEnded(std::optional<pthread_t> self)
{
    auto& watchers = Watchers();
    if (self)
        watchers.finished.Add(*self);
    {
        std::lock_guard<std::mutex> lock(watchers.mutex);
        --watchers.running;
    }
    watchers.ended.notify_all();
}

// Counts a watcher in, after joining those that ended; false when its thread
// could not start.
bool StartWatcherThread(void* (*routine)(void*), void* argument)
{
    auto& watchers = Watchers();
    watchers.finished.JoinAll();
    {
        std::lock_guard<std::mutex> lock(watchers.mutex);
        ++watchers.running;
    }
    if (Util::StartJoinableThread(routine, argument))
        return true;
    WatcherEnded(std::nullopt);
    return false;
}

// Runs one watcher routine and counts it as ended afterwards.
struct CountedWatcher
{
    void* (*routine)(void*);
};

void* counted_watcher_thread(void* argument)
{
    const auto* watcher = static_cast<CountedWatcher*>(argument);
    void* (*routine)(void*) = watcher->routine;
    delete watcher;
    routine(nullptr);
    WatcherEnded(pthread_self());
    return nullptr;
}

bool StartCountedWatcher(void* (*routine)(void*), const char* name)
{
    auto* watcher = new CountedWatcher{routine};
    if (StartWatcherThread(counted_watcher_thread, watcher))
        return true;
    delete watcher;
    OVIK_LOG(warning) << "Could not start " << name;
    return false;
}

void StartTargetWatchers()
{
    Configuration& config = Configuration::Instance();
    const bool firstPassDone = g_firstCollectionDone;
    StartWatcherWhenDue(
        g_certificateWatcherRunning, g_certificateWatcherFinishTime, !config.GetCertificates().empty(),
        firstPassDone, CertificateWatcherGapSeconds, std::time(nullptr),
        [] { return StartCountedWatcher(certificate_watcher_thread, "certificate_watcher_thread"); });
    StartWatcherWhenDue(g_webSiteWatcherRunning, g_webSiteWatcherFinishTime, !config.GetWebSites().empty(),
                        firstPassDone, WebSiteWatcherGapSeconds, std::time(nullptr),
                        [] { return StartCountedWatcher(website_watcher_thread, "website_watcher_thread"); });
    StartWatcherWhenDue(g_portWatcherRunning, g_portWatcherFinishTime, !config.GetMonitoredPorts().empty(),
                        firstPassDone, PortWatcherGapSeconds, std::time(nullptr),
                        [] { return StartCountedWatcher(port_watcher_thread, "port_watcher_thread"); });
}
} // namespace

int RoundPercent(double value)
{
    return static_cast<int>(std::round(value));
}

void RecordCpuSample(const std::optional<Types::CpuUsage>& sample)
{
    if (!sample)
        return;
    const int load = RoundPercent(100.0 - sample->idle);
    std::lock_guard<std::mutex> lock(g_cpuMutex);
    g_lastCpuUsage = load;
    Append(g_cpuHistory, load, ShortHistorySize);
    Append(g_cpuDayHistory, load, DayHistorySize);
}

void RecordMemorySample(const std::optional<Types::MemoryData>& sample)
{
    if (!sample || sample->totalBytes == 0)
        return;
    const int free = RoundPercent(static_cast<double>(sample->availableBytes) * 100.0 /
                                  static_cast<double>(sample->totalBytes));
    const int used = free > 100 ? 0 : 100 - free;
    std::lock_guard<std::mutex> lock(g_memoryMutex);
    g_lastTotalMemory = sample->totalBytes;
    g_lastFreeMemory = sample->availableBytes;
    Append(g_memoryHistory, used, ShortHistorySize);
    Append(g_freeMemoryDayHistory, free, DayHistorySize);
}

void RecordNetworkUsage(const std::optional<std::vector<Types::NetworkUsage>>& usage)
{
    if (!usage)
        return;
    std::set<std::string> seen;
    std::lock_guard<std::mutex> lock(g_networkHistoryMutex);
    for (const Types::NetworkUsage& entry : *usage)
    {
        seen.insert(entry.interfaceName);
        Append(g_networkSentHistory[entry.interfaceName], static_cast<double>(entry.sentBytesPerSecond),
               ShortHistorySize);
        Append(g_networkReceivedHistory[entry.interfaceName],
               static_cast<double>(entry.receivedBytesPerSecond), ShortHistorySize);
    }
    for (auto it = g_networkSentHistory.begin(); it != g_networkSentHistory.end();)
    {
        if (seen.count(it->first))
        {
            ++it;
            continue;
        }
        g_networkReceivedHistory.erase(it->first);
        it = g_networkSentHistory.erase(it);
    }
}

void ClearMonitoringData()
{
    {
        std::lock_guard<std::mutex> lock(g_cpuMutex);
        g_lastCpuUsage = 0;
        g_cpuHistory.clear();
        g_cpuDayHistory.clear();
    }
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        g_lastTotalMemory = 0;
        g_lastFreeMemory = 0;
        g_memoryHistory.clear();
        g_freeMemoryDayHistory.clear();
    }
    std::lock_guard<std::mutex> lock(g_networkHistoryMutex);
    g_networkSentHistory.clear();
    g_networkReceivedHistory.clear();
}

void UpdateNetworkHistories()
{
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource || !dataSource->IsRunning())
        return;
    auto& network = dataSource->GetNetworkCollector();
    if (!network)
        return;
    RecordNetworkUsage(network->GetNetworkUsage());
}

void RunDataCollectionPass()
{
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource || !dataSource->IsRunning())
        return;
    if (auto& hardware = dataSource->GetHardwareCollector())
    {
        RecordCpuSample(hardware->GetCpuUsage());
        RecordMemorySample(hardware->GetMemoryData());
    }
    if (auto& network = dataSource->GetNetworkCollector())
    {
        if (const auto adapters = network->GetAdapterList())
        {
            PublishNetworkInterfaces(*adapters);
            UpdateBroadcastAddresses(*adapters);
        }
    }
    UpdateNetworkHistories();
    StartServiceWatcher();
    StartPingWatcher();
    StartTargetWatchers();
    if (const auto trackable = std::atomic_load(&g_trackableCommandHandler))
        trackable->PurgeExpiredCommands();
    g_firstCollectionDone = true;
}

void* service_watcher_thread(void*)
{
    OVIK_LOG(debug) << "service_watcher_thread";
    // The copy keeps the monitor alive should the shutdown drop it meanwhile.
    if (const auto monitor = std::atomic_load(&g_serviceMonitor))
    {
        try
        {
            monitor->CollectData();
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(error) << "Service state check failed: " << error.what();
        }
    }
    WatcherEnded(pthread_self());
    return nullptr;
}

void StartServiceWatcher()
{
    // A thread that would only find no monitor, or no pass due (one a
    // minute, where the collection comes every few seconds), is not worth
    // starting.
    const auto monitor = std::atomic_load(&g_serviceMonitor);
    if (!monitor || !monitor->PassDue())
        return;
    StartWatcherThread(service_watcher_thread, nullptr);
}

void* ping_watcher_thread(void*)
{
    OVIK_LOG(debug) << "ping_watcher_thread";
    // The copy keeps the monitor alive should the shutdown drop it meanwhile.
    if (const auto ping = std::atomic_load(&g_ping))
    {
        try
        {
            ping->CheckPingTargets();
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(error) << "Ping check failed: " << error.what();
        }
    }
    return nullptr;
}

void StartPingWatcher()
{
    // Without a ping target (and no history left to forget) a thread would
    // only read the policy every 5 s.
    const auto ping = std::atomic_load(&g_ping);
    if (!ping || !ping->HasPingTargetWork())
        return;
    StartCountedWatcher(ping_watcher_thread, "ping_watcher_thread");
}

std::size_t RunningWatcherThreads()
{
    auto& watchers = Watchers();
    std::lock_guard<std::mutex> lock(watchers.mutex);
    return watchers.running;
}

bool WaitForWatcherThreads(std::chrono::milliseconds timeout)
{
    auto& watchers = Watchers();
    bool ended;
    {
        std::unique_lock<std::mutex> lock(watchers.mutex);
        ended = watchers.ended.wait_for(lock, timeout, [&] { return watchers.running == 0; });
    }
    watchers.finished.JoinAll();
    return ended;
}

int DataCollectionPause(int took)
{
    return took > 0 && took < 5 ? 5 - took : 5;
}

DataCollectionThread::~DataCollectionThread()
{
    Stop();
}

void DataCollectionThread::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_done = false;
    m_thread = std::thread(
        [this]
        {
            Run();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done = true;
            }
            m_ended.notify_all();
        });
}

void DataCollectionThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool DataCollectionThread::Stop(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        if (m_thread.joinable() && !m_ended.wait_for(lock, timeout, [this] { return m_done; }))
            return false;
    }
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void DataCollectionThread::Run()
{
    while (g_running == 1)
    {
        const std::time_t start = std::time(nullptr);
        const std::string when = LocalTimeText(start);
        if (!when.empty())
            OVIK_LOG(debug) << "Start collect data: " << when;
        RunDataCollectionPass();
        const int took = static_cast<int>(std::difftime(std::time(nullptr), start));
        OVIK_LOG(debug) << "Data collection took: " << took << "s";
        Util::ReleaseUnusedStack(); // what the pass touched, until the next

        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, std::chrono::seconds(m_pause(took)), [this] { return m_stopping; }))
            return;
    }
}
