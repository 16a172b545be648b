// The dispatcher's own commands on their whole road: the real ovik program,
// started as root in the sandbox, gets them from the loopback management
// server and changes its files, answers on the wire, signals a process or
// ends.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Sandbox.h"
#include "util/ValueProtection.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

const std::string Separator = "[>x1x2x3x4x5<]";
const std::string KnownId = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";

struct Command
{
    std::string name;
    std::optional<std::string> arguments;
};

std::string XmlEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
    {
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command>";
        if (command.arguments)
            content += "<ns1:Arguments>" + XmlEscaped(*command.arguments) + "</ns1:Arguments>";
        content += "</ns1:Request>";
    }
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

std::string Attribute(const std::string& text, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(text, match, std::regex(" " + name + "=\"([^\"]*)\"")))
        return match[1];
    return "<absent>";
}

std::string Element(const std::string& body, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(body, match, std::regex("<ns1:" + name + ">([^<]*)</ns1:" + name + ">")))
        return match[1];
    return "<absent>";
}

class InlineCommandsEndToEnd : public ::testing::Test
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
        // A known identifier, for the confirmations that carry it.
        ::Test::WriteAll("/var/ovik/ovik.id", "# DO NOT CHANGE THIS! Device ID\n" + KnownId);
    }

    void FirstRegistrationCommands(const std::vector<Command>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
    }

    std::optional<std::string> Upload(const std::string& operation)
    {
        std::optional<std::string> body;
        WaitFor(
            [&]
            {
                const auto requests = server->Requests(operation);
                if (!requests.empty())
                    body = requests.front().body;
                return body.has_value();
            },
            60s);
        return body;
    }

    static std::size_t LogCount(const std::string& text)
    {
        const std::string log = Log();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

TEST_F(InlineCommandsEndToEnd, PasswordMaintenanceNameAndDetails)
{
    FirstRegistrationCommands({{"CHANGE_PASSWORD", "17" + Separator + "newpass1"},
                               {"ENTER_MAINTENANCE_MODE", {}},
                               {"CHANGE_DEVICE_NAME", "lab-7"},
                               {"GET_COMPUTER_DETAILS", {}}});
    Agent agent;

    const auto ack = Upload("AcknowledgeCommandRequest");
    ASSERT_TRUE(ack) << Log();
    EXPECT_EQ(Element(*ack, "requestId"), "17");
    EXPECT_EQ(Element(*ack, "computerIdentifier"), KnownId);

    const auto details = Upload("SetComputerDetails");
    ASSERT_TRUE(details) << Log();
    EXPECT_EQ(Element(*details, "Identifier"), KnownId);
    EXPECT_EQ(Element(*details, "ComputerType"), "2");
    EXPECT_EQ(Element(*details, "AgentCurrentVersion"), "2025011521");
    EXPECT_EQ(Element(*details, "AgentCurrentVersionText"), "10.15");
    EXPECT_EQ(Element(*details, "OS"), "5");
    EXPECT_EQ(Element(*details, "Arch"), "1");
    EXPECT_EQ(Element(*details, "Maintenance"), "true");
    EXPECT_EQ(Element(*details, "LastPingRoundtripTime"), "-2");
    EXPECT_TRUE(std::regex_match(Element(*details, "Features"), std::regex("[01]{113}"))) << *details;
    EXPECT_TRUE(std::regex_match(Element(*details, "TotalMemory"), std::regex("[0-9.]+ (KB|MB|GB|TB)")))
        << *details;
    EXPECT_TRUE(std::regex_match(Element(*details, "CPUUsage"), std::regex("[0-9]+"))) << *details;

    const std::string config = ::Test::ReadAll(::Test::AgentConfigFile);
    EXPECT_TRUE(Util::IsEncryptedValue(Attribute(config, "Password"), "sample-operator")) << config;
    EXPECT_EQ(config.find("newpass1"), std::string::npos);
    EXPECT_NE(config.find("<MaintenanceMode>true</MaintenanceMode>"), std::string::npos) << config;
    EXPECT_EQ(Attribute(config, "Name"), "lab-7");

    // Back out of maintenance; without argument the name is the host's.
    server->AnswerOnce("RegisterOnline",
                       Answer("RegisterOnline", {{"EXIT_MAINTENANCE_MODE", {}}, {"CHANGE_DEVICE_NAME", {}}}));
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_TRUE(WaitFor(
        [&]
        {
            const std::string text = ::Test::ReadAll(::Test::AgentConfigFile);
            return text.find("<MaintenanceMode>false</MaintenanceMode>") != std::string::npos &&
                   Attribute(text, "Name") == host;
        },
        60s))
        << ::Test::ReadAll(::Test::AgentConfigFile);
    EXPECT_EQ(Log().find("newpass1"), std::string::npos);
    EXPECT_EQ(server->Count("AcknowledgeCommandRequest"), 1u);
}

// A configuration without the element is in maintenance mode "false"; the
// command still takes the computer into maintenance.
TEST_F(InlineCommandsEndToEnd, MaintenanceModeWithoutItsElementInTheConfiguration)
{
    const std::string text =
        std::regex_replace(::Test::AgentConfigText(server->Address()),
                           std::regex("\\s*<MaintenanceMode>[^<]*</MaintenanceMode>"), "");
    ASSERT_EQ(text.find("MaintenanceMode"), std::string::npos);
    ::Test::WriteAgentConfig(text);
    FirstRegistrationCommands({{"ENTER_MAINTENANCE_MODE", {}}, {"GET_COMPUTER_DETAILS", {}}});
    Agent agent;

    const auto details = Upload("SetComputerDetails");
    ASSERT_TRUE(details) << Log();
    EXPECT_EQ(Element(*details, "Maintenance"), "true");
    const std::string config = ::Test::ReadAll(::Test::AgentConfigFile);
    EXPECT_NE(config.find("<MaintenanceMode>true</MaintenanceMode>"), std::string::npos) << config;
    EXPECT_EQ(Log().find("WriteMaintenanceMode"), std::string::npos) << Log();
}

// A password that cannot be written is not acknowledged: the server keeps
// the old one and the agent keeps working with it.
TEST_F(InlineCommandsEndToEnd, PasswordOnAReadOnlyConfigurationIsNotAcknowledged)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s)) << Log();
    // The agent shares this test's mount namespace. A read-only view over
    // the folder, as the agent keeps its settings database open for writing.
    ASSERT_EQ(mount("/etc/ovik", "/etc/ovik", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/etc/ovik", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    server->AnswerOnce("RegisterOnline",
                       Answer("RegisterOnline", {{"CHANGE_PASSWORD", "17" + Separator + "newpass1"}}));

    const bool failed = WaitFor([] { return LogCount("Error changing password: ") == 1; }, 60s);
    ASSERT_EQ(umount2("/etc/ovik", MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(failed) << Log();
    // A later registration shows the list was done.
    const std::size_t before = server->Count("RegisterOnline");
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= before + 2; }, 60s));
    EXPECT_EQ(server->Count("AcknowledgeCommandRequest"), 0u);
    EXPECT_EQ(Log().find("newpass1"), std::string::npos);
    EXPECT_EQ(::Test::ReadAll(::Test::AgentConfigFile).find("newpass1"), std::string::npos);
}

// The identifier changes between the two token commands: the acknowledgement
// of the second already carries the new one.
TEST_F(InlineCommandsEndToEnd, TokenCommandsAndANewIdentifier)
{
    // Tokens that name this server: once the configuration is read again the
    // agent finds its server through the token alone.
    const std::string first = ::Test::Token(R"({"srv":"https://)" + server->Address() + R"(","n":1})");
    const std::string second = ::Test::Token(R"({"srv":"https://)" + server->Address() + R"(","n":2})");
    FirstRegistrationCommands({{"CHANGE_TOKEN", first},
                               {"CHANGE_UNIQUE_IDENTIFIER", {}},
                               {"CHANGE_TOKEN", "9" + Separator + second}});
    Agent agent;

    const auto ack = Upload("AcknowledgeCommandRequest");
    ASSERT_TRUE(ack) << Log();
    EXPECT_EQ(Element(*ack, "requestId"), "9");
    std::smatch match;
    const std::string idFile = ::Test::ReadAll("/var/ovik/ovik.id");
    ASSERT_TRUE(std::regex_search(idFile, match, std::regex("[0-9A-F-]{36}"))) << idFile;
    const std::string newId = match.str();
    EXPECT_NE(newId, KnownId);
    EXPECT_EQ(Element(*ack, "computerIdentifier"), newId);
    EXPECT_EQ(Attribute(::Test::ReadAll(::Test::AgentConfigFile), "Token"), second);

    // Later registrations name the computer by its new identifier.
    const std::size_t before = server->Count("RegisterOnline");
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= before + 2; }, 60s)) << Log();
    EXPECT_EQ(Element(server->Requests("RegisterOnline").back().body, "computerIdentifier"), newId);
    // The token without separator is not acknowledged.
    EXPECT_EQ(server->Count("AcknowledgeCommandRequest"), 1u);
    EXPECT_EQ(agent.Wait(0ms), std::nullopt);
    const std::string log = Log();
    EXPECT_EQ(log.find(first.substr(first.find('.'))), std::string::npos);
    EXPECT_EQ(log.find(second.substr(second.find('.'))), std::string::npos);
}

TEST_F(InlineCommandsEndToEnd, DisableNeedsTheExactConfirmation)
{
    std::string lower = KnownId;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FirstRegistrationCommands({{"DISABLE_MONITORING_SERVICE", KnownId},
                               {"DISABLE_MONITORING_SERVICE", lower + "-" + lower},
                               {"DISABLE_MONITORING_SERVICE", {}},
                               {"ENTER_MAINTENANCE_MODE", {}},
                               {"DISABLE_MONITORING_SERVICE", KnownId + "-" + KnownId}});
    Agent agent;

    ASSERT_EQ(agent.Wait(60s), 0) << Log();
    const std::string config = ::Test::ReadAll(::Test::AgentConfigFile);
    // The wrong confirmations let the list go on; the right one removed the account.
    EXPECT_NE(config.find("<MaintenanceMode>true</MaintenanceMode>"), std::string::npos) << config;
    EXPECT_EQ(config.find("<Account"), std::string::npos) << config;
    // One request line, that of the confirmed command; the debug switch of the
    // test configuration adds one line per command, marked as such.
    const std::string log = Log();
    std::size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("Received request Disable monitoring service") != std::string::npos &&
            line.find(" - debug") == std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("Application finished"), std::string::npos);
}

TEST_F(InlineCommandsEndToEnd, EraseRemovesTheAgentsFilesAndEnds)
{
    FirstRegistrationCommands({{"ERASE_SERVICE_SETTINGS", {}}, {"GET_PROCESSES", {}}});
    Agent agent;

    ASSERT_EQ(agent.Wait(60s), 0) << Log();
    EXPECT_NE(Log().find("Received request Erase service settings"), std::string::npos);
    for (const char* path :
         {"/etc/ovik/config.xml", "/etc/ovik/agent.db", "/var/ovik/ovik.id", "/var/ovik/ovik.ver2"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(server->Count("SetProcesses"), 0u);
}

namespace
{
// A child that survives SIGTERM and reports it on the pipe.
pid_t StubbornChild(int reportFd)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        // A shell rather than a handler in this process: an instrumented test
        // program (ThreadSanitizer) holds signals back while it waits in pause().
        if (dup2(reportFd, 3) == 3)
            execl("/bin/sh", "sh", "-c",
                  "trap 'printf T >&3' TERM; printf R >&3; while :; do sleep 1 & wait $!; done",
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool ReadByte(int fd, char expected, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    char got = 0;
    return poll(&entry, 1, static_cast<int>(timeout.count())) == 1 && read(fd, &got, 1) == 1 &&
           got == expected;
}
} // namespace

TEST_F(InlineCommandsEndToEnd, KillProcessTermsThenKillsAndRefusesTheRest)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = StubbornChild(pipeFds[1]);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(ReadByte(pipeFds[0], 'R', 60s));

    Agent agent;
    const std::vector<std::string> refused = {"abc",        "-1", "0", "1", std::to_string(agent.Pid()),
                                              "99999999999"};
    std::vector<Command> commands;
    for (const auto& text : refused)
        commands.push_back({"KILL_PROCESS", text});
    commands.push_back({"KILL_PROCESS", std::to_string(child)});
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));

    // SIGTERM first, which the child survives, then SIGKILL. How long the agent
    // waits in between is KillProcess's own test, whose clock starts before the
    // call: here the moment the test sees the "T" can come any time after the
    // signal on a loaded machine, so a gap measured from it proves nothing.
    ASSERT_TRUE(ReadByte(pipeFds[0], 'T', 60s)) << Log();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_TRUE(WaitFor([] { return LogCount("Unable to parse PID") == 5; }, 60s)) << Log();
    EXPECT_EQ(LogCount("Not killing process " + std::to_string(agent.Pid()) + ": it is the agent itself"), 1u)
        << Log();
    // The agent is still there: its own number was refused.
    EXPECT_EQ(agent.Wait(0ms), std::nullopt);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// A thread of the agent has a number of its own, which a signal takes for the
// whole agent: every one is refused like the agent's own number.
TEST_F(InlineCommandsEndToEnd, KillProcessRefusesTheAgentsThreads)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    std::vector<Command> commands;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(agent.Pid()) + "/task"))
        if (task.path().filename() != std::to_string(agent.Pid()))
            commands.push_back({"KILL_PROCESS", task.path().filename().string()});
    ASSERT_FALSE(commands.empty());
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));

    // A thread that ended meanwhile is just a number that no process has.
    const auto living = [&]
    {
        std::size_t count = 0;
        for (const auto& command : commands)
            count += fs::exists("/proc/" + std::to_string(agent.Pid()) + "/task/" + *command.arguments);
        return count;
    };
    const std::string refusal = "it is one of the agent's own threads";
    EXPECT_TRUE(WaitFor([&] { return LogCount(refusal) >= living() || agent.Wait(0ms); }, 60s)) << Log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(agent.Wait(0ms), std::nullopt) << Log();
    EXPECT_GE(LogCount(refusal), living());
    EXPECT_EQ(LogCount("Unable to parse PID"), 0u) << Log();
}
