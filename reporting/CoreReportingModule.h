#pragma once

#include "data/HardwareTypes.h"
#include "reporting/ReportingModuleBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Util
{
class IPackageManager;
} // namespace Util

namespace Data
{
class IDataSource;
class IHardwareCollector;

// CPU use in whole percent: everything but idle time (waiting for input and
// output counts as use).
std::int32_t CpuUsageValue(const Types::CpuUsage& usage);
// Used memory in whole percent of the total; used = total - available -
// buffers - cached, 0 when those reach the total. The share is formed in
// single precision, as the stored history always was. The total must not be 0.
std::int32_t MemoryUsageValue(const Types::MemoryData& memory);

// Module type 0: processor and memory use folded over the periodic
// collections, with the counts of pending updates added when reported.
class CoreReportingModule : public ReportingModuleBase
{
  public:
    CoreReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                        const std::string& dataDirectory);
    ~CoreReportingModule() override;

    std::string GetData() override;
    bool IsPeriodic() override { return true; }
    bool CollectPeriodicalSample() override;

  protected:
    bool IsValidStoredData(const std::string& bytes) const override;

  private:
    IHardwareCollector* m_hardwareCollector;
    std::unique_ptr<Util::IPackageManager> m_packageManager;
};
} // namespace Data
