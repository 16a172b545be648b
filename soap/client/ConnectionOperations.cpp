// The server operations of Connection: each builds its request on the stack,
// pointing at the caller's values, and hands back what the answer holds.

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "soap/client/Connection.h"
#include "soap/client/ConnectionCall.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace
{
// The server reads these as numbers of its own enumerations: Linux, x64.
constexpr int LinuxOs = 5;
constexpr int X64Architecture = 1;
constexpr int LinuxComputerType = 2;
constexpr const char* BuildNumber = "2025011521";

std::string* Text(const std::string& text)
{
    // Requests only read what they point at.
    return const_cast<std::string*>(&text);
}

int AccountId(const std::string& text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

template <typename Item> std::vector<Item*> Copy(const std::vector<Item*>* items)
{
    return items ? *items : std::vector<Item*>();
}

// The runtime never reports a missing operation itself; a server that lacks
// one answers with a client fault that says it did not recognise the action.
bool IsUnknownOperationFault(const char* faultString)
{
    return faultString && std::strstr(faultString, "did not recognize the value of HTTP Header SOAPAction");
}

bool IsConnectionFailure(int code)
{
    return code == SOAP_TCP_ERROR || code == SOAP_SSL_ERROR;
}
} // namespace

// An operation that hands out what the answer holds: that lives in the
// context until the connection goes.
#define OVIK_CALL(Op, request, response)                                                                     \
    (answersHandedOut = true,                                                                                \
     call(&TessalineSoapProxy::send_##Op, &TessalineSoapProxy::recv_##Op, request, response))
// An operation that hands nothing out: what its exchange allocated goes when
// it ends.
#define OVIK_SEND(Op, request, response)                                                                     \
    endOperation(call(&TessalineSoapProxy::send_##Op, &TessalineSoapProxy::recv_##Op, request, response))

std::vector<ns1__Request*> Connection::registerLinuxComputer(ns1__ComputerInformation* computer)
{
    lastError.clear();
    _ns1__RegisterLinuxComputer request;
    _ns1__RegisterLinuxComputerResponse response;
    credentials(request);
    request.computer = computer;
    if (!OVIK_CALL(RegisterLinuxComputer, request, response))
        return {};
    if (!response.RegisterLinuxComputerResult)
    {
        lastError = "Empty response";
        return {};
    }
    return response.RegisterLinuxComputerResult->Request;
}

std::vector<ns1__Request*> Connection::registerOnline(const std::string& id)
{
    lastError.clear();
    _ns1__RegisterOnline request;
    _ns1__RegisterOnlineResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    if (!OVIK_CALL(RegisterOnline, request, response))
        return {};
    if (!response.RegisterOnlineResult)
    {
        lastError = "Empty response online";
        return {};
    }
    return response.RegisterOnlineResult->Request;
}

ns1__ServerInfo* Connection::getServerInfoForAccount()
{
    lastError.clear();
    _ns1__GetServerInfoForAccount request;
    _ns1__GetServerInfoForAccountResponse response;
    credentials(request);
    if (!OVIK_CALL(GetServerInfoForAccount, request, response))
        return nullptr;
    return response.GetServerInfoForAccountResult;
}

ns1__AgentCommunicationData* Connection::getAgentCommunicationData(const std::string& id)
{
    lastError.clear();
    _ns1__GetAgentCommunicationData request;
    _ns1__GetAgentCommunicationDataResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    answersHandedOut = true;
    const int code = exchange(&TessalineSoapProxy::send_GetAgentCommunicationData,
                              &TessalineSoapProxy::recv_GetAgentCommunicationData, request, response);
    if (code == SOAP_NO_METHOD ||
        (code == SOAP_CLI_FAULT && IsUnknownOperationFault(proxy.soap_fault_string())))
        throw Types::EndpointNotFoundException();
    if (code != SOAP_OK)
    {
        setError(code);
        return nullptr;
    }
    return response.GetAgentCommunicationDataResult;
}

std::vector<ns1__Notification*> Connection::getCurrentNotificationsForComputer(const std::string& id)
{
    lastError.clear();
    _ns1__GetCurrentNotificationsForComputer request;
    _ns1__GetCurrentNotificationsForComputerResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    if (!OVIK_CALL(GetCurrentNotificationsForComputer, request, response) ||
        !response.GetCurrentNotificationsForComputerResult)
        return {};
    return response.GetCurrentNotificationsForComputerResult->Notification;
}

ns1__GroupPolicyAgentResponse* Connection::getGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                          const std::string& serialNumber)
{
    lastError.clear();
    _ns1__GetGroupPolicyBytesByGroupName request;
    _ns1__GetGroupPolicyBytesByGroupNameResponse response;
    credentials(request);
    request.groupName = Text(groupName);
    request.serialNumber = Text(serialNumber);
    if (!OVIK_CALL(GetGroupPolicyBytesByGroupName, request, response))
        return nullptr;
    return response.GetGroupPolicyBytesByGroupNameResult;
}

ns1__GroupPolicyAgentResponse* Connection::getGroupPolicyBytesByIdentifier(const std::string& id,
                                                                           const std::string& serialNumber)
{
    lastError.clear();
    _ns1__GetGroupPolicyBytesByIdentifier request;
    _ns1__GetGroupPolicyBytesByIdentifierResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.serialNumber = Text(serialNumber);
    if (!OVIK_CALL(GetGroupPolicyBytesByIdentifier, request, response))
        return nullptr;
    return response.GetGroupPolicyBytesByIdentifierResult;
}

ns1__GroupPolicyProfilesAdaptedValue*
Connection::getGroupPolicyProfilesAdaptedForComputer(const std::string& id, const std::string& serialNumber)
{
    lastError.clear();
    _ns1__GetGroupPolicyProfilesAdaptedForComputer request;
    _ns1__GetGroupPolicyProfilesAdaptedForComputerResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.serialNumber = Text(serialNumber);
    if (!OVIK_CALL(GetGroupPolicyProfilesAdaptedForComputer, request, response))
        return nullptr;
    return response.GetGroupPolicyProfilesAdaptedForComputerResult;
}

bool Connection::setComputerDetails(const std::string& id, ns1__ComputerDetails* details)
{
    lastError.clear();
    _ns1__SetComputerDetails request;
    _ns1__SetComputerDetailsResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    if (details)
    {
        details->OS = LinuxOs;
        details->Arch = X64Architecture;
    }
    request.details = details;
    return OVIK_SEND(SetComputerDetails, request, response);
}

bool Connection::sendNotification(ns1__Notification* notification)
{
    _ns1__SendNotification request;
    _ns1__SendNotificationResponse response;
    credentials(request);
    request.notification = notification;
    return OVIK_SEND(SendNotification, request, response);
}

bool Connection::setCPUHistory(const std::string& id, const std::vector<int>& percentages)
{
    lastError.clear();
    ns1__ArrayOfInt values;
    values.int_ = percentages;
    ns1__CPUHistory history;
    history.CPUPercentage = &values;
    _ns1__SetCPUHistory request;
    _ns1__SetCPUHistoryResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.cpuHistory = &history;
    return OVIK_SEND(SetCPUHistory, request, response);
}

bool Connection::setMemoryHistory(const std::string& id, const std::vector<int>& percentages)
{
    lastError.clear();
    ns1__ArrayOfInt values;
    values.int_ = percentages;
    ns1__MemoryHistory history;
    history.UsedMemoryPercentage = &values;
    _ns1__SetMemoryHistory request;
    _ns1__SetMemoryHistoryResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.memoryHistory = &history;
    return OVIK_SEND(SetMemoryHistory, request, response);
}

bool Connection::setProcesses(const std::string& id, const std::vector<ns1__RunningProcess*>& processes)
{
    lastError.clear();
    ns1__ArrayOfRunningProcess items;
    items.RunningProcess = processes;
    ns1__RunningProcesses wrapper;
    wrapper.Processes = &items;
    _ns1__SetProcesses request;
    _ns1__SetProcessesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.processes = &wrapper;
    return OVIK_SEND(SetProcesses, request, response);
}

bool Connection::setLoggedInUsers(const std::string& id, const std::vector<ns1__LoggedInUser*>& users)
{
    lastError.clear();
    ns1__ArrayOfLoggedInUser items;
    items.LoggedInUser = users;
    ns1__LoggedInUsers wrapper;
    wrapper.Users = &items;
    _ns1__SetLoggedInUsers request;
    _ns1__SetLoggedInUsersResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.users = &wrapper;
    return OVIK_SEND(SetLoggedInUsers, request, response);
}

bool Connection::setHardDrives(const std::string& id, const std::vector<ns1__HardDrive*>& drives)
{
    lastError.clear();
    ns1__ArrayOfHardDrive items;
    items.HardDrive = drives;
    ns1__HardDrives wrapper;
    wrapper.FileBrowsingEnabled = Configuration::Instance().GetFileBrowsing();
    wrapper.EmailEnabled = false;
    wrapper.Drives = &items;
    _ns1__SetHardDrives request;
    _ns1__SetHardDrivesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.hardDrives = &wrapper;
    return OVIK_SEND(SetHardDrives, request, response);
}

bool Connection::setTerminalState(const std::string& id, ns1__TerminalState* state)
{
    lastError.clear();
    _ns1__SetTerminalState request;
    _ns1__SetTerminalStateResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.state = state;
    return OVIK_SEND(SetTerminalState, request, response);
}

bool Connection::acknowledgeCommandRequest(const std::string& id, int requestId)
{
    lastError.clear();
    _ns1__AcknowledgeCommandRequest request;
    _ns1__AcknowledgeCommandRequestResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.requestId = requestId;
    return OVIK_SEND(AcknowledgeCommandRequest, request, response);
}

ns1__ServiceUpdateInfo* Connection::checkForUpdate()
{
    lastError.clear();
    std::string version = BuildNumber;
    ns1__ServiceCurrentInfo info;
    info.ComputerType = LinuxComputerType;
    info.CurrentVersion = &version;
    info.AgentArchitecture = ns1__AgentArchitectureType__X64;
    info.AgentOS = ns1__AgentOSType__LINUX;
    info.OSVersion = nullptr;
    _ns1__CheckForUpdate request;
    _ns1__CheckForUpdateResponse response;
    request.info = &info;
    if (!OVIK_CALL(CheckForUpdate, request, response))
        return nullptr;
    return response.CheckForUpdateResult;
}

bool Connection::setPingHistory(const std::string& id, const std::string& address,
                                const std::vector<LONG64>& times)
{
    lastError.clear();
    ns1__ArrayOfLong values;
    values.long_ = times;
    ns1__PingHistory history;
    history.Address = Text(address);
    history.LastPingRoundtripTime = &values;
    _ns1__SetPingHistory request;
    _ns1__SetPingHistoryResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.pingHistory = &history;
    return OVIK_SEND(SetPingHistory, request, response);
}

bool Connection::setPingHistories(const std::string& id,
                                  const std::map<std::string, std::vector<LONG64>>& histories)
{
    lastError.clear();
    std::vector<std::unique_ptr<ns1__ArrayOfLong>> values;
    std::vector<std::unique_ptr<ns1__PingHistory>> entries;
    ns1__ArrayOfPingHistory items;
    for (const auto& [address, times] : histories) // ascending key order
    {
        values.push_back(std::make_unique<ns1__ArrayOfLong>());
        values.back()->long_ = times;
        entries.push_back(std::make_unique<ns1__PingHistory>());
        entries.back()->Address = Text(address);
        entries.back()->LastPingRoundtripTime = values.back().get();
        items.PingHistory.push_back(entries.back().get());
    }
    _ns1__SetPingHistories request;
    _ns1__SetPingHistoriesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.pingHistories = &items;
    return OVIK_SEND(SetPingHistories, request, response);
}

bool Connection::registerNetworkInterfacesV2(
    const std::string& id, const std::vector<std::pair<std::string, std::string>>& addresses)
{
    lastError.clear();
    std::map<std::string, std::vector<std::string>> byMac; // ascending byte order of the MAC text
    for (const auto& [address, mac] : addresses)
        byMac[mac].push_back(address);
    std::vector<std::unique_ptr<ns1__ArrayOfString>> lists;
    std::vector<std::unique_ptr<ns1__NetworkInterfaceAddress>> entries;
    ns1__ArrayOfNetworkInterfaceAddress items;
    for (const auto& [mac, ips] : byMac)
    {
        lists.push_back(std::make_unique<ns1__ArrayOfString>());
        lists.back()->string = ips;
        entries.push_back(std::make_unique<ns1__NetworkInterfaceAddress>());
        entries.back()->MacAddress = Text(mac);
        entries.back()->IpV4Addresses = lists.back().get();
        entries.back()->IpV6Addresses = nullptr;
        items.NetworkInterfaceAddress.push_back(entries.back().get());
    }
    ns1__NetworkInterfacesData data;
    data.NetworkInterfaces = &items;
    _ns1__RegisterNetworkInterfacesV2 request;
    _ns1__RegisterNetworkInterfacesV2Response response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.interfaceAddresses = &data;
    return OVIK_SEND(RegisterNetworkInterfacesV2, request, response);
}

bool Connection::setServices(const std::string& id, const std::vector<ns1__InstalledService*>& services)
{
    lastError.clear();
    ns1__ArrayOfInstalledService items;
    items.InstalledService = services;
    ns1__InstalledServices wrapper;
    wrapper.Services = &items;
    _ns1__SetServices request;
    _ns1__SetServicesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.services = &wrapper;
    return OVIK_SEND(SetServices, request, response);
}

bool Connection::setAllServices(const std::string& id, const std::vector<ns1__InstalledService*>& services)
{
    lastError.clear();
    ns1__ArrayOfInstalledService items;
    items.InstalledService = services;
    ns1__InstalledServices wrapper;
    wrapper.Services = &items;
    _ns1__SetAllServices request;
    _ns1__SetAllServicesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.services = &wrapper;
    return OVIK_SEND(SetAllServices, request, response);
}

bool Connection::setComputerStatistics(const std::string& id,
                                       const std::vector<ns1__ComputerStatisticsDetails*>& details)
{
    lastError.clear();
    ns1__ArrayOfComputerStatisticsDetails items;
    items.ComputerStatisticsDetails = details;
    ns1__ComputerStatistics wrapper;
    wrapper.AdHoc = false;
    wrapper.AdHocReportType = nullptr;
    wrapper.Details = &items;
    _ns1__SetComputerStatistics request;
    _ns1__SetComputerStatisticsResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.statistics = &wrapper;
    return OVIK_SEND(SetComputerStatistics, request, response);
}

bool Connection::setPortStatuses(const std::string& id, const std::vector<ns1__PortStatus*>& ports)
{
    lastError.clear();
    ns1__ArrayOfPortStatus items;
    items.PortStatus = ports;
    ns1__PortStatuses wrapper;
    wrapper.Ports = &items;
    _ns1__SetPortStatuses request;
    _ns1__SetPortStatusesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.portStatues = &wrapper;
    return OVIK_SEND(SetPortStatuses, request, response);
}

bool Connection::setNetworkStatuses(const std::string& id, const std::vector<ns1__NetworkStatus*>& statuses)
{
    lastError.clear();
    ns1__ArrayOfNetworkStatus items;
    items.NetworkStatus = statuses;
    ns1__NetworkStatuses wrapper;
    wrapper.Interfaces = &items;
    _ns1__SetNetworkStatuses request;
    _ns1__SetNetworkStatusesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.statuses = &wrapper;
    return OVIK_SEND(SetNetworkStatuses, request, response);
}

bool Connection::setNetworkHistory(const std::string& id, const std::string& interfaceId,
                                   const std::vector<double>& upload, const std::vector<double>& download)
{
    lastError.clear();
    ns1__ArrayOfDecimal downloads;
    downloads.decimal = download;
    ns1__ArrayOfDecimal uploads;
    uploads.decimal = upload;
    ns1__NetworkHistory history;
    history.NetworkInterfaceId = Text(interfaceId);
    history.Download = &downloads;
    history.Upload = &uploads;
    history.UnitOfMeasure = nullptr;
    _ns1__SetNetworkHistory request;
    _ns1__SetNetworkHistoryResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.networkHistory = &history;
    return OVIK_SEND(SetNetworkHistory, request, response);
}

bool Connection::setUrls(const std::string& id, const std::vector<ns1__WebUrl*>& urls)
{
    lastError.clear();
    ns1__ArrayOfWebUrl items;
    items.WebUrl = urls;
    ns1__WebUrls wrapper;
    wrapper.Urls = &items;
    _ns1__SetUrls request;
    _ns1__SetUrlsResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.urls = &wrapper;
    return OVIK_SEND(SetUrls, request, response);
}

bool Connection::setSSLCertificates(const std::string& id,
                                    const std::vector<ns1__SSLCertificate*>& certificates)
{
    lastError.clear();
    ns1__ArrayOfSSLCertificate items;
    items.SSLCertificate = certificates;
    ns1__SSLCertificates wrapper;
    wrapper.Certificates = &items;
    _ns1__SetSSLCertificates request;
    _ns1__SetSSLCertificatesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.certificates = &wrapper;
    return OVIK_SEND(SetSSLCertificates, request, response);
}

bool Connection::setPingResponses(const std::string& id,
                                  const std::vector<ns1__PingResponseResult*>& responses)
{
    lastError.clear();
    ns1__ArrayOfPingResponseResult items;
    items.PingResponseResult = responses;
    ns1__PingResponseResults wrapper;
    wrapper.Items = &items;
    _ns1__SetPingResponses request;
    _ns1__SetPingResponsesResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.responses = &wrapper;
    return OVIK_SEND(SetPingResponses, request, response);
}

bool Connection::setUrlResponseHistory(const std::string& id, const std::string& key,
                                       const std::vector<LONG64>& times)
{
    lastError.clear();
    ns1__ArrayOfLong values;
    values.long_ = times;
    ns1__WebUrlResponseHistory history;
    history.Key = Text(key);
    history.LastResponseTime = &values;
    _ns1__SetUrlResponseHistory request;
    _ns1__SetUrlResponseHistoryResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.urlResponseHistory = &history;
    return OVIK_SEND(SetUrlResponseHistory, request, response);
}

bool Connection::setPingResponseHistory(const std::string& id, const std::string& identifier,
                                        const std::vector<LONG64>& times)
{
    lastError.clear();
    ns1__ArrayOfLong values;
    values.long_ = times;
    ns1__PingResponseResultHistory history;
    history.Identifier = Text(identifier);
    history.ResponseTime = &values;
    _ns1__SetPingResponseHistory request;
    _ns1__SetPingResponseHistoryResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.history = &history;
    return OVIK_SEND(SetPingResponseHistory, request, response);
}

ns1__AutomationTaskData* Connection::getAutomationTaskData(const std::string& systemId,
                                                           ns1__AutomationTaskSerialNumber* taskSerial)
{
    lastError.clear();
    OVIK_LOG(debug) << "Connection::getAutomationTaskData...";
    _ns1__GetAutomationTaskData request;
    _ns1__GetAutomationTaskDataResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.taskSerial = taskSerial;
    if (!OVIK_CALL(GetAutomationTaskData, request, response))
        return nullptr;
    OVIK_LOG(debug) << "Connection::getAutomationTaskData -> SOAP_OK";
    ns1__AutomationTaskData* result = response.GetAutomationTaskDataResult;
    if (!result || !result->Scripts)
    {
        lastError = "Empty response";
        return nullptr;
    }
    OVIK_LOG(debug) << "Connection::getAutomationTaskData -> Get "
                    << result->Scripts->AutomationScriptData.size() << " scripts";
    return result;
}

ns1__AutomationSetTaskProgressResponse*
Connection::setAutomationTaskProgress(const std::string& systemId, ns1__AutomationTaskProgress* progress)
{
    const RetryBackoff backoff = retryBackoff();
    std::chrono::milliseconds delay = backoff.first;
    for (;;)
    {
        lastError.clear();
        _ns1__SetAutomationTaskProgress request;
        _ns1__SetAutomationTaskProgressResponse response;
        credentials(request);
        request.systemIdentifier = Text(systemId);
        request.progress = progress;
        answersHandedOut = true;
        const int code = exchange(&TessalineSoapProxy::send_SetAutomationTaskProgress,
                                  &TessalineSoapProxy::recv_SetAutomationTaskProgress, request, response);
        if (code == SOAP_OK)
        {
            ns1__AutomationSetTaskProgressResponse* result = response.SetAutomationTaskProgressResult;
            if (!result)
                return nullptr;
            if (result->RetryAfter == 0)
                result->RetryAfter = 5;
            else
                OVIK_LOG(debug) << "Connection::setAutomationTaskProgress -> Get" << result->RetryAfter
                                << " RetryAfter value";
            return result;
        }
        setError(code);
        // An endpoint that cannot be used will not improve by waiting.
        if (!IsConnectionFailure(code) || endpoint.empty() || tlsHost.empty())
            return nullptr;
        const ns1__AutomationTaskSerialNumber* serial = progress ? progress->TaskSerial : nullptr;
        OVIK_LOG(warning) << "Failed to send automation script "
                          << " progress (TaskId: " << (serial ? serial->TaskId : 0)
                          << ", TaskExecutionId: " << (serial ? serial->TaskExecutionId : 0)
                          << "):  network connection error. Retry indefinitely ...";
        // Back off instead of hammering an unreachable server; the agent's stop
        // ends the wait.
        if (!waitBeforeRetry(delay))
            return nullptr;
        delay = std::min(delay * 2, backoff.longest);
    }
}

bool Connection::setAutomationRunningTasks(const std::string& systemId, ns1__AutomationRunningTasks* tasks)
{
    lastError.clear();
    _ns1__SetAutomationRunningTasks request;
    _ns1__SetAutomationRunningTasksResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.runningTasks = tasks;
    return OVIK_SEND(SetAutomationRunningTasks, request, response);
}

bool Connection::setAutomationAdHocExecutions(const std::string& systemId,
                                              ns1__AutomationAdHocExecutions* executions)
{
    lastError.clear();
    _ns1__SetAutomationAdHocExecutions request;
    _ns1__SetAutomationAdHocExecutionsResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.value = executions;
    return OVIK_SEND(SetAutomationAdHocExecutions, request, response);
}

ns1__AutomationAdHocScriptData* Connection::getAutomationAdHocScriptData(const std::string& systemId,
                                                                         const std::string& scriptUuid,
                                                                         const std::string& accountId,
                                                                         const std::string& executionId)
{
    lastError.clear();
    _ns1__GetAutomationAdHocScriptData request;
    _ns1__GetAutomationAdHocScriptDataResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.scriptUUID = Text(scriptUuid);
    request.accountId = AccountId(accountId);
    request.executionId = Text(executionId);
    if (!OVIK_CALL(GetAutomationAdHocScriptData, request, response))
        return nullptr;
    OVIK_LOG(debug) << "Connection::getAutomationAdHocScriptData -> SOAP_OK";
    if (!response.GetAutomationAdHocScriptDataResult)
        lastError = "Empty response";
    return response.GetAutomationAdHocScriptDataResult;
}

bool Connection::setAutomationAdHocExecutionResult(const std::string& systemId, const std::string& accountId,
                                                   ns1__AutomationAdHocExecutionResult* result)
{
    lastError.clear();
    _ns1__SetAutomationAdHocExecutionResult request;
    _ns1__SetAutomationAdHocExecutionResultResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.value = result;
    request.accountId = AccountId(accountId);
    return OVIK_SEND(SetAutomationAdHocExecutionResult, request, response);
}

bool Connection::setAssets(const std::string& id, const std::vector<ns1__AssetItem*>& assets)
{
    lastError.clear();
    ns1__ArrayOfAssetItem items;
    items.AssetItem = assets;
    ns1__Assets wrapper;
    wrapper.Items = &items;
    _ns1__SetAssets request;
    _ns1__SetAssetsResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.assets = &wrapper;
    return OVIK_SEND(SetAssets, request, response);
}

bool Connection::setFileContent(const std::string& id, ns1__FileContent* content)
{
    lastError.clear();
    std::unique_ptr<ns1__FileContent> owned(content);
    std::unique_ptr<ns1__FolderItem> item(content ? content->FileItem : nullptr);
    std::unique_ptr<xsd__base64Binary> bytes(content ? content->Content : nullptr);
    _ns1__SetFileContent request;
    _ns1__SetFileContentResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.fileContent = content;
    return OVIK_SEND(SetFileContent, request, response);
}

bool Connection::setFileTail(const std::string& id, ns1__FileTail* tail)
{
    lastError.clear();
    std::unique_ptr<ns1__FileTail> owned(tail);
    std::unique_ptr<ns1__FolderItem> item(tail ? tail->FileItem : nullptr);
    std::unique_ptr<xsd__base64Binary> bytes(tail ? tail->Tail : nullptr);
    _ns1__SetFileTail request;
    _ns1__SetFileTailResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.fileTail = tail;
    return OVIK_SEND(SetFileTail, request, response);
}

bool Connection::setFolderContent(const std::string& id, ns1__FolderItem* current,
                                  const std::vector<ns1__FolderItem*>& items)
{
    lastError.clear();
    ns1__ArrayOfFolderItem list;
    list.FolderItem = items;
    ns1__FolderContent wrapper;
    wrapper.Current = current;
    wrapper.Items = &list;
    wrapper.CustomCacheKey = nullptr;
    _ns1__SetFolderContent request;
    _ns1__SetFolderContentResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.folderContents = &wrapper;
    return OVIK_SEND(SetFolderContent, request, response);
}

bool Connection::setAdaptedSystemFields(const std::string& systemId,
                                        const std::vector<ns1__SystemFieldData*>& fields)
{
    lastError.clear();
    ns1__ArrayOfSystemFieldData items;
    items.SystemFieldData = fields;
    ns1__SystemFieldsData wrapper;
    wrapper.SystemFields = &items;
    _ns1__SetAdaptedSystemFields request;
    _ns1__SetAdaptedSystemFieldsResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.fields = &wrapper;
    return OVIK_SEND(SetAdaptedSystemFields, request, response);
}

bool Connection::setInstalledApplications(const std::string& id,
                                          const std::vector<ns1__InstalledApplication*>& applications)
{
    lastError.clear();
    ns1__ArrayOfInstalledApplication items;
    items.InstalledApplication = applications;
    ns1__InstalledApplications wrapper;
    wrapper.Applications = &items;
    _ns1__SetInstalledApplications request;
    _ns1__SetInstalledApplicationsResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.installedApplications = &wrapper;
    return OVIK_SEND(SetInstalledApplications, request, response);
}

std::optional<std::string> Connection::getServerSupportedFeatures(const std::string& systemId)
{
    lastError.clear();
    _ns1__GetServerSupportedFeatures request;
    _ns1__GetServerSupportedFeaturesResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    // The error is read (call) before the context that holds its texts is
    // freed (endOperation).
    const bool succeeded = call(&TessalineSoapProxy::send_GetServerSupportedFeatures_,
                                &TessalineSoapProxy::recv_GetServerSupportedFeatures, request, response);
    std::optional<std::string> features;
    if (succeeded && response.GetServerSupportedFeaturesResult)
        features = *response.GetServerSupportedFeaturesResult;
    endOperation(succeeded);
    if (!succeeded)
    {
        const int code = errorCode;
        if (code == SOAP_TCP_ERROR || code == SOAP_HTTP_ERROR || code == SOAP_SSL_ERROR || code == 403 ||
            code == 407)
            throw std::runtime_error("Connection error: ERROR_CODE:" + std::to_string(code) +
                                     ", ERROR_MESSAGE: " + lastError + "\n");
        return std::nullopt;
    }
    return features;
}

bool Connection::setComputerReportStatistics(const std::string& id, bool retry, int retryAfter,
                                             const std::vector<ns1__ReportStatistic*>& statistics)
{
    lastError.clear();
    ns1__ArrayOfReportStatistic items;
    items.ReportStatistic = statistics;
    ns1__ReportStatistics wrapper;
    wrapper.Retry = retry;
    wrapper.RetryAfter = retryAfter;
    wrapper.Items = &items;
    _ns1__SetComputerReportStatistics request;
    _ns1__SetComputerReportStatisticsResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.statistics = &wrapper;
    return OVIK_SEND(SetComputerReportStatistics, request, response);
}

bool Connection::setInstallKelvoBackupAgentTaskStatus(const std::string& id,
                                                      ns1__AgentInstallTaskStatus* status)
{
    lastError.clear();
    _ns1__SetInstallKelvoBackupAgentTaskStatus request;
    _ns1__SetInstallKelvoBackupAgentTaskStatusResponse response;
    credentials(request);
    request.computerIdentifier = Text(id);
    request.status = status;
    return OVIK_SEND(SetInstallKelvoBackupAgentTaskStatus, request, response);
}

bool Connection::setTrackableCommandOutcome(const std::string& systemId,
                                            ns1__TrackableCommandOutcome* outcome)
{
    lastError.clear();
    _ns1__SetTrackableCommandOutcome request;
    _ns1__SetTrackableCommandOutcomeResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.outcome = outcome;
    return OVIK_SEND(SetTrackableCommandOutcome, request, response);
}

bool Connection::setAutomationWorkflowActionStatus(const std::string& systemId,
                                                   ns1__SetAgentActionStatusParameters* status)
{
    _ns1__SetAutomationWorkflowActionStatus request;
    _ns1__SetAutomationWorkflowActionStatusResponse response;
    credentials(request);
    request.systemIdentifier = Text(systemId);
    request.actionStatus = status;
    return OVIK_SEND(SetAutomationWorkflowActionStatus, request, response);
}
