#include "data/DataFactory.h"

#include "data/DataSource.h"
#include "data/DmiDecode.h"
#include "data/DriveCollector.h"
#include "data/HardwareCollector.h"
#include "data/IDmiDecode.h"
#include "data/IReporting.h"
#include "data/NetworkCollector.h"
#include "data/OsCollector.h"
#include "data/Processes.h"
#include "data/Services.h"
#include "data/SystemCollector.h"
#include "reporting/AssetsReportingModule.h"
#include "reporting/CoreReportingModule.h"
#include "reporting/InventoryReportingModules.h"
#include "reporting/NetworkReportingModule.h"
#include "reporting/Reporting.h"

#include <utility>

namespace Data
{
namespace
{
// Any failure while building (memory included) becomes an empty pointer; the
// partly built object has been released by then.
template <typename Interface, typename Implementation, typename... Arguments>
std::unique_ptr<Interface> Make(Arguments&&... arguments) noexcept
{
    try
    {
        return std::make_unique<Implementation>(std::forward<Arguments>(arguments)...);
    }
    catch (...)
    {
        return nullptr;
    }
}
} // namespace

const DataFactory& DataFactory::Instance()
{
    static const DataFactory instance;
    return instance;
}

std::unique_ptr<IProcesses> DataFactory::CreateProcesses(const Util::IUtilFactory& utilFactory) const
{
    return Make<IProcesses, Processes>(utilFactory);
}

std::unique_ptr<IServices> DataFactory::CreateServices(const Util::IUtilFactory& utilFactory) const
{
    return Make<IServices, Services>(utilFactory);
}

std::unique_ptr<IDataSource> DataFactory::CreateDataSource(const Util::IUtilFactory& utilFactory,
                                                           std::chrono::seconds samplingPeriod) const
{
    return Make<IDataSource, DataSource>(*this, utilFactory, samplingPeriod);
}

std::unique_ptr<IReporting> DataFactory::CreateReporting(const Util::IUtilFactory& utilFactory,
                                                         IDataSource& dataSource,
                                                         std::chrono::seconds firstCollectionDelay,
                                                         std::chrono::seconds collectionPeriod) const
{
    return Make<IReporting, Reporting>(*this, utilFactory, dataSource, firstCollectionDelay,
                                       collectionPeriod);
}

// Every module keeps its stored data in the default folder.
std::unique_ptr<IReportingModule> DataFactory::CreateReportingModule(ReportingModuleType type,
                                                                     const Util::IUtilFactory& utilFactory,
                                                                     IDataSource& dataSource) const
{
    switch (type)
    {
    case ReportingModuleType::Core:
        return Make<IReportingModule, CoreReportingModule>(utilFactory, dataSource, std::string());
    case ReportingModuleType::Drive:
        return Make<IReportingModule, DriveReportingModule>(utilFactory, dataSource, std::string());
    case ReportingModuleType::Network:
        return Make<IReportingModule, NetworkReportingModule>(utilFactory, dataSource, std::string());
    case ReportingModuleType::Ip:
        return Make<IReportingModule, IpReportingModule>(utilFactory, dataSource, std::string());
    case ReportingModuleType::Assets:
        return Make<IReportingModule, AssetsReportingModule>(utilFactory, dataSource, std::string());
    case ReportingModuleType::Applications:
        return Make<IReportingModule, ApplicationsReportingModule>(utilFactory, std::string());
    case ReportingModuleType::UserAccount:
        return Make<IReportingModule, UserAccountReportingModule>(utilFactory, dataSource, std::string());
    default:
        return nullptr;
    }
}

std::unique_ptr<IDmiDecode> DataFactory::CreateDmiDecode(const Util::IUtilFactory& utilFactory) const
{
    return Make<IDmiDecode, DmiDecode>(utilFactory);
}

std::unique_ptr<IDriveCollector> DataFactory::CreateDriveCollector(const Util::IUtilFactory& utilFactory,
                                                                   std::chrono::seconds samplingPeriod) const
{
    return Make<IDriveCollector, DriveCollector>(utilFactory, samplingPeriod);
}

std::unique_ptr<IHardwareCollector>
DataFactory::CreateHardwareCollector(const Util::IUtilFactory& utilFactory,
                                     std::chrono::seconds samplingPeriod) const
{
    return Make<IHardwareCollector, HardwareCollector>(utilFactory, samplingPeriod);
}

std::unique_ptr<INetworkCollector>
DataFactory::CreateNetworkCollector(const Util::IUtilFactory& utilFactory,
                                    std::chrono::seconds samplingPeriod) const
{
    return Make<INetworkCollector, NetworkCollector>(utilFactory, samplingPeriod);
}

std::unique_ptr<IOsCollector> DataFactory::CreateOsCollector(const Util::IUtilFactory& utilFactory) const
{
    return Make<IOsCollector, OsCollector>(utilFactory);
}

std::unique_ptr<ISystemCollector>
DataFactory::CreateSystemCollector(IDmiDecode& dmiDecode, const Util::IUtilFactory& utilFactory) const
{
    return Make<ISystemCollector, SystemCollector>(dmiDecode, utilFactory);
}
} // namespace Data
