#include "reporting/AssetsReportingModule.h"

#include "common/LogManager.h"
#include "data/IDataSource.h"
#include "protobuf/reporting/AssetsReportData.pb.h"
#include "reporting/ReportValues.h"
#include "reporting/Reporting.h"
#include "util/TextSanitizer.h"

namespace Data
{
namespace
{
constexpr const char* SystemCategory = "System";
constexpr const char* BiosCategory = "BIOS";
constexpr const char* OsCategory = "Operating System";

// Every source is asked once per list, in a fixed order; a missing collector
// answers like a failed query.
template <typename Collector, typename Query>
auto Ask(Collector* collector, Query query) -> decltype((collector->*query)())
{
    if (!collector)
        return std::nullopt;
    return (collector->*query)();
}

std::string DateText(std::chrono::system_clock::time_point time)
{
    return FormatDateOrFallback(time, std::string());
}

std::string OrElse(const std::string& text, const char* fallback)
{
    return text.empty() ? fallback : text;
}

class AssetMessage
{
  public:
    void Add(const char* category, const char* name, const std::string& value)
    {
        auto& item = *m_message.add_assets();
        item.set_category(category);
        item.set_name(name);
        item.set_value(Util::ToValidUtf8(value));
    }
    const Report::Assets& Message() const { return m_message; }

  private:
    Report::Assets m_message;
};
} // namespace

AssetsReportingModule::AssetsReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                                             const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::Assets, utilFactory, dataDirectory),
      m_systemCollector(dataSource.GetSystemCollector().get()),
      m_osCollector(dataSource.GetOsCollector().get())
{
}

std::string AssetsReportingModule::GetData()
{
    AssetMessage assets;

    const auto hostname = Ask(m_systemCollector, &ISystemCollector::GetHostname);
    const auto architecture = Ask(m_systemCollector, &ISystemCollector::GetMachineArchitecture);
    const auto system = Ask(m_systemCollector, &ISystemCollector::GetSystemData);
    if (hostname)
        assets.Add(SystemCategory, "Name", *hostname);
    if (architecture)
        assets.Add(SystemCategory, "Type", *architecture);
    if (system)
    {
        assets.Add(SystemCategory, "DNS Host Name", system->dnsHostName);
        assets.Add(SystemCategory, "Domain", system->domain);
        assets.Add(SystemCategory, "Manufacturer", system->manufacturer);
        assets.Add(SystemCategory, "Model", system->model);
        assets.Add(SystemCategory, "Status", system->status);
        assets.Add(SystemCategory, "UUID", system->uuid);
        assets.Add(SystemCategory, "Version", system->version);
        assets.Add(BiosCategory, "Serial Number", system->serialNumber);
    }
    else
        OVIK_LOG(warning) << "Failed to collect SystemData for assets report";

    if (const auto processor = Ask(m_systemCollector, &ISystemCollector::GetProcessorData))
    {
        assets.Add(SystemCategory, "CPU", processor->name);
        assets.Add(SystemCategory, "CPU Manufacturer", processor->manufacturer);
        assets.Add(SystemCategory, "Current Clock Speed", processor->currentSpeed);
        assets.Add(SystemCategory, "Max Clock Speed", processor->maxSpeed);
        assets.Add(SystemCategory, "Number of Cores", std::to_string(processor->coreCount));
        assets.Add(SystemCategory, "Number of Logical Processors",
                   std::to_string(processor->logicalProcessorCount));
        assets.Add(SystemCategory, "Number of Processors", std::to_string(processor->processorCount));
    }
    else
        OVIK_LOG(warning) << "Failed to collect ProcessorData for assets report";

    if (const auto bios = Ask(m_systemCollector, &ISystemCollector::GetBiosData))
    {
        assets.Add(BiosCategory, "Description", bios->name);
        assets.Add(BiosCategory, "Manufacturer", bios->manufacturer);
        assets.Add(BiosCategory, "Name", bios->name);
        if (bios->releaseDate)
            assets.Add(BiosCategory, "Release Date", DateText(*bios->releaseDate));
        assets.Add(BiosCategory, "SMBIOS Major Version", bios->smbiosMajorVersion);
        assets.Add(BiosCategory, "SMBIOS Minor Version", bios->smbiosMinorVersion);
        assets.Add(BiosCategory, "Status", "OK");
        assets.Add(BiosCategory, "BIOS Version", bios->version);
        assets.Add(BiosCategory, "BIOS Revision", bios->biosRevision);
        assets.Add(BiosCategory, "Firmware Revision", bios->firmwareRevision);
    }
    else
        OVIK_LOG(warning) << "Failed to collect BiosData for assets report";

    if (const auto os = Ask(m_osCollector, &IOsCollector::GetOsData))
    {
        assets.Add(OsCategory, "Name", os->name);
        assets.Add(OsCategory, "Version", os->version);
        if (os->installDate)
            assets.Add(OsCategory, "Install Date", DateText(*os->installDate));
    }
    else
        OVIK_LOG(warning) << "Failed to collect OsData for assets report";
    assets.Add(OsCategory, "Local Date and Time", DateText(std::chrono::system_clock::now()));
    if (const auto boot = Ask(m_osCollector, &IOsCollector::GetBootTime))
        assets.Add(OsCategory, "Last Boot Up Time", DateText(*boot));
    if (const auto drive = Ask(m_osCollector, &IOsCollector::GetSystemDrive))
        assets.Add(OsCategory, "System Device", *drive);
    if (const auto user = Ask(m_osCollector, &IOsCollector::GetLastLoggedInUser))
        assets.Add(OsCategory, "Last Logged On User", *user);
    else
        OVIK_LOG(warning) << "Failed to collect Last Logged On User for assets report";

    std::string bytes;
    if (!assets.Message().SerializeToString(&bytes))
    {
        OVIK_LOG(error) << "Failed to serialize Reporting::Data::Assets";
        return {};
    }
    return bytes;
}

std::vector<Types::AssetItem> AssetItems(ISystemCollector* systemCollector, IOsCollector* osCollector,
                                         std::chrono::system_clock::time_point now)
{
    std::vector<Types::AssetItem> items;
    const auto add = [&items](const char* category, const char* name, std::string value) {
        items.push_back(Types::AssetItem{category, name, std::move(value)});
    };

    const auto hostname = Ask(systemCollector, &ISystemCollector::GetHostname);
    if (!hostname)
        OVIK_LOG(warning) << "Failed to get Hostname for assets info";
    add(SystemCategory, "Name", OrElse(hostname.value_or(""), "Unknown"));
    const auto architecture = Ask(systemCollector, &ISystemCollector::GetMachineArchitecture);
    add(SystemCategory, "Type", OrElse(architecture.value_or(""), "Unknown"));

    if (const auto system = Ask(systemCollector, &ISystemCollector::GetSystemData))
    {
        add(SystemCategory, "Manufacturer", OrElse(system->manufacturer, "N/A"));
        add(SystemCategory, "Model", OrElse(system->model, "N/A"));
        add(SystemCategory, "Version", OrElse(system->version, "N/A"));
        add(SystemCategory, "Serial Number", OrElse(system->serialNumber, "N/A"));
        add(SystemCategory, "UUID", OrElse(system->uuid, "N/A"));
        add(SystemCategory, "Status", OrElse(system->status, "N/A"));
        add(SystemCategory, "DNS Host Name", OrElse(system->dnsHostName, "N/A"));
    }
    else
        OVIK_LOG(warning) << "Failed to get SystemData for assets info";

    if (const auto processor = Ask(systemCollector, &ISystemCollector::GetProcessorData))
    {
        add(SystemCategory, "Number of Processors", std::to_string(processor->processorCount));
        add(SystemCategory, "Number of Logical Processors", std::to_string(processor->logicalProcessorCount));
    }
    else
        OVIK_LOG(warning) << "Failed to get ProcessorData for assets info";

    if (const auto bios = Ask(systemCollector, &ISystemCollector::GetBiosData))
    {
        add(BiosCategory, "Vendor", OrElse(bios->manufacturer, "N/A"));
        add(BiosCategory, "Version", OrElse(bios->version, "N/A"));
        add(BiosCategory, "Release Date", FormatDateOrFallback(bios->releaseDate, "N/A"));
    }
    else
        OVIK_LOG(warning) << "Failed to get BiosData for assets info";

    if (const auto os = Ask(osCollector, &IOsCollector::GetOsData))
    {
        add(OsCategory, "Name", OrElse(os->name, "None"));
        add(OsCategory, "Version", OrElse(os->version, "None"));
        add(OsCategory, "Install Date", FormatDateOrFallback(os->installDate, "None"));
    }
    else
        OVIK_LOG(warning) << "Failed to get OsData for assets info";
    add(OsCategory, "Local Date and Time", FormatDateOrFallback(now, "None"));
    if (const auto boot = Ask(osCollector, &IOsCollector::GetBootTime))
        add(OsCategory, "Last Boot Up Time", FormatDateOrFallback(*boot, "None"));
    return items;
}
} // namespace Data
