#pragma once

#include "data/IReporting.h"
#include "data/ReportingModuleType.h"

#include <string>

namespace Util
{
class IUtilFactory;
} // namespace Util

namespace Data
{
// What all modules share: the module type and, for a periodic module, the
// serialized message that accumulates its samples, kept in memory and in the
// stored data file "<folder>/stats<id>.vtr" across restarts. The base never
// parses the stored data; the module does, through IsValidStoredData.
class ReportingModuleBase : public IReportingModule
{
  public:
    static constexpr const char* DefaultDataDirectory = "/var/ovik/data";

    // An empty dataDirectory means DefaultDataDirectory.
    ReportingModuleBase(ReportingModuleType type, const Util::IUtilFactory& utilFactory,
                        const std::string& dataDirectory);

    // A periodic module reads its stored data file; true when the file was
    // there and holds a message of this module (an empty file is an empty
    // message). A file that does not is logged and set aside.
    bool LoadStoredData() override;
    // CollectPeriodicalSample, then SaveStoredData; true at once for a module
    // that is not periodic.
    bool UpdatePeriodicalData() override;
    // Periodic modules replace this; the base has nothing to fold.
    bool CollectPeriodicalSample() override { return false; }

    ReportingModuleType Type() const { return m_type; }
    const std::string& StoredData() const { return m_storedData; }
    std::string GetStoredDataPath() const;
    bool SaveStoredData();

  protected:
    // Whether bytes of the stored file parse as this module's message.
    virtual bool IsValidStoredData(const std::string& bytes) const;

    std::string m_storedData;

  private:
    ReportingModuleType m_type;
    std::string m_dataDirectory;
};
} // namespace Data
