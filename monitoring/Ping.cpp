#include "monitoring/Ping.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/MonitoringEntries.h"
#include "policy/GroupPolicyStore.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/LogText.h"
#include "util/ScopeGuard.h"
#include "util/StringUtils.h"

#include <exception>

namespace Monitoring
{
namespace
{
// Refused host texts remembered for their one log line; beyond this many the
// set starts again rather than growing with a hostile policy.
constexpr std::size_t MaxRefusedHosts = 64;
constexpr std::size_t MaxHostLength = 253;

template <typename T> void Append(std::list<T>& history, T value)
{
    history.push_back(value);
    if (history.size() > Ping::HistorySize)
        history.pop_front();
}

// Outside text for a log line: no control characters, bounded.
std::string HostForLog(const std::string& text)
{
    return Util::LogSafeText(text, 128);
}

// The milliseconds of the first "time=<digits and dots> ms" in the output,
// truncated; empty when no line has one or its number does not parse.
std::optional<std::int64_t> RoundTripTime(const std::string& output)
{
    for (const std::string& line : Util::SplitString(output, '\n'))
    {
        std::size_t at = 0;
        while ((at = line.find("time=", at)) != std::string::npos)
        {
            at += 5;
            std::size_t end = at;
            while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.'))
                ++end;
            if (end == at || line.compare(end, 3, " ms") != 0)
                continue;
            const std::optional<double> value = Util::ParseDouble(line.substr(at, end - at));
            if (!value || *value < 0 || *value > 9.2e18)
                return PingFailed;
            return static_cast<std::int64_t>(*value);
        }
    }
    return std::nullopt;
}
} // namespace

Ping::Ping(const Util::IUtilFactory& utilFactory, Sources sources)
    : m_processFactory(utilFactory.CreateProcessFactory()), m_sources(std::move(sources))
{
}

Ping::~Ping() = default;

bool Ping::HasEnabledTargets()
{
    return HasEnabledTargets(GroupPolicyStore::Instance().GetNetworkProfiles());
}

bool Ping::HasEnabledTargets(const std::vector<NetworkProfile>& profiles)
{
    for (const NetworkProfile& profile : profiles)
        if (profile.MonitorPing.value_or(false) && !profile.PingServer.empty())
            return true;
    return false;
}

bool Ping::HasPingTargetWork() const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pingHistory.empty())
            return true;
    }
    return HasEnabledTargets(NetworkProfiles());
}

bool Ping::IsAcceptableHost(const std::string& host)
{
    if (host.empty() || host.size() > MaxHostLength || host.front() == '-')
        return false;
    for (const char c : host)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == ':' || c == '%' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> Ping::PingPath()
{
    std::lock_guard<std::mutex> lock(m_lookupMutex);
    if (!m_pingLookedUp && m_processFactory)
    {
        m_pingLookedUp = true;
        m_pingPath = m_processFactory->FindExecutable("ping");
        if (!m_pingPath || m_pingPath->empty())
        {
            m_pingPath.reset();
            OVIK_LOG(warning) << "ping was not found; every ping counts as failed";
        }
    }
    return m_pingPath;
}

std::int64_t Ping::PingHost(const std::string& host)
{
    if (!IsAcceptableHost(host))
    {
        std::lock_guard<std::mutex> lock(m_lookupMutex);
        if (m_refusedHosts.size() >= MaxRefusedHosts)
            m_refusedHosts.clear();
        if (m_refusedHosts.insert(host.substr(0, MaxHostLength + 1)).second)
            OVIK_LOG(warning) << "Refused ping target '" << HostForLog(host) << "' (" << host.size()
                              << " bytes): not a host name or address";
        return PingFailed;
    }
    const std::optional<std::string> path = PingPath();
    if (!path)
        return PingFailed;
    // No shell: the host is one argument, whatever it holds.
    const std::unique_ptr<Util::IProcess> process = m_processFactory->CreateProcess(*path, {"-c", "1", host});
    if (!process)
        return PingFailed;
    if (!process->Succeeded())
        // ping exits with 1 when no reply came, with 2 and others on errors.
        return process->GetExitCode() == 1 ? PingNoReply : PingFailed;
    return RoundTripTime(process->GetOutput()).value_or(PingFailed);
}

PingResponseStatus Ping::StatusOf(std::int64_t result, std::int64_t limitMs)
{
    PingResponseStatus status;
    if (result >= 0)
    {
        status.resultText = std::to_string(result) + " ms";
        status.resultType = result > limitMs ? PingResultWarning : PingResultNormal;
    }
    else
    {
        status.resultType = PingResultError;
        status.resultText = result == PingNoReply ? "No packets received, 100.0% packet loss" : "Error";
    }
    return status;
}

void Ping::Stop()
{
    m_stopping.store(true);
}

void Ping::CheckPingTargets()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_checkingPingTargets)
            return;
        m_checkingPingTargets = true;
    }
    const auto done = Util::MakeScopeGuard(
        [this]
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_checkingPingTargets = false;
        });

    const std::vector<NetworkProfile> profiles = NetworkProfiles();
    for (const NetworkProfile& profile : profiles)
    {
        if (!profile.MonitorPing.value_or(false) || profile.PingServer.empty())
            continue;
        if (m_stopping.load())
            return;
        const std::int64_t result = PingHost(profile.PingServer);
        // The stop ends the tool: its failure says nothing of the target.
        if (m_stopping.load())
            return;
        if (result >= 0)
            OVIK_LOG(debug) << "Ping round trip time to '" << profile.PingServer << "': " << result << " ms";
        std::lock_guard<std::mutex> lock(m_mutex);
        Append(m_pingHistory[profile.PingServer], result);
    }

    std::set<std::string> named;
    for (const NetworkProfile& profile : profiles)
        named.insert(profile.PingServer);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_pingHistory.begin(); it != m_pingHistory.end();)
        it = named.count(it->first) ? std::next(it) : m_pingHistory.erase(it);
}

void Ping::CheckForPingResponses(const std::string& computerId)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_checkingPingResponses)
            return;
        m_checkingPingResponses = true;
    }
    const auto done = Util::MakeScopeGuard(
        [this]
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_checkingPingResponses = false;
        });

    OVIK_LOG(debug) << "Ping::CheckForPingResponses";
    const std::vector<PingResponseEntry> entries = PingResponses();
    if (entries.empty())
        return;

    std::map<std::string, PingResponseStatus> responses;
    for (const PingResponseEntry& entry : entries)
    {
        if (m_stopping.load())
            return;
        const std::int64_t result = PingHost(entry.Address);
        // The stop ends the tool: its failure is no reason for an alert.
        if (m_stopping.load())
            return;
        if (result < 0)
            OVIK_LOG(warning) << "Error while pinging '" << HostForLog(entry.Address) << "': " << result;
        const PingResponseStatus status = StatusOf(result, entry.Milliseconds);
        CheckPingResponseAlert(entry, result, status, computerId);

        const std::string key = PingResponseEntryKey(entry);
        std::lock_guard<std::mutex> lock(m_mutex);
        Append(m_pingResponseHistory[key], result);
        responses[key] = status;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pingResponses.swap(responses);
}

void Ping::CheckPingResponseAlert(const PingResponseEntry& entry, std::int64_t result,
                                  const PingResponseStatus& status, const std::string& computerId)
{
    // Held across the firing, so that a reader never sees half a transition.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = PingResponseEntryKey(entry);
    const Clock::time_point now = Now();
    // Compared in whole seconds: a huge configured span cannot overflow.
    auto secondsSince = [&](Clock::time_point since)
    { return std::chrono::duration_cast<std::chrono::seconds>(now - since).count(); };
    PingAlert alert{PingAlert::Error, entry, result, status, computerId};

    if (result < 0)
    {
        const auto failing = m_failingSince.find(key);
        if (failing == m_failingSince.end())
        {
            m_failingSince[key] = now;
            return;
        }
        if (entry.Seconds < 1 || secondsSince(failing->second) < entry.Seconds)
            return;
        const auto reported = m_reportedOutages.find(key);
        const std::string outage = reported != m_reportedOutages.end() && !reported->second.empty()
                                       ? reported->second
                                       : Util::GenerateUuid();
        if (!Fire(alert))
            return;
        m_reportedOutages[key] = outage;
        m_slowSince.erase(key);
        m_failingSince.erase(key);
        m_answeringSince.erase(key);
        return;
    }

    m_failingSince.erase(key);
    if (result > entry.Milliseconds)
    {
        const auto slow = m_slowSince.find(key);
        if (slow == m_slowSince.end())
            m_slowSince[key] = now;
        else if (entry.Seconds > 0 && secondsSince(slow->second) >= entry.Seconds)
        {
            alert.kind = PingAlert::HighPingTime;
            Fire(alert);
            m_slowSince.erase(key);
        }
    }
    else
        m_slowSince.erase(key);

    const auto answering = m_answeringSince.find(key);
    if (answering == m_answeringSince.end() || !m_reportedOutages.count(key))
    {
        m_answeringSince[key] = now;
        return;
    }
    if (secondsSince(answering->second) >= RecoverySpan.count())
    {
        alert.kind = PingAlert::Recovery;
        if (Fire(alert))
        {
            m_reportedOutages.erase(key);
            m_answeringSince.erase(key);
        }
    }
}

std::map<std::string, std::list<std::int64_t>> Ping::GetPingHistory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pingHistory;
}

std::map<std::string, std::list<std::int64_t>> Ping::GetPingResponseHistory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pingResponseHistory;
}

std::map<std::string, PingResponseStatus> Ping::GetPingResponses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pingResponses;
}

std::vector<NetworkProfile> Ping::NetworkProfiles() const
{
    return m_sources.networkProfiles ? m_sources.networkProfiles()
                                     : GroupPolicyStore::Instance().GetNetworkProfiles();
}

std::vector<PingResponseEntry> Ping::PingResponses() const
{
    return m_sources.pingResponses ? m_sources.pingResponses() : Configuration::Instance().GetPingResponses();
}

Ping::Clock::time_point Ping::Now() const
{
    return m_sources.now ? m_sources.now() : Clock::now();
}

bool Ping::Fire(const PingAlert& alert) const
{
    if (!m_sources.fireAlert)
        return false;
    try
    {
        return m_sources.fireAlert(alert);
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Ping notification failed: " << error.what();
        return false;
    }
}
} // namespace Monitoring
