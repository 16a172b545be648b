#include "reporting/ReportingModuleBase.h"

#include "common/LogManager.h"
#include "reporting/StoredDataFile.h"

namespace Data
{
ReportingModuleBase::ReportingModuleBase(ReportingModuleType type, const Util::IUtilFactory&,
                                         const std::string& dataDirectory)
    : m_type(type), m_dataDirectory(dataDirectory.empty() ? DefaultDataDirectory : dataDirectory)
{
}

std::string ReportingModuleBase::GetStoredDataPath() const
{
    return m_dataDirectory + "/stats" + std::to_string(ToReportingModuleId(m_type)) + ".vtr";
}

bool ReportingModuleBase::IsValidStoredData(const std::string&) const
{
    return true;
}

bool ReportingModuleBase::LoadStoredData()
{
    if (!IsPeriodic())
        return false;
    const std::string path = GetStoredDataPath();
    RemoveStaleTemporaryFiles(m_dataDirectory, path);
    StoredFile file = ReadStoredDataFile(path);
    switch (file.state)
    {
    case StoredFileState::Missing:
    case StoredFileState::Unreadable:
        return false;
    case StoredFileState::TooLarge:
        SetStoredDataFileAside(path);
        return false;
    case StoredFileState::Loaded:
        break;
    }
    if (!IsValidStoredData(file.content))
    {
        // Kept for a look, never read again: the next sample starts afresh.
        OVIK_LOG(error) << "Stored report data " << path << " of module " << ToReportingModuleId(m_type)
                        << " is corrupted (" << file.content.size() << " bytes)";
        SetStoredDataFileAside(path);
        return false;
    }
    m_storedData = std::move(file.content);
    return true;
}

bool ReportingModuleBase::UpdatePeriodicalData()
{
    if (!IsPeriodic())
        return true;
    if (!CollectPeriodicalSample())
        return false;
    return SaveStoredData();
}

bool ReportingModuleBase::SaveStoredData()
{
    const std::string path = GetStoredDataPath();
    if (ReplaceStoredDataFile(m_dataDirectory, path, m_storedData))
        return true;
    OVIK_LOG(error) << "Failed write module " << ToReportingModuleId(m_type) << " data to file " << path;
    return false;
}
} // namespace Data
