#pragma once

#include "data/AssetTypes.h"

#include <string>
#include <vector>

namespace Data
{
// The data of one module for the report statistics: its module type and the
// serialized top-level message of the module, never empty.
struct ReportData
{
    int moduleType = 0;
    std::string data;
};

// What GetReportData and GetAllReportData tell their caller.
enum ReportDataResult : int
{
    ReportDataReady = 0,    // the output holds at least one module
    ReportDataTooEarly = 1, // nothing collected or loaded yet; the output is untouched
    ReportDataNone = 2,     // no selected module had data; the output is empty
};

// Periodic and on-demand reporting statistics: owns one module per module
// type, collects the periodic modules on a timer and hands out their data.
class IReporting
{
  public:
    virtual ~IReporting() = default;

    // Ends the periodic collection; returns when no collection runs any more.
    // Not from inside a collection.
    virtual void Stop() = 0;
    // Marks the stop without waiting: a collection or query under way skips
    // its remaining modules, and none starts a tool any more.
    virtual void RequestStop() = 0;
    // Loads the stored data and arms the first collection; called once.
    virtual void StartPeriodicalCollection() = 0;
    // The data of the modules of the given types (all modules for an empty
    // list), in ascending module type; a ReportDataResult.
    virtual int GetReportData(const std::vector<int>& moduleTypes, std::vector<ReportData>& output) = 0;
    virtual int GetAllReportData(std::vector<ReportData>& output) = 0;
    virtual std::vector<Types::AssetItem> GetAssetItems() = 0;
};

// One reporting module. Every call comes from the reporting service under its
// lock, so a module needs none of its own.
class IReportingModule
{
  public:
    virtual ~IReportingModule() = default;

    // Reads the stored data of an earlier run; true when something was loaded.
    virtual bool LoadStoredData() = 0;
    // One periodic sample, stored; true on success and for a module that is not periodic.
    virtual bool UpdatePeriodicalData() = 0;
    // The serialized top-level message; empty: nothing to report.
    virtual std::string GetData() = 0;
    virtual bool IsPeriodic() = 0;
    // Folds one new sample into the stored data; true when it was replaced.
    virtual bool CollectPeriodicalSample() = 0;
};
} // namespace Data
