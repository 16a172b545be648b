#pragma once

#include "data/IDataSource.h"
#include "data/IDmiDecode.h"

#include <atomic>
#include <chrono>

namespace Util
{
class IUtilFactory;
} // namespace Util

namespace Data
{
class IDataFactory;

// Owns one of every long-lived collector. The members never change after
// construction, so the getters need no lock; the order of the members is the
// order of construction and, reversed, of destruction (each cached collector
// goes before the collector it wraps, the DMI decoder last).
class DataSource : public IDataSource
{
  public:
    static constexpr std::chrono::seconds kNetworkCachePeriod{120};
    static constexpr std::chrono::seconds kSystemCachePeriod{300};

    DataSource(const IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
               std::chrono::seconds samplingPeriod);
    ~DataSource() override;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    void Stop() override;
    bool IsRunning() override;
    std::unique_ptr<IDriveCollector>& GetDriveCollector() override;
    std::unique_ptr<IHardwareCollector>& GetHardwareCollector() override;
    std::unique_ptr<INetworkCollector>& GetNetworkCollector() override;
    std::unique_ptr<IOsCollector>& GetOsCollector() override;
    std::unique_ptr<IProcesses>& GetProcessesCollector() override;
    std::unique_ptr<IServices>& GetServicesCollector() override;
    std::unique_ptr<ISystemCollector>& GetSystemCollector() override;

  private:
    std::atomic<bool> m_running{true};
    std::unique_ptr<IDmiDecode> m_dmiDecode;
    std::unique_ptr<IDriveCollector> m_driveCollector;
    std::unique_ptr<IHardwareCollector> m_hardwareCollector;
    std::unique_ptr<INetworkCollector> m_networkCollector;
    std::unique_ptr<INetworkCollector> m_cachedNetworkCollector;
    std::unique_ptr<IOsCollector> m_osCollector;
    std::unique_ptr<IProcesses> m_processes;
    std::unique_ptr<IServices> m_services;
    std::unique_ptr<ISystemCollector> m_systemCollector;
    std::unique_ptr<ISystemCollector> m_cachedSystemCollector;
};
} // namespace Data
