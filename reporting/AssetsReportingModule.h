#pragma once

#include "data/AssetTypes.h"
#include "reporting/ReportingModuleBase.h"

#include <chrono>
#include <string>
#include <vector>

namespace Data
{
class IDataSource;
class IOsCollector;
class ISystemCollector;

// Module type 4: the host, processor, firmware and operating system facts. An
// absent source leaves its items out; empty texts stay empty.
class AssetsReportingModule : public ReportingModuleBase
{
  public:
    AssetsReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                          const std::string& dataDirectory);
    std::string GetData() override;
    bool IsPeriodic() override { return false; }

  private:
    ISystemCollector* m_systemCollector;
    IOsCollector* m_osCollector;
};

// The asset list of the GET_ASSETS command: fewer items than the module, in an
// order of their own, with "Unknown", "N/A" and "None" for missing values.
// Never empty; now is the "Local Date and Time". Either collector may be null.
std::vector<Types::AssetItem> AssetItems(ISystemCollector* systemCollector, IOsCollector* osCollector,
                                         std::chrono::system_clock::time_point now);
} // namespace Data
