#pragma once

#include "data/INetworkCollector.h"
#include "data/NetworkTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Util
{
class IFileSystem;
class ISystemApiWrapper;
class ITimer;
class IUtilFactory;
} // namespace Util

namespace Data
{
// Samples the byte counters of /proc/net/dev once per period on its own timer
// and lists the adapters with their addresses on request. Nothing here throws
// to the caller; every getter may be called from any thread.
class NetworkCollector : public INetworkCollector
{
  public:
    // Throws when a platform service cannot be made (the factory turns that
    // into an empty pointer). A period below one second is raised to one.
    NetworkCollector(const Util::IUtilFactory& utilFactory, const std::chrono::seconds& period);
    ~NetworkCollector() override;
    NetworkCollector(const NetworkCollector&) = delete;
    NetworkCollector& operator=(const NetworkCollector&) = delete;

    void Stop() override;
    std::optional<std::string> GetMacAddress(const std::string& interfaceName) const override;
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override;
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override;

  private:
    using Counters = std::pair<std::uint64_t, std::uint64_t>; // received, sent

    // The interface flags (zero-extended), or -1.
    int GetAdapterFlags(const std::string& interfaceName) const;
    std::map<std::string, Counters> ReadInterfaceCounters() const;
    void UpdateNetworkUsage();
    std::map<std::string, std::string> ReadGateways() const;
    std::pair<std::string, std::string> ReadDnsServers() const;
    bool IsDhcpEnabled(const std::string& interfaceName) const;
    std::string GetInterfaceType(const std::string& interfaceName) const;
    static std::string FormatMacAddress(const std::string& bytes);

    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Util::ISystemApiWrapper> m_systemApi;
    std::unique_ptr<Util::ITimer> m_timer;
    std::chrono::seconds m_period;

    std::mutex m_mutex;
    std::map<std::string, Counters> m_previousSample;
    std::map<std::string, Types::NetworkUsage> m_currentUsage;

    // Set while a failure is being reported, so a lasting fault is logged once
    // rather than at every period or query.
    mutable std::atomic<bool> m_countersFailureLogged{false};
    mutable std::atomic<bool> m_interfaceListFailureLogged{false};
};
} // namespace Data
