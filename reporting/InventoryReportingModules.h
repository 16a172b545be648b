#pragma once

// The reporting modules that are not periodic: each builds its message afresh
// from the collectors at every request and keeps nothing between requests.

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
class IDriveCollector;
class INetworkCollector;
class IOsCollector;
class ISystemCollector;

// The free share of a drive in whole percent; 0 for a drive without size.
std::int32_t DriveFreePercentage(std::uint64_t freeBytes, std::uint64_t totalBytes);
// Bytes in KiB, rounded to nearest with halves away from zero.
std::uint64_t RoundedKibibytes(std::uint64_t bytes);

// Module type 1: every mounted file system with its sizes and flags.
class DriveReportingModule : public ReportingModuleBase
{
  public:
    DriveReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                         const std::string& dataDirectory);
    std::string GetData() override;
    bool IsPeriodic() override { return false; }

  private:
    IDriveCollector* m_driveCollector;
};

// Module type 3: the addresses, gateway and name servers of every adapter that is up.
class IpReportingModule : public ReportingModuleBase
{
  public:
    IpReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                      const std::string& dataDirectory);
    std::string GetData() override;
    bool IsPeriodic() override { return false; }

  private:
    INetworkCollector* m_networkCollector;
};

// Module type 7: the local user accounts and the state of their passwords.
class UserAccountReportingModule : public ReportingModuleBase
{
  public:
    UserAccountReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                               const std::string& dataDirectory);
    std::string GetData() override;
    bool IsPeriodic() override { return false; }

  private:
    IOsCollector* m_osCollector;
};

// Module type 5: the installed packages with their versions.
class ApplicationsReportingModule : public ReportingModuleBase
{
  public:
    ApplicationsReportingModule(const Util::IUtilFactory& utilFactory, const std::string& dataDirectory);
    ~ApplicationsReportingModule() override;
    std::string GetData() override;
    bool IsPeriodic() override { return false; }

  private:
    std::unique_ptr<Util::IPackageManager> m_packageManager;
};
} // namespace Data
