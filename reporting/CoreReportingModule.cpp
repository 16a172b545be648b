#include "reporting/CoreReportingModule.h"

#include "common/LogManager.h"
#include "data/IDataSource.h"
#include "protobuf/reporting/CoreReportData.pb.h"
#include "reporting/ReportValues.h"
#include "util/IPackageManager.h"
#include "util/IUtilFactory.h"

#include <cmath>

namespace Data
{
namespace
{
constexpr const char* CoreMessageName = "Reporting::Data::CoreReportData";
} // namespace

std::int32_t CpuUsageValue(const Types::CpuUsage& usage)
{
    return RoundToInt32(100.0 - usage.idle);
}

std::int32_t MemoryUsageValue(const Types::MemoryData& memory)
{
    std::uint64_t used = memory.totalBytes;
    for (const std::uint64_t part : {memory.availableBytes, memory.buffersBytes, memory.cachedBytes})
        used = part >= used ? 0 : used - part;
    const float share = static_cast<float>(used) / static_cast<float>(memory.totalBytes);
    return RoundToInt32(100.0 * static_cast<double>(share));
}

CoreReportingModule::CoreReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                                         const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::Core, utilFactory, dataDirectory),
      m_hardwareCollector(dataSource.GetHardwareCollector().get()),
      m_packageManager(utilFactory.CreatePackageManager())
{
}

CoreReportingModule::~CoreReportingModule() = default;

bool CoreReportingModule::IsValidStoredData(const std::string& bytes) const
{
    Report::CoreReportData message;
    return message.ParseFromString(bytes);
}

bool CoreReportingModule::CollectPeriodicalSample()
{
    if (!m_hardwareCollector)
        return false;
    const auto cpu = m_hardwareCollector->GetCpuUsage();
    if (!cpu)
        return false;
    const auto memory = m_hardwareCollector->GetMemoryData();
    if (!memory)
        return false;

    Report::CoreReportData message;
    const bool parsed = !m_storedData.empty() && message.ParseFromString(m_storedData);
    if (!parsed)
        message.Clear();

    const std::int32_t cpuValue = CpuUsageValue(*cpu);
    if (parsed && message.has_cpuusage())
        FoldSample(*message.mutable_cpuusage(), cpuValue);
    else
        *message.mutable_cpuusage() = MakeMinMaxAverageIntValue(cpuValue);

    if (memory->totalBytes != 0)
    {
        const std::int32_t memoryValue = MemoryUsageValue(*memory);
        if (parsed && message.has_memoryusage())
            FoldSample(*message.mutable_memoryusage(), memoryValue);
        else
            *message.mutable_memoryusage() = MakeMinMaxAverageIntValue(memoryValue);
        // Above the int64 range no real machine goes; the cast keeps the bits.
        *message.mutable_memorytotal() = MakeLongValue(static_cast<std::int64_t>(memory->totalBytes));
    }

    std::string bytes;
    if (!message.SerializeToString(&bytes))
    {
        OVIK_LOG(error) << "Failed to serialize " << CoreMessageName;
        return false;
    }
    m_storedData = std::move(bytes);
    return true;
}

std::string CoreReportingModule::GetData()
{
    if (m_storedData.empty())
    {
        OVIK_LOG(warning) << "Periodically collected data not ready yet for " << CoreMessageName;
        return {};
    }
    Report::CoreReportData message;
    if (!message.ParseFromString(m_storedData))
    {
        OVIK_LOG(error) << "Stored periodically collected data for " << CoreMessageName << " is corrupted";
        m_storedData.clear();
        return {};
    }
    // Asked at every report, never stored: the counts change with every update run.
    if (const auto updates = m_packageManager ? m_packageManager->GetAvailableUpdates() : std::nullopt)
    {
        auto& counts = *message.mutable_updates();
        for (const auto& update : *updates)
        {
            switch (update.severity)
            {
            case Util::UpdateSeverity::Critical:
                counts.set_critical(counts.critical() + 1);
                break;
            case Util::UpdateSeverity::Important:
                counts.set_important(counts.important() + 1);
                break;
            case Util::UpdateSeverity::Moderate:
                counts.set_moderate(counts.moderate() + 1);
                break;
            case Util::UpdateSeverity::Low:
                counts.set_low(counts.low() + 1);
                break;
            case Util::UpdateSeverity::Unspecified:
                counts.set_unspecified(counts.unspecified() + 1);
                break;
            default:
                break;
            }
        }
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes))
    {
        OVIK_LOG(error) << "Failed to serialize " << CoreMessageName;
        return {};
    }
    return bytes;
}
} // namespace Data
