// What the stop leaves running: the real ovik program in the sandbox, in a
// process namespace whose first process reaps orphans at once, starts a
// service through a stand-in `service` first on its search path, whose
// start detaches a daemon as an init script does (setsid, fork, exit), and
// runs a server-sent script that leaves a `setsid sleep` of its own behind
// (and the same for RESTART_SERVICE, and for a configured service's program
// that daemonizes itself).
// At the agent's stop, by SIGTERM or SIGINT, in each way the stop takes, the
// script's sleep is ended and the daemon runs on; so does what a script
// moved into a control group that is not the agent's, as a service manager's
// scope is.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/WorkGroup.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::ProcessesWith;
using ::Test::WaitFor;

std::string Xml(const std::string& text)
{
    std::string escaped;
    for (const char character : text)
    {
        if (character == '&')
            escaped += "&amp;";
        else if (character == '<')
            escaped += "&lt;";
        else if (character == '>')
            escaped += "&gt;";
        else
            escaped += character;
    }
    return escaped;
}

::Test::Reply AdHocScript(const std::string& uuid, const std::string& text)
{
    return ::Test::Reply::Soap(::Test::Reply::Element(
        "GetAutomationAdHocScriptData",
        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
            "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</"
            "ns1:CategoryId><ns1:Contents><ns1:Text>" +
            Xml(text) +
            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:Variables></ns1:Variables><ns1:VariablesApplied>false</ns1:VariablesApplied>"
            "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes>"
            "</ns1:GetAutomationAdHocScriptDataResult>"));
}

// A command line of the test's own, at a fixed width so that no marker is
// the start of another: the daemon (0), the script's sleep (1), the process
// moved into a foreign group (2), the other members of the script's group (3).
std::string Marker(int what)
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 3%07d%02d", static_cast<int>(::getpid()), what);
    return text;
}

// Where the stop takes which way: the hierarchies made read-only in the
// test's own mount namespace, as in a container without them.
enum class Way
{
    Version2,
    Freezer,
    Looks,
};

// How the service is started.
enum class Start
{
    // START_SERVICE through the service tool.
    Service,
    // RESTART_SERVICE through the service tool.
    Restart,
    // START_SERVICE of a configured program that daemonizes itself.
    ConfiguredProgram,
};

// Where the script moves a process of its own.
enum class Moved
{
    // Nowhere.
    None,
    // Into a group beside the agent's, as the service manager does with a scope.
    HandedOver,
    // Into a login's session scope, as logind does for `su -` inside the work.
    LoginSession,
};

struct Row
{
    const char* name;
    Way way;
    int signal;
    Start start = Start::Service;
    // The script's shell still runs at the stop, so that its group is the
    // stop's to end, with what it moved elsewhere in it.
    bool shellRuns = false;
    Moved moved = Moved::HandedOver;
    // Processes of the script's group beside the shell and what it moves.
    int members = 0;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

bool MadeReadOnly(const std::string& folder)
{
    if (folder.empty())
        return true;
    for (fs::path at = folder; !at.empty(); at = at.parent_path())
    {
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
            return true;
        if (at == at.parent_path())
            break;
    }
    return false;
}

Util::WorkGroup::Places OwnPlaces()
{
    return Util::WorkGroup::FindPlaces(::Test::ReadProcFile("/proc/self/mountinfo"),
                                       ::Test::ReadProcFile("/proc/self/cgroup"));
}

Util::WorkGroup::Way ExpectedWay()
{
    const Util::WorkGroup::Places places = OwnPlaces();
    if (!places.version2.empty() && ::access(places.version2.c_str(), W_OK) == 0)
        return Util::WorkGroup::Way::Version2;
    if (!places.freezer.empty() && ::access(places.freezer.c_str(), W_OK) == 0)
        return Util::WorkGroup::Way::Freezer;
    return Util::WorkGroup::Way::Looks;
}

class StopSparesServices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        ::Test::AnswerServerInfo(*server);
        for (const char* operation : {"RegisterOnline", "RegisterLinuxComputer"})
            server->Answer(operation, ::Test::AgentCommandsAnswer(operation, {}));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
        // The stand-in service tool: "service ovik-e2e-daemon start" (or
        // restart) detaches the daemon as an init script does and ends; "-e"
        // and unknown services are refused, as SysV's tool refuses them. No
        // service manager runs in the sandbox.
        const std::string detach =
            "setsid sh -c '(exec " + Marker(0) + ") & exit 0' </dev/null >/dev/null 2>&1";
        ::Test::WriteAll(tools / "service", "#!/bin/sh\n"
                                            "[ \"$1\" = ovik-e2e-daemon ] || exit 1\n"
                                            "case \"$2\" in\n"
                                            "  start|restart) " +
                                                detach +
                                                "; exit 0 ;;\n"
                                                "  status) exit 3 ;;\n"
                                                "  *) exit 1 ;;\n"
                                                "esac\n");
        ::chmod((tools / "service").c_str(), 0755);
        // A configured service's program that daemonizes itself.
        ::Test::WriteAll(tools / "program", "#!/bin/sh\n" + detach + "\n");
        ::chmod((tools / "program").c_str(), 0755);
    }

    void TearDown() override
    {
        for (int what = 0; what < 4; ++what)
            for (pid_t pid : ProcessesWith(Marker(what)))
                ::Test::SignalOwnProcess(pid, SIGKILL);
    }

    // The agent, its search path led by the stand-in, given START_SERVICE and
    // a script that leaves what it is given running; once both run, stopped
    // by the signal. What the script leaves must be the agent's to end
    // unless `moved` says otherwise of the process moved elsewhere: one
    // handed over outlives the stop with the daemon.
    void StartAndStop(int signal, const std::string& script, Moved moved, Start start = Start::Service,
                      int members = 0)
    {
        // A big group's members make a crowd: one at a time on the machine.
        std::optional<::Test::CrowdTurn> turn;
        if (members > 0)
            turn.emplace();
        if (start == Start::ConfiguredProgram)
        {
            std::string config = ::Test::AgentConfigText(server->Address());
            config.replace(
                config.find("</config>"), 9,
                "<MonitoredServices><Service Enabled=\"true\" Name=\"e2e-program\" IsDaemon=\"false\" "
                "Path=\"" +
                    (tools / "program").string() +
                    "\" CanBeStopped=\"true\"/></MonitoredServices></config>\n");
            ::Test::WriteAgentConfig(config);
        }
        // The agent finds its tools through the search path it inherits.
        const char* path = std::getenv("PATH");
        const std::string before = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", (tools.Path().string() + ":" + before).c_str(), 1);
        Agent agent;
        ::setenv("PATH", before.c_str(), 1);
        server->AnswerOnce(
            "RegisterLinuxComputer",
            ::Test::AgentCommandsAnswer(
                "RegisterLinuxComputer",
                {{start == Start::Restart ? "RESTART_SERVICE" : "START_SERVICE",
                  start == Start::ConfiguredProgram ? (tools / "program").string() : "ovik-e2e-daemon"},
                 {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                  ::Test::ItemList({"7", "u1", "e1", "638000000000000000", "0"})}}));
        server->Answer("GetAutomationAdHocScriptData", AdHocScript("u1", script));
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s)) << Log();
        ASSERT_TRUE(WaitFor([&] { return ProcessesWith(Marker(0), true).size() == 1; }, 60s))
            << "the daemon did not start\n"
            << Log();
        ASSERT_TRUE(WaitFor([&] { return ProcessesWith(Marker(1), true).size() == 1; }, 60s))
            << "the script's sleep did not start\n"
            << Log();
        if (moved != Moved::None)
        {
            ASSERT_TRUE(WaitFor([&] { return ProcessesWith(Marker(2), true).size() == 1; }, 60s))
                << "the moved process did not start\n"
                << Log();
        }
        ASSERT_TRUE(WaitFor(
            [&] { return ProcessesWith(Marker(3), true).size() == static_cast<std::size_t>(members); }, 120s))
            << ProcessesWith(Marker(3), true).size() << " of the group's " << members << " started\n"
            << Log();
        const pid_t daemon = ProcessesWith(Marker(0), true).front();

        // The stop of a big group by /proc looks costs the agent processor
        // time: under the thread checker 0.8 s alone on two cores, 4.3 s
        // beside twelve busy processes, and beside the suite's other cases
        // on two cores it passed its bound and left most of the group. These
        // rows are about what the stop ends and spares; the Loaded rows of
        // the stop's reach are about its time on a loaded machine.
        if (members > 0)
        {
            EXPECT_TRUE(::Test::PutFirst(agent.Pid())) << std::strerror(errno);
        }
        const auto signalled = std::chrono::steady_clock::now();
        agent.Signal(signal);
        const std::optional<int> code = agent.Wait(60s);
        ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
        const long long milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           agent.EndedAt() - signalled)
                                           .count();
        EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
        EXPECT_EQ(*code, 0) << Log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(ProcessesWith(Marker(0), true), std::vector<pid_t>{daemon})
            << "the service's daemon did not outlive the agent\n"
            << Log();
        EXPECT_TRUE(ProcessesWith(Marker(1)).empty()) << "the script's own sleep outlived the agent\n"
                                                      << Log();
        EXPECT_TRUE(ProcessesWith(Marker(3)).empty())
            << ProcessesWith(Marker(3)).size() << " of the script's group outlived the agent\n"
            << Log();
        if (moved == Moved::HandedOver)
        {
            EXPECT_EQ(ProcessesWith(Marker(2), true).size(), 1u)
                << "what was handed to another control group did not outlive the agent\n"
                << Log();
        }
        if (moved == Moved::LoginSession)
        {
            EXPECT_TRUE(ProcessesWith(Marker(2)).empty())
                << "what a login inside the work ran outlived the agent\n"
                << Log();
        }
        std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir tools;
};

class StopSparesServicesEndToEnd : public StopSparesServices, public ::testing::WithParamInterface<Row>
{
};
} // namespace

TEST_P(StopSparesServicesEndToEnd, TheStopLeavesTheDaemonOfAStartedServiceAndEndsTheScriptsSleep)
{
    const Row row = GetParam();
    // As on a real host, whose init reaps orphans at once: a daemon the
    // agent does not adopt goes there.
    if (::Test::RanInOwnPidNamespace())
        return;
    const Util::WorkGroup::Places places = OwnPlaces();
    if (row.way != Way::Version2)
    {
        ASSERT_TRUE(MadeReadOnly(places.version2)) << std::strerror(errno);
    }
    if (row.way == Way::Looks)
    {
        ASSERT_TRUE(MadeReadOnly(places.freezer)) << std::strerror(errno);
    }
    const Util::WorkGroup::Way way = ExpectedWay();
    if (row.way == Way::Version2 && way != Util::WorkGroup::Way::Version2)
        GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
    if (row.way == Way::Freezer && way != Util::WorkGroup::Way::Freezer)
        GTEST_SKIP() << "no writable cgroup v1 freezer hierarchy here";
    StartAndStop(row.signal, "setsid " + Marker(1) + " >/dev/null 2>&1 & exit 0", Moved::None, row.start);
    if (!HasFailure())
    {
        EXPECT_TRUE(
            ::Test::LogHas(std::string("The stop ended the work through ") + Util::WorkGroup::WayText(way)))
            << Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StopSparesServicesEndToEnd,
    ::testing::Values(Row{"Version2Term", Way::Version2, SIGTERM}, Row{"Version2Int", Way::Version2, SIGINT},
                      Row{"FreezerTerm", Way::Freezer, SIGTERM}, Row{"LooksTerm", Way::Looks, SIGTERM},
                      Row{"LooksInt", Way::Looks, SIGINT},
                      Row{"RestartVersion2Term", Way::Version2, SIGTERM, Start::Restart},
                      Row{"RestartLooksInt", Way::Looks, SIGINT, Start::Restart},
                      Row{"ConfiguredProgramVersion2Term", Way::Version2, SIGTERM, Start::ConfiguredProgram},
                      Row{"ConfiguredProgramLooksInt", Way::Looks, SIGINT, Start::ConfiguredProgram}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The folder of this process's group in the named hierarchy that tracks
// owners ("name=systemd"), from its mount; empty when there is none.
std::string NamedHierarchyFolder()
{
    std::string own;
    std::istringstream groups(::Test::ReadProcFile("/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);)
        if (const std::size_t at = line.find(":name=systemd:"); at != std::string::npos)
            own = line.substr(at + 14);
    std::istringstream mounts(::Test::ReadProcFile("/proc/self/mountinfo"));
    for (std::string line; !own.empty() && std::getline(mounts, line);)
    {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;)
            field.push_back(word);
        if (field.size() > 4 && field[3] == "/" && line.find(" - cgroup ") != std::string::npos &&
            line.find("name=systemd") != std::string::npos)
            return field[4] + (own == "/" ? "" : own);
    }
    return {};
}

// A script moves a process of its own into a control group beside the
// agent's, as `systemd-run --scope` hands one to the service manager, and
// the process stays in the script's process group: the stop leaves it, and
// still ends the script's other sleep, whether the script's shell may have
// ended or still runs (its group then one the stop ends). The test runs in a group
// of its own, and the foreign one beside it: in cgroup v2 (the v2 way), or in
// the named hierarchy a service manager tracks its units in, while the work
// runs in a freezer group (the freezer way, as on a host of cgroup v1 only,
// where such a move leaves the process in the freezer group) or in no group
// at all (the looks way, the other hierarchies read-only). A process moved
// into a login's session scope instead, as logind moves what `su -` runs,
// is the work's, and the stop ends it.
class StopSparesHandedOverEndToEnd : public StopSparesServices, public ::testing::WithParamInterface<Row>
{
};

TEST_P(StopSparesHandedOverEndToEnd, WhatAScriptMovedElsewhereOutlivesTheStopUnlessALoginMovedIt)
{
    const Row row = GetParam();
    if (::Test::RanInOwnPidNamespace())
        return;
    const Util::WorkGroup::Places places = OwnPlaces();
    if (row.way != Way::Version2)
    {
        ASSERT_TRUE(MadeReadOnly(places.version2)) << std::strerror(errno);
    }
    if (row.way == Way::Looks)
    {
        ASSERT_TRUE(MadeReadOnly(places.freezer)) << std::strerror(errno);
    }
    const Util::WorkGroup::Way expected = row.way == Way::Version2  ? Util::WorkGroup::Way::Version2
                                          : row.way == Way::Freezer ? Util::WorkGroup::Way::Freezer
                                                                    : Util::WorkGroup::Way::Looks;
    if (ExpectedWay() != expected)
        GTEST_SKIP() << "no writable hierarchy for this way here";
    const std::string hierarchy = row.way == Way::Version2 ? places.version2 : NamedHierarchyFolder();
    if (hierarchy.empty() || ::access(hierarchy.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no writable hierarchy that tracks owners here";
    // The hierarchy is the machine's, shared by cases that run at once, each
    // in a process namespace of its own where numbers repeat.
    const std::string tag = std::to_string(std::random_device{}());
    const fs::path own = fs::path(hierarchy) / ("ovik-test-agent-" + tag);
    const fs::path outside = fs::path(hierarchy) / ("ovik-test-foreign-" + tag);
    const fs::path foreign =
        row.moved == Moved::LoginSession ? outside / "user.slice/user-0.slice/session-c9.scope" : outside;
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0) << std::strerror(errno);
    std::error_code made;
    ASSERT_TRUE(fs::create_directories(foreign, made)) << made.message();
    ::Test::WriteAll(own / "cgroup.procs", "0");
    StartAndStop(row.signal,
                 "setsid " + Marker(1) + " >/dev/null 2>&1 & sh -c 'echo $$ > " +
                     (foreign / "cgroup.procs").string() + " && exec " + Marker(2) + "' >/dev/null 2>&1 & " +
                     (row.members > 0 ? "i=0; while [ $i -lt " + std::to_string(row.members) + " ]; do " +
                                            Marker(3) + " & i=$((i + 1)); done; "
                                      : "") +
                     (row.shellRuns ? "wait" : "sleep 0.5; exit 0"),
                 row.moved, Start::Service, row.members);
    if (!HasFailure())
    {
        EXPECT_TRUE(::Test::LogHas(std::string("The stop ended the work through ") +
                                   Util::WorkGroup::WayText(expected)))
            << Log();
    }
    for (int what = 0; what < 4; ++what)
        for (pid_t pid : ProcessesWith(Marker(what)))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    ::Test::WriteAll(fs::path(hierarchy) / "cgroup.procs", "0");
    for (fs::path folder = foreign; folder != outside.parent_path(); folder = folder.parent_path())
        EXPECT_TRUE(WaitFor([&] { return ::rmdir(folder.c_str()) == 0; }, 10s)) << std::strerror(errno);
    EXPECT_TRUE(WaitFor([&] { return ::rmdir(own.c_str()) == 0; }, 10s)) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StopSparesHandedOverEndToEnd,
    ::testing::Values(
        Row{"Version2Term", Way::Version2, SIGTERM}, Row{"FreezerTerm", Way::Freezer, SIGTERM},
        Row{"Version2IntShellRuns", Way::Version2, SIGINT, Start::Service, true},
        Row{"FreezerTermShellRuns", Way::Freezer, SIGTERM, Start::Service, true},
        Row{"LooksTermShellRuns", Way::Looks, SIGTERM, Start::Service, true},
        Row{"LooksIntShellRuns", Way::Looks, SIGINT, Start::Service, true},
        Row{"LooksTermShellRunsBigGroup", Way::Looks, SIGTERM, Start::Service, true, Moved::HandedOver, 2100},
        Row{"FreezerTermShellRunsBigGroup", Way::Freezer, SIGTERM, Start::Service, true, Moved::HandedOver,
            2100},
        Row{"LoginVersion2Term", Way::Version2, SIGTERM, Start::Service, true, Moved::LoginSession},
        Row{"LoginFreezerInt", Way::Freezer, SIGINT, Start::Service, true, Moved::LoginSession},
        Row{"LoginLooksTerm", Way::Looks, SIGTERM, Start::Service, true, Moved::LoginSession},
        Row{"LoginLooksInt", Way::Looks, SIGINT, Start::Service, true, Moved::LoginSession}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The server stops a script whose process group holds 2,100 processes of its
// own beside one it handed to a control group beside the agent's: the group
// is then signalled member by member, and every one of its own ends (each
// signal reached at most 1,024 of them), while the one handed over runs on.
TEST_F(StopSparesServices, AScriptsStopEndsEveryMemberOfABigGroupBesideAHandedOverOne)
{
    const Util::WorkGroup::Places places = OwnPlaces();
    const std::string hierarchy =
        ExpectedWay() == Util::WorkGroup::Way::Version2 ? places.version2 : NamedHierarchyFolder();
    if (hierarchy.empty() || ::access(hierarchy.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no writable hierarchy that tracks owners here";
    const ::Test::CrowdTurn turn;
    const std::string tag = std::to_string(std::random_device{}());
    const fs::path own = fs::path(hierarchy) / ("ovik-test-agent-" + tag);
    const fs::path foreign = fs::path(hierarchy) / ("ovik-test-foreign-" + tag);
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0) << std::strerror(errno);
    ::Test::WriteAll(own / "cgroup.procs", "0");
    constexpr int Members = 2100;
    server->AnswerOnce(
        "RegisterLinuxComputer",
        ::Test::AgentCommandsAnswer("RegisterLinuxComputer",
                                    {{"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                                      ::Test::ItemList({"7", "u1", "e1", "638000000000000000", "0"})}}));
    server->Answer("GetAutomationAdHocScriptData",
                   AdHocScript("u1", "sh -c 'echo $$ > " + (foreign / "cgroup.procs").string() + " && exec " +
                                         Marker(2) + "' >/dev/null 2>&1 & i=0; while [ $i -lt " +
                                         std::to_string(Members) + " ]; do " + Marker(1) +
                                         " & i=$((i + 1)); done; wait"));
    {
        Agent agent;
        EXPECT_TRUE(WaitFor(
            [&]
            {
                return ProcessesWith(Marker(1), true).size() == static_cast<std::size_t>(Members) &&
                       ProcessesWith(Marker(2), true).size() == 1;
            },
            120s))
            << ProcessesWith(Marker(1), true).size() << " of the group's own started\n"
            << Log();
        server->AnswerOnce("RegisterOnline",
                           ::Test::AgentCommandsAnswer("RegisterOnline",
                                                       {{"STOP_AUTOMATION_AD_HOC_EXECUTION",
                                                         ::Test::ItemList({"u1", "638000000000000000"})}}));
        EXPECT_TRUE(WaitFor([&] { return ProcessesWith(Marker(1)).empty(); }, 60s))
            << ProcessesWith(Marker(1)).size() << " of the group's own ran on after the stop\n"
            << Log();
        EXPECT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }, 60s))
            << Log();
        EXPECT_EQ(ProcessesWith(Marker(2), true).size(), 1u) << "what was handed over was ended\n" << Log();
        const auto results = server->Requests("SetAutomationAdHocExecutionResult");
        if (!results.empty())
        {
            EXPECT_NE(results.front().body.find("<ns1:State>Stopped</ns1:State>"), std::string::npos)
                << results.front().body;
        }
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(60s), 0) << Log();
    }
    for (int what = 1; what < 3; ++what)
        for (pid_t pid : ProcessesWith(Marker(what)))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    ::Test::WriteAll(fs::path(hierarchy) / "cgroup.procs", "0");
    EXPECT_TRUE(WaitFor([&] { return ::rmdir(foreign.c_str()) == 0; }, 10s)) << std::strerror(errno);
    EXPECT_TRUE(WaitFor([&] { return ::rmdir(own.c_str()) == 0; }, 10s)) << std::strerror(errno);
}
