#include "daemon/PublishLoop.h"

#include "common/LogManager.h"
#include "daemon/ComputerInformation.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RecordHelpers.h"
#include "daemon/commands/AutomationCommands.h"
#include "policy/ServerSupportedFeatures.h"
#include "soap/client/AgentCommunicationListener.h"
#include "soap/client/Connection.h"
#include "util/MemoryRelease.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace
{
constexpr int DefaultMinRefreshInterval = 5;
constexpr int DefaultMaxRefreshInterval = 15;
// Intervals are measured on the monotonic clock: a wall clock stepped back must
// not hold off the full registration or the update check for as long as the step.
using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::seconds UpdateCheckPeriod{108000};

std::mutex g_hooksMutex;
PublishHooks g_hooks;

PublishHooks Hooks()
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return g_hooks;
}

// Only the main thread registers, so these need no lock.
std::string g_registrationFingerprint;
std::optional<SteadyClock::time_point> g_lastFullRegistration;
std::optional<SteadyClock::time_point> g_lastMemoryRelease;
int g_memoryReleases = 0;
constexpr std::chrono::minutes MemoryReleasePeriod{10};

std::mutex g_stopMutex;
std::condition_variable g_stopChanged;
bool g_stopRequested = false;
std::optional<std::chrono::steady_clock::time_point> g_stopRequestTime;
std::function<void()> g_stopStarter;

void Dispatch(const std::vector<ns1__Request*>& commands)
{
    const PublishHooks hooks = Hooks();
    if (hooks.Dispatch)
        hooks.Dispatch(commands);
    else if (!commands.empty())
        OVIK_LOG(warning) << "No command dispatcher; " << commands.size() << " command(s) left unanswered";
}

// The cycle's own line after a failed exchange: a failure to reach the server
// that the connection logged within the minute goes to the debug level, as
// the connection's line did.
void LogExchangeError(const Connection& connection, const char* what)
{
    if (connection.errorWasLogged())
        OVIK_LOG(error) << what << connection.getLastError();
    else
        OVIK_LOG(debug) << what << connection.getLastError();
}
} // namespace

int PublishSchedule::Next(bool commandsArrived, int took, bool logTook, int minInterval, int maxInterval)
{
    if (commandsArrived)
    {
        m_backOff = 0;
        m_idleCountdown = 6;
    }
    else if (m_idleCountdown > 0)
        --m_idleCountdown;

    int sleepTime = m_backOff + minInterval;
    if (took > 0)
        sleepTime -= took;
    if (logTook)
        OVIK_LOG(debug) << "Publish took: " << took << "s";
    if (sleepTime > 0)
    {
        if (maxInterval < sleepTime)
        {
            OVIK_LOG(debug) << "Publish will sleep for: " << maxInterval;
            sleepTime = maxInterval;
        }
    }
    else if (sleepTime < 0)
        OVIK_LOG(debug) << "Publish will not sleep because: " << sleepTime;

    if (sleepTime < maxInterval && m_idleCountdown == 0)
    {
        ++m_backOff;
        m_idleCountdown = 6;
    }
    return sleepTime > 0 ? sleepTime : 0;
}

void SetPublishHooks(PublishHooks hooks)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_hooks = std::move(hooks);
}

std::time_t RefreshServerInfo(Connection& connection)
{
    const ns1__ServerInfo* info = connection.getServerInfoForAccount();
    if (!info)
    {
        LogExchangeError(connection, "Could not get server info ");
        return 0;
    }
    // A zero or negative interval would make the loop spin or sleep forever.
    const int maxInterval =
        info->MaxRefreshInterval > 0 ? info->MaxRefreshInterval : DefaultMaxRefreshInterval;
    const int minInterval =
        info->MinRefreshInterval > 0 ? info->MinRefreshInterval : DefaultMinRefreshInterval;
    g_maxRefreshInterval = maxInterval;
    OVIK_LOG(debug) << "Maximum refresh interval: " << maxInterval;
    g_minRefreshInterval = minInterval;
    OVIK_LOG(debug) << "Minimum refresh interval: " << minInterval;

    const ServerSupportedFeatures features =
        GroupPolicy::ParseServerSupportedFeatures(info->Features ? *info->Features : std::string());
    if (features[ServerSupportedFeatures::CustomServerUrl])
    {
        OVIK_LOG(debug) << "Requesting custom server URL...";
        if (auto listener = std::atomic_load(&g_agentCommunicationListener))
            listener->Reload(false);
    }
    return std::time(nullptr);
}

bool IsFullRegistrationNeeded()
{
    if (g_registrationFingerprint.empty())
        return true;
    if (!g_lastFullRegistration || SteadyClock::now() - *g_lastFullRegistration >= FullRegistrationPeriod)
        return true;
    return BuildRegistrationFingerprint() != g_registrationFingerprint;
}

bool RegisterOnlineAndDispatch()
{
    auto connection = CreateConnection();
    const std::vector<ns1__Request*> commands = connection->registerOnline(ComputerId());
    if (!connection->getLastError().empty())
    {
        g_registrationFingerprint.clear();
        LogExchangeError(*connection, "Error while registering online: ");
    }
    else
        ScriptResultsServerReached();
    Dispatch(commands);
    return !commands.empty();
}

bool RegisterComputerAndDispatch()
{
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource || !dataSource->IsRunning())
        return false;
    std::unique_ptr<ComputerInformationRecord> info = BuildComputerInformation();
    g_lastFullRegistration = SteadyClock::now();
    g_registrationFingerprint = BuildRegistrationFingerprint();

    bool commandsArrived = false;
    {
        auto connection = CreateConnection();
        const std::vector<ns1__Request*> commands = connection->registerLinuxComputer(info->Get());
        if (!connection->getLastError().empty())
        {
            g_registrationFingerprint.clear();
            LogExchangeError(*connection, "Error while registering computer: ");
        }
        else
            ScriptResultsServerReached();
        Dispatch(commands);
        commandsArrived = !commands.empty();
    }
    info.reset();
    // The full registration is a cycle's largest burst of allocations and of
    // code run once, and the first one ends the start-up's: what they left free
    // goes back to the system rather than idling in the allocator's arenas of
    // threads long gone, and the code and tables they touched leave the
    // agent's resident set until used again. The second, a minute later, ends
    // the start-up's work that follows the first (the first status report,
    // notifications, update check and watchers), whose code would otherwise
    // stay until the next. Then the pages only every few minutes: the next
    // full registration, a minute later, faults the same ones back in, and
    // paging them out each time and their faults were a quarter of an idle
    // agent's processor time.
    if (g_memoryReleases < 2 || SteadyClock::now() - *g_lastMemoryRelease >= MemoryReleasePeriod)
    {
        Util::ReleaseBurstMemory();
        g_lastMemoryRelease = SteadyClock::now();
        ++g_memoryReleases;
    }
    else
        Util::ReleaseFreeMemory();
    return commandsArrived;
}

void ResetRegistrationState()
{
    g_registrationFingerprint.clear();
    g_lastFullRegistration.reset();
}

void SetStopStarter(std::function<void()> starter)
{
    std::lock_guard<std::mutex> lock(g_stopMutex);
    g_stopStarter = std::move(starter);
}

void RequestShutdown()
{
    std::function<void()> starter;
    {
        std::lock_guard<std::mutex> lock(g_stopMutex);
        g_stopRequested = true;
        if (!g_stopRequestTime)
        {
            g_stopRequestTime = std::chrono::steady_clock::now();
            starter = g_stopStarter;
        }
        g_running = 0;
    }
    g_stopChanged.notify_all();
    // The ending of the exchanges may take a while: with a starter it runs on
    // the stop's own thread, never on the signal's, which must stay free for a
    // SIGTERM.
    if (starter)
        starter();
    else
        Connection::interruptRetries();
}

std::optional<std::chrono::steady_clock::time_point> ShutdownRequestTime()
{
    std::lock_guard<std::mutex> lock(g_stopMutex);
    return g_stopRequestTime;
}

bool StartRunning()
{
    std::lock_guard<std::mutex> lock(g_stopMutex);
    if (!g_stopRequested)
        g_running = 1;
    return g_running == 1;
}

bool WaitWhileRunning(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(g_stopMutex);
    return !g_stopChanged.wait_for(lock, duration, [] { return g_running != 1; });
}

void RunPublishLoop(std::time_t startTime, bool agentUpdated, std::optional<ConfigFileStamp> configStamp,
                    const std::function<bool()>& reload)
{
    Configuration& config = Configuration::Instance();
    PublishSchedule schedule;
    // The start time is the server's answer at start-up (0: none); from here
    // on the time since then is counted on the monotonic clock. Both ends of
    // the part before the loop are whole seconds, which can count up to a
    // second more than passed: one second less keeps the 5 s and 10 s timers
    // from coming early.
    const SteadyClock::time_point loopStart = SteadyClock::now();
    const SteadyClock::duration startedBefore =
        startTime == 0 ? SteadyClock::duration(UpdateCheckPeriod)
                       : std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(
                             std::max<std::time_t>(0, std::time(nullptr) - startTime - 1)));
    const auto sinceStart = [&] { return startedBefore + (SteadyClock::now() - loopStart); };
    std::optional<SteadyClock::time_point> lastUpdateCheck;
    bool firstCycle = true;
    bool statusReportStarted = false;
    bool startupNotificationsDone = agentUpdated;

    while (g_running == 1)
    {
        if (!WaitWhileRunning(std::chrono::seconds(1)))
            break;
        const PublishHooks hooks = Hooks();
        const SteadyClock::time_point now = SteadyClock::now();
        const SteadyClock::duration elapsed = sinceStart();

        if (!statusReportStarted && elapsed > std::chrono::seconds(10) && hooks.StartStatusReport)
            statusReportStarted = hooks.StartStatusReport();
        if (!startupNotificationsDone && elapsed > std::chrono::seconds(5))
        {
            if (hooks.SendStartupNotifications)
                hooks.SendStartupNotifications();
            startupNotificationsDone = true;
        }
        if (firstCycle || !lastUpdateCheck || now - *lastUpdateCheck >= UpdateCheckPeriod)
        {
            // A check that could not start is tried again next cycle, not a
            // period later; until one has started, it counts as the first.
            if (!hooks.StartUpdateCheck || hooks.StartUpdateCheck(!lastUpdateCheck))
                lastUpdateCheck = now;
        }

        const std::time_t cycleStamp = std::time(nullptr); // for the dated record only
        const SteadyClock::time_point cycleStart = SteadyClock::now();
        bool commandsArrived = false;
        bool failed = false;
        try
        {
            const std::string when = LocalTimeText(cycleStamp);
            if (!when.empty())
                OVIK_LOG(debug) << "Start publish: " << when;
            commandsArrived =
                IsFullRegistrationNeeded() ? RegisterComputerAndDispatch() : RegisterOnlineAndDispatch();
        }
        catch (const std::exception& e)
        {
            OVIK_LOG(error) << e.what();
            commandsArrived = true;
            failed = true;
        }

        const std::optional<ConfigFileStamp> stamp = config.GetFileStamp();
        if (!stamp)
        {
            OVIK_LOG(debug) << "Config was removed. Stopping the Agent";
            RequestShutdown();
            break;
        }
        if (g_logManager)
            g_logManager->CheckTraceLogsExpiry();
        if (!configStamp || *stamp != *configStamp)
        {
            // Remembered whatever the outcome, so a broken file is not re-read every cycle.
            configStamp = stamp;
            if (reload)
                reload();
        }
        if (g_running != 1)
            break;

        const int took = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - cycleStart).count());
        const int sleepTime =
            schedule.Next(commandsArrived, took, !failed, g_minRefreshInterval, g_maxRefreshInterval);
        // What the cycle's exchange touched of this thread's stack, while it waits.
        Util::ReleaseUnusedStack();
        if (sleepTime > 0)
            WaitWhileRunning(std::chrono::seconds(sleepTime));
        firstCycle = false;
    }
}
