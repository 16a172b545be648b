// The command layer on its whole road: the real ovik program in the sandbox
// receives trackable commands, workflow variable requests and messages to users
// from the loopback management server and answers on the wire.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <utmpx.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name;
    std::string arguments;
};

std::string Packed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::string XmlText(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   XmlText(command.arguments) + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

class ExecutorEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("GetServerInfoForAccount",
                       ::Test::Reply::Soap(::Test::Reply::Element(
                           "GetServerInfoForAccount",
                           "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                           "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                           "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                           "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                           "</ns1:GetServerInfoForAccountResult>")));
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void FirstRegistrationCommands(const std::vector<Command>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
    }

    std::vector<std::string> Bodies(const std::string& operation, std::size_t count)
    {
        std::vector<std::string> bodies;
        WaitFor(
            [&]
            {
                bodies.clear();
                for (const auto& request : server->Requests(operation))
                    bodies.push_back(request.body);
                return bodies.size() >= count;
            },
            60s);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

TEST_F(ExecutorEndToEnd, TrackableCommandRunsOnceAndIsReportedAgainOnRequest)
{
    FirstRegistrationCommands({{"RUN_TRACKABLE_COMMAND", "2.ab3.34221.7.echo hi4.true4.true"}});
    Agent agent;

    const std::string outcome =
        "<ns1:Id>ab</ns1:Id><ns1:Outcome>true</ns1:Outcome><ns1:Output>hi</ns1:Output>"
        "<ns1:IsMissingCommand>false</ns1:IsMissingCommand>";
    auto bodies = Bodies("SetTrackableCommandOutcome", 1);
    ASSERT_EQ(bodies.size(), 1u) << Log();
    EXPECT_NE(bodies[0].find(outcome), std::string::npos) << bodies[0];

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_TRACKABLE_COMMAND_STATUS", "ab"}}));
    bodies = Bodies("SetTrackableCommandOutcome", 2);
    ASSERT_EQ(bodies.size(), 2u) << Log();
    EXPECT_NE(bodies[1].find(outcome), std::string::npos) << bodies[1];

    // The agent logs with its debug switch on; the command text still stays out.
    const std::string log = Log();
    EXPECT_NE(log.find("Executing trackable command ab (ExecuteShell) now"), std::string::npos) << log;
    EXPECT_EQ(log.find("echo hi"), std::string::npos) << log;
}

TEST_F(ExecutorEndToEnd, WorkflowVariablesAreReportedAsActionStatuses)
{
    FirstRegistrationCommands({{"WF_GET_VARIABLE", Packed({"act-0", "0", R"({"AppNames":["ovik"]})"})},
                               {"WF_GET_VARIABLE", Packed({"act-5", "5", "{}"})}});
    Agent agent;

    const auto bodies = Bodies("SetAutomationWorkflowActionStatus", 2);
    ASSERT_EQ(bodies.size(), 2u) << Log();
    // The agent itself runs, as a program whose file name is ovik.
    EXPECT_NE(
        bodies[0].find("<ns1:Identifier>act-0</ns1:Identifier><ns1:ActionType>GetVariable</ns1:ActionType>"
                       "<ns1:Outcome>true</ns1:Outcome><ns1:Result>{\"Type\":0,\"Value\":true}</ns1:Result>"),
        std::string::npos)
        << bodies[0];
    EXPECT_NE(
        bodies[1].find("<ns1:Identifier>act-5</ns1:Identifier><ns1:ActionType>GetVariable</ns1:ActionType>"
                       "<ns1:Outcome>false</ns1:Outcome><ns1:Result>Get Device Value type (5) cannot be "
                       "recognized by the current agent version</ns1:Result>"),
        std::string::npos)
        << bodies[1];
}

// A new identifier is used by every later report of the command layer, which
// lives on across the change.
TEST_F(ExecutorEndToEnd, ReportsAfterANewIdentifierCarryIt)
{
    const std::string oldId = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    ::Test::WriteAll("/var/ovik/ovik.id", "# DO NOT CHANGE THIS! Device ID\n" + oldId);
    FirstRegistrationCommands({{"CHANGE_UNIQUE_IDENTIFIER", ""},
                               {"RUN_TRACKABLE_COMMAND", "2.ab3.34221.7.echo hi4.true4.true"},
                               {"WF_GET_VARIABLE", Packed({"act-5", "5", "{}"})}});
    Agent agent;

    const auto outcomes = Bodies("SetTrackableCommandOutcome", 1);
    const auto statuses = Bodies("SetAutomationWorkflowActionStatus", 1);
    ASSERT_EQ(outcomes.size(), 1u) << Log();
    ASSERT_EQ(statuses.size(), 1u) << Log();
    std::smatch match;
    const std::string idFile = ::Test::ReadAll("/var/ovik/ovik.id");
    ASSERT_TRUE(std::regex_search(idFile, match, std::regex("[0-9A-F-]{36}"))) << idFile;
    const std::string newId = match.str();
    ASSERT_NE(newId, oldId);
    for (const std::string& body : {outcomes[0], statuses[0]})
    {
        EXPECT_NE(body.find(">" + newId + "<"), std::string::npos) << body;
        EXPECT_EQ(body.find(oldId), std::string::npos) << body;
    }
}

// A stand-in wall on the agent's search path records what it was given.
TEST_F(ExecutorEndToEnd, MessageTextReachesWallAsTextOnly)
{
    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path received = dir / "received";
    ::Test::WriteAll(dir / "bin/wall", "#!/bin/sh\ncat > '" + received.string() + "'\n");
    fs::permissions(dir / "bin/wall", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);

    const fs::path marker = dir / "MARKER";
    const std::string message = "'; touch " + marker.string() + "; '";
    FirstRegistrationCommands({{"SEND_MESSAGE_TO_ALL_LOGGED_IN_USERS", message}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    ASSERT_TRUE(WaitFor([&] { return ::Test::ReadAll(received) == message + "\n"; }, 60s)) << Log();
    EXPECT_FALSE(fs::exists(marker));
    const std::string log = Log();
    EXPECT_NE(log.find("Received request Send message to all logged in users"), std::string::npos) << log;
    EXPECT_EQ(log.find("touch"), std::string::npos) << log;
}

namespace
{
struct utmpx Session(pid_t pid, const char* user, const char* line)
{
    struct utmpx record;
    std::memset(&record, 0, sizeof record);
    record.ut_type = USER_PROCESS;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    std::strncpy(record.ut_id, user, sizeof record.ut_id);
    record.ut_tv.tv_sec = 1'700'000'000;
    return record;
}
} // namespace

// Sessions without a terminal ("-", "?") in a session database of the test's
// making: a log-off ends such a session alone, by its own session, and never
// hands such a text to "pkill -t" or to the terminal column of loginctl, where
// it stands for every process or session without a terminal. Stand-in
// loginctl and pkill on the agent's search path record their arguments.
TEST_F(ExecutorEndToEnd, LogOffOfSessionsWithoutATerminalEndsThoseSessionsAlone)
{
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 1 << 20);
    const std::vector<struct utmpx> sessions = {Session(4001, "alice", "pts/1"), Session(4002, "bob", "-"),
                                                Session(4003, "carol", "?")};
    ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(sessions.data()),
                                              sessions.size() * sizeof(struct utmpx)));

    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path calls = dir / "calls";
    // The listing of a recent systemd: sessions without a terminal show "-".
    ::Test::WriteAll(dir / "bin/loginctl",
                     "#!/bin/sh\necho \"loginctl $*\" >> '" + calls.string() +
                         "'\n[ \"$1\" = list-sessions ] && printf '%s\\n' "
                         "'SESSION  UID USER  SEAT  LEADER CLASS TTY   IDLE SINCE' "
                         "'      1 1000 alice seat0 4001   user  pts/1 no   -' "
                         "'      2 1001 bob   -     4002   user  -     no   -' "
                         "'      3 1002 carol -     4003   user  -     no   -'\nexit 0\n");
    ::Test::WriteAll(dir / "bin/pkill", "#!/bin/sh\necho \"pkill $*\" >> '" + calls.string() + "'\n");
    fs::permissions(dir / "bin/loginctl", fs::perms::owner_all);
    fs::permissions(dir / "bin/pkill", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);

    FirstRegistrationCommands({{"LOGOFF_USER", "4002"}, {"LOGOFF_USER", "4003"}, {"LOGOFF_ALL_USERS", ""}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    const std::string expected = "loginctl list-sessions\n"
                                 "pkill -SIGHUP -s 4002\n"
                                 "loginctl list-sessions\n"
                                 "pkill -SIGHUP -s 4003\n"
                                 "loginctl terminate-user alice\n"
                                 "loginctl terminate-user bob\n"
                                 "loginctl terminate-user carol\n"
                                 "pkill -SIGHUP -t pts/1\n"
                                 "pkill -SIGHUP -s 4002\n"
                                 "pkill -SIGHUP -s 4003\n";
    EXPECT_TRUE(WaitFor([&] { return ::Test::ReadAll(calls).size() >= expected.size(); }, 60s)) << Log();
    // Anything more would come within the publish interval.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(::Test::ReadAll(calls), expected) << Log();
}
