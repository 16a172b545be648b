#pragma once

// The ping monitor: round-trip times to the group policy's ping targets and to
// the configuration's ping-response targets, with the rule state of the latter
// (no answer for a span, slow answers for a span, answers again after a
// reported outage).
//
//   Monitoring::Ping ping(g_utilFactory, notifications);
//   ping.CheckPingTargets();            // ping watcher, every collection pass
//   ping.CheckForPingResponses(id);     // alerts thread
//   auto history = ping.GetPingHistory();

#include "config/ConfigurationValues.h"
#include "policy/PolicySettings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class NotificationManager;

namespace Util
{
class IProcessFactory;
class IUtilFactory;
} // namespace Util

namespace Monitoring
{
// The server's ping response result types.
constexpr std::int32_t PingResultNormal = 0;
constexpr std::int32_t PingResultWarning = 1;
constexpr std::int32_t PingResultError = 2;

// Results of one ping besides a round-trip time of 0 or more milliseconds.
constexpr std::int64_t PingFailed = -1;
constexpr std::int64_t PingNoReply = -2;

struct PingResponseStatus
{
    std::int32_t resultType = PingResultNormal;
    // "23 ms", "No packets received, 100.0% packet loss" or "Error".
    std::string resultText;

    bool operator==(const PingResponseStatus& other) const
    {
        return resultType == other.resultType && resultText == other.resultText;
    }
};

// A rule of a ping-response target that is due.
struct PingAlert
{
    enum Kind
    {
        Error,        // no answer for the target's span
        HighPingTime, // answers slower than the limit for the span
        Recovery      // answers again for a minute after a reported outage
    };
    Kind kind = Error;
    PingResponseEntry entry;
    std::int64_t result = 0;
    PingResponseStatus status;
    std::string computerId;
};

class Ping
{
  public:
    using Clock = std::chrono::system_clock;
    // Sends the notification of a due rule; true when it was accepted.
    using AlertSink = std::function<bool(const PingAlert& alert)>;

    // Where the monitor reads its targets and the time, and where due rules go.
    // An empty member means the agent's own: the group policy store, the
    // configuration, the system clock; without a sink no rule is reported
    // (each due rule counts as not accepted and is tried again).
    struct Sources
    {
        std::function<std::vector<NetworkProfile>()> networkProfiles;
        std::function<std::vector<PingResponseEntry>()> pingResponses;
        std::function<Clock::time_point()> now;
        AlertSink fireAlert;
    };

    static constexpr std::size_t HistorySize = 50;
    static constexpr std::chrono::seconds RecoverySpan{60};

    // Alerts go to sources.fireAlert.
    explicit Ping(const Util::IUtilFactory& utilFactory, Sources sources = {});
    ~Ping();
    Ping(const Ping&) = delete;
    Ping& operator=(const Ping&) = delete;

    // Whether some network profile of the group policy names a ping target.
    static bool HasEnabledTargets();
    static bool HasEnabledTargets(const std::vector<NetworkProfile>& profiles);
    // Whether a run of CheckPingTargets has anything to ping or to forget.
    bool HasPingTargetWork() const;

    // Round-trip time in whole milliseconds, PingNoReply when the host did not
    // answer, PingFailed otherwise (refused host text included: nothing runs).
    std::int64_t PingHost(const std::string& host);
    // Pings the group policy's targets once; returns at once while a run is busy.
    void CheckPingTargets();
    // For the agent's stop: runs in progress ping nothing more and record
    // nothing of a ping the stop cut short; later runs do nothing.
    void Stop();
    // Pings the configuration's ping-response targets once and evaluates their
    // rules; returns at once while a run is busy.
    void CheckForPingResponses(const std::string& computerId);
    // The rules of one target after one result.
    void CheckPingResponseAlert(const PingResponseEntry& entry, std::int64_t result,
                                const PingResponseStatus& status, const std::string& computerId);

    // Copies taken under the monitor's lock.
    std::map<std::string, std::list<std::int64_t>> GetPingHistory() const;
    std::map<std::string, std::list<std::int64_t>> GetPingResponseHistory() const;
    std::map<std::string, PingResponseStatus> GetPingResponses() const;

    // The status a ping-response target shows for one result.
    static PingResponseStatus StatusOf(std::int64_t result, std::int64_t limitMs);
    // Whether a host text may go to ping: letters, digits and ".:%_-", not
    // starting with "-".
    static bool IsAcceptableHost(const std::string& host);

  private:
    std::vector<NetworkProfile> NetworkProfiles() const;
    std::vector<PingResponseEntry> PingResponses() const;
    Clock::time_point Now() const;
    bool Fire(const PingAlert& alert) const;
    std::optional<std::string> PingPath();

    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    Sources m_sources;

    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    bool m_checkingPingTargets = false;
    bool m_checkingPingResponses = false;
    std::map<std::string, std::list<std::int64_t>> m_pingHistory;
    std::map<std::string, std::list<std::int64_t>> m_pingResponseHistory;
    std::map<std::string, PingResponseStatus> m_pingResponses;
    std::map<std::string, Clock::time_point> m_slowSince;
    std::map<std::string, Clock::time_point> m_answeringSince;
    std::map<std::string, Clock::time_point> m_failingSince;
    std::map<std::string, std::string> m_reportedOutages;

    // The ping program, looked up once; refused host texts, logged once each.
    std::mutex m_lookupMutex;
    bool m_pingLookedUp = false;
    std::optional<std::string> m_pingPath;
    std::set<std::string> m_refusedHosts;
};
} // namespace Monitoring
