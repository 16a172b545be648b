#pragma once

#include "reporting/ReportingModuleBase.h"

#include <map>
#include <string>

namespace Data
{
class IDataSource;
class INetworkCollector;

// Module type 2: the receive and send rates of every network interface,
// folded over the periodic collections, with the hardware addresses added
// when reported.
class NetworkReportingModule : public ReportingModuleBase
{
  public:
    // Interfaces missing from this many collections in a row are dropped: on
    // container hosts virtual interfaces come and go, and would otherwise pile
    // up in the stored file and every upload for ever.
    static constexpr int MaxMissedCollections = 48;

    NetworkReportingModule(const Util::IUtilFactory& utilFactory, IDataSource& dataSource,
                           const std::string& dataDirectory);

    std::string GetData() override;
    bool IsPeriodic() override { return true; }
    bool CollectPeriodicalSample() override;

  protected:
    bool IsValidStoredData(const std::string& bytes) const override;

  private:
    INetworkCollector* m_networkCollector;
    // Collections in a row without the interface, by interface name. Not
    // stored: after a restart the count starts again.
    std::map<std::string, int> m_missed;
};
} // namespace Data
