#pragma once

// The feature flags the agent announces to the server: 113 positions, sent as
// a text of '1' and '0'. Most are fixed; the rest follow the group policy, the
// monitoring lists of the configuration and two probes for the power tools.

#include "policy/PolicySettings.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

constexpr std::size_t AgentFeatureCount = 113;
using AgentFeatures = std::array<bool, AgentFeatureCount>;

// What the flags depend on, gathered in one place so the rule can be checked
// without a configuration or a policy store.
struct AgentFeatureInputs
{
    SystemDetailsProfile SystemDetails;
    GeneralProfile General;
    std::vector<NetworkProfile> NetworkProfiles;
    bool HasNetworkInterfaces = false;
    bool HasMonitoredPorts = false;
    bool HasPingResponses = false;
    bool HasCertificates = false;
    bool HasWebSites = false;
};

// The fixed defaults with the settings applied (no probes).
AgentFeatures ComputeAgentFeatures(const AgentFeatureInputs& inputs);
// The same for the current configuration and group policy.
AgentFeatures GetAgentFeatures();

// Whether the suspend and hibernate tools exist; replaceable in tests.
struct PowerProbes
{
    std::function<bool()> SuspendAvailable;
    std::function<bool()> HibernateAvailable;
};
PowerProbes SystemPowerProbes();

// Applies the probes to positions 12 and 13; a flag that is off runs no probe.
AgentFeatures ApplyPowerProbes(AgentFeatures features, const PowerProbes& probes);

// Replaces the process-wide flags in one step with GetAgentFeatures and the probes.
void RefreshAgentFeatures();
void RefreshAgentFeatures(const PowerProbes& probes);
// A copy of the current process-wide flags.
AgentFeatures CurrentAgentFeatures();

// Exactly 113 characters, position 0 first.
std::string AgentFeaturesText(const AgentFeatures& features);
