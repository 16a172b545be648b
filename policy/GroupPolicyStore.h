#pragma once

#include "policy/PolicySettings.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

// The effective policy of the agent: the local settings of config.xml combined
// with the group policy the server assigned, and that policy's serial number.
// Readers get copies; every write replaces the whole state under one exclusive
// hold, so a reader never sees half of a policy.
class GroupPolicyStore
{
  public:
    // The process-wide store.
    static GroupPolicyStore& Instance();

    GroupPolicyStore() = default;
    GroupPolicyStore(const GroupPolicyStore&) = delete;
    GroupPolicyStore& operator=(const GroupPolicyStore&) = delete;

    std::string GetSerialNumber() const;
    void SetSerialNumber(const std::string& serialNumber);

    GeneralProfile GetGeneralProfile() const;
    SyslogProfile GetSyslogProfile() const;
    SystemDetailsProfile GetSystemDetailsProfile() const;
    std::vector<NetworkProfile> GetNetworkProfiles() const;
    std::vector<PerformanceProfile> GetPerformanceProfiles() const;
    std::vector<MonitoredServicesProfile> GetMonitoredServicesProfiles() const;
    std::vector<StatusProfile> GetStatusProfiles() const;
    std::vector<StorageProfile> GetStorageProfiles() const;

    // Back to the local settings alone. The serial number stays.
    void Clear(const PolicySettings& local);
    // The policy of a group policy message over the local settings.
    void ApplyPolicySettings(const PolicySettings& local, const PolicySettings& policy);
    // Profile texts by profile type over the local settings. A text that does
    // not parse costs only its own type, which keeps what it had before the
    // call (after a warning); unknown types are skipped.
    void LoadProfiles(const PolicySettings& local, const std::map<int, std::string>& profiles);

  private:
    struct State
    {
        GeneralProfile General;
        SyslogProfile Syslog;
        SystemDetailsProfile SystemDetails;
        std::vector<NetworkProfile> Network;
        std::vector<PerformanceProfile> Performance;
        std::vector<MonitoredServicesProfile> MonitoredServices;
        std::vector<StatusProfile> Status;
        std::vector<StorageProfile> Storage;
    };

    static void Reset(State& state, const PolicySettings& local);
    // Applies one profile text; false (after the warning) when it did not parse.
    static bool ApplyProfile(State& state, const PolicySettings& local, int type, const std::string& text);
    static void KeepType(State& state, const State& previous, int type);

    template <typename T> T Get(T State::*field) const
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        return m_state.*field;
    }

    std::string m_serialNumber;
    State m_state;
    mutable std::shared_mutex m_lock;
};
