#pragma once

// The status report to a syslog server: the computer's name, group and uptime
// and, section by section as the syslog profile asks, processor load, memory,
// logged-in users, disks, network traffic and ping results, sent at the
// profile's interval (at least 5 minutes). The report runs while the profile
// has its syslog switch at all (on or off) and the report switch on.

#include "config/ConfigurationValues.h"
#include "data/DriveTypes.h"
#include "data/NetworkTypes.h"
#include "data/OsTypes.h"
#include "monitoring/Ping.h"
#include "monitoring/SyslogSender.h"
#include "policy/PolicySettings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Where the report's pieces come from. An empty member leaves its section out:
// the agent leaves the collector members empty without a data source and the
// ping members empty without a ping monitor.
struct StatusReportSources
{
    std::function<SyslogProfile()> profile;
    std::function<std::string()> computerName;
    std::function<std::string()> computerGroup;
    std::function<std::string()> uptime;
    std::function<std::int32_t()> cpuUsage;
    // Free and total bytes.
    std::function<std::pair<std::uint64_t, std::uint64_t>()> memory;
    std::function<std::optional<std::vector<Types::LoggedInUser>>()> loggedInUsers;
    std::function<std::optional<std::vector<Types::DriveInfo>>()> drives;
    std::function<std::optional<std::vector<Types::NetworkAdapter>>()> adapters;
    std::function<std::optional<std::vector<Types::NetworkUsage>>()> networkUsage;
    std::function<bool()> pingTargetsEnabled;
    std::function<std::map<std::string, std::list<std::int64_t>>()> pingHistory;
    std::function<std::vector<PingResponseEntry>()> pingResponseEntries;
    std::function<std::map<std::string, Monitoring::PingResponseStatus>()> pingResponses;
};

// The agent's own: the group policy store, the configuration, the data
// collection thread's last samples, the data source and the ping monitor.
StatusReportSources AgentStatusReportSources();

// Whether the profile asks for the report now.
bool IsStatusReportOn(const SyslogProfile& profile);
// The pause between reports in minutes: the profile's, at least 5.
std::int64_t StatusReportIntervalMinutes(const SyslogProfile& profile);

struct SyslogDestination
{
    std::string server;
    int port = 514;
};
// The custom report server when the profile names one, else the syslog server;
// port 514 when the chosen one has none.
SyslogDestination StatusReportDestination(const SyslogProfile& profile);

// The report: lines ended by CR LF, the heading followed by an empty line.
std::string BuildStatusReport(const StatusReportSources& sources);

// Lengths of a minute and a second of the report's pauses (tests shorten them).
struct StatusReportTiming
{
    std::chrono::milliseconds minute{std::chrono::minutes(1)};
    std::chrono::milliseconds second{std::chrono::seconds(1)};
};

// Owns the report thread; Stop wakes it from its pause and joins it.
class SyslogStatusReportThread
{
  public:
    using Send = std::function<void(const std::string& server, int port, const syslog_message& message)>;
    using Timing = StatusReportTiming;

    explicit SyslogStatusReportThread(StatusReportSources sources, Send send = send_syslog,
                                      Timing timing = Timing());
    ~SyslogStatusReportThread();
    SyslogStatusReportThread(const SyslogStatusReportThread&) = delete;
    SyslogStatusReportThread& operator=(const SyslogStatusReportThread&) = delete;

    void Start();
    void Stop();

  private:
    void Run();
    bool Pause(std::chrono::milliseconds length);

    StatusReportSources m_sources;
    Send m_send;
    Timing m_timing;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

// The publish loop's step: starts the agent's report thread when the profile
// asks for the report now; true once it runs.
bool StartSyslogStatusReport();
// At shutdown, before the services the report reads are destroyed.
void StopSyslogStatusReport();
