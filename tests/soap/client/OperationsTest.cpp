// The server operations of Connection against the loopback server: what each
// request carries and how each answer (or its absence) comes back.

#include "soap/schema/VariableOutput.h"
#include "tests/soap/client/ClientFixture.h"
#include "util/TextSanitizer.h"

#include <fstream>
#include <gmock/gmock.h>
#include <list>
#include <map>
#include <memory>

using ::testing::HasSubstr;
using ::testing::Not;
using Sev = boost::log::trivial::severity_level;

namespace
{
constexpr const char* Id = "comp-id-7";

struct UploadCase
{
    const char* operation;
    std::function<bool(Connection&)> call;
    std::vector<std::string> fragments; // expected in the request body, in this order
};

// Each fragment must follow the previous one in the text.
void ExpectInOrder(const std::string& body, const std::vector<std::string>& fragments)
{
    std::size_t from = 0;
    for (const std::string& fragment : fragments)
    {
        const std::size_t at = body.find(fragment, from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << fragment << "\nin: " << body;
        if (at != std::string::npos)
            from = at + fragment.size();
    }
}

class OperationsTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        connection = std::make_unique<Connection>(::Test::LocalSettings(server->Address()));
    }

    void Answer(const std::string& operation, const std::string& content)
    {
        server->Answer(operation, ::Test::Reply::Soap(::Test::Reply::Element(operation, content)));
    }

    std::string OnlyBody(const std::string& operation)
    {
        const auto requests = server->Requests(operation);
        EXPECT_EQ(requests.size(), 1u) << operation;
        return requests.empty() ? std::string() : requests.back().body;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    std::unique_ptr<Connection> connection;
};

TEST_F(OperationsTest, UploadsCarryTheirMembers)
{
    ns1__RunningProcess process;
    std::string processName = "sshd";
    process.Name = &processName;
    ns1__LoggedInUser user;
    ns1__HardDrive drive;
    ns1__InstalledService service;
    ns1__ComputerStatisticsDetails statistics;
    ns1__PortStatus portStatus;
    ns1__NetworkStatus networkStatus;
    ns1__WebUrl url;
    ns1__SSLCertificate certificate;
    ns1__PingResponseResult pingResult;
    ns1__AssetItem asset;
    ns1__FolderItem current, item;
    ns1__SystemFieldData field;
    ns1__InstalledApplication application;
    ns1__ReportStatistic reportStatistic;
    ns1__TerminalState terminal;
    ns1__Notification notification;
    ns1__AgentInstallTaskStatus installStatus;
    ns1__TrackableCommandOutcome outcome;
    ns1__SetAgentActionStatusParameters actionStatus;
    ns1__AutomationRunningTasks runningTasks;
    ns1__AutomationAdHocExecutions executions;
    ns1__AutomationAdHocExecutionResult executionResult;

    const std::string idMember = std::string("<ns1:computerIdentifier>") + Id + "</ns1:computerIdentifier>";
    const std::string systemMember = std::string("<ns1:systemIdentifier>") + Id + "</ns1:systemIdentifier>";
    const UploadCase cases[] = {
        {"SetCPUHistory",
         [](Connection& c) {
             return c.setCPUHistory(Id, {7, 9});
         },
         {idMember, "<ns1:cpuHistory", "<ns1:CPUPercentage><ns1:int>7</ns1:int><ns1:int>9</ns1:int>"}},
        {"SetMemoryHistory",
         [](Connection& c) { return c.setMemoryHistory(Id, {55}); },
         {idMember, "<ns1:memoryHistory", "<ns1:UsedMemoryPercentage><ns1:int>55</ns1:int>"}},
        {"SetProcesses",
         [&](Connection& c) { return c.setProcesses(Id, {&process}); },
         {idMember, "<ns1:processes", "<ns1:Processes><ns1:RunningProcess>", "sshd"}},
        {"SetLoggedInUsers",
         [&](Connection& c) {
             return c.setLoggedInUsers(Id, {&user, &user});
         },
         {idMember, "<ns1:users", "<ns1:Users><ns1:LoggedInUser", "<ns1:LoggedInUser"}},
        {"SetHardDrives",
         [&](Connection& c) { return c.setHardDrives(Id, {&drive}); },
         {idMember, "<ns1:hardDrives", "<ns1:FileBrowsingEnabled>",
          "<ns1:EmailEnabled>false</ns1:EmailEnabled>", "<ns1:Drives><ns1:HardDrive"}},
        {"SetTerminalState",
         [&](Connection& c) { return c.setTerminalState(Id, &terminal); },
         {idMember, "<ns1:state"}},
        {"AcknowledgeCommandRequest",
         [](Connection& c) { return c.acknowledgeCommandRequest(Id, 4711); },
         {idMember, "<ns1:requestId>4711</ns1:requestId>"}},
        {"SetPingHistory",
         [](Connection& c) {
             return c.setPingHistory(Id, "10.1.1.1", {3, 4});
         },
         {idMember, "<ns1:pingHistory", "<ns1:Address>10.1.1.1</ns1:Address>",
          "<ns1:LastPingRoundtripTime><ns1:long>3</ns1:long><ns1:long>4</ns1:long>"}},
        {"SetPingHistories",
         [](Connection& c) {
             return c.setPingHistories(Id, {{"b.host", {2}}, {"a.host", {1}}});
         },
         {idMember, "<ns1:Address>a.host</ns1:Address>", "<ns1:long>1</ns1:long>",
          "<ns1:Address>b.host</ns1:Address>", "<ns1:long>2</ns1:long>"}},
        {"RegisterNetworkInterfacesV2",
         [](Connection& c) {
             return c.registerNetworkInterfacesV2(Id,
                                                  {{"10.0.0.2", "B"}, {"10.0.0.1", "A"}, {"10.0.0.3", "B"}});
         },
         {idMember, "<ns1:interfaceAddresses", "<ns1:MacAddress>A</ns1:MacAddress>",
          "<ns1:IpV4Addresses><ns1:string>10.0.0.1</ns1:string></ns1:IpV4Addresses>",
          "<ns1:MacAddress>B</ns1:MacAddress>",
          "<ns1:IpV4Addresses><ns1:string>10.0.0.2</ns1:string><ns1:string>10.0.0.3</ns1:string></"
          "ns1:IpV4Addresses>"}},
        {"SetServices",
         [&](Connection& c) { return c.setServices(Id, {&service}); },
         {idMember, "<ns1:services", "<ns1:Services><ns1:InstalledService"}},
        {"SetAllServices",
         [&](Connection& c) { return c.setAllServices(Id, {&service}); },
         {idMember, "<ns1:services", "<ns1:Services><ns1:InstalledService"}},
        {"SetComputerStatistics",
         [&](Connection& c) { return c.setComputerStatistics(Id, {&statistics}); },
         {idMember, "<ns1:statistics", "<ns1:AdHoc>false</ns1:AdHoc>",
          "<ns1:Details><ns1:ComputerStatisticsDetails"}},
        {"SetPortStatuses",
         [&](Connection& c) { return c.setPortStatuses(Id, {&portStatus}); },
         {idMember, "<ns1:portStatues", "<ns1:Ports><ns1:PortStatus"}},
        {"SetNetworkStatuses",
         [&](Connection& c) { return c.setNetworkStatuses(Id, {&networkStatus}); },
         {idMember, "<ns1:statuses", "<ns1:Interfaces><ns1:NetworkStatus"}},
        {"SetNetworkHistory",
         [](Connection& c) { return c.setNetworkHistory(Id, "eth0", {1.5}, {2.5}); },
         {idMember, "<ns1:NetworkInterfaceId>eth0</ns1:NetworkInterfaceId>",
          "<ns1:Download><ns1:decimal>2.5</ns1:decimal>", "<ns1:Upload><ns1:decimal>1.5</ns1:decimal>"}},
        {"SetUrls",
         [&](Connection& c) { return c.setUrls(Id, {&url}); },
         {idMember, "<ns1:urls", "<ns1:Urls><ns1:WebUrl"}},
        {"SetSSLCertificates",
         [&](Connection& c) { return c.setSSLCertificates(Id, {&certificate}); },
         {idMember, "<ns1:certificates", "<ns1:Certificates><ns1:SSLCertificate"}},
        {"SetPingResponses",
         [&](Connection& c) { return c.setPingResponses(Id, {&pingResult}); },
         {idMember, "<ns1:responses", "<ns1:Items><ns1:PingResponseResult"}},
        {"SetUrlResponseHistory",
         [](Connection& c) { return c.setUrlResponseHistory(Id, "https://x", {12}); },
         {idMember, "<ns1:Key>https://x</ns1:Key>", "<ns1:LastResponseTime><ns1:long>12</ns1:long>"}},
        {"SetPingResponseHistory",
         [](Connection& c) { return c.setPingResponseHistory(Id, "target-1", {13}); },
         {idMember, "<ns1:history", "<ns1:Identifier>target-1</ns1:Identifier>",
          "<ns1:ResponseTime><ns1:long>13</ns1:long>"}},
        {"SetAutomationRunningTasks",
         [&](Connection& c) { return c.setAutomationRunningTasks(Id, &runningTasks); },
         {systemMember, "<ns1:runningTasks"}},
        {"SetAutomationAdHocExecutions",
         [&](Connection& c) { return c.setAutomationAdHocExecutions(Id, &executions); },
         {systemMember, "<ns1:value"}},
        {"SetAutomationAdHocExecutionResult",
         [&](Connection& c) { return c.setAutomationAdHocExecutionResult(Id, " -12x", &executionResult); },
         {systemMember, "<ns1:value", "<ns1:accountId>-12</ns1:accountId>"}},
        {"SetAssets",
         [&](Connection& c) { return c.setAssets(Id, {&asset}); },
         {idMember, "<ns1:assets", "<ns1:Items><ns1:AssetItem"}},
        {"SetFolderContent",
         [&](Connection& c) {
             return c.setFolderContent(Id, &current, {&item, &item});
         },
         {idMember, "<ns1:folderContents", "<ns1:Current", "<ns1:Items><ns1:FolderItem"}},
        {"SetAdaptedSystemFields",
         [&](Connection& c) { return c.setAdaptedSystemFields(Id, {&field}); },
         {systemMember, "<ns1:fields", "<ns1:SystemFields><ns1:SystemFieldData"}},
        {"SetInstalledApplications",
         [&](Connection& c) { return c.setInstalledApplications(Id, {&application}); },
         {idMember, "<ns1:installedApplications", "<ns1:Applications><ns1:InstalledApplication"}},
        {"SetComputerReportStatistics",
         [&](Connection& c) { return c.setComputerReportStatistics(Id, true, 30, {&reportStatistic}); },
         {idMember, "<ns1:Retry>true</ns1:Retry><ns1:RetryAfter>30</ns1:RetryAfter>",
          "<ns1:Items><ns1:ReportStatistic"}},
        {"SetInstallKelvoBackupAgentTaskStatus",
         [&](Connection& c) { return c.setInstallKelvoBackupAgentTaskStatus(Id, &installStatus); },
         {idMember, "<ns1:status"}},
        {"SetTrackableCommandOutcome",
         [&](Connection& c) { return c.setTrackableCommandOutcome(Id, &outcome); },
         {systemMember, "<ns1:outcome"}},
        {"SetAutomationWorkflowActionStatus",
         [&](Connection& c) { return c.setAutomationWorkflowActionStatus(Id, &actionStatus); },
         {systemMember, "<ns1:actionStatus"}},
        {"SendNotification",
         [&](Connection& c) { return c.sendNotification(&notification); },
         {"<ns1:notification"}},
    };
    for (const UploadCase& c : cases)
    {
        SCOPED_TRACE(c.operation);
        EXPECT_TRUE(c.call(*connection)) << connection->getLastError();
        const std::string body = OnlyBody(c.operation);
        std::vector<std::string> expected = {"<ns1:" + std::string(c.operation) + ">",
                                             "<ns1:username>agent-user</ns1:username>",
                                             "<ns1:password>agent-secret</ns1:password>"};
        expected.insert(expected.end(), c.fragments.begin(), c.fragments.end());
        ExpectInOrder(body, expected);
    }
}

// Whatever text a request carries, the message is XML 1.0 in UTF-8: control
// characters (which the runtime would write as "&#x1;") and bytes that are not
// UTF-8 go as U+FFFD, and the length sent still matches the body.
TEST_F(OperationsTest, TextsXmlCannotCarryGoAsReplacementCharacters)
{
    const std::string R = "\xEF\xBF\xBD";
    const struct
    {
        std::string text;
        std::string sent;
    } cases[] = {
        {"term\x1b[1;2\x01", "term" + R + "[1;2" + R},
        {"caf\xe9 \xE2\x82\xAC", "caf" + R + " \xE2\x82\xAC"},
        {"tab\tcr\r&amp;", "tab\tcr&#xD;&amp;amp;"},
        {std::string(70000, 'x') + "\xff", std::string(70000, 'x') + R},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text.substr(0, 20));
        server->ClearRequests();
        std::string id = c.text;
        ns1__TerminalState state;
        state.InstanceIdentifier = &id;
        ASSERT_TRUE(connection->setTerminalState(Id, &state)) << connection->getLastError();
        const std::string body = OnlyBody("SetTerminalState");
        EXPECT_NE(body.find("<ns1:InstanceIdentifier>" + c.sent + "</ns1:InstanceIdentifier>"),
                  std::string::npos)
            << body.substr(0, 400);
        EXPECT_EQ(body.find("&#x1"), std::string::npos);
        EXPECT_EQ(Util::ToValidUtf8(body), body);
    }
}

TEST_F(OperationsTest, UploadsReportFailure)
{
    server->SetFallback([](const ::Test::RecordedRequest&)
                        { return ::Test::Reply::Fault("soap:Server", "down"); });
    ::Test::LogCapture log;
    EXPECT_FALSE(connection->setCPUHistory(Id, {1}));
    EXPECT_FALSE(connection->setProcesses(Id, {}));
    EXPECT_EQ(connection->getErrorCode(), 2);
    EXPECT_EQ(::Test::ConnectionErrors(log).size(), 2u);
}

// This process's resident set in kB, from /proc.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// One connection kept for many results, as the ad-hoc sender keeps it: each
// exchange gives back what it allocated (the answer, and the values the caller
// put in the context for the request), refused or taken alike.
TEST_F(OperationsTest, ManyResultsOnOneConnectionCostTheSizeOfOne)
{
    const std::string value(120000, 'v');
    std::string id = "e-1", uuid = "u-1", output = "out";
    const auto send = [&]
    {
        std::list<ns1__AutomationScriptVariableOutput> outputs;
        std::vector<std::string> names;
        for (int n = 0; n < 5; ++n)
            names.push_back("V" + std::to_string(n));
        ns1__ArrayOfAutomationScriptVariableOutput array;
        for (const auto& name : names)
        {
            auto& variable = outputs.emplace_back();
            variable.Name = const_cast<std::string*>(&name);
            EXPECT_TRUE(Soap::SetVariableOutputValue(connection->soapContext(), variable, value));
            array.AutomationScriptVariableOutput.push_back(&variable);
        }
        ns1__AutomationAdHocExecutionResult result;
        result.Id = &id;
        result.ScriptUUID = &uuid;
        result.Output = &output;
        result.VariableOutputs = &array;
        const bool sent = connection->setAutomationAdHocExecutionResult(Id, "7", &result);
        server->ClearRequests();
        return sent;
    };
    for (const bool refused : {true, false})
    {
        SCOPED_TRACE(refused ? "refused" : "taken");
        if (refused)
            server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::Fault("soap:Server", "busy"));
        else
            Answer("SetAutomationAdHocExecutionResult", "");
        for (int n = 0; n < 3; ++n)
            EXPECT_NE(send(), refused);
        const long before = ResidentKb();
        for (int n = 0; n < 40; ++n)
            EXPECT_NE(send(), refused);
        // Each result holds 0.6 MB of values: forty kept would be 24 MB.
        EXPECT_LT(ResidentKb() - before, 8 * 1024);
    }
}

TEST_F(OperationsTest, ComputerDetailsAreSentAsLinuxX64)
{
    ns1__ComputerDetails details;
    details.OS = 0;
    details.Arch = 3;
    EXPECT_TRUE(connection->setComputerDetails(Id, &details));
    ExpectInOrder(OnlyBody("SetComputerDetails"), {"<ns1:OS>5</ns1:OS>", "<ns1:Arch>1</ns1:Arch>"});
    EXPECT_EQ(details.OS, 5);
    EXPECT_EQ(details.Arch, 1);
}

TEST_F(OperationsTest, CheckForUpdateSendsOnlyTheAgentInfo)
{
    Answer("CheckForUpdate",
           "<ns1:CheckForUpdateResult><ns1:ComputerType>2</ns1:ComputerType>"
           "<ns1:CurrentVersion>2025020101</ns1:CurrentVersion></ns1:CheckForUpdateResult>");
    const ns1__ServiceUpdateInfo* info = connection->checkForUpdate();
    ASSERT_NE(info, nullptr) << connection->getLastError();
    ASSERT_NE(info->CurrentVersion, nullptr);
    EXPECT_EQ(*info->CurrentVersion, "2025020101");
    const std::string body = OnlyBody("CheckForUpdate");
    EXPECT_THAT(body, Not(HasSubstr("username")));
    EXPECT_THAT(body, Not(HasSubstr("password")));
    EXPECT_THAT(body, Not(HasSubstr("OSVersion")));
    ExpectInOrder(body,
                  {"<ns1:info>", "<ns1:ComputerType>2</ns1:ComputerType>",
                   "<ns1:CurrentVersion>2025011521</ns1:CurrentVersion>",
                   "<ns1:AgentArchitecture>X64</ns1:AgentArchitecture>", "<ns1:AgentOS>LINUX</ns1:AgentOS>"});
}

TEST_F(OperationsTest, RegistrationsReturnTheCommandsOrSayTheAnswerWasEmpty)
{
    const std::string twoCommands =
        "<ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command></ns1:Request>"
        "<ns1:Request><ns1:Command>GET_SERVICES</ns1:Command><ns1:Arguments>a</ns1:Arguments></ns1:Request>";
    Answer("RegisterLinuxComputer",
           "<ns1:RegisterLinuxComputerResult>" + twoCommands + "</ns1:RegisterLinuxComputerResult>");
    ns1__ComputerInformation information;
    EXPECT_EQ(connection->registerLinuxComputer(&information).size(), 2u);
    ExpectInOrder(OnlyBody("RegisterLinuxComputer"), {"<ns1:password>", "<ns1:computer"});

    ::Test::LogCapture log;
    const struct
    {
        const char* operation;
        std::function<std::vector<ns1__Request*>(Connection&)> call;
        const char* emptyText;
    } cases[] = {
        {"RegisterLinuxComputer", [&](Connection& c) { return c.registerLinuxComputer(&information); },
         "Empty response"},
        {"RegisterOnline", [](Connection& c) { return c.registerOnline(Id); }, "Empty response online"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.operation);
        Answer(c.operation, "");
        EXPECT_TRUE(c.call(*connection).empty());
        EXPECT_EQ(connection->getLastError(), c.emptyText);
        EXPECT_EQ(connection->getErrorCode(), 0);
    }
    EXPECT_TRUE(log.Messages(Sev::warning).empty());
}

TEST_F(OperationsTest, EmptyAnswersOfQueries)
{
    EXPECT_TRUE(connection->getCurrentNotificationsForComputer(Id).empty());
    EXPECT_FALSE(connection->hasError());
    EXPECT_EQ(connection->getServerInfoForAccount(), nullptr);
    EXPECT_FALSE(connection->hasError());
    EXPECT_EQ(connection->getGroupPolicyBytesByGroupName("group", "serial"), nullptr);
    ExpectInOrder(OnlyBody("GetGroupPolicyBytesByGroupName"),
                  {"<ns1:groupName>group</ns1:groupName>", "<ns1:serialNumber>serial</ns1:serialNumber>"});
    EXPECT_EQ(connection->getGroupPolicyBytesByIdentifier(Id, "s1"), nullptr);
    ExpectInOrder(OnlyBody("GetGroupPolicyBytesByIdentifier"),
                  {"<ns1:computerIdentifier>", "<ns1:serialNumber>s1</ns1:serialNumber>"});
    EXPECT_EQ(connection->getGroupPolicyProfilesAdaptedForComputer(Id, "s2"), nullptr);
    ExpectInOrder(OnlyBody("GetGroupPolicyProfilesAdaptedForComputer"),
                  {"<ns1:computerIdentifier>", "<ns1:serialNumber>s2</ns1:serialNumber>"});
    EXPECT_FALSE(connection->getServerSupportedFeatures(Id));
    EXPECT_FALSE(connection->hasError());

    ns1__AutomationTaskSerialNumber serial;
    serial.TaskId = 3;
    EXPECT_EQ(connection->getAutomationTaskData(Id, &serial), nullptr);
    EXPECT_EQ(connection->getLastError(), "Empty response");
    Answer("GetAutomationTaskData", "<ns1:GetAutomationTaskDataResult><ns1:Name>t</ns1:Name>"
                                    "</ns1:GetAutomationTaskDataResult>");
    EXPECT_EQ(connection->getAutomationTaskData(Id, &serial), nullptr);
    EXPECT_EQ(connection->getLastError(), "Empty response");
    EXPECT_EQ(connection->getErrorCode(), 0);

    EXPECT_EQ(connection->getAutomationAdHocScriptData(Id, "uuid", "x", "exec"), nullptr);
    EXPECT_EQ(connection->getLastError(), "Empty response");
    ExpectInOrder(OnlyBody("GetAutomationAdHocScriptData"),
                  {"<ns1:scriptUUID>uuid</ns1:scriptUUID>", "<ns1:accountId>0</ns1:accountId>",
                   "<ns1:executionId>exec</ns1:executionId>"});
}

TEST_F(OperationsTest, FilledAnswersOfQueries)
{
    Answer("GetCurrentNotificationsForComputer",
           "<ns1:GetCurrentNotificationsForComputerResult><ns1:Notification/><ns1:Notification/>"
           "</ns1:GetCurrentNotificationsForComputerResult>");
    EXPECT_EQ(connection->getCurrentNotificationsForComputer(Id).size(), 2u);

    Answer("GetServerSupportedFeatures",
           "<ns1:GetServerSupportedFeaturesResult>f1,f2</ns1:GetServerSupportedFeaturesResult>");
    EXPECT_EQ(connection->getServerSupportedFeatures(Id), std::optional<std::string>("f1,f2"));

    Answer("GetAutomationTaskData",
           "<ns1:GetAutomationTaskDataResult><ns1:Scripts><ns1:AutomationScriptData/>"
           "<ns1:AutomationScriptData/></ns1:Scripts></ns1:GetAutomationTaskDataResult>");
    ::Test::LogCapture log;
    ns1__AutomationTaskSerialNumber serial;
    ns1__AutomationTaskData* data = connection->getAutomationTaskData(Id, &serial);
    ASSERT_NE(data, nullptr);
    EXPECT_THAT(log.Messages(Sev::debug),
                ::testing::Contains("Connection::getAutomationTaskData -> Get 2 scripts"));

    Answer("GetAutomationAdHocScriptData", "<ns1:GetAutomationAdHocScriptDataResult/>");
    EXPECT_NE(connection->getAutomationAdHocScriptData(Id, "u", "42", "e"), nullptr);
    EXPECT_FALSE(connection->hasError());
}

TEST_F(OperationsTest, TaskProgressDefaultsRetryAfter)
{
    ns1__AutomationTaskSerialNumber serial;
    ns1__AutomationTaskProgress progress;
    progress.TaskSerial = &serial;
    EXPECT_EQ(connection->setAutomationTaskProgress(Id, &progress), nullptr);
    EXPECT_FALSE(connection->hasError());

    Answer("SetAutomationTaskProgress",
           "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false</ns1:IsError>"
           "<ns1:RetryAfter>0</ns1:RetryAfter></ns1:SetAutomationTaskProgressResult>");
    ns1__AutomationSetTaskProgressResponse* result = connection->setAutomationTaskProgress(Id, &progress);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->RetryAfter, 5);

    Answer("SetAutomationTaskProgress",
           "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false</ns1:IsError>"
           "<ns1:RetryAfter>17</ns1:RetryAfter></ns1:SetAutomationTaskProgressResult>");
    result = connection->setAutomationTaskProgress(Id, &progress);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->RetryAfter, 17);

    // Faults other than the network's are not retried.
    server->Answer("SetAutomationTaskProgress", ::Test::Reply::Fault("soap:Server", "no"));
    ::Test::LogCapture log;
    EXPECT_EQ(connection->setAutomationTaskProgress(Id, &progress), nullptr);
    EXPECT_EQ(::Test::ConnectionErrors(log).size(), 1u);
}

TEST_F(OperationsTest, FileRecordsAreTakenOver)
{
    auto* content = new ns1__FileContent;
    content->FileItem = new ns1__FolderItem;
    content->Content = new xsd__base64Binary;
    static unsigned char bytes[] = {'h', 'i'};
    content->Content->__ptr = bytes;
    content->Content->__size = 2;
    EXPECT_TRUE(connection->setFileContent(Id, content));
    ExpectInOrder(OnlyBody("SetFileContent"), {"<ns1:fileContent", "<ns1:Content>aGk=</ns1:Content>"});

    auto* tail = new ns1__FileTail;
    tail->FileItem = new ns1__FolderItem;
    tail->Tail = new xsd__base64Binary;
    tail->Tail->__ptr = bytes;
    tail->Tail->__size = 1;
    EXPECT_TRUE(connection->setFileTail(Id, tail));
    ExpectInOrder(OnlyBody("SetFileTail"), {"<ns1:fileTail", "<ns1:Tail>aA==</ns1:Tail>"});
}

TEST_F(OperationsTest, FlagCallsThatKeepAnEarlierError)
{
    server->AnswerOnce("SetCPUHistory", ::Test::Reply::Fault("soap:Server", "once"));
    EXPECT_FALSE(connection->setCPUHistory(Id, {1}));
    ns1__Notification notification;
    EXPECT_TRUE(connection->sendNotification(&notification));
    EXPECT_TRUE(connection->hasError());
    ns1__SetAgentActionStatusParameters status;
    EXPECT_TRUE(connection->setAutomationWorkflowActionStatus(Id, &status));
    EXPECT_TRUE(connection->hasError());
    EXPECT_TRUE(connection->setCPUHistory(Id, {1}));
    EXPECT_FALSE(connection->hasError());
}

TEST_F(OperationsTest, ServerSupportedFeaturesThrowsOnlyForConnectionErrors)
{
    const struct
    {
        const char* name;
        ::Test::Reply reply;
        bool throws;
        int code;
    } cases[] = {
        {"other fault", ::Test::Reply::Fault("soap:Other", "x"), false, 12},
        {"server fault", ::Test::Reply::Fault("soap:Server", "x"), false, 2},
        {"forbidden", ::Test::Reply::HttpError(403, "no"), true, 403},
        {"proxy authentication", ::Test::Reply::HttpError(407, "who"), true, 407},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        server->AnswerOnce("GetServerSupportedFeatures", c.reply);
        if (c.throws)
        {
            try
            {
                connection->getServerSupportedFeatures(Id);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_EQ(std::string(error.what()),
                          "Connection error: ERROR_CODE:" + std::to_string(c.code) +
                              ", ERROR_MESSAGE: " + connection->getLastError() + "\n");
            }
        }
        else
            EXPECT_FALSE(connection->getServerSupportedFeatures(Id));
        EXPECT_EQ(connection->getErrorCode(), c.code);
    }
    Connection unreachable(::Test::LocalSettings("127.0.0.1:1"));
    EXPECT_THROW(unreachable.getServerSupportedFeatures(Id), std::runtime_error);
}

TEST_F(OperationsTest, AgentCommunicationData)
{
    Answer("GetAgentCommunicationData",
           "<ns1:GetAgentCommunicationDataResult><ns1:Url>a.example:444</ns1:Url>"
           "<ns1:Jwt>j.w.t</ns1:Jwt><ns1:Ttl>15</ns1:Ttl>"
           "</ns1:GetAgentCommunicationDataResult>");
    const ns1__AgentCommunicationData* data = connection->getAgentCommunicationData(Id);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->Url, nullptr);
    EXPECT_EQ(*data->Url, "a.example:444");
    EXPECT_EQ(data->Ttl, 15);
    ExpectInOrder(OnlyBody("GetAgentCommunicationData"), {"<ns1:computerIdentifier>comp-id-7<"});

    ::Test::LogCapture log;
    server->Answer("GetAgentCommunicationData",
                   ::Test::Reply::Fault("soap:Client",
                                        "Server did not recognize the value of HTTP Header SOAPAction: "
                                        "http://x/GetAgentCommunicationData."));
    EXPECT_THROW(connection->getAgentCommunicationData(Id), Types::EndpointNotFoundException);
    EXPECT_FALSE(connection->hasError());
    EXPECT_TRUE(::Test::ConnectionErrors(log).empty());

    for (const char* code : {"soap:Client", "soap:Other"})
    {
        server->Answer("GetAgentCommunicationData", ::Test::Reply::Fault(code, "something else"));
        EXPECT_EQ(connection->getAgentCommunicationData(Id), nullptr);
    }
    EXPECT_EQ(::Test::ConnectionErrors(log).size(), 2u);
}
} // namespace
