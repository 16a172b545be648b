#pragma once

// The statistics commands: GET_ALL_STATISTICS uploads a snapshot of processor,
// memory, drive and IPv4 figures; GET_REPORTS_STATISTICS uploads the data of
// the reporting modules; GET_ASSETS the asset list. Each runs on a command thread; two commands of one
// kind run one after the other.

#include "core/InventoryQueries.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class CommandDispatcher;
namespace Data
{
class IDataSource;
class IReporting;
struct ReportData;
} // namespace Data

void InstallReportingCommandHandlers(CommandDispatcher& dispatcher);

// The reporting service's wait before its first collection: 300 s, or the
// whole seconds of overrideText when they lie from 15 to 299. Tests shorten the
// wait this way (OVIK_TEST_REPORTING_FIRST_DELAY); nothing can lengthen it, and
// 15 s leave the collectors the two samples a collection needs.
std::chrono::seconds ReportingFirstCollectionDelay(const char* overrideText);

// Above this many bytes in all, report data goes to the server one module per call.
constexpr std::size_t MaxReportStatisticsBytes = 1048576;
// The server is asked to come back after this long when no data is ready.
constexpr int ReportRetryAfterSeconds = 300;

// The module types that a GET_REPORTS_STATISTICS argument names: length-
// prefixed server module ids ("1.11.8" is 1 and 8). Items that are not a
// known id are dropped with a log line; an empty result means every module.
std::vector<int> ReportModuleTypes(const std::string& argument);

// The whole command: asks the service (null: none) and uploads its answer.
void SendReportStatisticsFor(Data::IReporting* reporting, const std::optional<std::string>& argument,
                             const std::string& computerId, const Core::ConnectionMaker& makeConnection);
// One SetComputerReportStatistics call, or one per item when the items are
// larger than MaxReportStatisticsBytes together.
void SendReportStatistics(bool retry, int retryAfterSeconds, const std::vector<Data::ReportData>& items,
                          const std::string& computerId, const Core::ConnectionMaker& makeConnection);

// GET_ASSETS: the asset list of the service (null: none); nothing is sent
// when the list is empty.
void SendAssets(Data::IReporting* reporting, const std::string& computerId,
                const Core::ConnectionMaker& makeConnection);

// The GET_ALL_STATISTICS figures over the daemon's histories and the data
// source's collectors; nothing is sent without a running data source.
void SendAllStatistics(Data::IDataSource* dataSource, const std::string& computerId,
                       const Core::ConnectionMaker& makeConnection);

// The whole-number figures of the all-statistics records.
struct HistoryFigures
{
    int average = 0;
    int minimum = 0;
    int maximum = 0;
};
// Average (truncated toward zero), minimum and maximum; empty for no samples.
std::optional<HistoryFigures> FiguresOf(const std::deque<int>& samples);
// Bytes in megabytes, rounded to nearest.
int TotalMemoryMegabytes(std::uint64_t bytes);
