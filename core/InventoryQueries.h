#pragma once

// The bodies of the query commands that answer with the process list and the
// service lists: each gathers its data, fills the server's records, uploads
// them with one call of a new Connection and ends. Nothing is retried; a failed
// upload has been logged by the Connection.

#include "data/ProcessTypes.h"
#include "data/ServiceTypes.h"
#include "services/MonitoredServiceStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Connection;
class ns1__InstalledService;
class ns1__RunningProcess;
struct MonitoredServicesProfile;

namespace Util
{
class IUtilFactory;
} // namespace Util
namespace Data
{
class IDataFactory;
} // namespace Data

namespace Core
{
// Makes the connection of one upload; empty: a Connection with the configured settings.
using ConnectionMaker = std::function<std::unique_ptr<Connection>()>;
// What makeConnection makes, or a Connection with the configured settings.
std::unique_ptr<Connection> OpenConnection(const ConnectionMaker& makeConnection);

// The process list as the records of SetProcesses; the records point into texts
// the list owns, so it must outlive the call that sends them.
class RunningProcessList
{
  public:
    explicit RunningProcessList(const std::vector<Types::ProcessInfo>& processes);
    ~RunningProcessList();
    RunningProcessList(const RunningProcessList&) = delete;
    RunningProcessList& operator=(const RunningProcessList&) = delete;

    const std::vector<ns1__RunningProcess*>& Records() const { return m_recordView; }

  private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<ns1__RunningProcess*> m_recordView;
};

// The monitored services as the records of SetServices: one per process found,
// or one for a service without processes.
class MonitoredServiceList
{
  public:
    explicit MonitoredServiceList(const std::vector<Types::MonitoredServiceStatus>& services);
    ~MonitoredServiceList();
    MonitoredServiceList(const MonitoredServiceList&) = delete;
    MonitoredServiceList& operator=(const MonitoredServiceList&) = delete;

    const std::vector<ns1__InstalledService*>& Records() const { return m_recordView; }

  private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<ns1__InstalledService*> m_recordView;
};

// Appends the services that the policy profiles monitor and the list lacks, as
// missing and stopped. "web" is found as "web" or "web.service".
std::vector<Data::ServiceInfo> AddPolicyServices(std::vector<Data::ServiceInfo> services,
                                                 const std::vector<MonitoredServicesProfile>& profiles);

// GET_PROCESSES: nothing is sent when no process can be listed.
void SendProcesses(const Data::IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                   const std::string& computerId, const ConnectionMaker& makeConnection = {});
// GET_SERVICES: nothing is sent without a service monitor (an empty optional).
void SendServices(const std::optional<std::vector<Types::MonitoredServiceStatus>>& services,
                  const std::string& computerId, const ConnectionMaker& makeConnection = {});
// GET_ALL_SERVICES: nothing is sent when the services cannot be listed.
void SendAllServices(const Data::IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                     const std::vector<MonitoredServicesProfile>& profiles, const std::string& computerId,
                     const ConnectionMaker& makeConnection = {});
} // namespace Core
