#pragma once

// The commands that upload what the monitors have measured: web sites and
// their response times, ping-response targets and ping histories, TLS
// certificates, monitored ports. Each runs on a command thread, copies the
// results under their owner's lock, builds the server's records from the copy
// and uploads them with one new Connection; nothing is measured here.
//
//   InstallQueryCommandHandlers(DaemonCommandDispatcher());

#include "config/ConfigurationValues.h"
#include "data/DriveTypes.h"
#include "data/NetworkTypes.h"
#include "monitoring/Ping.h"
#include "monitoring/TargetWatchers.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CommandDispatcher;
class Connection;

// Rows of the upload records, as plain values (tests compare them).
struct WebUrlRow
{
    std::string key, name, url;
    int status = 0; // ns1__WebUrlStatus
    std::string statusString;
    int responseTime = 0;
    int responseCode = 0;
};
struct CertificateRow
{
    std::string server;
    int port = 0;
    int status = 0; // ns1__SSLCertificateStatus
    std::string statusString;
};
struct PortRow
{
    int number = 0;
    std::string name;
    bool localComputer = true;
    std::string remoteComputer; // empty: absent
    bool open = false;
    bool udp = false;
};
struct PingResponseRow
{
    std::string identifier, address, name;
    int lastResult = 0; // ns1__PingResponseResultType
    std::string lastResultText;
};

std::vector<WebUrlRow> WebUrlRows(const WebSiteStatusMap& statuses);
std::vector<CertificateRow> CertificateRows(const CertificateStatusMap& statuses, bool debug);
std::vector<PortRow> PortRows(const PortStatusMap& statuses);
std::vector<PingResponseRow>
PingResponseRows(const std::vector<PingResponseEntry>& targets,
                 const std::map<std::string, Monitoring::PingResponseStatus>& results);

using UploadConnection = std::function<std::unique_ptr<Connection>()>;

// The uploads; each opens its connection only after its copy was taken.
void SendUrls(const std::string& computerId, const UploadConnection& connect);
void SendUrlResponseHistory(const std::string& computerId, const std::string& key,
                            const UploadConnection& connect);
void SendPingResponses(const std::shared_ptr<Monitoring::Ping>& ping,
                       const std::vector<PingResponseEntry>& targets, const std::string& computerId,
                       const UploadConnection& connect);
void SendPingResponseHistory(const std::shared_ptr<Monitoring::Ping>& ping, const std::string& identifier,
                             const std::string& computerId, const UploadConnection& connect);
// supportsHistories asks the server whether it keeps one history per host.
void SendPingHistory(const std::shared_ptr<Monitoring::Ping>& ping,
                     const std::function<bool()>& supportsHistories, const std::string& computerId,
                     const UploadConnection& connect);
void SendSslCertificates(const std::string& computerId, bool debug, const UploadConnection& connect);
void SendPortStatuses(const std::string& computerId, const UploadConnection& connect);

namespace Util
{
class IUtilFactory;
} // namespace Util
namespace Data
{
class IDataSource;
} // namespace Data

struct HardDriveRow
{
    std::string id, name, description, totalSize, freeSize;
    int freePercentage = 0;
    int freeSizeMB = 0;
};
struct NetworkStatusRow
{
    std::string name, type, ipAddresses, status, downloadPerSecond, uploadPerSecond;
    double downloadPerSecondValue = 0;
    double uploadPerSecondValue = 0;
};
std::vector<HardDriveRow> HardDriveRows(const std::vector<Types::DriveInfo>& drives);
// Adapters without a usage entry are left out.
std::vector<NetworkStatusRow> NetworkStatusRows(const std::vector<Types::NetworkAdapter>& adapters,
                                                const std::vector<Types::NetworkUsage>& usage);

// GET_LOGGEDINUSERS, GET_HARDDRIVES, GET_NETWORKSTATUS from the data source's
// collectors: nothing is sent without the data source or a list.
void SendLoggedInUsers(Data::IDataSource* dataSource, const std::string& computerId,
                       const UploadConnection& connect);
void SendHardDrives(Data::IDataSource* dataSource, const std::string& computerId,
                    const UploadConnection& connect);
void SendNetworkStatuses(Data::IDataSource* dataSource, const std::string& computerId,
                         const UploadConnection& connect);
// GET_NETWORK_HISTORY: the interface's sent and received rates; an unknown
// name sends two empty lists, an empty one nothing.
void SendNetworkHistory(const std::string& computerId, const std::string& interfaceName,
                        const UploadConnection& connect);

// GET_CPU_HISTORY and GET_MEMORY_HISTORY: the short histories of the
// collection pass, also when empty.
void SendCpuHistory(const std::string& computerId, const UploadConnection& connect);
void SendMemoryHistory(const std::string& computerId, const UploadConnection& connect);
// GET_SYSTEM_FIELDS: nothing without the system fields object.
void SendSystemFields(const std::string& computerId, const UploadConnection& connect);
// GET_INSTALLED_APPLICATIONS: nothing when the package manager gives no list.
void SendInstalledApplications(const Util::IUtilFactory& utilFactory, const std::string& computerId,
                               const UploadConnection& connect);
// CHANGE_GROUP: stores the group in the configuration; nothing is uploaded.
void ChangeGroup(const std::string& group);

// The above and GET_URLS, GET_URL_RESPONSE_TIME_HISTORY, GET_PING_RESPONSES,
// GET_PING_RESPONSE_HISTORY, GET_PING_HISTORY, GET_SSL_CERTIFICATES and
// GET_PORT_STATUS on the dispatcher's command threads.
void InstallQueryCommandHandlers(CommandDispatcher& dispatcher);
