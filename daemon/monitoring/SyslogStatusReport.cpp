#include "daemon/monitoring/SyslogStatusReport.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/MonitoringEntries.h"
#include "daemon/ComputerInformation.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RecordHelpers.h"
#include "daemon/monitoring/DataCollection.h"
#include "policy/GroupPolicyStore.h"
#include "util/Encoding.h"
#include "util/TextSanitizer.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace
{
constexpr const char* LineEnd = "\r\n";
constexpr int DefaultSyslogPort = 514;
constexpr std::int64_t MinimumIntervalMinutes = 5;
// Far beyond any sensible interval (about 19 years), and small enough that the
// pause in milliseconds cannot overflow.
constexpr std::int64_t LongestPauseMinutes = 10'000'000;

// A value from a file, a device or the policy must stay on its own line of
// the report: the sender splits the text at line breaks.
std::string Field(const std::string& text)
{
    std::string cleaned = Util::RemoveControlCharacters(text);
    cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\n'), cleaned.end());
    return cleaned;
}

std::string Size(std::uint64_t bytes)
{
    return Util::FormatByteSize(bytes, true);
}

template <typename T> T Call(const std::function<T()>& source)
{
    return source ? source() : T();
}

SyslogProfile Profile(const StatusReportSources& sources)
{
    return Call(sources.profile);
}

void AddNetworkLines(std::string& report, const StatusReportSources& sources)
{
    if (!sources.adapters || !sources.networkUsage)
        return;
    const auto adapters = sources.adapters();
    const auto usage = sources.networkUsage();
    if (!adapters || !usage)
        return;
    for (const Types::NetworkUsage& entry : *usage)
    {
        report += "Network speed for " + Field(entry.interfaceName);
        const auto adapter =
            std::find_if(adapters->begin(), adapters->end(),
                         [&](const Types::NetworkAdapter& a) { return a.name == entry.interfaceName; });
        if (adapter != adapters->end())
        {
            const std::string address = FirstIPv4Address(adapter->addresses);
            if (!address.empty())
                report += " (" + Field(address) + ")";
        }
        report += ": Receiving with " + Size(entry.receivedBytesPerSecond) + "/sec, Sending with " +
                  Size(entry.sentBytesPerSecond) + "/sec" + LineEnd;
    }
}

void AddPingLines(std::string& report, const StatusReportSources& sources)
{
    if (!sources.pingTargetsEnabled || !sources.pingTargetsEnabled())
        return;
    for (const auto& [host, history] : Call(sources.pingHistory))
    {
        report += "Ping round trip time to " + Field(host) + ": ";
        report += history.empty() ? std::string("Error") : std::to_string(history.back()) + " ms";
        report += LineEnd;
    }
}

void AddPingResponseLines(std::string& report, const StatusReportSources& sources)
{
    if (!sources.pingResponseEntries)
        return;
    const std::vector<PingResponseEntry> entries = sources.pingResponseEntries();
    if (entries.empty())
        return;
    const auto responses = Call(sources.pingResponses);
    for (const PingResponseEntry& entry : entries)
    {
        const auto response = responses.find(PingResponseEntryKey(entry));
        report +=
            "Ping response for " + Field(entry.Alias.empty() ? entry.Address : entry.Alias) + " (" +
            Field(entry.Address) + "): " +
            (response == responses.end() ? std::string("Checking...") : Field(response->second.resultText)) +
            LineEnd;
    }
}

std::mutex g_statusReportThreadMutex;
std::unique_ptr<SyslogStatusReportThread> g_statusReportThread;
} // namespace

StatusReportSources AgentStatusReportSources()
{
    StatusReportSources sources;
    sources.profile = [] { return GroupPolicyStore::Instance().GetSyslogProfile(); };
    sources.computerName = [] { return Configuration::Instance().GetComputerName(); };
    sources.computerGroup = [] { return Configuration::Instance().GetComputerGroup(); };
    sources.uptime = [] { return GetUptimeText(); };
    sources.cpuUsage = []
    {
        std::lock_guard<std::mutex> lock(g_cpuMutex);
        return g_lastCpuUsage.load();
    };
    sources.memory = []
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        return std::make_pair(g_lastFreeMemory, g_lastTotalMemory);
    };
    // The report thread keeps the data source alive for as long as it runs.
    if (std::shared_ptr<Data::IDataSource> dataSource = std::atomic_load(&g_dataSource))
    {
        sources.loggedInUsers = [dataSource]() -> std::optional<std::vector<Types::LoggedInUser>>
        {
            const auto& os = dataSource->GetOsCollector();
            return os ? os->GetLoggedInUsers() : std::nullopt;
        };
        sources.drives = [dataSource]() -> std::optional<std::vector<Types::DriveInfo>>
        {
            const auto& drives = dataSource->GetDriveCollector();
            return drives ? drives->GetDrivesList() : std::nullopt;
        };
        sources.adapters = [dataSource]() -> std::optional<std::vector<Types::NetworkAdapter>>
        {
            const auto& network = dataSource->GetNetworkCollector();
            return network ? network->GetAdapterList() : std::nullopt;
        };
        sources.networkUsage = [dataSource]() -> std::optional<std::vector<Types::NetworkUsage>>
        {
            const auto& network = dataSource->GetNetworkCollector();
            return network ? network->GetNetworkUsage() : std::nullopt;
        };
    }
    if (std::shared_ptr<Monitoring::Ping> ping = std::atomic_load(&g_ping))
    {
        sources.pingTargetsEnabled = [] { return Monitoring::Ping::HasEnabledTargets(); };
        sources.pingHistory = [ping] { return ping->GetPingHistory(); };
        sources.pingResponseEntries = [] { return Configuration::Instance().GetPingResponses(); };
        sources.pingResponses = [ping] { return ping->GetPingResponses(); };
    }
    return sources;
}

bool IsStatusReportOn(const SyslogProfile& profile)
{
    // Only the presence of the syslog switch counts, not its value.
    return profile.EnableSyslog.has_value() && profile.EnableSyslogReport;
}

std::int64_t StatusReportIntervalMinutes(const SyslogProfile& profile)
{
    return std::max(profile.SyslogReportIntervalMinutes, MinimumIntervalMinutes);
}

SyslogDestination StatusReportDestination(const SyslogProfile& profile)
{
    SyslogDestination destination;
    if (profile.SyslogReportUseCustomServer)
    {
        destination.server = profile.SyslogReportCustomServer;
        destination.port = profile.SyslogReportCustomServerPort.value_or(DefaultSyslogPort);
    }
    else
    {
        destination.server = profile.SyslogServer;
        destination.port = profile.SyslogPort.value_or(DefaultSyslogPort);
    }
    return destination;
}

std::string BuildStatusReport(const StatusReportSources& sources)
{
    std::string report = "status report for computer '" + Field(Call(sources.computerName)) + "' in group '" +
                         Field(Call(sources.computerGroup)) + "' (" + Field(Call(sources.uptime)) +
                         " uptime)" + LineEnd + LineEnd;

    if (Profile(sources).EnableSyslogProcessorReport)
        report += "CPU usage: " + std::to_string(Call(sources.cpuUsage)) + "%" + LineEnd;
    if (Profile(sources).EnableSyslogMemoryReport)
    {
        const auto [free, total] = Call(sources.memory);
        report += "Available memory: " + Size(free) + " of " + Size(total) + LineEnd;
    }
    if (Profile(sources).EnableSyslogUsersReport && sources.loggedInUsers)
    {
        const auto users = sources.loggedInUsers();
        report += "Logged in users count: " + std::to_string(users ? users->size() : 0) + LineEnd;
    }
    if (Profile(sources).EnableSyslogDiskReport && sources.drives)
    {
        if (const auto drives = sources.drives())
            for (const Types::DriveInfo& drive : *drives)
                report += "Free disk space on " + Field(drive.mountPoint) + " (" + Field(drive.device) +
                          ", " + Field(drive.fileSystemType) + "): " + Size(drive.freeBytes) + " of " +
                          Size(drive.totalBytes) + LineEnd;
    }
    if (Profile(sources).EnableSyslogNetworkReport)
        AddNetworkLines(report, sources);
    if (Profile(sources).EnableSyslogPingReport)
        AddPingLines(report, sources);
    if (Profile(sources).EnableSyslogPingResponseReport)
        AddPingResponseLines(report, sources);
    return report;
}

SyslogStatusReportThread::SyslogStatusReportThread(StatusReportSources sources, Send send, Timing timing)
    : m_sources(std::move(sources)), m_send(std::move(send)), m_timing(timing)
{
}

SyslogStatusReportThread::~SyslogStatusReportThread()
{
    Stop();
}

void SyslogStatusReportThread::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread(&SyslogStatusReportThread::Run, this);
}

void SyslogStatusReportThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool SyslogStatusReportThread::Pause(std::chrono::milliseconds length)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, length, [this] { return m_stopping; });
}

void SyslogStatusReportThread::Run()
{
    for (;;)
    {
        if (!IsStatusReportOn(Profile(m_sources)))
        {
            // Switched off: looked at again every second.
            if (!Pause(m_timing.second))
                return;
            continue;
        }
        const std::int64_t interval = StatusReportIntervalMinutes(Profile(m_sources));
        syslog_message message;
        message.is_notification = false;
        try
        {
            message.text = BuildStatusReport(m_sources);
        }
        catch (const std::exception& e)
        {
            // A report that cannot be built waits for the next interval like a failed send.
            OVIK_LOG(error) << "Could not build the syslog status report: " << e.what();
        }
        if (!message.text.empty() && m_send)
        {
            const SyslogDestination destination = StatusReportDestination(Profile(m_sources));
            m_send(destination.server, destination.port, message);
        }
        OVIK_LOG(debug) << "Syslog thread: sleep for " << interval << " minutes";
        if (!Pause(m_timing.minute * std::min(interval, LongestPauseMinutes) + m_timing.second))
            return;
    }
}

bool StartSyslogStatusReport()
{
    if (!IsStatusReportOn(GroupPolicyStore::Instance().GetSyslogProfile()))
        return false;
    std::lock_guard<std::mutex> lock(g_statusReportThreadMutex);
    if (g_statusReportThread)
        return true;
    try
    {
        g_statusReportThread = std::make_unique<SyslogStatusReportThread>(AgentStatusReportSources());
        g_statusReportThread->Start();
        return true;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Could not start the syslog status report: " << e.what();
        g_statusReportThread.reset();
    }
    return false;
}

void StopSyslogStatusReport()
{
    std::unique_ptr<SyslogStatusReportThread> thread;
    {
        std::lock_guard<std::mutex> lock(g_statusReportThreadMutex);
        thread = std::move(g_statusReportThread);
    }
    if (thread)
        thread->Stop();
}
