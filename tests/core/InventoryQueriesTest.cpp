// The process and service query commands: the records they build and what
// reaches the loopback server.

#include "core/InventoryQueries.h"

#include "core/InstalledServiceList.h"
#include "data/DataFactory.h"
#include "policy/PolicySettings.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{
const char* const PsCommand = "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command";
const char* const Id = "comp-id-12";

Types::ProcessInfo Process(std::string command, double cpu = 0.0)
{
    Types::ProcessInfo info;
    info.pid = 4711;
    info.cpuPercent = cpu;
    info.memoryPercent = 1.5;
    info.residentSize = 5 * 1024 * 1024;
    info.threadCount = 3;
    info.cpuTime = 125;
    info.user = "www-data";
    info.command = std::move(command);
    return info;
}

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

std::string Text(const std::string* text)
{
    return text ? *text : "(null)";
}

MonitoredServicesProfile Profile(std::vector<std::pair<std::string, std::string>> services)
{
    MonitoredServicesProfile profile;
    for (auto& [name, description] : services)
    {
        PolicyService service;
        service.Name = name;
        service.Description = description;
        profile.Services.push_back(service);
    }
    return profile;
}
} // namespace

TEST(RunningProcessList, ExecutableNameAndFolderFromTheFirstWord)
{
    ::Test::TempDir dir;
    const std::string folder = dir.Path().string();
    std::ofstream(dir / "prog") << "#!/bin/sh\n";
    std::filesystem::create_symlink(dir / "prog", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

    struct Case
    {
        std::string command;
        std::string name, fileName, filePath;
    };
    const Case cases[] = {
        {"[kthreadd]", "[kthreadd]", "", ""},
        {folder + "/prog -D", "prog", "prog", folder + "/"},
        {folder + "/prog", "prog", "prog", folder + "/"},
        {folder + "/link --flag", "link", "link", folder + "/"},
        {folder + "/dangling x", folder + "/dangling x", "", ""},
        {"sshd: admin@pts/0", "sshd: admin@pts/0", "", ""},
        {"/no/such/program arg", "/no/such/program arg", "", ""},
        // A folder named with its trailing slash names no file.
        {folder + "/ x", "", "", folder + "/"},
        // Too long for a path: the test fails, the process stays.
        {"/" + std::string(5000, 'a') + " x", "/" + std::string(5000, 'a') + " x", "", ""},
    };
    std::vector<Types::ProcessInfo> processes;
    for (const auto& c : cases)
        processes.push_back(Process(c.command));

    const Core::RunningProcessList list(processes);

    ASSERT_EQ(list.Records().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].command.substr(0, 80));
        const ns1__RunningProcess& record = *list.Records()[i];
        EXPECT_EQ(Text(record.Name), cases[i].name);
        EXPECT_EQ(Text(record.FileName), cases[i].fileName);
        EXPECT_EQ(Text(record.FilePath), cases[i].filePath);
        EXPECT_EQ(Text(record.Description), cases[i].command);
    }
}

TEST(RunningProcessList, NumbersAndTexts)
{
    struct Case
    {
        double cpu;
        int hundredths;
    };
    // 2.3 * 100.0 is just below 230 in binary floating point and is truncated.
    const Case cases[] = {{0.0, 0}, {2.3, 229}, {12.5, 1250}, {99.9, 9990}, {1e300, 0}, {-1e300, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cpu);
        const Core::RunningProcessList list({Process("[x]", c.cpu)});
        const ns1__RunningProcess& record = *list.Records().front();
        EXPECT_EQ(record.CPUPercentage, c.hundredths);
        EXPECT_EQ(record.Id, 4711);
        EXPECT_EQ(record.NoThreads, 3);
        EXPECT_EQ(Text(record.CPUTimeSeconds), "125 seconds");
        EXPECT_EQ(Text(record.Username), "www-data");
        EXPECT_EQ(Text(record.PrivateMemorySize), "5.24 MB");
        EXPECT_FALSE(record.Responding);
        EXPECT_EQ(record.SessionId, 0);
    }
}

TEST(MonitoredServiceList, OneRecordPerProcessOrPerService)
{
    const auto status = [](MonitoredService service, bool running, bool missing) {
        return Types::MonitoredServiceStatus{std::move(service), running, missing};
    };
    const auto daemon =
        status({"nginx", "Web server", "/usr/sbin/nginx", "", 3, true, {10, 11, 12}, true}, true, false);
    const auto program =
        status({"app", "App", "/opt/app/run.sh", "-d", 0, false, {4711, 4712}, false}, true, false);
    const auto idle = status({"tool", "Tool", "/opt/tool", "", 0, false, {}, false}, false, true);
    const auto idleDaemon = status({"cron", "Cron", "/usr/sbin/cron", "", 1, true, {}, false}, false, false);

    const Core::MonitoredServiceList list({daemon, program, idle, idleDaemon});

    std::vector<std::string> names;
    for (const auto* record : list.Records())
        names.push_back(Text(record->Name));
    EXPECT_THAT(names, ElementsAre("nginx", "nginx", "nginx", "/opt/app/run.sh (4711)",
                                   "/opt/app/run.sh (4712)", "/opt/tool", "cron"));
    const auto& records = list.Records();
    EXPECT_EQ(records[0]->Status, ns1__ServiceControllerStatus__Running);
    EXPECT_TRUE(records[0]->CanStop);
    EXPECT_EQ(Text(records[0]->DisplayName), "Web server");
    EXPECT_EQ(records[5]->Status, ns1__ServiceControllerStatus__Stopped);
    ASSERT_TRUE(records[5]->IsMissed);
    EXPECT_TRUE(*records[5]->IsMissed);
    ASSERT_TRUE(records[6]->IsMissed);
    EXPECT_FALSE(*records[6]->IsMissed);
}

TEST(InstalledServiceList, StatesBecomeControllerStatuses)
{
    struct Case
    {
        int state;
        ns1__ServiceControllerStatus status;
    };
    const Case cases[] = {
        {0, ns1__ServiceControllerStatus__Stopped},         {1, ns1__ServiceControllerStatus__StartPending},
        {2, ns1__ServiceControllerStatus__StopPending},     {3, ns1__ServiceControllerStatus__Running},
        {4, ns1__ServiceControllerStatus__ContinuePending}, {5, ns1__ServiceControllerStatus__PausePending},
        {6, ns1__ServiceControllerStatus__Paused},          {7, ns1__ServiceControllerStatus__Stopped},
        {-1, ns1__ServiceControllerStatus__Stopped},
    };
    std::vector<Data::ServiceInfo> services;
    for (const auto& c : cases)
        services.push_back(
            {"s" + std::to_string(c.state), "d", static_cast<Data::ServiceState>(c.state), c.state == 7});

    const InstalledServiceList list(services);

    ASSERT_EQ(list.Records().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].state);
        const auto& record = *list.Records()[i];
        EXPECT_EQ(record.Status, cases[i].status);
        EXPECT_EQ(Text(record.Name), "s" + std::to_string(cases[i].state));
        EXPECT_EQ(Text(record.DisplayName), "d");
        ASSERT_TRUE(record.IsMissed);
        EXPECT_EQ(*record.IsMissed, cases[i].state == 7);
        EXPECT_FALSE(record.CanStop || record.CanPauseAndContinue || record.IsDisabled);
    }
}

TEST(AddPolicyServices, MissingPolicyServicesAreAppendedOnce)
{
    const std::vector<Data::ServiceInfo> listed = {
        {"web.service", "Listed web", Data::ServiceState::Running, false},
        {"cron", "cron", Data::ServiceState::Running, false},
    };
    const auto merged = Core::AddPolicyServices(
        listed, {Profile({{"web", "Policy web"}, {"absent", "Absent service"}}),
                 Profile({{"absent", "Other text"}, {"cron", "Policy cron"}, {"web.service", "Full name"}})});

    EXPECT_THAT(merged, ElementsAre(listed[0], listed[1],
                                    Data::ServiceInfo{"absent", "Absent service", Data::ServiceState::Stopped,
                                                      true}));
}

class QueryUploadTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        makeConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
    }

    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};
    std::unique_ptr<::Test::LoopbackServer> server;
    Core::ConnectionMaker makeConnection;
};

TEST_F(QueryUploadTest, ProcessesAreSentWithTheComputerIdentifier)
{
    system->AnswerShell(PsCommand, "  PID %CPU %MEM   RSS     TIME NLWP USER     COMMAND\n"
                                   "    2  2.3  0.0     0 00:02:05    1 root     [kthreadd]\n"
                                   "  812 12.5  1.2  2048 1-00:00:01  4 www-data nginx: worker process\n");

    Core::SendProcesses(Data::DataFactory::Instance(), factory, Id, makeConnection);

    const auto bodies = Bodies("SetProcesses");
    ASSERT_EQ(bodies.size(), 1u);
    const std::string& body = bodies[0];
    EXPECT_THAT(body, HasSubstr(std::string("<ns1:computerIdentifier>") + Id + "</ns1:computerIdentifier>"));
    EXPECT_THAT(body, HasSubstr("<ns1:Id>2</ns1:Id><ns1:Name>[kthreadd]</ns1:Name>"));
    EXPECT_THAT(body, HasSubstr("<ns1:CPUPercentage>229</ns1:CPUPercentage>"));
    EXPECT_THAT(body, HasSubstr("<ns1:CPUTimeSeconds>86401 seconds</ns1:CPUTimeSeconds>"));
    EXPECT_THAT(body, HasSubstr("<ns1:Name>nginx: worker process</ns1:Name>"));
}

TEST_F(QueryUploadTest, NoProcessListNothingSent)
{
    ::Test::LogCapture log;
    for (const int exitCode : {0, 1})
    {
        system->AnswerShell(PsCommand, exitCode == 0 ? "" : "ps: failed\n", exitCode);
        Core::SendProcesses(Data::DataFactory::Instance(), factory, Id, makeConnection);
    }
    EXPECT_EQ(server->Count(), 0u);
    // The failed run is named once, by the listing; an empty one is no failure.
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre(HasSubstr("Failed to list processes")));
}

TEST_F(QueryUploadTest, AllServicesWithPolicyServicesAndNoneWithoutAList)
{
    system->SetExecutable("service", "/usr/sbin/service");
    system->Answer("/usr/sbin/service", {"-e"}, "", 1);
    system->Answer("/usr/sbin/service", {"--status-all"}, " [ + ]  cron\n [ - ]  dbus\n");

    Core::SendAllServices(Data::DataFactory::Instance(), factory,
                          {Profile({{"cron", "x"}, {"gone", "Gone"}})}, Id, makeConnection);

    auto bodies = Bodies("SetAllServices");
    ASSERT_EQ(bodies.size(), 1u);
    ExpectInOrder(bodies[0],
                  {std::string("<ns1:computerIdentifier>") + Id, "<ns1:Name>cron</ns1:Name>",
                   "<ns1:Status>Running</ns1:Status>", "<ns1:Name>dbus</ns1:Name>",
                   "<ns1:Status>Stopped</ns1:Status>", "<ns1:Name>gone</ns1:Name>",
                   "<ns1:DisplayName>Gone</ns1:DisplayName>", "<ns1:IsMissed>true</ns1:IsMissed>"});

    server->ClearRequests();
    system->Answer("/usr/sbin/service", {"--status-all"}, "", 1);
    ::Test::LogCapture log;
    Core::SendAllServices(Data::DataFactory::Instance(), factory, {}, Id, makeConnection);
    EXPECT_EQ(server->Count("SetAllServices"), 0u);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning), ElementsAre(HasSubstr("No service list to send")));
}

TEST_F(QueryUploadTest, MonitoredServicesSentEvenEmptyButNotWithoutMonitor)
{
    Core::SendServices(std::nullopt, Id, makeConnection);
    EXPECT_EQ(server->Count(), 0u);

    Core::SendServices(std::vector<Types::MonitoredServiceStatus>{}, Id, makeConnection);
    EXPECT_EQ(server->Count("SetServices"), 1u);
}
