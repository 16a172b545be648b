#pragma once

#include "data/ICachedCollector.h"
#include "data/INetworkCollector.h"
#include "data/ISystemCollector.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Util
{
class ITimer;
class IUtilFactory;
} // namespace Util

namespace Data
{
// Refreshes the answers of a slow collector on its own timer thread, so that
// readers get them from memory. Derived classes must call StopCollection in
// their own destructor, before their cached values go away.
class CachedCollector : public virtual ICachedCollector
{
  public:
    CachedCollector(const Util::IUtilFactory& utilFactory, std::chrono::seconds period);
    ~CachedCollector() override;
    CachedCollector(const CachedCollector&) = delete;
    CachedCollector& operator=(const CachedCollector&) = delete;

    void StartCollection() override;
    void StartCollectionAfterDelay(std::chrono::seconds delay) override;
    void StopCollection() override;

  protected:
    // Refreshes the cached values; false when there was nothing to ask.
    virtual bool CollectData() = 0;

    bool IsCollecting() const { return m_running.load(); }

  private:
    void Refresh();

    std::atomic<bool> m_running{false};
    std::unique_ptr<Util::ITimer> m_timer;
    std::chrono::seconds m_period;
};

class CachedNetworkCollector : public CachedCollector, public INetworkCollector
{
  public:
    CachedNetworkCollector(const Util::IUtilFactory& utilFactory, std::chrono::seconds period,
                           const std::unique_ptr<INetworkCollector>& collector);
    ~CachedNetworkCollector() override;

    void Stop() override;
    std::optional<std::string> GetMacAddress(const std::string& interfaceName) const override;
    // Absent while not collecting, and until a refresh stored a list.
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override;
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override;

  protected:
    bool CollectData() override;

  private:
    const std::unique_ptr<INetworkCollector>& m_collector;
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::vector<Types::NetworkAdapter>> m_adapters;
};

class CachedSystemCollector : public CachedCollector, public ISystemCollector
{
  public:
    CachedSystemCollector(const Util::IUtilFactory& utilFactory, std::chrono::seconds period,
                          const std::unique_ptr<ISystemCollector>& collector);
    ~CachedSystemCollector() override;

    void Stop() override;
    std::optional<std::string> GetHostname() override;
    std::optional<std::string> GetMachineArchitecture() override;
    std::optional<std::string> GetAgentArchitecture() override;
    // These three are absent while not collecting, and until a refresh stored them.
    std::optional<Types::SystemData> GetSystemData() override;
    std::optional<Types::ProcessorData> GetProcessorData() override;
    std::optional<Types::BiosData> GetBiosData() override;

  protected:
    bool CollectData() override;

  private:
    const std::unique_ptr<ISystemCollector>& m_collector;
    mutable std::mutex m_mutex;
    std::shared_ptr<const Types::SystemData> m_systemData;
    std::shared_ptr<const Types::ProcessorData> m_processorData;
    std::shared_ptr<const Types::BiosData> m_biosData;
};
} // namespace Data
