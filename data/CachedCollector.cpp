#include "data/CachedCollector.h"

#include "common/LogManager.h"
#include "data/NetworkTypes.h"
#include "data/SystemTypes.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"

#include <exception>

namespace Data
{
namespace
{
template <typename T> std::shared_ptr<const T> Share(std::optional<T>&& value)
{
    if (!value)
        return nullptr;
    return std::make_shared<const T>(std::move(*value));
}

template <typename T> std::optional<T> Copy(const std::shared_ptr<const T>& value)
{
    if (!value)
        return std::nullopt;
    return *value;
}
} // namespace

CachedCollector::CachedCollector(const Util::IUtilFactory& utilFactory, std::chrono::seconds period)
    : m_timer(utilFactory.CreateTimer()), m_period(period)
{
}

CachedCollector::~CachedCollector()
{
    StopCollection();
}

void CachedCollector::StartCollection()
{
    m_running.store(true);
    if (m_timer)
        m_timer->FireRepeatedly(std::chrono::duration_cast<std::chrono::milliseconds>(m_period),
                                [this] { Refresh(); });
}

void CachedCollector::StartCollectionAfterDelay(std::chrono::seconds delay)
{
    m_running.store(true);
    if (!m_timer)
        return;
    m_timer->FireOnce(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                      [this]
                      {
                          Refresh();
                          // Re-armed from its own callback: the timer carries on with
                          // the periodic schedule once this call returns (a stop that
                          // came in meanwhile wins), so nothing waits for itself here.
                          m_timer->FireRepeatedly(
                              std::chrono::duration_cast<std::chrono::milliseconds>(m_period),
                              [this] { Refresh(); });
                      });
}

void CachedCollector::StopCollection()
{
    if (m_timer)
        m_timer->Stop();
    m_running.store(false);
}

void CachedCollector::Refresh()
{
    // An exception must not end the schedule, nor the timer's thread.
    try
    {
        CollectData();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Failed to refresh cached inventory data: " << error.what();
    }
    catch (...)
    {
        OVIK_LOG(warning) << "Failed to refresh cached inventory data: unknown error";
    }
}

CachedNetworkCollector::CachedNetworkCollector(const Util::IUtilFactory& utilFactory,
                                               std::chrono::seconds period,
                                               const std::unique_ptr<INetworkCollector>& collector)
    : CachedCollector(utilFactory, period), m_collector(collector)
{
}

CachedNetworkCollector::~CachedNetworkCollector()
{
    StopCollection();
}

void CachedNetworkCollector::Stop()
{
    StopCollection();
}

std::optional<std::string> CachedNetworkCollector::GetMacAddress(const std::string& interfaceName) const
{
    if (!m_collector)
        return std::nullopt;
    return m_collector->GetMacAddress(interfaceName);
}

std::optional<std::vector<Types::NetworkAdapter>> CachedNetworkCollector::GetAdapterList() const
{
    if (!IsCollecting())
        return std::nullopt;
    std::shared_ptr<const std::vector<Types::NetworkAdapter>> adapters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        adapters = m_adapters;
    }
    return Copy(adapters);
}

std::optional<std::vector<Types::NetworkUsage>> CachedNetworkCollector::GetNetworkUsage()
{
    if (!m_collector)
        return std::nullopt;
    return m_collector->GetNetworkUsage();
}

bool CachedNetworkCollector::CollectData()
{
    if (!m_collector)
        return false;
    auto adapters = Share(m_collector->GetAdapterList());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_adapters = std::move(adapters);
    return true;
}

CachedSystemCollector::CachedSystemCollector(const Util::IUtilFactory& utilFactory,
                                             std::chrono::seconds period,
                                             const std::unique_ptr<ISystemCollector>& collector)
    : CachedCollector(utilFactory, period), m_collector(collector)
{
}

CachedSystemCollector::~CachedSystemCollector()
{
    StopCollection();
}

void CachedSystemCollector::Stop()
{
    StopCollection();
}

std::optional<std::string> CachedSystemCollector::GetHostname()
{
    if (!m_collector)
        return std::nullopt;
    return m_collector->GetHostname();
}

std::optional<std::string> CachedSystemCollector::GetMachineArchitecture()
{
    if (!m_collector)
        return std::nullopt;
    return m_collector->GetMachineArchitecture();
}

std::optional<std::string> CachedSystemCollector::GetAgentArchitecture()
{
    if (!m_collector)
        return std::nullopt;
    return m_collector->GetAgentArchitecture();
}

std::optional<Types::SystemData> CachedSystemCollector::GetSystemData()
{
    if (!IsCollecting())
        return std::nullopt;
    std::shared_ptr<const Types::SystemData> value;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        value = m_systemData;
    }
    return Copy(value);
}

std::optional<Types::ProcessorData> CachedSystemCollector::GetProcessorData()
{
    if (!IsCollecting())
        return std::nullopt;
    std::shared_ptr<const Types::ProcessorData> value;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        value = m_processorData;
    }
    return Copy(value);
}

std::optional<Types::BiosData> CachedSystemCollector::GetBiosData()
{
    if (!IsCollecting())
        return std::nullopt;
    std::shared_ptr<const Types::BiosData> value;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        value = m_biosData;
    }
    return Copy(value);
}

bool CachedSystemCollector::CollectData()
{
    if (!m_collector)
        return false;
    auto systemData = Share(m_collector->GetSystemData());
    auto processorData = Share(m_collector->GetProcessorData());
    auto biosData = Share(m_collector->GetBiosData());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_systemData = std::move(systemData);
    m_processorData = std::move(processorData);
    m_biosData = std::move(biosData);
    return true;
}
} // namespace Data
