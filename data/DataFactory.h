#pragma once

#include "data/IDataFactory.h"

namespace Data
{
// Holds nothing, so any instance serves as well as another; the daemon uses
// the one returned by DataFactory::Instance.
class DataFactory : public IDataFactory
{
  public:
    constexpr DataFactory() = default;

    static const DataFactory& Instance();

    std::unique_ptr<IProcesses> CreateProcesses(const Util::IUtilFactory& utilFactory) const override;
    std::unique_ptr<IServices> CreateServices(const Util::IUtilFactory& utilFactory) const override;
    std::unique_ptr<IDataSource> CreateDataSource(const Util::IUtilFactory& utilFactory,
                                                  std::chrono::seconds samplingPeriod) const override;
    std::unique_ptr<IReporting> CreateReporting(const Util::IUtilFactory& utilFactory,
                                                IDataSource& dataSource,
                                                std::chrono::seconds firstCollectionDelay,
                                                std::chrono::seconds collectionPeriod) const override;
    std::unique_ptr<IReportingModule> CreateReportingModule(ReportingModuleType type,
                                                            const Util::IUtilFactory& utilFactory,
                                                            IDataSource& dataSource) const override;
    std::unique_ptr<IDmiDecode> CreateDmiDecode(const Util::IUtilFactory& utilFactory) const override;
    std::unique_ptr<IDriveCollector> CreateDriveCollector(const Util::IUtilFactory& utilFactory,
                                                          std::chrono::seconds samplingPeriod) const override;
    std::unique_ptr<IHardwareCollector>
    CreateHardwareCollector(const Util::IUtilFactory& utilFactory,
                            std::chrono::seconds samplingPeriod) const override;
    std::unique_ptr<INetworkCollector>
    CreateNetworkCollector(const Util::IUtilFactory& utilFactory,
                           std::chrono::seconds samplingPeriod) const override;
    std::unique_ptr<IOsCollector> CreateOsCollector(const Util::IUtilFactory& utilFactory) const override;
    std::unique_ptr<ISystemCollector>
    CreateSystemCollector(IDmiDecode& dmiDecode, const Util::IUtilFactory& utilFactory) const override;
};
} // namespace Data
