#pragma once

#include "data/ReportingModuleType.h"

#include <chrono>
#include <memory>

namespace Util
{
class IUtilFactory;
} // namespace Util

namespace Data
{
class IDataSource;
class IDmiDecode;
class IDriveCollector;
class IHardwareCollector;
class INetworkCollector;
class IOsCollector;
class IProcesses;
class IReporting;
class IReportingModule;
class IServices;
class ISystemCollector;

// Creates every Data object. Each call returns a new object owned by the
// caller, or an empty pointer when it could not be made; nothing throws and
// nothing is logged here. Include the object's interface header before
// destroying the result.
class IDataFactory
{
  public:
    virtual ~IDataFactory() = default;

    virtual std::unique_ptr<IProcesses> CreateProcesses(const Util::IUtilFactory& utilFactory) const = 0;
    virtual std::unique_ptr<IServices> CreateServices(const Util::IUtilFactory& utilFactory) const = 0;
    virtual std::unique_ptr<IDataSource> CreateDataSource(const Util::IUtilFactory& utilFactory,
                                                          std::chrono::seconds samplingPeriod) const = 0;
    virtual std::unique_ptr<IReporting> CreateReporting(const Util::IUtilFactory& utilFactory,
                                                        IDataSource& dataSource,
                                                        std::chrono::seconds firstCollectionDelay,
                                                        std::chrono::seconds collectionPeriod) const = 0;
    virtual std::unique_ptr<IReportingModule> CreateReportingModule(ReportingModuleType type,
                                                                    const Util::IUtilFactory& utilFactory,
                                                                    IDataSource& dataSource) const = 0;
    virtual std::unique_ptr<IDmiDecode> CreateDmiDecode(const Util::IUtilFactory& utilFactory) const = 0;
    virtual std::unique_ptr<IDriveCollector>
    CreateDriveCollector(const Util::IUtilFactory& utilFactory,
                         std::chrono::seconds samplingPeriod) const = 0;
    virtual std::unique_ptr<IHardwareCollector>
    CreateHardwareCollector(const Util::IUtilFactory& utilFactory,
                            std::chrono::seconds samplingPeriod) const = 0;
    virtual std::unique_ptr<INetworkCollector>
    CreateNetworkCollector(const Util::IUtilFactory& utilFactory,
                           std::chrono::seconds samplingPeriod) const = 0;
    virtual std::unique_ptr<IOsCollector> CreateOsCollector(const Util::IUtilFactory& utilFactory) const = 0;
    // The collector keeps its reference to dmiDecode, which must outlive it.
    virtual std::unique_ptr<ISystemCollector>
    CreateSystemCollector(IDmiDecode& dmiDecode, const Util::IUtilFactory& utilFactory) const = 0;
};
} // namespace Data
