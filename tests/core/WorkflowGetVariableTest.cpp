// Workflow variables: each check over canned collectors, the parameter
// formats, and the status that goes to the server.

#include "core/WorkflowGetVariable.h"

#include "tests/core/FakeCommandLayer.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace
{
Types::ProcessInfo Process(std::string command)
{
    Types::ProcessInfo process;
    process.command = std::move(command);
    return process;
}

Data::ServiceInfo Service(std::string name, Data::ServiceState state)
{
    Data::ServiceInfo service;
    service.Name = std::move(name);
    service.State = state;
    return service;
}

class WorkflowGetVariableTest : public ::testing::Test
{
  protected:
    WorkflowGetVariableTest()
    {
        auto processes = std::make_unique<::Test::CannedProcesses>();
        this->processes = processes.get();
        dataSource.processes = std::move(processes);
        auto services = std::make_unique<::Test::CannedServices>();
        this->services = services.get();
        dataSource.services = std::move(services);
        auto os = std::make_unique<::Test::CannedUsers>();
        this->users = os.get();
        dataSource.os = std::move(os);
        action.SetClock([this] { return now; });
    }

    // The status the server is told for one request.
    Core::WorkflowActionStatus Ask(int type, const std::string& parameters)
    {
        action.Execute(CommandParameters::GetVariable{"action-1", type, parameters});
        const auto statuses = core.log->Statuses();
        return statuses.empty() ? Core::WorkflowActionStatus{} : statuses.back();
    }

    static std::string Value(bool value)
    {
        return std::string("{\"Type\":0,\"Value\":") + (value ? "true" : "false") + "}";
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory utilFactory{system};
    ::Test::FakeDataSource dataSource;
    ::Test::CannedProcesses* processes = nullptr;
    ::Test::CannedServices* services = nullptr;
    ::Test::CannedUsers* users = nullptr;
    ::Test::FakeCoreFactory core;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1700000000s);
    Core::WorkflowGetVariable action{core, utilFactory, dataSource, "comp-1"};
};
} // namespace

TEST_F(WorkflowGetVariableTest, ApplicationRunning)
{
    system->AddFile("/usr/sbin/sshd", "");
    processes->processes = {Process("nginx: master process"), Process("/usr/sbin/sshd -D")};
    const struct
    {
        std::string names;
        bool value;
    } cases[] = {
        {"[]", false},
        {R"(["nginx"])", true},           // no such file: the text begins with the name
        {R"(["sshd"])", true},            // an existing file: its file name
        {R"(["/usr/sbin/sshd"])", false}, // ... and never its path
        {R"(["ssh"])", false},
        {R"([" nginx "])", true}, // names are trimmed
    };
    for (const auto& c : cases)
    {
        const auto status = Ask(0, R"({"AppNames":)" + c.names + "}");
        EXPECT_EQ(status.identifier, "action-1");
        EXPECT_TRUE(status.outcome) << c.names;
        EXPECT_EQ(status.result, Value(c.value)) << c.names;
    }
    processes->processes.clear();
    const auto empty = Ask(0, R"({"AppNames":["x"]})");
    EXPECT_FALSE(empty.outcome);
    EXPECT_EQ(empty.result, "Failed to get list of processes");
}

TEST_F(WorkflowGetVariableTest, ServiceRunningDecidedByTheFirstMatch)
{
    services->services = std::vector<Data::ServiceInfo>{Service("cron.service", Data::ServiceState::Stopped),
                                                        Service("cron", Data::ServiceState::Running),
                                                        Service("ssh.service", Data::ServiceState::Running)};
    EXPECT_EQ(Ask(1, R"({"AppNames":["cron"]})").result, Value(false));
    EXPECT_EQ(Ask(1, R"({"AppNames":["ssh"]})").result, Value(true));
    EXPECT_EQ(Ask(1, R"({"AppNames":["none","ssh"]})").result, Value(true));
    EXPECT_EQ(Ask(1, R"({"AppNames":["none"]})").result, Value(false));
    ::Test::LogCapture log;
    const auto wrongMember = Ask(1, R"({"ServiceNames":["ssh"]})");
    EXPECT_FALSE(wrongMember.outcome);
    EXPECT_EQ(wrongMember.result, "Input parameter parsing error");
    services->services.reset();
    EXPECT_EQ(Ask(1, R"({"AppNames":["ssh"]})").result, "Failed to get list of services");
}

TEST_F(WorkflowGetVariableTest, UsersLoggedInAndActive)
{
    auto alice = ::Test::User(1, "Alice", "pts/0");
    alice.lastInputTime = now - 299s;
    auto bob = ::Test::User(2, "bob", "pts/1");
    bob.lastInputTime = now - 300s;
    auto carol = ::Test::User(3, "carol", "pts/2"); // no input time
    users->users = std::vector<Types::LoggedInUser>{alice, bob, carol};

    const struct
    {
        int type;
        std::string parameters;
        bool value;
    } cases[] = {
        {2, R"({"UserNames":["ALICE"]})", true},  {2, R"({"UserNames":["dave"]})", false},
        {2, R"({"UserNames":null})", true}, // anybody
        {3, R"({"UserNames":["alice"]})", true},  {3, R"({"UserNames":["bob"]})", false},
        {3, R"({"UserNames":["carol"]})", false}, {3, R"({"UserNames":[]})", true},
    };
    for (const auto& c : cases)
    {
        const auto status = Ask(c.type, c.parameters);
        EXPECT_TRUE(status.outcome) << c.parameters;
        EXPECT_EQ(status.result, Value(c.value)) << c.type << " " << c.parameters;
    }
    users->users = std::vector<Types::LoggedInUser>{};
    EXPECT_EQ(Ask(2, R"({"UserNames":[]})").result, Value(false));
    EXPECT_EQ(Ask(3, R"({"Other":[]})").result, "Input parameter parsing error");
    users->users.reset();
    EXPECT_EQ(Ask(2, R"({"UserNames":[]})").result, "Failed to get list of users");
}

TEST_F(WorkflowGetVariableTest, FileExistsUnderTmpUnlessAbsolute)
{
    system->AddFile("/tmp/dir/a.txt", "");
    system->AddFile("/srv/data/b.txt", "");
    const struct
    {
        std::string parameters;
        std::string result;
    } cases[] = {
        {R"({"FileNames":["a.txt"],"FolderPath":"dir"})", Value(true)},
        {R"({"FileNames":["b.txt"],"FolderPath":"/srv/data"})", Value(true)},
        {R"({"FileNames":["x","/tmp/dir/a.txt"],"FolderPath":"/srv"})", Value(true)},
        {R"({"FileNames":["b.txt"],"FolderPath":"srv/data"})", Value(false)},
        {R"({"FileNames":[],"FolderPath":"dir"})", "Bad input"},
        {R"({"FileNames":["a.txt"]})", "Input parameter parsing error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(7, c.parameters).result, c.result) << c.parameters;
}

TEST_F(WorkflowGetVariableTest, UnknownTypesAndMissingCollectors)
{
    for (const int type : {4, 5, 6, 8, -1})
    {
        ::Test::LogCapture log;
        const auto status = Ask(type, "{}");
        const std::string text = "Get Device Value type (" + std::to_string(type) +
                                 ") cannot be recognized by the current agent version";
        EXPECT_FALSE(status.outcome);
        EXPECT_EQ(status.result, text);
        EXPECT_THAT(log.Messages(boost::log::trivial::error),
                    ElementsAre("Can't execute GetVariable: " + text));
    }
    dataSource.processes.reset();
    EXPECT_EQ(Ask(0, R"({"AppNames":[]})").result, "Internal Agent failure");
}

TEST_F(WorkflowGetVariableTest, UndeliveredStatusIsLoggedAndDropped)
{
    core.log->failure = "SetAutomationWorkflowActionStatus failed: status 500: down";
    ::Test::LogCapture log;
    Ask(5, "{}");
    core.log->failure.reset();
    core.log->accept = false;
    Ask(5, "{}");
    EXPECT_THAT(log.Messages(boost::log::trivial::error),
                ElementsAre(::testing::_,
                            "Failed to report get variable status for 'action-1' - "
                            "SetAutomationWorkflowActionStatus failed: status 500: down",
                            ::testing::_, "Failed to report get variable status for 'action-1' - Error"));
}
