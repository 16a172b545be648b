#include "reporting/Reporting.h"

#include "common/LogManager.h"
#include "data/IDataFactory.h"
#include "data/IDataSource.h"
#include "reporting/AssetsReportingModule.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"

#include <algorithm>

namespace Data
{
namespace
{
// Type 6 has no module.
constexpr ReportingModuleType ModuleTypes[] = {
    ReportingModuleType::Core,        ReportingModuleType::Drive,  ReportingModuleType::Network,
    ReportingModuleType::Ip,          ReportingModuleType::Assets, ReportingModuleType::Applications,
    ReportingModuleType::UserAccount,
};

std::chrono::milliseconds Milliseconds(std::chrono::seconds value)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(value);
}
} // namespace

Reporting::Reporting(const IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                     IDataSource& dataSource, std::chrono::seconds firstCollectionDelay,
                     std::chrono::seconds collectionPeriod)
    : m_timer(utilFactory.CreateTimer()), m_systemCollector(dataSource.GetSystemCollector().get()),
      m_osCollector(dataSource.GetOsCollector().get()), m_firstCollectionDelay(firstCollectionDelay),
      m_collectionPeriod(collectionPeriod)
{
    for (const ReportingModuleType type : ModuleTypes)
        if (auto module = dataFactory.CreateReportingModule(type, utilFactory, dataSource))
            m_modules.emplace(static_cast<int>(type), std::move(module));
}

Reporting::~Reporting()
{
    Stop();
    {
        // A query of the server's may still read them on another thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modules.clear();
    }
    m_timer.reset();
}

void Reporting::Stop()
{
    // A collection in progress skips its remaining modules: the timer's stop
    // waits for it.
    RequestStop();
    if (m_timer)
        m_timer->Stop();
}

void Reporting::RequestStop()
{
    m_stopping.store(true);
}

void Reporting::StartPeriodicalCollection()
{
    bool loaded = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [type, module] : m_modules)
            if (module->LoadStoredData())
                loaded = true;
    }
    if (loaded)
    {
        OVIK_LOG(info) << "Loaded report data stored locally from the previous session";
        // Served even when no timer could be made: the stored data is no less valid.
        m_dataReady.store(true);
    }
    if (!m_timer)
        return;
    if (!loaded)
        m_timer->FireOnce(Milliseconds(m_firstCollectionDelay), [this] { CollectPeriodicalData(); });
    else
        m_timer->FireRepeatedly(Milliseconds(m_collectionPeriod), [this] { CollectPeriodicalData(); });
}

void Reporting::CollectPeriodicalData()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [type, module] : m_modules)
        {
            if (m_stopping.load())
                return;
            if (!module->UpdatePeriodicalData())
                OVIK_LOG(warning) << "Failed to collect periodical reporting data for module "
                                  << ToReportingModuleId(static_cast<ReportingModuleType>(type));
        }
    }
    if (m_dataReady.load())
        return;
    m_dataReady.store(true);
    OVIK_LOG(info) << "First reporting data collection finished";
    // Re-armed from inside its own callback: the timer goes on with the new schedule.
    m_timer->FireRepeatedly(Milliseconds(m_collectionPeriod), [this] { CollectPeriodicalData(); });
}

int Reporting::GetReportData(const std::vector<int>& moduleTypes, std::vector<ReportData>& output)
{
    if (!m_dataReady.load())
        return ReportDataTooEarly;
    std::lock_guard<std::mutex> lock(m_mutex);
    output.clear();
    for (auto& [type, module] : m_modules)
    {
        // A query that waited behind a slow one starts no tool once stopped.
        if (m_stopping.load())
            return ReportDataNone;
        if (!moduleTypes.empty() &&
            std::find(moduleTypes.begin(), moduleTypes.end(), type) == moduleTypes.end())
            continue;
        std::string data = module->GetData();
        if (!data.empty())
            output.push_back(ReportData{type, std::move(data)});
    }
    return output.empty() ? ReportDataNone : ReportDataReady;
}

int Reporting::GetAllReportData(std::vector<ReportData>& output)
{
    return GetReportData({}, output);
}

std::vector<Types::AssetItem> Reporting::GetAssetItems()
{
    // Without the service's lock: the collectors guard themselves.
    return AssetItems(m_systemCollector, m_osCollector, std::chrono::system_clock::now());
}

std::string FormatDateOrFallback(const std::optional<std::chrono::system_clock::time_point>& time,
                                 const std::string& fallback)
{
    if (!time)
        return fallback;
    std::string text = Util::FormatTime(*time, "%A, %B %d, %Y %H:%M");
    return text.empty() ? fallback : text;
}
} // namespace Data
