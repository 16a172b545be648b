// The stop against what runs inside the agent itself and against the stop's
// own steps: the real ovik program in the sandbox, stopped while a command
// body loops over a large folder, while the run-level tool of the SIGTERM
// path hangs, and while scripts wait in the command queue. Every stop must
// end the process with status 0, within its bounds, leaving nothing running
// and starting nothing new.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using ::Test::ProcessesWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name, argument;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands = {})
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   command.argument + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::string AdHocScriptReply(const std::string& uuid, const std::string& text)
{
    return ::Test::Reply::Element(
        "GetAutomationAdHocScriptData",
        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
            "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</"
            "ns1:CategoryId><ns1:Contents><ns1:Text>" +
            text +
            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:VariablesApplied>false</ns1:VariablesApplied><ns1:AccountId>7</ns1:AccountId>"
            "<ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes></"
            "ns1:GetAutomationAdHocScriptDataResult>");
}

// A sleep that only this test runs: its own process id in the length keeps
// tests that run side by side (and the bench's repeats) apart.
std::string Marker()
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 2%07d", static_cast<int>(::getpid()));
    return text;
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

class StopBodiesEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        std::signal(SIGPIPE, SIG_IGN);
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
        server->Answer("RegisterOnline", Answer("RegisterOnline"));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer"));
    }

    void TearDown() override
    {
        // A failed stop must not leave the test's processes to the next one.
        for (pid_t pid : ProcessesWith(Marker()))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    }

    void WriteConfig(bool fileBrowsing)
    {
        std::string config = ::Test::AgentConfigText(server->Address());
        if (fileBrowsing)
            config = std::regex_replace(config, std::regex("<FileBrowsing Enabled=\"false\"/>"),
                                        "<FileBrowsing Enabled=\"true\"/>");
        ::Test::WriteAgentConfig(config);
    }

    // Signals the agent and waits for its end, which must come within the
    // stop's bound; the time is printed for bench/daemon/stop-time.sh too.
    std::optional<int> Stop(Agent& agent, int signal, long long& milliseconds)
    {
        const auto signalled = std::chrono::steady_clock::now();
        agent.Signal(signal);
        const std::optional<int> code = agent.Wait(60s);
        milliseconds = MillisecondsSince(signalled);
        EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
        return code;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
};
} // namespace

// A folder listing runs one probe of the file's type per entry: 5,000 of them
// take far longer than the stop waits for command threads. SIGINT 2 s in must
// still end the process with status 0, not with the listing thread running
// into the process's exit. The race is lost about every other time, so the row
// stops ten agents.
TEST_F(StopBodiesEndToEnd, FolderListingStoppedBySigintEndsWithStatusZero)
{
    const fs::path folder = dir / "listing";
    fs::create_directories(folder);
    for (int i = 0; i < 5000; ++i)
        std::ofstream(folder / ("f" + std::to_string(i)));
    WriteConfig(true);

    const int Stops = ::Test::Rounds(10);
    long long worst = 0;
    for (int stop = 0; stop < Stops; ++stop)
    {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        ::Test::RemoveLog();
        server->ClearRequests();
        server->AnswerOnce("RegisterLinuxComputer",
                           Answer("RegisterLinuxComputer", {{"GET_FOLDER_CONTENT", folder.string()}}));
        Agent agent;
        ASSERT_TRUE(WaitFor([] { return ::Test::LogHas("Get folder content for path"); }, 90s)) << Log();
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(server->Count("SetFolderContent"), 0u) << "the listing ended before the stop";
        long long milliseconds = 0;
        const std::optional<int> code = Stop(agent, SIGINT, milliseconds);
        ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
        worst = std::max(worst, milliseconds);
        EXPECT_EQ(*code, 0) << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
        // Cut short, the listing is not sent as if it were the folder's content.
        EXPECT_EQ(server->Count("SetFolderContent"), 0u);
        if (HasFailure())
            break;
    }
    std::cout << "stop time: " << worst << " ms" << std::endl;
}

// The SIGTERM path asks "runlevel" whether the computer is going down. One
// that hangs must not hold the stop: the agent ends within its bound, and the
// tool is ended with it.
TEST_F(StopBodiesEndToEnd, HungRunLevelToolDoesNotHoldSigterm)
{
    fs::create_directories(dir / "bin");
    ::Test::WriteAll(dir / "bin/runlevel", "#!/bin/sh\n" + Marker() + "\n");
    fs::permissions(dir / "bin/runlevel", fs::perms::owner_all);
    WriteConfig(false);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    Agent agent;
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s)) << Log();

    long long milliseconds = 0;
    const std::optional<int> code = Stop(agent, SIGTERM, milliseconds);
    ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(WaitFor([] { return ProcessesWith(Marker()).empty(); }, 30s))
        << "the hung run-level tool outlived the agent";
}

// The start-up checks the watcher unit with systemctl before it has made
// anything else. A stop signal while that tool runs ends the agent in order
// (status 0, the tool ended with it), not by the signal's default action.
TEST_F(StopBodiesEndToEnd, StopSignalWhileTheStartUpRunsItsFirstToolEndsInOrder)
{
    if (!fs::exists("/usr/lib/systemd") && !fs::exists("/lib/systemd"))
        GTEST_SKIP() << "the start-up runs systemctl only where systemd is installed";
    fs::create_directories(dir / "bin");
    WriteConfig(false);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ::Test::RemoveLog();
        const fs::path ready = dir / ("ready-" + std::to_string(signal));
        ::Test::WriteAll(dir / "bin/systemctl",
                         "#!/bin/sh\n: > '" + ready.string() + "'\nexec " + Marker() + "\n");
        fs::permissions(dir / "bin/systemctl", fs::perms::owner_all);
        Agent agent({"--no-daemonize"}, {"PATH=" + (dir / "bin").string() + ":" + path});
        ASSERT_TRUE(WaitFor([&] { return fs::exists(ready) && !ProcessesWith(Marker()).empty(); }, 60s))
            << "the start-up ran no systemctl\n"
            << Log();
        long long milliseconds = 0;
        const std::optional<int> code = Stop(agent, signal, milliseconds);
        ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
        std::cout << "stop time: " << milliseconds << " ms" << std::endl;
        EXPECT_EQ(*code, 0) << Log();
        EXPECT_TRUE(WaitFor([] { return ProcessesWith(Marker()).empty(); }, 3s))
            << "the start-up's tool outlived the agent";
        if (HasFailure())
            break;
    }
}

// More scripts than may run at once: SIGTERM ends the running ones, and the
// places they free must not go to the queued ones. None fetches its script
// from the server after the signal, none is started.
TEST_F(StopBodiesEndToEnd, SigtermStartsNoQueuedScript)
{
    server->SetFallback(
        [this](const ::Test::RecordedRequest& request)
        {
            if (request.operation == "GetAutomationAdHocScriptData")
            {
                const std::string uuid = ::Test::ElementText(request.body, "scriptUUID");
                return ::Test::Reply::Soap(AdHocScriptReply(
                    uuid, "echo $$ &gt; " + (dir / ("pid-" + uuid)).string() + "; " + Marker()));
            }
            return ::Test::LoopbackServer::EmptyResponse(request);
        });
    WriteConfig(false);
    constexpr int Running = 32; // the long lane's places
    constexpr int Scripts = Running + 16;
    std::vector<Command> commands;
    for (int i = 0; i < Scripts; ++i)
    {
        const std::string n = std::to_string(i);
        commands.push_back(
            {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT", Items({"7", "u" + n, "e" + n, "638000000000000000", "0"})});
    }
    server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
    Agent agent;
    const auto started = [&]
    {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir.Path(), error))
            count += entry.path().filename().string().rfind("pid-", 0) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return started() == Running; }, 120s)) << started() << " started\n" << Log();
    const std::size_t fetched = server->Count("GetAutomationAdHocScriptData");
    ASSERT_EQ(fetched, static_cast<std::size_t>(Running));

    long long milliseconds = 0;
    const std::optional<int> code = Stop(agent, SIGTERM, milliseconds);
    ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(server->Count("GetAutomationAdHocScriptData"), fetched)
        << "queued scripts fetched their script after the signal";
    EXPECT_EQ(started(), static_cast<std::size_t>(Running)) << "queued scripts started after the signal";
    EXPECT_TRUE(WaitFor([] { return ProcessesWith(Marker()).empty(); }, 60s))
        << "a script outlived the agent";
}

// A SIGTERM that comes while an orderly stop waits for a script that ignores
// SIGTERM: the orderly stop has begun killing every child as it starts, yet
// the SIGTERM path must still learn the run level, or a computer going down
// sends no shutdown notification.
TEST_F(StopBodiesEndToEnd, SigtermDuringAnOrderlyStopStillReadsTheRunLevel)
{
    fs::create_directories(dir / "bin");
    const fs::path calls = dir / "runlevel-calls";
    ::Test::WriteAll(dir / "bin/runlevel", "#!/bin/sh\necho ran >> '" + calls.string() + "'\necho 'N 5'\n");
    fs::permissions(dir / "bin/runlevel", fs::perms::owner_all);
    server->SetFallback(
        [](const ::Test::RecordedRequest& request)
        {
            if (request.operation == "GetAutomationAdHocScriptData")
                return ::Test::Reply::Soap(AdHocScriptReply("u1", "trap '' TERM; " + Marker() + "; true"));
            return ::Test::LoopbackServer::EmptyResponse(request);
        });
    WriteConfig(false);
    server->AnswerOnce(
        "RegisterLinuxComputer",
        Answer("RegisterLinuxComputer",
               {{"EXECUTE_AUTOMATION_AD_HOC_SCRIPT", Items({"7", "u1", "e1", "638000000000000000", "0"})}}));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    Agent agent;
    ::setenv("PATH", path.c_str(), 1);
    // The sleep itself: the shell starts it only once its trap is set.
    ASSERT_TRUE(WaitFor([] { return !ProcessesWith(Marker(), true).empty(); }, 120s)) << Log();

    agent.Signal(SIGINT);
    // The orderly stop is inside its grace for the script that ignores SIGTERM.
    ASSERT_TRUE(WaitFor([] { return ::Test::LogHas("Got shutdown signal"); }, 30s)) << Log();
    std::this_thread::sleep_for(300ms);
    long long milliseconds = 0;
    const std::optional<int> code = Stop(agent, SIGTERM, milliseconds);
    ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(fs::exists(calls)) << "runlevel was not run\n" << Log();
    EXPECT_TRUE(WaitFor([] { return ProcessesWith(Marker()).empty(); }, 60s))
        << "the script outlived the agent";
}
