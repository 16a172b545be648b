#include "data/DataSource.h"

#include "data/CachedCollector.h"
#include "data/IDataFactory.h"

#include <new>

namespace Data
{
namespace
{
template <typename Cached, typename Interface>
std::unique_ptr<Interface> StartCache(const Util::IUtilFactory& utilFactory, std::chrono::seconds period,
                                      const std::unique_ptr<Interface>& wrapped)
{
    std::unique_ptr<Cached> cache(new (std::nothrow) Cached(utilFactory, period, wrapped));
    if (!cache)
        return nullptr;
    // The first refresh runs at once on the cache's own thread.
    cache->StartCollectionAfterDelay(std::chrono::seconds(0));
    return cache;
}

template <typename Collector> void StopCollector(const std::unique_ptr<Collector>& collector)
{
    if (collector)
        collector->Stop();
}
} // namespace

DataSource::DataSource(const IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                       std::chrono::seconds samplingPeriod)
{
    m_dmiDecode = dataFactory.CreateDmiDecode(utilFactory);
    m_driveCollector = dataFactory.CreateDriveCollector(utilFactory, samplingPeriod);
    m_hardwareCollector = dataFactory.CreateHardwareCollector(utilFactory, samplingPeriod);
    m_networkCollector = dataFactory.CreateNetworkCollector(utilFactory, samplingPeriod);
    m_cachedNetworkCollector =
        StartCache<CachedNetworkCollector>(utilFactory, kNetworkCachePeriod, m_networkCollector);
    m_osCollector = dataFactory.CreateOsCollector(utilFactory);
    m_processes = dataFactory.CreateProcesses(utilFactory);
    m_services = dataFactory.CreateServices(utilFactory);
    if (m_dmiDecode)
        m_systemCollector = dataFactory.CreateSystemCollector(*m_dmiDecode, utilFactory);
    m_cachedSystemCollector =
        StartCache<CachedSystemCollector>(utilFactory, kSystemCachePeriod, m_systemCollector);
}

DataSource::~DataSource()
{
    // The members' own destructors stop their timers too; stopping them all
    // first keeps any refresh from reaching a collector already destroyed.
    Stop();
}

void DataSource::Stop()
{
    m_running.store(false);
    StopCollector(m_driveCollector);
    StopCollector(m_cachedNetworkCollector);
    StopCollector(m_cachedSystemCollector);
    StopCollector(m_hardwareCollector);
    StopCollector(m_networkCollector);
    StopCollector(m_systemCollector);
}

bool DataSource::IsRunning()
{
    return m_running.load();
}

std::unique_ptr<IDriveCollector>& DataSource::GetDriveCollector()
{
    return m_driveCollector;
}

std::unique_ptr<IHardwareCollector>& DataSource::GetHardwareCollector()
{
    return m_hardwareCollector;
}

std::unique_ptr<INetworkCollector>& DataSource::GetNetworkCollector()
{
    return m_cachedNetworkCollector;
}

std::unique_ptr<IOsCollector>& DataSource::GetOsCollector()
{
    return m_osCollector;
}

std::unique_ptr<IProcesses>& DataSource::GetProcessesCollector()
{
    return m_processes;
}

std::unique_ptr<IServices>& DataSource::GetServicesCollector()
{
    return m_services;
}

std::unique_ptr<ISystemCollector>& DataSource::GetSystemCollector()
{
    return m_cachedSystemCollector;
}
} // namespace Data
