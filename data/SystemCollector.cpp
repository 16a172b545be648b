#include "data/SystemCollector.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "data/DmiTypes.h"
#include "data/IDmiDecode.h"
#include "util/IFileSystem.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"
#include "util/TextSanitizer.h"

#include <algorithm>

namespace Data
{
namespace
{
const char* const kDeviceTreeModel = "/proc/device-tree/model";
const char* const kDeviceTreeSerial = "/sys/firmware/devicetree/base/serial-number";
const char* const kCpuInfo = "/proc/cpuinfo";
// What `hostname` prints: the kernel's name of this host (of its UTS namespace).
const char* const kKernelHostname = "/proc/sys/kernel/hostname";
const char* const kCurrentFrequency = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";
const char* const kMaxFrequency = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";

std::string Value(const std::map<std::string, std::string>& block, const std::string& key)
{
    auto it = block.find(key);
    return it == block.end() ? std::string() : it->second;
}

// Text the device tree stores ends in a zero byte.
std::string DeviceTreeText(const std::string& text)
{
    return Util::RemoveControlCharacters(Util::Trim(text));
}
} // namespace

SystemCollector::SystemCollector(IDmiDecode& dmiDecode, const Util::IUtilFactory& utilFactory)
    : m_dmiDecode(dmiDecode), m_fileSystem(utilFactory.CreateFileSystem()),
      m_processFactory(utilFactory.CreateProcessFactory())
{
}

SystemCollector::~SystemCollector() = default;

void SystemCollector::Stop() {}

std::optional<std::string> SystemCollector::CommandAnswer(const std::string& tool,
                                                          const std::vector<std::string>& arguments) const
{
    if (!m_processFactory)
        return std::nullopt;
    // Run directly, without a shell in between: the host name is asked at every
    // full registration, and an idle agent's processes are mostly these runs.
    const auto path = m_processFactory->FindExecutable(tool);
    if (!path)
        return std::nullopt;
    auto process = m_processFactory->CreateProcess(*path, arguments);
    if (!process || !process->Succeeded())
        return std::nullopt;
    auto output = process->GetOutput();
    // Tested before trimming: output of white space alone is an (empty) answer.
    if (output.empty())
        return std::nullopt;
    return Util::Trim(output);
}

std::optional<std::string> SystemCollector::ReadFile(const std::string& path) const
{
    if (!m_fileSystem)
        return std::nullopt;
    return m_fileSystem->ReadFile(path);
}

std::optional<std::string> SystemCollector::GetHostname()
{
    // Asked at every full registration: read where the tool reads it rather
    // than start a process. The tool stays for a system without /proc.
    if (const auto name = ReadFile(kKernelHostname))
    {
        if (name->empty())
            return std::nullopt;
        return Util::Trim(*name);
    }
    return CommandAnswer("hostname", {});
}

std::optional<std::string> SystemCollector::GetMachineArchitecture()
{
    std::lock_guard<std::mutex> lock(m_architectureMutex);
    if (!m_machineArchitecture)
        m_machineArchitecture = CommandAnswer("uname", {"-m"});
    return m_machineArchitecture;
}

std::optional<std::string> SystemCollector::GetAgentArchitecture()
{
    return std::string("x86_64");
}

std::optional<Types::SystemData> SystemCollector::GetSystemData()
{
    Types::SystemData data;
    auto hostName = CommandAnswer("hostname", {"--fqdn"});
    if (!hostName)
        hostName = CommandAnswer("hostname", {"--short"});
    if (!hostName)
        hostName = CommandAnswer("hostname", {});
    if (hostName)
        data.dnsHostName = *hostName;
    if (auto domain = CommandAnswer("hostname", {"--domain"}))
        data.domain = *domain;

    auto system = m_dmiDecode.GetDmiBlock(DmiType::System);
    if (!system)
    {
        if (GetRaspberryPiData(data))
            return data;
        return std::nullopt;
    }
    data.model = Value(*system, "product name");
    data.manufacturer = Value(*system, "manufacturer");
    data.version = Value(*system, "version");
    data.serialNumber = Value(*system, "serial number");
    data.uuid = Value(*system, "uuid");
    if (auto boot = m_dmiDecode.GetDmiBlock(DmiType::SystemBoot))
    {
        auto it = boot->find("status");
        if (it != boot->end())
            data.status = Util::StartsWith(Util::ToLower(it->second), "no error") ? "OK" : it->second;
    }
    return data;
}

bool SystemCollector::GetRaspberryPiData(Types::SystemData& data)
{
    auto model = ReadFile(kDeviceTreeModel);
    // Both spellings of the board family's name.
    if (!model || model->find("aspberry") == std::string::npos)
        return false;
    data.manufacturer = "Raspberry Pi Foundation";
    data.model = DeviceTreeText(*model);
    data.status = "OK";
    if (auto serial = ReadFile(kDeviceTreeSerial))
        data.serialNumber = DeviceTreeText(*serial);
    std::uint32_t processors = 0;
    auto cpuInfo = ParseCpuInfoBlocks(ReadFile(kCpuInfo), processors);
    auto revision = cpuInfo.find("revision");
    if (revision != cpuInfo.end())
        data.version = revision->second;
    return true;
}

std::map<std::string, std::string> SystemCollector::ParseCpuInfoBlocks(const std::optional<std::string>& text,
                                                                       std::uint32_t& processorCount)
{
    std::map<std::string, std::string> entries;
    if (!text || text->empty())
        return entries;
    processorCount = 0;
    try
    {
        static const Util::TextPattern entryPattern(R"(^(.+)\s:\s(.+)$)");
        for (const auto& line : Util::SplitString(*text, '\n'))
        {
            if (line.size() > MaxLineLength)
            {
                OVIK_LOG(warning) << "Skipped a line of " << line.size() << " bytes in " << kCpuInfo;
                continue;
            }
            const auto match = entryPattern.Search(line);
            if (!match)
                continue;
            auto key = Util::ToLower(Util::Trim((*match)[1]));
            if (key == "processor")
                ++processorCount;
            // The first processor's values; later keys only when new (ARM's trailing hardware lines).
            entries.emplace(std::move(key), (*match)[2]);
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to parse " << kCpuInfo << ": " << e.what();
    }
    return entries;
}

std::optional<Types::ProcessorData> SystemCollector::ReadCpuInfo()
{
    std::uint32_t processors = 0;
    auto entries = ParseCpuInfoBlocks(ReadFile(kCpuInfo), processors);
    if (entries.empty())
        return std::nullopt;
    Types::ProcessorData data;
    data.manufacturer = Value(entries, "vendor_id");
    data.name = Value(entries, "model name");
    if (data.manufacturer.empty() && data.name.empty())
    {
        auto hardware = entries.find("hardware");
        if (hardware != entries.end())
        {
            data.name = hardware->second;
            if (Util::StartsWith(data.name, "BCM"))
                data.manufacturer = "Broadcom";
        }
    }
    auto speed = entries.find("cpu mhz");
    if (speed != entries.end())
    {
        data.currentSpeed = speed->second + " MHz";
        data.maxSpeed = data.currentSpeed;
    }
    auto cores = entries.find("cpu cores");
    if (cores != entries.end())
    {
        // A negative count is garbage and would wrap around; it leaves the default.
        if (auto count = Util::ParseInt(cores->second); count && *count >= 0)
        {
            data.coreCount = static_cast<std::uint32_t>(*count);
            data.logicalProcessorCount = data.coreCount;
        }
    }
    if (processors != 0)
        data.processorCount = processors;
    return data;
}

void SystemCollector::ReadCpuFrequency(Types::ProcessorData& data)
{
    auto megahertz = [this](const char* path) -> std::optional<std::string>
    {
        auto text = ReadFile(path);
        if (!text)
            return std::nullopt;
        auto kilohertz = Util::ParseInt(*text);
        if (!kilohertz)
            return std::nullopt;
        return std::to_string(*kilohertz / 1000) + " MHz";
    };
    if (auto current = megahertz(kCurrentFrequency))
        data.currentSpeed = *current;
    if (auto maximum = megahertz(kMaxFrequency))
        data.maxSpeed = *maximum;
}

std::optional<Types::ProcessorData> SystemCollector::GetProcessorData()
{
    auto processor = m_dmiDecode.GetDmiBlock(DmiType::Processor);
    if (!processor)
    {
        auto data = ReadCpuInfo();
        if (!data)
            return std::nullopt;
        if (data->currentSpeed.empty())
            ReadCpuFrequency(*data);
        return data;
    }
    Types::ProcessorData data;
    data.manufacturer = Value(*processor, "manufacturer");
    data.name = Value(*processor, "version");
    data.currentSpeed = Value(*processor, "current speed");
    data.maxSpeed = Value(*processor, "max speed");

    std::uint64_t cores = 0;
    std::uint64_t threads = 0;
    auto handles = m_dmiDecode.GetDmiHandles(DmiType::Processor);
    for (const auto& handle : handles)
    {
        auto block = m_dmiDecode.GetDmiBlockByHandle(handle);
        if (!block)
            continue;
        // Negative counts are firmware garbage, not a reason to shrink the sum.
        if (auto count = Util::ParseInt(Value(*block, "core count")); count && *count > 0)
            cores += static_cast<std::uint64_t>(*count);
        if (auto count = Util::ParseInt(Value(*block, "thread count")); count && *count > 0)
            threads += static_cast<std::uint64_t>(*count);
    }
    auto clamp = [](std::uint64_t value)
    { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX)); };
    data.processorCount = handles.empty() ? 1 : clamp(handles.size());
    data.coreCount = cores == 0 ? 1 : clamp(cores);
    auto logical = std::max(cores, threads);
    data.logicalProcessorCount = logical == 0 ? 1 : clamp(logical);
    return data;
}

std::optional<Types::BiosData> SystemCollector::GetBiosData()
{
    auto bios = m_dmiDecode.GetDmiBlock(DmiType::Bios);
    if (!bios)
        return std::nullopt;
    Types::BiosData data;
    data.manufacturer = Value(*bios, "vendor");
    data.version = Value(*bios, "version");
    data.biosRevision = Value(*bios, "bios revision");
    data.firmwareRevision = Value(*bios, "firmware revision");
    auto releaseDate = bios->find("release date");
    if (releaseDate != bios->end())
        data.releaseDate = Util::ParseDate(releaseDate->second, Util::DateOrder::MonthDayYear);
    if (data.manufacturer.empty())
        data.name.clear();
    else if (data.version.empty() || data.biosRevision.empty())
        data.name = data.manufacturer;
    else
        data.name = data.manufacturer + " " + data.biosRevision + " Release " + data.version;

    if (auto smbios = m_dmiDecode.GetSmbiosVersion())
    {
        auto parts = Util::SplitString(*smbios, '.');
        if (parts.size() >= 2)
        {
            data.smbiosMajorVersion = parts[0];
            data.smbiosMinorVersion = parts[1];
        }
    }
    return data;
}
} // namespace Data
