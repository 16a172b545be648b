#include "daemon/commands/QueryCommands.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/MonitoringEntries.h"
#include "core/LoggedInUsersPayload.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RecordHelpers.h"
#include "daemon/monitoring/DataCollection.h"
#include "daemon/monitoring/UserSessions.h"
#include "data/IDataSource.h"
#include "soap/client/Connection.h"
#include "util/Encoding.h"
#include "util/IPackageManager.h"
#include "util/IUtilFactory.h"
#include "util/LogText.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>

namespace
{
std::unique_ptr<Connection> Open(const UploadConnection& connect)
{
    return connect ? connect() : CreateConnection();
}

// Texts that records point to; a deque keeps every text where it is.
class Texts
{
  public:
    std::string* Add(std::string text)
    {
        m_texts.push_back(std::move(text));
        return &m_texts.back();
    }

  private:
    std::deque<std::string> m_texts;
};

// Records made from rows; they point into this object, which must outlive the
// call that sends them.
template <typename Record> class Records
{
  public:
    explicit Records(std::size_t count) : m_records(count)
    {
        for (Record& record : m_records)
            m_view.push_back(&record);
    }
    Record& operator[](std::size_t index) { return m_records[index]; }
    const std::vector<Record*>& View() const { return m_view; }
    Texts texts;
    std::time_t now = std::time(nullptr);

  private:
    std::vector<Record> m_records;
    std::vector<Record*> m_view;
};

std::string LogText(const std::string& text)
{
    return Util::LogSafeText(text);
}

std::vector<LONG64> ToTimes(const std::list<std::int64_t>& values)
{
    return std::vector<LONG64>(values.begin(), values.end());
}

int WholeMilliseconds(double elapsed)
{
    if (!(elapsed >= 0) || elapsed >= static_cast<double>(std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int>(elapsed);
}

int WebUrlStatusOf(int code)
{
    if (code >= 200 && code <= 399)
        return ns1__WebUrlStatus__SUCCESS;
    if (code >= 400 && code <= 599)
        return ns1__WebUrlStatus__ERROR;
    return ns1__WebUrlStatus__UNKNOWN;
}
} // namespace

std::vector<WebUrlRow> WebUrlRows(const WebSiteStatusMap& statuses)
{
    std::vector<WebUrlRow> rows;
    for (const auto& [site, result] : statuses)
    {
        WebUrlRow row;
        row.key = UrlResponseHistoryKey(site);
        row.name = site.Name;
        row.url = site.Url;
        // A check that answered within the first millisecond has no error
        // either: it is reported as the answer it was, with time 0.
        if (WholeMilliseconds(result.elapsed_ms) != 0 || (!result.error_text && result.response_code != 0))
        {
            char elapsed[64];
            std::snprintf(elapsed, sizeof elapsed, "%f", result.elapsed_ms);
            row.responseTime = WholeMilliseconds(result.elapsed_ms);
            row.responseCode = result.response_code;
            row.statusString = result.status_text + " " + elapsed + "ms response time";
            row.status = WebUrlStatusOf(result.response_code);
        }
        else
        {
            row.statusString = "Error: " + result.error_text.value_or(result.status_text);
            row.status = ns1__WebUrlStatus__ERROR;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<CertificateRow> CertificateRows(const CertificateStatusMap& statuses, bool debug)
{
    std::vector<CertificateRow> rows;
    for (const auto& [certificate, result] : statuses)
    {
        CertificateRow row;
        row.server = certificate.Server;
        row.port = certificate.Port;
        const std::string days = std::to_string(result.days_left);
        bool expiryRule = true;
        if (result.error)
        {
            row.status = ns1__SSLCertificateStatus__INVALID;
            row.statusString = *result.error;
            expiryRule = false;
            if (debug)
                OVIK_LOG(debug) << "SSL Certificate: url: " << LogText(row.server)
                                << ", error: " << LogText(*result.error);
        }
        else if (result.identity_error)
        {
            row.status = ns1__SSLCertificateStatus__WARNING;
            row.statusString = *result.identity_error;
            if (debug)
                OVIK_LOG(debug) << "SSL Certificate: url: " << LogText(row.server)
                                << ", days until expire: " << days
                                << ", warrning: " << LogText(*result.identity_error);
        }
        else if (result.status)
        {
            row.status = ns1__SSLCertificateStatus__VALID;
            row.statusString = *result.status;
            if (debug)
                OVIK_LOG(debug) << "SSL Certificate: url: " << LogText(row.server)
                                << ", days until expire: " << days << ", status: " << LogText(*result.status);
        }
        else
        {
            row.status = ns1__SSLCertificateStatus__UNKNOWN;
            row.statusString = "Unknown";
            expiryRule = false;
        }
        if (expiryRule)
        {
            if (result.days_left > 1)
                row.statusString += ", expires in " + days + " days";
            else if (result.days_left == 0)
                row.statusString += ", expire today";
            else if (result.days_left < 0)
            {
                row.statusString =
                    "Expired " + std::to_string(-static_cast<long long>(result.days_left)) + " days ago";
                row.status = ns1__SSLCertificateStatus__INVALID;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<PortRow> PortRows(const PortStatusMap& statuses)
{
    std::vector<PortRow> rows;
    for (const auto& [port, open] : statuses)
    {
        PortRow row;
        row.number = port.Number;
        row.name = port.Name;
        row.open = open;
        row.udp = port.Type == 1;
        if (port.Type == 0 && !port.Address.empty())
        {
            row.localComputer = false;
            row.remoteComputer = port.Address;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<PingResponseRow>
PingResponseRows(const std::vector<PingResponseEntry>& targets,
                 const std::map<std::string, Monitoring::PingResponseStatus>& results)
{
    std::vector<PingResponseRow> rows;
    for (const PingResponseEntry& target : targets)
    {
        PingResponseRow row;
        row.identifier = PingResponseEntryKey(target);
        row.address = target.Address;
        row.name = target.Alias.empty() ? target.Address : target.Alias;
        const auto found = results.find(row.identifier);
        if (found == results.end())
        {
            row.lastResult = ns1__PingResponseResultType__NORMAL;
            row.lastResultText = "Checking...";
        }
        else
        {
            // The monitor's own verdict: a fixed WARNING would show every host as failing.
            row.lastResult = found->second.resultType;
            row.lastResultText = found->second.resultText;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void SendUrls(const std::string& computerId, const UploadConnection& connect)
{
    const std::vector<WebUrlRow> rows = WebUrlRows(GetWebSiteStatuses());
    Records<ns1__WebUrl> records(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        ns1__WebUrl& record = records[i];
        record.Key = records.texts.Add(rows[i].key);
        record.Name = records.texts.Add(rows[i].name);
        record.Url = records.texts.Add(rows[i].url);
        record.Status = static_cast<ns1__WebUrlStatus>(rows[i].status);
        record.StatusString = records.texts.Add(rows[i].statusString);
        record.LastChecked = &records.now;
        record.ResponseTime = rows[i].responseTime;
        record.ResponseCode = rows[i].responseCode;
    }
    auto connection = Open(connect);
    if (connection && !connection->setUrls(computerId, records.View()))
        OVIK_LOG(error) << "Error sending websites responses " << connection->getLastError();
}

void SendUrlResponseHistory(const std::string& computerId, const std::string& key,
                            const UploadConnection& connect)
{
    if (key.empty())
        return;
    const std::vector<LONG64> times = ToTimes(GetUrlResponseHistory(key));
    auto connection = Open(connect);
    if (connection && !connection->setUrlResponseHistory(computerId, key, times))
        OVIK_LOG(error) << "Error sending website response history " << connection->getLastError();
}

void SendPingResponses(const std::shared_ptr<Monitoring::Ping>& ping,
                       const std::vector<PingResponseEntry>& targets, const std::string& computerId,
                       const UploadConnection& connect)
{
    if (!ping)
        return;
    const std::vector<PingResponseRow> rows = PingResponseRows(targets, ping->GetPingResponses());
    Records<ns1__PingResponseResult> records(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        ns1__PingResponseResult& record = records[i];
        record.Identifier = records.texts.Add(rows[i].identifier);
        record.Address = records.texts.Add(rows[i].address);
        record.Name = records.texts.Add(rows[i].name);
        record.LastResult = static_cast<ns1__PingResponseResultType>(rows[i].lastResult);
        record.LastResultText = records.texts.Add(rows[i].lastResultText);
    }
    auto connection = Open(connect);
    if (connection && !connection->setPingResponses(computerId, records.View()))
        OVIK_LOG(error) << "Error sending ping responses " << connection->getLastError();
}

void SendPingResponseHistory(const std::shared_ptr<Monitoring::Ping>& ping, const std::string& identifier,
                             const std::string& computerId, const UploadConnection& connect)
{
    if (!ping || identifier.empty())
        return;
    const auto histories = ping->GetPingResponseHistory();
    const auto found = histories.find(identifier);
    const std::vector<LONG64> times =
        found == histories.end() ? std::vector<LONG64>{} : ToTimes(found->second);
    auto connection = Open(connect);
    if (connection && !connection->setPingResponseHistory(computerId, identifier, times))
        OVIK_LOG(error) << "Error sending ping response history " << connection->getLastError();
}

void SendPingHistory(const std::shared_ptr<Monitoring::Ping>& ping,
                     const std::function<bool()>& supportsHistories, const std::string& computerId,
                     const UploadConnection& connect)
{
    if (!ping)
        return;
    std::map<std::string, std::vector<LONG64>> histories;
    for (const auto& [host, results] : ping->GetPingHistory())
        histories[host] = ToTimes(results);
    auto connection = Open(connect);
    if (!connection)
        return;
    if (supportsHistories && supportsHistories())
    {
        if (!connection->setPingHistories(computerId, histories))
            OVIK_LOG(error) << "Failed setPingHistories: " << connection->getLastError();
        return;
    }
    const std::string host = histories.empty() ? std::string() : histories.begin()->first;
    const std::vector<LONG64> times = histories.empty() ? std::vector<LONG64>{} : histories.begin()->second;
    if (!connection->setPingHistory(computerId, host, times))
        OVIK_LOG(error) << "Failed setPingHistory: " << connection->getLastError();
}

void SendSslCertificates(const std::string& computerId, bool debug, const UploadConnection& connect)
{
    const std::vector<CertificateRow> rows = CertificateRows(GetCertificateStatuses(), debug);
    Records<ns1__SSLCertificate> records(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        ns1__SSLCertificate& record = records[i];
        record.ServerName = records.texts.Add(rows[i].server);
        record.Port = rows[i].port;
        record.Status = static_cast<ns1__SSLCertificateStatus>(rows[i].status);
        record.StatusString = records.texts.Add(rows[i].statusString);
        record.LastChecked = &records.now;
    }
    auto connection = Open(connect);
    if (connection && !connection->setSSLCertificates(computerId, records.View()))
        OVIK_LOG(error) << "Error sending certificates " << connection->getLastError();
}

void SendPortStatuses(const std::string& computerId, const UploadConnection& connect)
{
    const std::vector<PortRow> rows = PortRows(GetPortStatuses());
    Records<ns1__PortStatus> records(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        ns1__PortStatus& record = records[i];
        record.Number = rows[i].number;
        record.Name = records.texts.Add(rows[i].name);
        record.LocalComputer = rows[i].localComputer;
        record.RemoteComputer =
            rows[i].remoteComputer.empty() ? nullptr : records.texts.Add(rows[i].remoteComputer);
        record.Status = rows[i].open ? ns1__PortStatusType__OPENED : ns1__PortStatusType__CLOSED;
        record.ProtocolType = rows[i].udp ? ns1__PortProtocolType__UDP : ns1__PortProtocolType__TCP;
    }
    if (auto connection = Open(connect))
        connection->setPortStatuses(computerId, records.View());
}

void SendCpuHistory(const std::string& computerId, const UploadConnection& connect)
{
    std::vector<int> history;
    {
        std::lock_guard<std::mutex> lock(g_cpuMutex);
        history.assign(g_cpuHistory.begin(), g_cpuHistory.end());
    }
    if (auto connection = Open(connect))
        connection->setCPUHistory(computerId, history);
}

void SendMemoryHistory(const std::string& computerId, const UploadConnection& connect)
{
    std::vector<int> history;
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        history.assign(g_memoryHistory.begin(), g_memoryHistory.end());
    }
    if (auto connection = Open(connect))
        connection->setMemoryHistory(computerId, history);
}

void SendSystemFields(const std::string& computerId, const UploadConnection& connect)
{
    const auto systemFields = std::atomic_load(&g_systemFields);
    if (!systemFields)
        return;
    const std::vector<Core::SystemFields::Field> fields = systemFields->GetFields();
    Records<ns1__SystemFieldData> records(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        records[i].FieldType = fields[i].first;
        records[i].Content = records.texts.Add(fields[i].second);
    }
    OVIK_LOG(debug) << "Sending system fields data with hash " << systemFields->GetHash();
    if (auto connection = Open(connect))
        connection->setAdaptedSystemFields(computerId, records.View());
}

void SendInstalledApplications(const Util::IUtilFactory& utilFactory, const std::string& computerId,
                               const UploadConnection& connect)
{
    OVIK_LOG(debug) << "Gathering applications...";
    const std::unique_ptr<Util::IPackageManager> packageManager = utilFactory.CreatePackageManager();
    const std::optional<std::vector<Util::Package>> packages =
        packageManager ? packageManager->GetInstalledPackages() : std::nullopt;
    if (!packages)
    {
        OVIK_LOG(warning) << "No application list to send: the package manager gave none";
        return;
    }
    Records<ns1__InstalledApplication> records(packages->size());
    std::string* publisher = records.texts.Add(std::string());
    for (std::size_t i = 0; i < packages->size(); ++i)
    {
        records[i].Name = records.texts.Add((*packages)[i].name);
        records[i].Version = records.texts.Add((*packages)[i].version);
        records[i].Publisher = publisher;
        records[i].CanUninstall = false;
    }
    if (auto connection = Open(connect))
        connection->setInstalledApplications(computerId, records.View());
}

void ChangeGroup(const std::string& group)
{
    OVIK_LOG(debug) << "Change group name to: " << LogText(group);
    Configuration::Instance().SetComputerGroup(group);
}

std::vector<HardDriveRow> HardDriveRows(const std::vector<Types::DriveInfo>& drives)
{
    std::vector<HardDriveRow> rows;
    for (const Types::DriveInfo& drive : drives)
    {
        HardDriveRow row;
        row.id = std::to_string(drive.fileSystemId);
        row.name = drive.mountPoint;
        row.description = drive.device + ", " + drive.fileSystemType;
        row.totalSize = Util::FormatByteSize(drive.totalBytes, true);
        row.freeSize = Util::FormatByteSize(drive.freeBytes, true);
        // Two zeros give no percentage; an empty drive reads 0, not a NaN cast to int.
        const double percentage = Util::CalculatePercentage(drive.freeBytes, drive.totalBytes);
        row.freePercentage = std::isfinite(percentage) ? static_cast<int>(percentage) : 0;
        // Some network and FUSE file systems report petabytes free, more
        // megabytes than an int holds: those read as the largest count.
        const double freeMB = std::round(static_cast<double>(drive.freeBytes) / 1e6);
        row.freeSizeMB = freeMB < static_cast<double>(std::numeric_limits<int>::max())
                             ? static_cast<int>(freeMB)
                             : std::numeric_limits<int>::max();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<NetworkStatusRow> NetworkStatusRows(const std::vector<Types::NetworkAdapter>& adapters,
                                                const std::vector<Types::NetworkUsage>& usage)
{
    std::vector<NetworkStatusRow> rows;
    for (const Types::NetworkAdapter& adapter : adapters)
    {
        const auto found = std::find_if(usage.begin(), usage.end(),
                                        [&](const Types::NetworkUsage& entry)
                                        { return entry.interfaceName == adapter.name; });
        if (found == usage.end())
            continue;
        NetworkStatusRow row;
        row.name = adapter.name;
        row.type = adapter.type;
        row.ipAddresses = FirstIPv4Address(adapter.addresses);
        row.status = adapter.isUp ? "Up" : "Down";
        row.downloadPerSecondValue = static_cast<double>(found->receivedBytesPerSecond);
        row.uploadPerSecondValue = static_cast<double>(found->sentBytesPerSecond);
        row.downloadPerSecond = Util::FormatByteSize(found->receivedBytesPerSecond, true) + "/s";
        row.uploadPerSecond = Util::FormatByteSize(found->sentBytesPerSecond, true) + "/s";
        rows.push_back(std::move(row));
    }
    return rows;
}

void SendLoggedInUsers(Data::IDataSource* dataSource, const std::string& computerId,
                       const UploadConnection& connect)
{
    OVIK_LOG(debug) << "Gathering login users...";
    if (!dataSource || !dataSource->IsRunning() || !dataSource->GetOsCollector())
        return;
    std::optional<std::vector<Types::LoggedInUser>> sessions;
    {
        // Waits for a log-on cycle in progress, released before the upload.
        std::lock_guard<std::mutex> lock(g_loggedInUsersMutex);
        sessions = dataSource->GetOsCollector()->GetLoggedInUsers();
    }
    if (!sessions)
        return;
    const LoggedInUsersPayload payload(*sessions);
    if (auto connection = Open(connect))
        connection->setLoggedInUsers(computerId, payload.Records());
}

void SendHardDrives(Data::IDataSource* dataSource, const std::string& computerId,
                    const UploadConnection& connect)
{
    OVIK_LOG(debug) << "Gathering hard drives...";
    if (!dataSource || !dataSource->IsRunning() || !dataSource->GetDriveCollector())
        return;
    const auto drives = dataSource->GetDriveCollector()->GetDrivesList();
    if (!drives)
        return;
    const std::vector<HardDriveRow> rows = HardDriveRows(*drives);
    Records<ns1__HardDrive> records(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        ns1__HardDrive& record = records[i];
        record.Id = records.texts.Add(rows[i].id);
        record.Name = records.texts.Add(rows[i].name);
        record.Description = records.texts.Add(rows[i].description);
        record.TotalSize = records.texts.Add(rows[i].totalSize);
        record.FreeSize = records.texts.Add(rows[i].freeSize);
        record.FreePercentage = rows[i].freePercentage;
        record.FreeSizeMB = rows[i].freeSizeMB;
        record.SizeWarning = false;
    }
    if (auto connection = Open(connect))
        connection->setHardDrives(computerId, records.View());
}

void SendNetworkStatuses(Data::IDataSource* dataSource, const std::string& computerId,
                         const UploadConnection& connect)
{
    OVIK_LOG(debug) << "Gathering network stats...";
    if (!dataSource || !dataSource->IsRunning() || !dataSource->GetNetworkCollector())
        return;
    const auto& network = dataSource->GetNetworkCollector();
    const auto adapters = network->GetAdapterList();
    const auto usage = network->GetNetworkUsage();
    if (!adapters || adapters->empty() || !usage)
        return;
    const std::vector<NetworkStatusRow> rows = NetworkStatusRows(*adapters, *usage);
    Records<ns1__NetworkStatus> records(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        ns1__NetworkStatus& record = records[i];
        record.Id = records.texts.Add(rows[i].name);
        record.Name = records.texts.Add(rows[i].name);
        record.Type = records.texts.Add(rows[i].type);
        record.IPAddresses = records.texts.Add(rows[i].ipAddresses);
        record.Status = records.texts.Add(rows[i].status);
        record.DownloadPerSecondValue = rows[i].downloadPerSecondValue;
        record.UploadPerSecondValue = rows[i].uploadPerSecondValue;
        record.DownloadPerSecond = records.texts.Add(rows[i].downloadPerSecond);
        record.UploadPerSecond = records.texts.Add(rows[i].uploadPerSecond);
    }
    auto connection = Open(connect);
    if (connection && !connection->setNetworkStatuses(computerId, records.View()) &&
        !connection->getLastError().empty())
        OVIK_LOG(error) << "Error sending network statuses: " << connection->getLastError();
}

void SendNetworkHistory(const std::string& computerId, const std::string& interfaceName,
                        const UploadConnection& connect)
{
    if (interfaceName.empty())
    {
        OVIK_LOG(error) << "Can not send network history for empty or null id";
        return;
    }
    std::vector<double> upload, download;
    {
        std::lock_guard<std::mutex> lock(g_networkHistoryMutex);
        if (const auto sent = g_networkSentHistory.find(interfaceName); sent != g_networkSentHistory.end())
            upload.assign(sent->second.begin(), sent->second.end());
        if (const auto received = g_networkReceivedHistory.find(interfaceName);
            received != g_networkReceivedHistory.end())
            download.assign(received->second.begin(), received->second.end());
    }
    auto connection = Open(connect);
    if (connection && !connection->setNetworkHistory(computerId, interfaceName, upload, download))
        OVIK_LOG(error) << "Error sending network history: " << connection->getLastError();
}

void InstallQueryCommandHandlers(CommandDispatcher& dispatcher)
{
    CommandDispatcher* const owner = &dispatcher;
    auto id = [owner]
    {
        const CommandEnvironment& environment = owner->Environment();
        return environment.computerId ? environment.computerId() : std::string();
    };
    auto argument = [](const ns1__Request& request)
    { return request.Arguments ? *request.Arguments : std::string(); };
    auto debug = [owner]
    {
        const CommandEnvironment& environment = owner->Environment();
        return environment.isDebug ? environment.isDebug() : Configuration::Instance().GetDebug();
    };
    auto simple = [owner, id](int code, std::function<void(const std::string&, const UploadConnection&)> send)
    {
        owner->SetHandler(code,
                          [owner, id, code, send](const ns1__Request&)
                          {
                              owner->StartCommandThread(
                                  code,
                                  [send, computerId = id(), connect = owner->Environment().createConnection]
                                  { send(computerId, connect); });
                              return HandlerResult::Continue;
                          });
    };
    // The history commands name their key; without one nothing is started.
    auto keyed =
        [owner, id,
         argument](int code,
                   std::function<void(const std::string&, const std::string&, const UploadConnection&)> send)
    {
        owner->SetHandler(
            code,
            [owner, id, argument, code, send](const ns1__Request& request)
            {
                const std::string key = argument(request);
                if (key.empty())
                {
                    OVIK_LOG(warning) << CommandDisplayName(code) << " without a key: nothing sent";
                    return HandlerResult::Continue;
                }
                owner->StartCommandThread(
                    code, [send, key, computerId = id(), connect = owner->Environment().createConnection]
                    { send(computerId, key, connect); });
                return HandlerResult::Continue;
            });
    };

    simple(ns1__Command__GET_USCOREURLS, SendUrls);
    keyed(ns1__Command__GET_USCOREURL_USCORERESPONSE_USCORETIME_USCOREHISTORY, SendUrlResponseHistory);
    simple(ns1__Command__GET_USCOREPING_USCORERESPONSES,
           [](const std::string& computerId, const UploadConnection& connect)
           {
               SendPingResponses(std::atomic_load(&g_ping), Configuration::Instance().GetPingResponses(),
                                 computerId, connect);
           });
    keyed(ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY,
          [](const std::string& computerId, const std::string& identifier, const UploadConnection& connect)
          { SendPingResponseHistory(std::atomic_load(&g_ping), identifier, computerId, connect); });
    simple(ns1__Command__GET_USCOREPING_USCOREHISTORY,
           [](const std::string& computerId, const UploadConnection& connect)
           { SendPingHistory(std::atomic_load(&g_ping), ServerSupportsPingHistories, computerId, connect); });
    simple(ns1__Command__GET_USCORESSL_USCORECERTIFICATES,
           [debug](const std::string& computerId, const UploadConnection& connect)
           { SendSslCertificates(computerId, debug(), connect); });
    simple(ns1__Command__GET_USCOREPORT_USCORESTATUS, SendPortStatuses);
    simple(ns1__Command__GET_USCORELOGGEDINUSERS,
           [](const std::string& computerId, const UploadConnection& connect)
           { SendLoggedInUsers(std::atomic_load(&g_dataSource).get(), computerId, connect); });
    simple(ns1__Command__GET_USCOREHARDDRIVES,
           [](const std::string& computerId, const UploadConnection& connect)
           { SendHardDrives(std::atomic_load(&g_dataSource).get(), computerId, connect); });
    simple(ns1__Command__GET_USCORENETWORKSTATUS,
           [](const std::string& computerId, const UploadConnection& connect)
           { SendNetworkStatuses(std::atomic_load(&g_dataSource).get(), computerId, connect); });
    // Without a name there is nothing to look up: no thread for it.
    owner->SetHandler(ns1__Command__GET_USCORENETWORK_USCOREHISTORY,
                      [owner, id](const ns1__Request& request)
                      {
                          if (!request.Arguments)
                          {
                              OVIK_LOG(error) << "Can not send network history for empty or null id";
                              return HandlerResult::Continue;
                          }
                          owner->StartCommandThread(ns1__Command__GET_USCORENETWORK_USCOREHISTORY,
                                                    [name = *request.Arguments, computerId = id(),
                                                     connect = owner->Environment().createConnection]
                                                    { SendNetworkHistory(computerId, name, connect); });
                          return HandlerResult::Continue;
                      });
    simple(ns1__Command__GET_USCORECPU_USCOREHISTORY, SendCpuHistory);
    simple(ns1__Command__GET_USCOREMEMORY_USCOREHISTORY, SendMemoryHistory);
    simple(ns1__Command__GET_USCORESYSTEM_USCOREFIELDS, SendSystemFields);
    const Util::IUtilFactory* utilFactory = owner->Environment().utilFactory;
    if (utilFactory)
        simple(ns1__Command__GET_USCOREINSTALLED_USCOREAPPLICATIONS,
               [utilFactory](const std::string& computerId, const UploadConnection& connect)
               { SendInstalledApplications(*utilFactory, computerId, connect); });
    // A command without an argument stores nothing: a missing name is no
    // request for an empty group.
    owner->SetHandler(ns1__Command__CHANGE_USCOREGROUP,
                      [owner, argument](const ns1__Request& request)
                      {
                          if (!request.Arguments)
                          {
                              OVIK_LOG(warning) << "Change group without a group name: nothing changed";
                              return HandlerResult::Continue;
                          }
                          owner->StartCommandThread(ns1__Command__CHANGE_USCOREGROUP,
                                                    [group = argument(request)] { ChangeGroup(group); });
                          return HandlerResult::Continue;
                      });
}
