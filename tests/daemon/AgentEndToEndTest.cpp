// The real ovik program, started as root in the sandbox against the loopback
// management server: start-up, the publish loop on the wire, and every way
// the agent stops.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "util/ScopeGuard.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;


std::string ServerInfo(int minInterval, int maxInterval)
{
    return ::Test::Reply::Element(
        "GetServerInfoForAccount",
        "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
        "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>" +
            std::to_string(minInterval) + "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>" +
            std::to_string(maxInterval) +
            "</ns1:MaxRefreshInterval><ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
            "</ns1:GetServerInfoForAccountResult>");
}

using ::Test::Agent;
using ::Test::Log;
using ::Test::LogHas;
using ::Test::WaitFor;

class AgentEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("GetServerInfoForAccount", ::Test::Reply::Soap(ServerInfo(1, 2)));
        for (const char* operation : {"RegisterOnline", "RegisterLinuxComputer"})
            server->Answer(operation, ::Test::Reply::Soap(::Test::Reply::Element(
                                          operation, std::string("<ns1:") + operation + "Result/>")));
        WriteConfig();
    }

    void WriteConfig(const std::string& maintenance = "false")
    {
        ::Test::WriteAgentConfig(std::regex_replace(::Test::AgentConfigText(server->Address()),
                                                    std::regex("<MaintenanceMode>false"),
                                                    "<MaintenanceMode>" + maintenance));
    }

    std::vector<std::string> Operations() const
    {
        std::vector<std::string> operations;
        // The data collection thread's own uploads run beside the publish loop.
        for (const auto& request : server->Requests())
            if (request.operation == "GetServerInfoForAccount" || request.operation.rfind("Register", 0) == 0)
                if (request.operation != "RegisterNetworkInterfacesV2")
                    operations.push_back(request.operation);
        return operations;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

// What the tests read of the trace log is all of it: a test that runs across
// midnight waits for lines that the agent's rotation moved into archives.
TEST(AgentTraceLog, WhatWasRotatedAwayIsReadFirst)
{
    OVIK_REQUIRE_SANDBOX();
    const fs::path folder = ::Test::AgentTraceLog.parent_path();
    fs::create_directories(folder);
    ::Test::RemoveLog();
    const auto now = fs::file_time_type::clock::now();
    // Two days back, compressed; yesterday's caught between its compression
    // and the removal of its plain copy; today's being written.
    const struct
    {
        const char* name;
        const char* text;
        bool keepPlain;
        std::chrono::hours age;
    } days[] = {{"trace.log.0", "two days back\n", false, 48h}, {"trace.log.1", "yesterday\n", true, 24h}};
    for (const auto& day : days)
    {
        ::Test::WriteAll(folder / day.name, day.text);
        const fs::path archive = folder / (std::string(day.name) + ".gz");
        Util::CreateArchive(Util::ArchiveFormat::Gzip, folder / day.name, archive);
        fs::last_write_time(archive, now - day.age);
        if (day.keepPlain)
            fs::last_write_time(folder / day.name, now - day.age);
        else
            fs::remove(folder / day.name);
    }
    ::Test::WriteAll(::Test::AgentTraceLog, "today\n");
    EXPECT_EQ(Log(), "two days back\nyesterday\ntoday\n");

    ::Test::RemoveLog();
    EXPECT_EQ(Log(), "");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(AgentEndToEnd, FirstStartRegistersThenPublishesOnline)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();

    const std::string log = Log();
    // Parts the build does not have yet are not worth a warning at every start.
    EXPECT_EQ(log.find("Running without reporting"), std::string::npos) << log;
    const std::vector<std::string> ordered = {
        "Starting Ovik Daemon version 10.15 (2025011521)", "Configuration read successfully!",
        "Computer id: ", "Minimum refresh interval: 1", "Start publish: "};
    std::size_t at = 0;
    for (const std::string& line : ordered)
    {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }

    const std::string id = ::Test::ReadAll("/var/ovik/ovik.id");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(id, match, std::regex("# DO NOT CHANGE THIS! Device ID\n([0-9A-Fa-f-]{36})\n?")))
        << id;
    const std::string computerId = match[1];
    EXPECT_EQ(::Test::ReadAll("/var/ovik/ovik.ver2").substr(0, 10), "2025011521");

    const std::vector<std::string> operations = Operations();
    ASSERT_GE(operations.size(), 3u);
    EXPECT_EQ(operations[0], "GetServerInfoForAccount");
    EXPECT_EQ(operations[1], "RegisterLinuxComputer");
    EXPECT_EQ(operations[2], "RegisterOnline");

    const std::string body = server->Requests("RegisterLinuxComputer").at(0).body;
    for (const std::string& part :
         {"<ns1:Identifier>" + computerId + "</ns1:Identifier>",
          std::string("<ns1:Name>sample-host</ns1:Name>"), std::string("<ns1:Group>Default</ns1:Group>"),
          std::string("<ns1:ComputerType>2</ns1:ComputerType>"),
          std::string("<ns1:ClientVersion>10.15</ns1:ClientVersion>"),
          std::string("<ns1:Maintenance>false</ns1:Maintenance>")})
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    ASSERT_TRUE(std::regex_search(body, match, std::regex("<ns1:Features>([01]*)</ns1:Features>"))) << body;
    EXPECT_EQ(match[1].length(), 113);
    EXPECT_NE(server->Requests("RegisterOnline").at(0).body.find(computerId), std::string::npos);

    // The group the agent filled in is written back to the file.
    EXPECT_NE(::Test::ReadAll(::Test::AgentConfigFile).find("Group=\"Default\""), std::string::npos);

    // A changed fingerprint (maintenance mode on) brings a full registration.
    const std::size_t fullBefore = server->Count("RegisterLinuxComputer");
    WriteConfig("true");
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > fullBefore; }, 15s)) << Log();
    EXPECT_NE(
        server->Requests("RegisterLinuxComputer").back().body.find("<ns1:Maintenance>true</ns1:Maintenance>"),
        std::string::npos);

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);
}

// Idle cycles slow down by one second after every run of six, up to the
// maximum interval; a full registration follows 59 s after the last one; an
// answer with a command brings the cadence back to the minimum. Runs about
// 70 s of the agent's own time: the only way to see the loop's real clock.
TEST_F(AgentEndToEnd, IdleCadenceBacksOffAndRegistersFullyAfterFiftyNineSeconds)
{
    server->Answer("GetServerInfoForAccount", ::Test::Reply::Soap(ServerInfo(1, 4)));
    const auto publishes = [&]
    {
        std::vector<::Test::RecordedRequest> found;
        for (const auto& request : server->Requests())
            if (request.operation == "RegisterOnline" || request.operation == "RegisterLinuxComputer")
                found.push_back(request);
        return found;
    };
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") >= 2; }, 180s)) << Log();
    // The next light registration carries a command (logged, nothing else).
    server->AnswerOnce("RegisterOnline",
                       ::Test::Reply::Soap(::Test::Reply::Element(
                           "RegisterOnline", "<ns1:RegisterOnlineResult><ns1:Request><ns1:Command>"
                                             "GET_COMPUTER_DETAILS</ns1:Command></ns1:Request>"
                                             "</ns1:RegisterOnlineResult>")));
    const std::size_t commandAt = publishes().size(); // index of the publish that gets it
    ASSERT_TRUE(WaitFor([&] { return publishes().size() >= commandAt + 3; }, 60s)) << Log();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);

    const auto all = publishes();
    const auto seconds = [&](std::size_t from, std::size_t to)
    { return std::chrono::duration<double>(all[to].received - all[from].received).count(); };
    ASSERT_EQ(all[0].operation, "RegisterLinuxComputer");
    std::size_t second = 1;
    while (all[second].operation != "RegisterLinuxComputer")
        ++second;
    // The loop counts whole seconds of time(), so a real gap can be up to a
    // second shorter than the seconds the loop counted; the full registration
    // comes with the first cycle after 59 s: one 5-s cycle later at most, and
    // its publish may take seconds on a loaded machine (66.9 s was seen under
    // the thread checker with four suites at once).
    const double fullGap = seconds(0, second);
    EXPECT_GE(fullGap, 58.0);
    EXPECT_LE(fullGap, 70.0);
    ASSERT_GE(second, 18u) << "too few light registrations between the full ones";

    // Gap i follows publish i (1-based cycles): 2 s (1 s + the 1 s minimum)
    // for six cycles, then 3, 4, and 5 s once the 4-s maximum is reached. A
    // publish that spans the turn of a second counts as one second taken and
    // shortens its sleep by it, and a busy machine makes gaps longer: so the
    // median of each run of six is held to the expected value.
    std::ostringstream seen;
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        seen << seconds(i, i + 1) << (i + 1 == second ? " [full]" : "") << " ";
    for (std::size_t run = 0; run < 3; ++run)
    {
        const double expected = 2.0 + static_cast<double>(run);
        std::vector<double> gaps;
        for (std::size_t i = run * 6; i < run * 6 + 6; ++i)
            gaps.push_back(seconds(i, i + 1));
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[3], expected - 0.25) << "run " << run + 1 << ": " << seen.str();
        EXPECT_LE(gaps[3], expected + 1.0) << "run " << run + 1 << ": " << seen.str();
    }
    EXPECT_GE(seconds(second - 1, second), 5.0 - 1.25) << seen.str();

    // The cycle that received the command sleeps the minimum again.
    const double afterCommand = seconds(commandAt, commandAt + 1);
    EXPECT_GE(afterCommand, 2.0 - 1.25) << seen.str();
    EXPECT_LE(afterCommand, 3.5) << seen.str();
    EXPECT_TRUE(LogHas("Get computer details")) << Log();
}

TEST_F(AgentEndToEnd, FaultOnRegisterOnlineRegistersFullyNextCycle)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    server->Answer("RegisterOnline", ::Test::Reply::Fault("soap:Server", "database unavailable"));
    const std::size_t fullBefore = server->Count("RegisterLinuxComputer");
    ASSERT_TRUE(WaitFor([&] { return LogHas("Error while registering online"); }, 15s)) << Log();
    EXPECT_TRUE(LogHas("Connection error: "));
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > fullBefore; }, 15s)) << Log();
    agent.Signal(SIGUSR1);
    EXPECT_EQ(agent.Wait(60s), 0);
    EXPECT_TRUE(LogHas("Got shutdown signal: 10"));
}

TEST_F(AgentEndToEnd, RemovedConfigurationStopsTheAgent)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    fs::remove(::Test::AgentConfigFile);
    EXPECT_EQ(agent.Wait(60s), 0) << Log();
    const std::string log = Log();
    const std::size_t removed = log.find("Config was removed. Stopping the Agent");
    ASSERT_NE(removed, std::string::npos) << log;
    EXPECT_NE(log.find("Application finished", removed), std::string::npos) << log;
}

TEST_F(AgentEndToEnd, SignalsStopInOrderAndQuitDoesNot)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();

    agent.Signal(SIGQUIT);
    agent.Signal(SIGHUP);
    EXPECT_FALSE(agent.Wait(1500ms)) << "SIGQUIT and SIGHUP leave the agent running";
    const std::size_t before = server->Count("RegisterOnline");
    EXPECT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > before; }, 10s));

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);
    const std::string log = Log();
    const std::size_t signal = log.find("Got shutdown signal: 2");
    ASSERT_NE(signal, std::string::npos) << log;
    EXPECT_NE(log.find("Application finished", signal), std::string::npos);
    // An idle agent's orderly stop joins every thread it started.
    EXPECT_EQ(log.find("still running at shutdown", signal), std::string::npos) << log;
}

TEST_F(AgentEndToEnd, TerminateEndsAtOnceWithTheMarkerReported)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    ::Test::WriteAll("/var/ovik/shutdown", "");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0);
    EXPECT_TRUE(LogHas("SystemD event caught: true, skip shutdown notification: false")) << Log();
}

// The machine's service and session managers' tools, as the agent would find
// them without the sandbox's stand-ins: along the search path past the
// stand-ins' folder and in the usual folders, each file once (runlevel is a
// link to systemctl on most machines).
namespace
{
std::set<fs::path> MachineTools(const fs::path& standIns)
{
    std::vector<std::string> folders{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                     "/usr/bin",        "/sbin",          "/bin"};
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');)
        folders.push_back(folder);
    std::set<fs::path> tools;
    for (const std::string& folder : folders)
        for (const char* name : {"systemctl", "loginctl", "runlevel"})
        {
            std::error_code error;
            const fs::path tool = fs::canonical(fs::path(folder) / name, error);
            if (!error && fs::is_regular_file(tool, error) && tool.parent_path() != standIns)
                tools.insert(tool);
        }
    return tools;
}
} // namespace

// The agent's start (its watcher unit) and its SIGTERM stop (the run level)
// run the sandbox's stand-ins and nothing of the machine's own: each tool of
// the machine is covered, in this case's mount namespace, by one that notes
// that it ran.
TEST_F(AgentEndToEnd, StartAndStopRunTheSandboxStandInsNotTheMachinesTools)
{
    const char* standIns = std::getenv("OVIK_SANDBOX_TOOLS");
    std::error_code error;
    const fs::path standInFolder = standIns ? fs::canonical(standIns, error) : fs::path();
    ::Test::TempDir dir;
    const fs::path ran = dir / "machine-tools-ran";
    ::Test::WriteAll(dir / "tripwire", "#!/bin/sh\necho \"$0${*:+ $*}\" >> '" + ran.string() + "'\nexit 1\n");
    fs::permissions(dir / "tripwire", fs::perms::owner_all);
    std::vector<fs::path> covered;
    const auto uncover = Util::MakeScopeGuard(
        [&]
        {
            for (const fs::path& tool : covered)
                ::umount2(tool.c_str(), MNT_DETACH);
        });
    for (const fs::path& tool : MachineTools(standInFolder))
    {
        ASSERT_EQ(::mount((dir / "tripwire").c_str(), tool.c_str(), nullptr, MS_BIND, nullptr), 0)
            << tool << ": " << std::strerror(errno);
        covered.push_back(tool);
    }
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0) << Log();

    EXPECT_FALSE(fs::exists(ran)) << "the agent ran the machine's tools:\n" << ::Test::ReadAll(ran);
    ASSERT_NE(standIns, nullptr) << "the sandbox gave no stand-in tools";
    const std::string standInCalls = ::Test::ReadAll(fs::path(standIns) / "calls");
    // The start looks at the watcher unit only where a service manager is installed.
    if (fs::exists("/usr/lib/systemd", error) || fs::exists("/lib/systemd", error))
    {
        EXPECT_NE(standInCalls.find("systemctl status ovik-watcher\n"), std::string::npos) << standInCalls;
    }
    EXPECT_NE(standInCalls.find("runlevel\n"), std::string::npos) << standInCalls;
}

TEST_F(AgentEndToEnd, SecondInstanceFailsAtTheLockAndLeavesTheUpdateAlone)
{
    Agent first;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    fs::create_directories("/var/ovik/update");
    ::Test::WriteAll("/var/ovik/update/lupdate.tar.gz", "staged");

    Agent second;
    EXPECT_EQ(second.Wait(60s), 1);
    EXPECT_TRUE(LogHas("Error acquiring unique lock. Another process may use the file. Code: " +
                       std::to_string(EWOULDBLOCK) + ", " + std::strerror(EWOULDBLOCK) + "\n"))
        << Log();
    EXPECT_TRUE(fs::exists("/var/ovik/update/lupdate.tar.gz")) << "a running update's staging folder stays";

    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(60s), 0);
}

TEST_F(AgentEndToEnd, WithoutConfigurationTheAgentIsNotRegistered)
{
    fs::remove(::Test::AgentConfigFile);
    Agent agent;
    EXPECT_EQ(agent.Wait(60s), 1);
    EXPECT_TRUE(LogHas("Agent is not registered")) << Log();
    EXPECT_EQ(server->Count(), 0u);
}

TEST_F(AgentEndToEnd, DaemonisesWithoutTheOption)
{
    Agent launcher(std::vector<std::string>{});
    EXPECT_EQ(launcher.Wait(10s), 0) << "the parent returns at once";
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    // The daemon holds the lock: a foreground start fails while it runs.
    Agent second;
    EXPECT_EQ(second.Wait(60s), 1);
    fs::remove(::Test::AgentConfigFile);
    EXPECT_TRUE(WaitFor([] { return LogHas("Application finished"); }, 60s)) << Log();
}
