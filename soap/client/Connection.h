#pragma once

#include "soap/client/KeptConnections.h"
#include "soap/client/TrafficLog.h"
#include "soapTessalineSoapProxy.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Everything a connection needs to know to reach the server, by default taken
// from the configuration (Connection::defaultSettings).
struct ConnectionSettings
{
    std::string username;
    std::string password;
    bool useCustomServer = false;
    std::string customServerAddress;
    std::string token;
    bool proxyEnabled = false;
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
};

// The server address and token that the server assigned to this agent; they win
// over the configured ones while set.
struct AgentCommunicationOverride
{
    std::optional<std::string> url;
    std::optional<std::string> jwt;
};

namespace Types
{
// The server does not know GetAgentCommunicationData.
class EndpointNotFoundException : public std::exception
{
};
} // namespace Types

// A short-lived client of the management server: create one, call one or a few
// operations, destroy it. Results handed out point into the connection's SOAP
// context and die with it. Belongs to the thread that created it; large, so
// create it on the heap.
class Connection
{
  public:
    // Waits between attempts of setAutomationTaskProgress while the network is
    // down: the first wait, doubled after each attempt up to the longest.
    struct RetryBackoff
    {
        std::chrono::milliseconds first{1000};
        std::chrono::milliseconds longest{60000};
    };

    // Time-outs of every exchange. `connect` bounds the name's lookup and the
    // connects and handshakes together; of a name with several addresses each
    // but the last takes 5 s of it at the most. `total` bounds one exchange
    // from its connect to the last byte of the answer, whatever pace the
    // server keeps.
    struct Timeouts
    {
        std::chrono::seconds connect{30};
        std::chrono::seconds send{15};
        std::chrono::seconds receive{30};
        std::chrono::seconds total{120};
    };
    // Answers longer than this are refused. The largest legitimate answer is
    // the group policy: eight profile texts of at most 1 MiB each, or policy
    // bytes of at most 1 MiB. A 10,000-command answer is about 0.6 MB.
    static constexpr std::size_t MaxAnswerBytes = 16 * 1024 * 1024;
    // One text of an answer longer than this is refused while it is read: the
    // runtime holds a text up to three times over (while collecting it, as one
    // piece, as the string it fills), so the bound on one text, not the answer
    // limit, decides what a hostile answer costs. No legitimate text (a
    // profile, the policy bytes in Base64) reaches it.
    static constexpr std::size_t MaxAnswerTextBytes = 4 * 1024 * 1024;

    static ConnectionSettings defaultSettings();

    Connection();
    explicit Connection(const ConnectionSettings& settings);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::string normalizeServerUrl(const std::string& address);
    std::string serverUrlFromToken(const std::string& token);
    void setError(int code);
    bool hasError() const { return !lastError.empty(); }
    static int ignoreUnknownElement(struct soap* soap, const char* tag);

    static void applyAgentCommunicationData(const AgentCommunicationOverride& data);
    static AgentCommunicationOverride agentCommunicationData();

    // The agent is stopping: ends every retry loop and every exchange under way
    // in every connection at once (their sockets are shut down from the calling
    // thread) and fails every later exchange, until allowRetries (tests).
    static void interruptRetries();
    static void allowRetries();
    // While one lives, the exchanges of its thread are a delivery of what the
    // server must get once: interruptRetries leaves them to end (a stop cut
    // after the server took it would send it again), and interruptDeliveries,
    // at the stop's bound, cuts them as interruptRetries cuts the others.
    class Delivery
    {
      public:
        Delivery();
        ~Delivery();
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;

      private:
        bool m_outer;
    };
    static void interruptDeliveries();
    // Whether interruptRetries has cut the exchanges: a caller whose exchange
    // failed tells the stop from a failure of the server's.
    static bool retriesInterrupted();
    // For every connection made afterwards; the receive time-out given alone
    // makes the others follow it (a short one for tests of slow servers).
    static void setTimeouts(Timeouts timeouts);
    static Timeouts timeouts();
    static Timeouts timeoutsForReceive(std::chrono::seconds receive);
    static void setRetryBackoff(RetryBackoff backoff);
    static RetryBackoff retryBackoff();
    // Forgets the last "Connection to: " endpoint (tests).
    static void resetLoggedEndpoint();

    const std::string& getLastError() const { return lastError; }
    // Whether the last failure's "Connection error" line was written: the
    // same failure to reach the same server is logged once a minute, the
    // repeats in between at debug level, as the caller's own line should be.
    bool errorWasLogged() const { return errorLogged; }
    int getErrorCode() const { return errorCode; }
    const std::string& getEndpoint() const { return endpoint; }
    std::uint16_t getPort() const { return port; }
    // The URL the transport connects to: the endpoint with a port other than 443.
    const std::string& getTransportUrl() const { return transportUrl; }
    bool sendsBearer() const { return bearerEnabled; }

    // Operations of the server, named after them.
    std::vector<ns1__Request*> registerLinuxComputer(ns1__ComputerInformation* computer);
    std::vector<ns1__Request*> registerOnline(const std::string& id);
    ns1__ServerInfo* getServerInfoForAccount();
    ns1__AgentCommunicationData* getAgentCommunicationData(const std::string& id);
    std::vector<ns1__Notification*> getCurrentNotificationsForComputer(const std::string& id);
    ns1__GroupPolicyAgentResponse* getGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                  const std::string& serialNumber);
    ns1__GroupPolicyAgentResponse* getGroupPolicyBytesByIdentifier(const std::string& id,
                                                                   const std::string& serialNumber);
    ns1__GroupPolicyProfilesAdaptedValue*
    getGroupPolicyProfilesAdaptedForComputer(const std::string& id, const std::string& serialNumber);
    bool setComputerDetails(const std::string& id, ns1__ComputerDetails* details);
    bool sendNotification(ns1__Notification* notification);
    bool setCPUHistory(const std::string& id, const std::vector<int>& percentages);
    bool setMemoryHistory(const std::string& id, const std::vector<int>& percentages);
    bool setProcesses(const std::string& id, const std::vector<ns1__RunningProcess*>& processes);
    bool setLoggedInUsers(const std::string& id, const std::vector<ns1__LoggedInUser*>& users);
    bool setHardDrives(const std::string& id, const std::vector<ns1__HardDrive*>& drives);
    bool setTerminalState(const std::string& id, ns1__TerminalState* state);
    bool acknowledgeCommandRequest(const std::string& id, int requestId);
    ns1__ServiceUpdateInfo* checkForUpdate();
    bool setPingHistory(const std::string& id, const std::string& address, const std::vector<LONG64>& times);
    bool setPingHistories(const std::string& id, const std::map<std::string, std::vector<LONG64>>& histories);
    // Pairs of (address, MAC address).
    bool registerNetworkInterfacesV2(const std::string& id,
                                     const std::vector<std::pair<std::string, std::string>>& addresses);
    bool setServices(const std::string& id, const std::vector<ns1__InstalledService*>& services);
    bool setAllServices(const std::string& id, const std::vector<ns1__InstalledService*>& services);
    bool setComputerStatistics(const std::string& id,
                               const std::vector<ns1__ComputerStatisticsDetails*>& details);
    bool setPortStatuses(const std::string& id, const std::vector<ns1__PortStatus*>& ports);
    bool setNetworkStatuses(const std::string& id, const std::vector<ns1__NetworkStatus*>& statuses);
    bool setNetworkHistory(const std::string& id, const std::string& interfaceId,
                           const std::vector<double>& upload, const std::vector<double>& download);
    bool setUrls(const std::string& id, const std::vector<ns1__WebUrl*>& urls);
    bool setSSLCertificates(const std::string& id, const std::vector<ns1__SSLCertificate*>& certificates);
    bool setPingResponses(const std::string& id, const std::vector<ns1__PingResponseResult*>& responses);
    bool setUrlResponseHistory(const std::string& id, const std::string& key,
                               const std::vector<LONG64>& times);
    bool setPingResponseHistory(const std::string& id, const std::string& identifier,
                                const std::vector<LONG64>& times);
    ns1__AutomationTaskData* getAutomationTaskData(const std::string& systemId,
                                                   ns1__AutomationTaskSerialNumber* taskSerial);
    ns1__AutomationSetTaskProgressResponse* setAutomationTaskProgress(const std::string& systemId,
                                                                      ns1__AutomationTaskProgress* progress);
    bool setAutomationRunningTasks(const std::string& systemId, ns1__AutomationRunningTasks* tasks);
    bool setAutomationAdHocExecutions(const std::string& systemId,
                                      ns1__AutomationAdHocExecutions* executions);
    ns1__AutomationAdHocScriptData* getAutomationAdHocScriptData(const std::string& systemId,
                                                                 const std::string& scriptUuid,
                                                                 const std::string& accountId,
                                                                 const std::string& executionId);
    bool setAutomationAdHocExecutionResult(const std::string& systemId, const std::string& accountId,
                                           ns1__AutomationAdHocExecutionResult* result);
    // The context that DOM content of a record to be sent (a variable's value)
    // must be allocated in; it lives until the exchange that sends it ends.
    struct soap* soapContext() { return &proxy; }
    bool setAssets(const std::string& id, const std::vector<ns1__AssetItem*>& assets);
    // Takes the record, its FileItem and its Content.
    bool setFileContent(const std::string& id, ns1__FileContent* content);
    // Takes the record, its FileItem and its Tail.
    bool setFileTail(const std::string& id, ns1__FileTail* tail);
    bool setFolderContent(const std::string& id, ns1__FolderItem* current,
                          const std::vector<ns1__FolderItem*>& items);
    bool setAdaptedSystemFields(const std::string& systemId,
                                const std::vector<ns1__SystemFieldData*>& fields);
    bool setInstalledApplications(const std::string& id,
                                  const std::vector<ns1__InstalledApplication*>& applications);
    // Throws std::runtime_error when the server cannot be reached.
    std::optional<std::string> getServerSupportedFeatures(const std::string& systemId);
    bool setComputerReportStatistics(const std::string& id, bool retry, int retryAfter,
                                     const std::vector<ns1__ReportStatistic*>& statistics);
    bool setInstallKelvoBackupAgentTaskStatus(const std::string& id, ns1__AgentInstallTaskStatus* status);
    bool setTrackableCommandOutcome(const std::string& systemId, ns1__TrackableCommandOutcome* outcome);
    bool setAutomationWorkflowActionStatus(const std::string& systemId,
                                           ns1__SetAgentActionStatusParameters* status);

  private:
    // Sends the request and reads the answer; 0 or the runtime's error code.
    template <typename Request, typename Response>
    int exchange(int (TessalineSoapProxy::*send)(const char*, const char*, Request*),
                 int (TessalineSoapProxy::*recv)(Response*), Request& request, Response& response);
    // The same, and on failure the error routine; true on success.
    template <typename Request, typename Response>
    bool call(int (TessalineSoapProxy::*send)(const char*, const char*, Request*),
              int (TessalineSoapProxy::*recv)(Response*), Request& request, Response& response);
    template <typename Request> void credentials(Request& request);
    // Where an operation that hands nothing out ends: what the context holds
    // (the answer, the caller's DOM content of the request) goes, unless an
    // earlier operation handed out an answer that still lives there. A
    // connection kept for many results stays the size of one.
    bool endOperation(bool succeeded);
    bool waitBeforeRetry(std::chrono::milliseconds delay);
    // "host:port" of the server (and of the proxy), for log lines.
    std::string serverForLog() const;
    // Around every exchange: false when the agent is stopping (the error is
    // set); the code of the exchange, replaced when it was ended early.
    bool beginExchange();
    int endExchange(int code);
    // After an exchange: the connection is kept for the next exchange to this
    // server when it may serve one, and closed otherwise.
    void releaseConnection(bool exchangeSucceeded);

    // Why an exchange was ended before the runtime finished it.
    enum class Abort
    {
        None,
        Deadline,
        TooLarge,
        Stopping,
        NameLookup, // no answer in time
        NameFailed, // the resolver's failure: lookupFailure
    };
    void abortExchange(Abort reason) { abortReason = reason; }
    // The part of the time-out left before the deadline, for the runtime (a
    // negative value counts microseconds); while connecting, the attempt's
    // wait in seconds, the form the runtime bounds the handshake by.
    int remainingTimeout(std::chrono::seconds timeout) const;

    static int setUpTls(struct soap* soap);
    static int sendHeader(struct soap* soap, const char* key, const char* value);
    static int sendBytes(struct soap* soap, const char* data, size_t length);
    static int filterOutgoing(struct soap* soap, const char** data, size_t* length);
    static size_t receiveBytes(struct soap* soap, char* buffer, size_t length);
    static SOAP_SOCKET openSocket(struct soap* soap, const char* endpoint, const char* host, int port);
    static int closeSocket(struct soap* soap, SOAP_SOCKET socket);
    // Under the retry control's mutex (`lock`): shuts down, for a bounded
    // time, the sockets of the connections still connecting, a delivery's
    // or the others'.
    static void shutDownConnects(std::unique_lock<std::mutex>& lock, bool deliveries);
    // The socket of a kept connection, made this exchange's; invalid when the
    // agent is stopping.
    SOAP_SOCKET useKeptConnection(const KeptConnections::Open& kept);
    static int sendRequestLine(struct soap* soap, const char* endpoint, const char* host, int port,
                               const char* path, const char* action, ULONG64 count);

    std::string lastError;
    int errorCode = 0;
    bool errorLogged = true;
    std::string caBundleFile;
    std::string caDirectory;
    TessalineSoapProxy proxy;
    std::string username, password;
    std::uint16_t port = 443;
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string proxyUser, proxyPassword;
    std::string endpoint;
    std::string authorizationHeader;
    int inboundTrafficLog = -1;
    int outboundTrafficLog = -1;
    TrafficLog::Writer inboundTraffic, outboundTraffic;
    // The last piece of outgoing XML that had to be mended; the runtime sends
    // from it before it asks for the next piece.
    std::string mendedOutgoing;

    std::string transportUrl;
    std::string tlsHost;
    bool bearerEnabled = false;
    bool viaProxy = false;
    std::string bearerValue;
    int (*defaultPostHeader)(struct soap*, const char*, const char*) = nullptr;
    int (*defaultSend)(struct soap*, const char*, size_t) = nullptr;
    size_t (*defaultReceive)(struct soap*, char*, size_t) = nullptr;
    SOAP_SOCKET (*defaultOpen)(struct soap*, const char*, const char*, int) = nullptr;
    int (*defaultCloseSocket)(struct soap*, SOAP_SOCKET) = nullptr;
    int (*defaultPost)(struct soap*, const char*, const char*, int, const char*, const char*,
                       ULONG64) = nullptr;

    Timeouts limits;
    bool answersHandedOut = false;
    std::chrono::steady_clock::time_point deadline;
    std::size_t answerBytes = 0;
    Abort abortReason = Abort::None;
    std::string lookupFailure;
    // The socket the runtime closed while connecting (a failed attempt): its
    // number may already belong to someone else.
    SOAP_SOCKET closedWhileConnecting = SOAP_INVALID_SOCKET;
    // What the attempt to connect to one address may take (zero between
    // attempts).
    std::chrono::seconds attemptWait{0};

    // What a kept connection must lead to for this one to use it: the URL,
    // the proxy and the authorities trusted; and what a kept TLS session
    // must: the server's name and port, and the proxy.
    std::string keptServer;
    std::string sessionServer;
    // The exchange's connection: kept from an earlier exchange, and when it
    // was opened.
    bool reusedConnection = false;
    std::chrono::steady_clock::time_point connectionOpened;
    // The kept connection turned out closed by the server before any byte of
    // the answer came: the exchange may go again over a new one (MayGoTwice).
    bool keptConnectionLost = false;
    bool newConnectionOnly = false;
};
