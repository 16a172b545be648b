#include "reporting/InventoryReportingModules.h"

#include "common/LogManager.h"
#include "data/IDataSource.h"
#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"
#include "reporting/ReportValues.h"
#include "util/Encoding.h"
#include "util/IPackageManager.h"
#include "util/IUtilFactory.h"
#include "util/TextSanitizer.h"

#include <cmath>

namespace Data
{
namespace
{
template <typename Message> std::string Serialize(const Message& message, const char* name)
{
    std::string bytes;
    if (!message.SerializeToString(&bytes))
    {
        OVIK_LOG(error) << "Failed to serialize " << name;
        return {};
    }
    return bytes;
}

Report::IntegerValue MakeIntegerValue(std::int32_t value)
{
    Report::IntegerValue result;
    result.set_value(value);
    return result;
}
} // namespace

std::int32_t DriveFreePercentage(std::uint64_t freeBytes, std::uint64_t totalBytes)
{
    // Without a size there is no share, and a pseudo file system must not
    // show as all free.
    if (totalBytes == 0)
        return 0;
    return RoundToInt32(Util::CalculatePercentage(freeBytes, totalBytes));
}

std::uint64_t RoundedKibibytes(std::uint64_t bytes)
{
    // Exact in integers: halves go up, as std::round does for positive values.
    return bytes / 1024 + (bytes % 1024 >= 512 ? 1 : 0);
}

DriveReportingModule::DriveReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                                           const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::Drive, utilFactory, dataDirectory),
      m_driveCollector(dataSource.GetDriveCollector().get())
{
}

std::string DriveReportingModule::GetData()
{
    constexpr const char* name = "Reporting::Data::DrivesUsageData";
    const auto drives = m_driveCollector ? m_driveCollector->GetDrivesList() : std::nullopt;
    if (!drives)
    {
        OVIK_LOG(error) << "Failed to collect " << name;
        return {};
    }
    Report::DrivesUsageData message;
    for (const auto& drive : *drives)
    {
        auto& entry = *message.add_drives();
        entry.set_id(Util::ToValidUtf8(drive.device));
        *entry.mutable_name() = MakeStringValue(drive.device + " (Mounted on " + drive.mountPoint + ")");
        *entry.mutable_system() = MakeBoolValue(drive.isSystem);
        *entry.mutable_freepercentage() =
            MakeIntegerValue(DriveFreePercentage(drive.freeBytes, drive.totalBytes));
        *entry.mutable_totalvalue() =
            MakeLongValue(static_cast<std::int64_t>(RoundedKibibytes(drive.totalBytes)));
        *entry.mutable_filesystem() = MakeStringValue(drive.fileSystemType);
        *entry.mutable_freevalue() =
            MakeLongValue(static_cast<std::int64_t>(RoundedKibibytes(drive.freeBytes)));
        *entry.mutable_isreadonly() = MakeBoolValue(drive.isReadOnly);
        *entry.mutable_isremote() = MakeBoolValue(drive.isRemote);
        *entry.mutable_isremovable() = MakeBoolValue(drive.isRemovable);
        *entry.mutable_isencrypted() = MakeBoolValue(drive.isEncrypted);
        *entry.mutable_volumename() = MakeStringValue(drive.device);
        *entry.mutable_volumetype() = MakeStringValue(drive.fileSystemType);
        *entry.mutable_mountpoint() = MakeStringValue(drive.mountPoint);
    }
    return Serialize(message, name);
}

IpReportingModule::IpReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                                     const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::Ip, utilFactory, dataDirectory),
      m_networkCollector(dataSource.GetNetworkCollector().get())
{
}

std::string IpReportingModule::GetData()
{
    constexpr const char* name = "Reporting::Data::NetworkIPData";
    const auto adapters = m_networkCollector ? m_networkCollector->GetAdapterList() : std::nullopt;
    if (!adapters)
    {
        OVIK_LOG(error) << "Failed to collect " << name;
        return {};
    }
    Report::NetworkIPData message;
    for (const auto& adapter : *adapters)
    {
        if (!adapter.isUp)
            continue;
        auto& entry = *message.add_ips();
        entry.set_id(Util::ToValidUtf8(adapter.name));
        *entry.mutable_name() = MakeStringValue(adapter.name);
        *entry.mutable_defaultgateway() = MakeStringValue(adapter.gateway);
        *entry.mutable_dns1() = MakeStringValue(adapter.dns1);
        *entry.mutable_dns2() = MakeStringValue(adapter.dns2);
        for (const auto& address : adapter.addresses)
        {
            auto& ip = *entry.add_ips();
            ip.set_ip(Util::ToValidUtf8(address.address));
            ip.set_v6(address.isIPv6);
            *ip.mutable_mask() = MakeStringValue(address.isIPv6 ? std::string() : address.netmask);
        }
        if (const auto mac = m_networkCollector->GetMacAddress(adapter.name))
            *entry.mutable_mac() = MakeStringValue(*mac);
    }
    return Serialize(message, name);
}

UserAccountReportingModule::UserAccountReportingModule(const Util::IUtilFactory& utilFactory,
                                                       IDataSource& dataSource,
                                                       const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::UserAccount, utilFactory, dataDirectory),
      m_osCollector(dataSource.GetOsCollector().get())
{
}

std::string UserAccountReportingModule::GetData()
{
    const auto accounts = m_osCollector ? m_osCollector->GetUserAccounts() : std::nullopt;
    if (!accounts)
    {
        OVIK_LOG(error) << "Failed to collect data for user report";
        return {};
    }
    Report::UserAccountsData message;
    for (const auto& account : *accounts)
    {
        auto& entry = *message.add_useraccounts();
        entry.set_name(Util::ToValidUtf8(account.name));
        *entry.mutable_comment() = MakeStringValue(account.comment);
        entry.set_disabled(account.isAccountExpired);
        *entry.mutable_fullname() = MakeStringValue(account.name);
        *entry.mutable_homedirectory() = MakeStringValue(account.homeDirectory);
        entry.set_lockedout(account.isLocked);
        entry.set_passwordchangeable(true);
        entry.set_passwordexpired(account.isPasswordExpired);
        entry.set_passwordrequired(account.isPasswordRequired);
    }
    return Serialize(message, "Reporting::Data::UserAccountsData");
}

ApplicationsReportingModule::ApplicationsReportingModule(const Util::IUtilFactory& utilFactory,
                                                         const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::Applications, utilFactory, dataDirectory),
      m_packageManager(utilFactory.CreatePackageManager())
{
}

ApplicationsReportingModule::~ApplicationsReportingModule() = default;

std::string ApplicationsReportingModule::GetData()
{
    Report::ApplicationsData message;
    const auto packages = m_packageManager ? m_packageManager->GetInstalledPackages() : std::nullopt;
    if (!packages)
        OVIK_LOG(error) << "Failed to get package list";
    else
        for (const auto& package : *packages)
        {
            auto& entry = *message.add_applications();
            entry.set_name(Util::ToValidUtf8(package.name));
            entry.set_version(Util::ToValidUtf8(package.version));
        }
    return Serialize(message, "Reporting::Data::Applications");
}
} // namespace Data
