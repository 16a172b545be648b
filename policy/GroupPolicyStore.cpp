#include "policy/GroupPolicyStore.h"

#include "common/LogManager.h"
#include "policy/ProfileParsers.h"

#include <mutex>
#include <set>
#include <stdexcept>

GroupPolicyStore& GroupPolicyStore::Instance()
{
    static GroupPolicyStore store;
    return store;
}

std::string GroupPolicyStore::GetSerialNumber() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_serialNumber;
}

void GroupPolicyStore::SetSerialNumber(const std::string& serialNumber)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_serialNumber = serialNumber;
}

GeneralProfile GroupPolicyStore::GetGeneralProfile() const
{
    return Get(&State::General);
}

SyslogProfile GroupPolicyStore::GetSyslogProfile() const
{
    return Get(&State::Syslog);
}

SystemDetailsProfile GroupPolicyStore::GetSystemDetailsProfile() const
{
    return Get(&State::SystemDetails);
}

std::vector<NetworkProfile> GroupPolicyStore::GetNetworkProfiles() const
{
    return Get(&State::Network);
}

std::vector<PerformanceProfile> GroupPolicyStore::GetPerformanceProfiles() const
{
    return Get(&State::Performance);
}

std::vector<MonitoredServicesProfile> GroupPolicyStore::GetMonitoredServicesProfiles() const
{
    return Get(&State::MonitoredServices);
}

std::vector<StatusProfile> GroupPolicyStore::GetStatusProfiles() const
{
    return Get(&State::Status);
}

std::vector<StorageProfile> GroupPolicyStore::GetStorageProfiles() const
{
    return Get(&State::Storage);
}

void GroupPolicyStore::Reset(State& state, const PolicySettings& local)
{
    state.General = local.General();
    state.Syslog = local.Syslog();
    state.SystemDetails = local.SystemDetails();
    state.Network.assign(1, local.Network());
    state.Performance.assign(1, local.Performance());
    state.Status.assign(1, local.Status());
    // The configuration's own service and disk rules are read from the
    // configuration by their monitors, not through the store.
    state.MonitoredServices.clear();
    state.Storage.clear();
}

// The new state is built without the lock, so that readers wait only for the
// swap, not for the parsing.
void GroupPolicyStore::Clear(const PolicySettings& local)
{
    State fresh;
    Reset(fresh, local);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_state = std::move(fresh);
}

void GroupPolicyStore::ApplyPolicySettings(const PolicySettings& local, const PolicySettings& policy)
{
    State fresh;
    Reset(fresh, local);
    fresh.General.MergeFrom(policy.General());
    fresh.Syslog.MergeFrom(policy.Syslog());
    fresh.SystemDetails.MergeFrom(policy.SystemDetails());
    fresh.Network.push_back(policy.Network());
    fresh.Performance.push_back(policy.Performance());
    fresh.MonitoredServices.push_back(policy.MonitoredServices());
    fresh.Status.push_back(policy.Status());
    fresh.Storage.push_back(policy.Storage());
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_state = std::move(fresh);
}

bool GroupPolicyStore::ApplyProfile(State& state, const PolicySettings& local, int type,
                                    const std::string& text)
{
    using namespace GroupPolicy;
    try
    {
        switch (type)
        {
        case GeneralProfileType:
        {
            GeneralProfile parsed;
            ParseGeneralProfile(text, parsed);
            state.General.MergeFrom(parsed);
            break;
        }
        case SystemDetailsProfileType:
        {
            SystemDetailsProfile parsed;
            ParseSystemDetailsProfile(text, parsed);
            state.SystemDetails.MergeFrom(parsed);
            break;
        }
        case SyslogProfileType:
        {
            SyslogProfile parsed;
            ParseSyslogProfile(text, parsed);
            state.Syslog.MergeFrom(parsed);
            break;
        }
        case NetworkProfileType:
        {
            auto parsed = ParseNetworkProfiles(text);
            auto fallback = MergeNetworkProfiles(parsed, local.Network());
            parsed.push_back(std::move(fallback));
            state.Network = std::move(parsed);
            break;
        }
        case PerformanceProfileType:
        {
            auto parsed = ParsePerformanceProfiles(text);
            auto fallback = MergePerformanceProfiles(parsed, local.Performance());
            parsed.push_back(std::move(fallback));
            state.Performance = std::move(parsed);
            break;
        }
        case StatusProfileType:
        {
            auto parsed = ParseStatusProfiles(text);
            auto fallback = MergeStatusProfiles(parsed, local.Status());
            parsed.push_back(std::move(fallback));
            state.Status = std::move(parsed);
            break;
        }
        case MonitoredServicesProfileType:
            state.MonitoredServices = ParseMonitoredServicesProfiles(text);
            break;
        case StorageProfileType:
            state.Storage = ParseStorageProfiles(text);
            break;
        default:
            break;
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to load profile " << e.what();
        return false;
    }
    return true;
}

void GroupPolicyStore::KeepType(State& state, const State& previous, int type)
{
    using namespace GroupPolicy;
    switch (type)
    {
    case GeneralProfileType:
        state.General = previous.General;
        break;
    case SystemDetailsProfileType:
        state.SystemDetails = previous.SystemDetails;
        break;
    case SyslogProfileType:
        state.Syslog = previous.Syslog;
        break;
    case NetworkProfileType:
        state.Network = previous.Network;
        break;
    case PerformanceProfileType:
        state.Performance = previous.Performance;
        break;
    case StatusProfileType:
        state.Status = previous.Status;
        break;
    case MonitoredServicesProfileType:
        state.MonitoredServices = previous.MonitoredServices;
        break;
    case StorageProfileType:
        state.Storage = previous.Storage;
        break;
    default:
        break;
    }
}

void GroupPolicyStore::LoadProfiles(const PolicySettings& local, const std::map<int, std::string>& profiles)
{
    State fresh;
    Reset(fresh, local);
    std::set<int> failed;
    for (const auto& [type, text] : profiles)
        if (!ApplyProfile(fresh, local, type, text))
            failed.insert(type);

    std::unique_lock<std::shared_mutex> lock(m_lock);
    // A kind whose text was refused keeps the rules that were in force, rather
    // than dropping to the local ones on a server-side mistake.
    for (int type : failed)
        KeepType(fresh, m_state, type);
    m_state = std::move(fresh);
}
