#include "reporting/NetworkReportingModule.h"

#include "common/LogManager.h"
#include "data/IDataSource.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "reporting/ReportValues.h"
#include "util/LogText.h"
#include "util/TextSanitizer.h"

#include <set>

namespace Data
{
namespace
{
constexpr const char* NetworksMessageName = "Reporting::Data::NetworksUsageData";
} // namespace

NetworkReportingModule::NetworkReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                                               const std::string& dataDirectory)
    : ReportingModuleBase(ReportingModuleType::Network, utilFactory, dataDirectory),
      m_networkCollector(dataSource.GetNetworkCollector().get())
{
}

bool NetworkReportingModule::IsValidStoredData(const std::string& bytes) const
{
    Report::NetworksUsageData message;
    return message.ParseFromString(bytes);
}

bool NetworkReportingModule::CollectPeriodicalSample()
{
    if (!m_networkCollector)
        return false;
    const auto usage = m_networkCollector->GetNetworkUsage();
    if (!usage || usage->empty())
        return false;

    Report::NetworksUsageData message;
    const bool parsed = !m_storedData.empty() && message.ParseFromString(m_storedData);
    // What a failed parse left behind is not worth keeping or uploading.
    if (!parsed)
        message.Clear();

    std::set<std::string> seen;
    for (const auto& sample : *usage)
    {
        // Found again by the text that was stored.
        const std::string name = Util::ToValidUtf8(sample.interfaceName);
        seen.insert(name);
        Report::NetworkUsageData* entry = nullptr;
        for (auto& candidate : *message.mutable_networks())
            if (candidate.id() == name)
            {
                entry = &candidate;
                break;
            }
        if (!entry)
        {
            entry = message.add_networks();
            entry->set_id(name);
            *entry->mutable_name() = MakeStringValue(name);
            *entry->mutable_download() = MakeMinMaxAverageFloatValue(sample.receivedBytesPerSecond);
            *entry->mutable_upload() = MakeMinMaxAverageFloatValue(sample.sentBytesPerSecond);
            continue;
        }
        // A missing value starts at zero, so its minimum stays 0.
        FoldSample(*entry->mutable_download(), static_cast<float>(sample.receivedBytesPerSecond));
        FoldSample(*entry->mutable_upload(), static_cast<float>(sample.sentBytesPerSecond));
    }

    std::map<std::string, int> missed;
    auto* networks = message.mutable_networks();
    for (int index = 0; index < networks->size();)
    {
        const std::string& id = networks->Get(index).id();
        if (seen.count(id) != 0)
        {
            ++index;
            continue;
        }
        const auto before = m_missed.find(id);
        const int count = (before == m_missed.end() ? 0 : before->second) + 1;
        if (count >= MaxMissedCollections)
        {
            OVIK_LOG(info) << "Network interface " << Util::LogSafeText(id) << " not seen for " << count
                           << " collections; dropped from the report data";
            networks->erase(networks->begin() + index);
            continue;
        }
        missed[id] = count;
        ++index;
    }

    std::string bytes;
    if (!message.SerializeToString(&bytes))
    {
        OVIK_LOG(error) << "Failed to serialize " << NetworksMessageName;
        return false;
    }
    m_storedData = std::move(bytes);
    m_missed = std::move(missed);
    return true;
}

std::string NetworkReportingModule::GetData()
{
    if (m_storedData.empty())
    {
        OVIK_LOG(warning) << "Periodically collected data not ready yet for " << NetworksMessageName;
        return {};
    }
    Report::NetworksUsageData message;
    if (!message.ParseFromString(m_storedData))
    {
        OVIK_LOG(error) << "Stored periodically collected data for " << NetworksMessageName
                        << " is currupted";
        m_storedData.clear();
        return {};
    }
    if (m_networkCollector)
        for (auto& entry : *message.mutable_networks())
            if (const auto mac = m_networkCollector->GetMacAddress(entry.id()))
                *entry.mutable_mac() = MakeStringValue(*mac);
    std::string bytes;
    if (!message.SerializeToString(&bytes))
    {
        OVIK_LOG(error) << "Failed to serialize " << NetworksMessageName;
        return {};
    }
    return bytes;
}
} // namespace Data
