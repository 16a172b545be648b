#include "daemon/commands/ReportingCommands.h"

#include "common/LogManager.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RecordHelpers.h"
#include "daemon/monitoring/DataCollection.h"
#include "data/IDataSource.h"
#include "data/IReporting.h"
#include "data/ReportingModuleType.h"
#include "soap/client/Connection.h"
#include "util/Encoding.h"
#include "util/LogText.h"
#include "util/StringUtils.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <sstream>

namespace
{
// Two commands of one kind run one after the other.
std::mutex g_allStatisticsMutex;
std::mutex g_reportStatisticsMutex;
std::mutex g_assetsMutex;

constexpr const char* Banner = "++++++++++++++++++++";
constexpr const char* ShortBanner = "++++++++++++++";

// The records of one SetComputerStatistics call and every value they point
// to. Deques keep the addresses of their elements while they grow.
class ComputerStatistics
{
  public:
    ns1__ComputerStatisticsDetails& Add(ns1__ComputerStatisticsType type)
    {
        auto& record = m_records.emplace_back();
        record.DateTime = std::time(nullptr);
        record.ValueType = type;
        record.ValueString = &m_emptyText;
        record.ValueInteger = &m_zero;
        record.ValueIntegerMin = &m_zero;
        record.ValueIntegerMax = &m_zero;
        record.ValueNumeric = &m_zeroNumber;
        record.ValueNumericMin = &m_zeroNumber;
        record.ValueNumericMax = &m_zeroNumber;
        record.ValueBoolean = &m_false;
        record.ValueObject = nullptr;
        return record;
    }
    int* Number(int value) { return &m_numbers.emplace_back(value); }
    std::string* Text(std::string value) { return &m_texts.emplace_back(std::move(value)); }

    std::vector<ns1__ComputerStatisticsDetails*> Records()
    {
        std::vector<ns1__ComputerStatisticsDetails*> view;
        for (auto& record : m_records)
            view.push_back(&record);
        return view;
    }

  private:
    int m_zero = 0;
    double m_zeroNumber = 0.0;
    bool m_false = false;
    std::string m_emptyText;
    std::deque<int> m_numbers;
    std::deque<std::string> m_texts;
    std::deque<ns1__ComputerStatisticsDetails> m_records;
};

void AddHistory(ComputerStatistics& statistics, ns1__ComputerStatisticsType type, const char* title,
                const HistoryFigures& figures)
{
    OVIK_LOG(debug) << Banner;
    OVIK_LOG(debug) << title;
    OVIK_LOG(debug) << Banner;
    OVIK_LOG(debug) << "avg: " << figures.average << ", min: " << figures.minimum
                    << ", max: " << figures.maximum;
    auto& record = statistics.Add(type);
    record.ValueInteger = statistics.Number(figures.average);
    record.ValueIntegerMin = statistics.Number(figures.minimum);
    record.ValueIntegerMax = statistics.Number(figures.maximum);
}

// Two empty sizes have no share; they count as nothing free.
double FreePercentage(const Types::DriveInfo& drive)
{
    const double share = Util::CalculatePercentage(drive.freeBytes, drive.totalBytes);
    return std::isnan(share) ? 0.0 : share;
}

std::string DriveIdentity(const Types::DriveInfo& drive)
{
    return std::to_string(static_cast<unsigned long>(drive.fileSystemId)) + "|" + drive.device + ", " +
           drive.fileSystemType + "|" + drive.mountPoint;
}

void AddDrives(ComputerStatistics& statistics, const std::vector<Types::DriveInfo>& drives)
{
    for (const auto& drive : drives)
    {
        if (drive.mountPoint != "/")
            continue;
        const std::string free = Util::FormatByteSize(drive.freeBytes, true);
        const std::string total = Util::FormatByteSize(drive.totalBytes, true);
        const double percentage = FreePercentage(drive);
        OVIK_LOG(debug) << Banner;
        OVIK_LOG(debug) << "System disk usage";
        OVIK_LOG(debug) << Banner;
        std::ostringstream line;
        line << "total space: " << total << ", free space: " << free
             << ", free space percent: " << percentage;
        OVIK_LOG(debug) << line.str();
        auto& record = statistics.Add(ns1__ComputerStatisticsType__SYSTEM_USCOREDRIVE);
        record.ValueInteger = statistics.Number(static_cast<int>(percentage));
        record.ValueString = statistics.Text(free + " free of " + total);
        break;
    }
    OVIK_LOG(debug) << ShortBanner;
    OVIK_LOG(debug) << "Storage space ";
    OVIK_LOG(debug) << ShortBanner;
    OVIK_LOG(debug) << "Total disks: " << drives.size();
    for (const auto& drive : drives)
    {
        const std::string identity = DriveIdentity(drive);
        OVIK_LOG(debug) << Util::LogSafeText(identity) << " - " << Util::FormatByteSize(drive.freeBytes, true)
                        << " free of " << Util::FormatByteSize(drive.totalBytes, true);
        auto& record = statistics.Add(ns1__ComputerStatisticsType__STORAGE_USCORESPACE);
        record.ValueInteger = statistics.Number(static_cast<int>(FreePercentage(drive)));
        record.ValueString = statistics.Text(identity);
    }
}

void AddAddresses(ComputerStatistics& statistics, const std::vector<Types::NetworkAdapter>& adapters)
{
    for (const auto& adapter : adapters)
    {
        const std::string address = FirstIPv4Address(adapter.addresses);
        if (address.empty())
            continue;
        OVIK_LOG(debug) << "Interface name: " << Util::LogSafeText(adapter.name) << ", ip: " << address;
        auto& record = statistics.Add(ns1__ComputerStatisticsType__IPV4);
        record.ValueString = statistics.Text(adapter.name);
        record.ValueObject = statistics.Text(address);
    }
}
} // namespace

std::chrono::seconds ReportingFirstCollectionDelay(const char* overrideText)
{
    constexpr std::chrono::seconds standard(300);
    if (!overrideText || !*overrideText)
        return standard;
    const std::optional<int> seconds = Util::ParseInt(overrideText);
    if (!seconds || *seconds < 15 || *seconds >= 300)
    {
        OVIK_LOG(warning) << "Ignored reporting delay override: not a number of seconds from 15 to 299";
        return standard;
    }
    return std::chrono::seconds(*seconds);
}

std::optional<HistoryFigures> FiguresOf(const std::deque<int>& samples)
{
    if (samples.empty())
        return std::nullopt;
    HistoryFigures figures;
    figures.minimum = samples.front();
    figures.maximum = samples.front();
    double sum = 0.0;
    for (const int sample : samples)
    {
        sum += sample;
        figures.minimum = std::min(figures.minimum, sample);
        figures.maximum = std::max(figures.maximum, sample);
    }
    figures.average = static_cast<int>(sum / static_cast<double>(samples.size()));
    return figures;
}

int TotalMemoryMegabytes(std::uint64_t bytes)
{
    return static_cast<int>((bytes / 500000 + 1) / 2);
}

void SendAllStatistics(Data::IDataSource* dataSource, const std::string& computerId,
                       const Core::ConnectionMaker& makeConnection)
{
    OVIK_LOG(debug) << "Gathering all statistics...";
    if (!dataSource || !dataSource->IsRunning())
        return;
    ComputerStatistics statistics;
    std::unique_lock<std::mutex> serialize(g_allStatisticsMutex);

    std::optional<HistoryFigures> cpu;
    {
        std::lock_guard<std::mutex> lock(g_cpuMutex);
        cpu = FiguresOf(g_cpuDayHistory);
    }
    if (cpu)
        AddHistory(statistics, ns1__ComputerStatisticsType__CPU_USCOREUSAGE, "CPU Usage Statistics", *cpu);

    std::optional<HistoryFigures> memory;
    std::uint64_t totalMemory = 0;
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        memory = FiguresOf(g_freeMemoryDayHistory);
        totalMemory = g_lastTotalMemory;
    }
    if (memory)
        AddHistory(statistics, ns1__ComputerStatisticsType__FREE_USCOREMEMORY, "Memory Usage Statistics",
                   *memory);

    const int megabytes = TotalMemoryMegabytes(totalMemory);
    OVIK_LOG(debug) << Banner;
    OVIK_LOG(debug) << "Total memory Statistics";
    OVIK_LOG(debug) << Banner;
    OVIK_LOG(debug) << "total: " << megabytes << " MB";
    auto& total = statistics.Add(ns1__ComputerStatisticsType__TOTAL_USCOREMEMORY);
    total.ValueInteger = statistics.Number(megabytes);
    total.ValueString = statistics.Text(Util::FormatByteSize(totalMemory, true));

    if (auto& drives = dataSource->GetDriveCollector())
        if (const auto list = drives->GetDrivesList())
            AddDrives(statistics, *list);

    OVIK_LOG(debug) << Banner;
    OVIK_LOG(debug) << "IPV4 Addresses";
    OVIK_LOG(debug) << Banner;
    if (auto& network = dataSource->GetNetworkCollector())
        if (const auto adapters = network->GetAdapterList())
            AddAddresses(statistics, *adapters);

    serialize.unlock();
    if (auto connection = Core::OpenConnection(makeConnection))
        connection->setComputerStatistics(computerId, statistics.Records());
}

std::vector<int> ReportModuleTypes(const std::string& argument)
{
    std::vector<int> types;
    std::size_t dropped = 0;
    const auto items = Util::ParseLengthPrefixedList(argument);
    for (const auto& item : items)
    {
        const auto id = Util::ParseInt(item);
        const auto type = id ? Data::ToReportingModuleType(*id) : std::nullopt;
        if (type)
            types.push_back(static_cast<int>(*type));
        else
            ++dropped;
    }
    if (items.empty() && !argument.empty())
        OVIK_LOG(warning) << "Report statistics request with an unreadable module list (" << argument.size()
                          << " bytes); sending every module";
    else if (dropped > 0)
        OVIK_LOG(warning) << "Report statistics request names " << dropped << " unknown module id(s)"
                          << (types.empty() ? "; sending every module" : "; left out");
    return types;
}

void SendReportStatistics(bool retry, int retryAfterSeconds, const std::vector<Data::ReportData>& items,
                          const std::string& computerId, const Core::ConnectionMaker& makeConnection)
{
    std::size_t size = 0;
    for (const auto& item : items)
        size += item.data.size();
    if (size > MaxReportStatisticsBytes && items.size() > 1)
    {
        OVIK_LOG(info) << "Collected report statistics is too large (" << size
                       << "). Sending modules separately.";
        for (const auto& item : items)
            SendReportStatistics(retry, retryAfterSeconds, {item}, computerId, makeConnection);
        return;
    }
    // The records point into the items, which outlive the call.
    std::deque<xsd__base64Binary> bytes;
    std::deque<ns1__ReportStatistic> records;
    std::vector<ns1__ReportStatistic*> view;
    for (const auto& item : items)
    {
        auto& data = bytes.emplace_back();
        data.__ptr = reinterpret_cast<unsigned char*>(const_cast<char*>(item.data.data()));
        data.__size = static_cast<int>(item.data.size());
        auto& record = records.emplace_back();
        record.ModuleId = Data::ToReportingModuleId(static_cast<Data::ReportingModuleType>(item.moduleType));
        record.Data = &data;
        view.push_back(&record);
    }
    auto connection = Core::OpenConnection(makeConnection);
    if (!connection ||
        !connection->setComputerReportStatistics(computerId, retry, retryAfterSeconds / 60, view))
        OVIK_LOG(warning) << "Failed to report statistics.";
}

void SendReportStatisticsFor(Data::IReporting* reporting, const std::optional<std::string>& argument,
                             const std::string& computerId, const Core::ConnectionMaker& makeConnection)
{
    std::lock_guard<std::mutex> serialize(g_reportStatisticsMutex);
    std::vector<Data::ReportData> items;
    int result = Data::ReportDataNone;
    if (reporting)
        result = argument ? reporting->GetReportData(ReportModuleTypes(*argument), items)
                          : reporting->GetAllReportData(items);
    const int minutes = ReportRetryAfterSeconds / 60;
    switch (result)
    {
    case Data::ReportDataReady:
        OVIK_LOG(debug) << "Get reports statistics successful.";
        SendReportStatistics(false, 0, items, computerId, makeConnection);
        break;
    case Data::ReportDataTooEarly:
        OVIK_LOG(debug) << "Get reports statistics came too early after service initialization. Should retry "
                           "after "
                        << minutes << " minutes.";
        SendReportStatistics(true, ReportRetryAfterSeconds, {}, computerId, makeConnection);
        break;
    default:
        OVIK_LOG(debug) << "Get reports statistics came before any data was collected. Should retry after "
                        << minutes << " minutes.";
        SendReportStatistics(true, ReportRetryAfterSeconds, {}, computerId, makeConnection);
        break;
    }
}

void SendAssets(Data::IReporting* reporting, const std::string& computerId,
                const Core::ConnectionMaker& makeConnection)
{
    OVIK_LOG(debug) << "Gathering assets...";
    std::lock_guard<std::mutex> serialize(g_assetsMutex);
    if (!reporting)
    {
        OVIK_LOG(error) << "Failed to get asset items: No reporting";
        return;
    }
    std::vector<Types::AssetItem> items = reporting->GetAssetItems();
    if (items.empty())
    {
        OVIK_LOG(error) << "Failed to get asset items";
        return;
    }
    // The records point into the items, which outlive the call.
    std::deque<ns1__AssetItem> records;
    std::vector<ns1__AssetItem*> view;
    for (auto& item : items)
    {
        auto& record = records.emplace_back();
        record.Category = &item.category;
        record.Name = &item.name;
        record.Value = &item.value;
        view.push_back(&record);
    }
    auto connection = Core::OpenConnection(makeConnection);
    if (!connection || !connection->setAssets(computerId, view))
        OVIK_LOG(warning) << "Failed to report statistics.";
}

void InstallReportingCommandHandlers(CommandDispatcher& dispatcher)
{
    dispatcher.SetHandler(
        ns1__Command__GET_USCOREALL_USCORESTATISTICS,
        [&dispatcher](const ns1__Request& request)
        {
            dispatcher.StartCommandThread(
                request.Command, [id = ComputerId(), connection = dispatcher.Environment().createConnection]
                { SendAllStatistics(std::atomic_load(&g_dataSource).get(), id, connection); });
            return HandlerResult::Continue;
        });
    dispatcher.SetHandler(
        ns1__Command__GET_USCOREREPORTS_USCORESTATISTICS,
        [&dispatcher](const ns1__Request& request)
        {
            std::optional<std::string> argument;
            if (request.Arguments)
                argument = *request.Arguments;
            dispatcher.StartCommandThread(
                request.Command, [argument = std::move(argument), id = ComputerId(),
                                  connection = dispatcher.Environment().createConnection]
                { SendReportStatisticsFor(std::atomic_load(&g_reporting).get(), argument, id, connection); });
            return HandlerResult::Continue;
        });
    dispatcher.SetHandler(ns1__Command__GET_USCOREASSETS,
                          [&dispatcher](const ns1__Request& request)
                          {
                              dispatcher.StartCommandThread(
                                  request.Command,
                                  [id = ComputerId(), connection = dispatcher.Environment().createConnection]
                                  { SendAssets(std::atomic_load(&g_reporting).get(), id, connection); });
                              return HandlerResult::Continue;
                          });
}
