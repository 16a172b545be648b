#pragma once

#include "data/IReporting.h"
#include "data/ReportingModuleType.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
class ITimer;
class IUtilFactory;
} // namespace Util

namespace Data
{
class IDataFactory;
class IDataSource;
class IOsCollector;
class ISystemCollector;

// The daemon's one reporting service. Report data is refused (result 1) until
// stored data was loaded at start or the first collection has finished; after
// that the periodic modules are sampled and saved every collection period.
class Reporting : public IReporting
{
  public:
    // The data factory is used only here; the data source must outlive the service.
    Reporting(const IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
              std::chrono::seconds firstCollectionDelay, std::chrono::seconds collectionPeriod);
    ~Reporting() override;
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

    void Stop() override;
    void RequestStop() override;
    void StartPeriodicalCollection() override;
    int GetReportData(const std::vector<int>& moduleTypes, std::vector<ReportData>& output) override;
    int GetAllReportData(std::vector<ReportData>& output) override;
    std::vector<Types::AssetItem> GetAssetItems() override;

  private:
    void CollectPeriodicalData();

    std::unique_ptr<Util::ITimer> m_timer;
    ISystemCollector* m_systemCollector;
    IOsCollector* m_osCollector;
    const std::chrono::seconds m_firstCollectionDelay;
    const std::chrono::seconds m_collectionPeriod;
    std::mutex m_mutex;
    std::atomic<bool> m_dataReady{false};
    std::atomic<bool> m_stopping{false};
    std::map<int, std::unique_ptr<IReportingModule>> m_modules;
};

// The time as "%A, %B %d, %Y %H:%M" in UTC, or the fallback without a time
// or when it cannot be formatted.
std::string FormatDateOrFallback(const std::optional<std::chrono::system_clock::time_point>& time,
                                 const std::string& fallback);
} // namespace Data
