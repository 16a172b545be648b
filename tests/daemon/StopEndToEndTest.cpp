// The stop with work in flight: the real ovik program in the sandbox is given
// one kind of long work by the loopback server (a hung trackable command, an
// ad-hoc script or automation task that ignores SIGTERM, a hung installer
// script, a dripping installer download, a terminal session; each of the
// first four also as one that sends its output elsewhere; an ad-hoc script
// whose children left its group), then SIGINT or SIGTERM. The agent ends,
// nothing it started is left, its files are whole, and an installation cut
// short stays stored to be resumed. What a script left running after it ended
// is the agent's too (it adopted it), and the stop ends it.

#include "config/PersistentStorage.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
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

std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

// Element content: scripts that redirect hold '&' and '>'.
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

struct Command
{
    std::string name;
    std::string arguments;
    std::string session = {}; // MobileDeviceIdentifier of terminal commands
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
    {
        content += "<ns1:Request>";
        if (!command.session.empty())
            content += "<ns1:MobileDeviceIdentifier>" + command.session + "</ns1:MobileDeviceIdentifier>";
        content += "<ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" + Xml(command.arguments) +
                   "</ns1:Arguments></ns1:Request>";
    }
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

::Test::Reply ServerInfo()
{
    return ::Test::Reply::Soap(::Test::Reply::Element(
        "GetServerInfoForAccount",
        "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
        "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
        "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
        "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval></ns1:GetServerInfoForAccountResult>"));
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

::Test::Reply AutomationTask(const std::string& text)
{
    return ::Test::Reply::Soap(::Test::Reply::Element(
        "GetAutomationTaskData",
        "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Name>task</ns1:Name><ns1:Scripts>"
        "<ns1:AutomationScriptData><ns1:UUID>u1</ns1:UUID><ns1:Name>script u1</ns1:Name>"
        "<ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>" +
            Xml(text) +
            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:VariablesApplied>false</ns1:VariablesApplied></ns1:AutomationScriptData></ns1:Scripts>"
            "<ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes><ns1:ContinueOnError>false"
            "</ns1:ContinueOnError><ns1:IsError>false</ns1:IsError></ns1:GetAutomationTaskDataResult>"));
}

::Test::Reply RawBody(const std::string& body)
{
    return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
}


enum class Work
{
    TrackableCommand,
    AdHocScript,
    AutomationTask,
    InstallerScript,
    InstallerDownload,
    TerminalSession,
    // Each of these ignores SIGTERM and sends its output elsewhere (to
    // /dev/null or to a log file of its own), so its pipe ends long before it does.
    TrackableCommandOutputElsewhere,
    AdHocScriptOutputElsewhere,
    AutomationTaskOutputElsewhere,
    InstallerScriptOutputElsewhere,
    // Children in a session of their own (setsid) and in a job-control group.
    AdHocScriptDescendants,
    // A background job the script left when it ended.
    AdHocScriptLeftJob,
};

struct Row
{
    const char* name;
    Work work;
    int signal;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// Every process of a row carries this in its command line: the test's own
// identifier in it keeps rows that run side by side (and the bench's repeats)
// apart, at a fixed width so that no marker is the start of another.
std::string Marker(Work work)
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 1%07d%02d", static_cast<int>(::getpid()), static_cast<int>(work));
    return text;
}

class StopEndToEnd : public ::testing::TestWithParam<Row>
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        ::setenv("HOME", "/var/ovik", 1); // the terminal's shell: no start-up files of root's
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("GetServerInfoForAccount", ServerInfo());
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
        server->Answer("SetAutomationTaskProgress",
                       ::Test::Reply::Soap(
                           ::Test::Reply::Element("SetAutomationTaskProgress",
                                                  "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false"
                                                  "</ns1:IsError><ns1:RetryAfter>1</ns1:RetryAfter>"
                                                  "</ns1:SetAutomationTaskProgressResult>")));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void TearDown() override
    {
        // A failed stop must not leave the row's processes to the next test.
        for (pid_t pid : ProcessesWith(Marker(GetParam().work)))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    }

    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(server->Port()) + path;
    }

    // Queues the row's work with the first registration; returns what shows it is in flight.
    std::function<bool()> Queue(Work work)
    {
        const std::string marker = Marker(work);
        // The sleep itself: the shells start it only once their traps are set, so
        // the stop meets a script that ignores SIGTERM.
        std::function<bool()> running = [marker] { return !ProcessesWith(marker, true).empty(); };
        std::vector<Command> commands;
        // The output goes elsewhere first: the pipe the agent reads ends at once.
        const std::string elsewhere = "trap '' TERM; exec >/dev/null 2>&1; exec " + marker;
        const auto adHoc = [&](const std::string& text)
        {
            server->Answer("GetAutomationAdHocScriptData", AdHocScript("u1", text));
            commands.push_back(
                {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT", Items({"7", "u1", "e1", "638000000000000000", "0"})});
        };
        switch (work)
        {
        case Work::TrackableCommand:
        case Work::TrackableCommandOutputElsewhere:
            commands.push_back(
                {"RUN_TRACKABLE_COMMAND",
                 Items({"st1", "342",
                        Items({work == Work::TrackableCommand ? marker : elsewhere, "true", "true"})})});
            break;
        case Work::AdHocScript:
            adHoc("trap '' TERM; " + marker + "; true");
            break;
        case Work::AdHocScriptOutputElsewhere:
            adHoc(elsewhere);
            break;
        case Work::AdHocScriptDescendants:
            // All three ignore SIGTERM, as the script does.
            adHoc("trap '' TERM; setsid " + marker + " & set -m; " + marker + " & set +m; " + marker +
                  "; true");
            running = [marker] { return ProcessesWith(marker, true).size() == 3; };
            break;
        case Work::AdHocScriptLeftJob:
            adHoc("(trap '' TERM; exec " + marker + ") >/dev/null 2>&1 & true");
            // The job runs and the script's end has been reported.
            running = [this, marker] {
                return !ProcessesWith(marker, true).empty() &&
                       server->Count("SetAutomationAdHocExecutionResult") > 0;
            };
            break;
        case Work::AutomationTask:
            server->Answer("GetAutomationTaskData", AutomationTask("trap '' TERM; " + marker + "; true"));
            commands.push_back({"EXECUTE_AUTOMATION_TASK", "2.121.7"});
            break;
        case Work::AutomationTaskOutputElsewhere:
            // A task that keeps a log of its own.
            server->Answer("GetAutomationTaskData",
                           AutomationTask("trap '' TERM; exec >>/var/ovik/task.log 2>&1; exec " + marker));
            commands.push_back({"EXECUTE_AUTOMATION_TASK", "2.121.7"});
            break;
        case Work::InstallerScript:
        case Work::InstallerScriptOutputElsewhere:
        case Work::InstallerDownload:
        {
            const std::string script = "#!/bin/sh\ntrap '' TERM\n" +
                                       std::string(work == Work::InstallerScriptOutputElsewhere
                                                       ? "exec >>/var/ovik/install.log 2>&1\n"
                                                       : "") +
                                       "exec " + marker + "\n";
            server->SetFallback(
                [script](const ::Test::RecordedRequest& request)
                {
                    if (request.method == "GET" && request.target == "/hung.sh")
                        return RawBody(script);
                    // 1 byte a second, for minutes.
                    if (request.method == "GET" && request.target == "/drip.sh")
                        return RawBody("#!/bin/sh\n" + std::string(500, '#')).Drip(1s);
                    return ::Test::LoopbackServer::EmptyResponse(request);
                });
            const std::string path = work == Work::InstallerDownload ? "/drip.sh" : "/hung.sh";
            commands.push_back(
                {"INSTALL_KELVO_BACKUP_AGENT", Items({Url(path), "7", "192.0.2.10", "SN000123"})});
            if (work == Work::InstallerDownload)
            {
                server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
                return [this]
                {
                    for (const auto& request : server->Requests())
                        if (request.method == "GET" && request.target == "/drip.sh")
                            return true;
                    return false;
                };
            }
            break;
        }
        case Work::TerminalSession:
            commands.push_back({"RUN_COMMAND", marker, "T1"});
            break;
        }
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
        return running;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

TEST_P(StopEndToEnd, AgentEndsWithEverythingItStartedAndItsFilesWhole)
{
    const Row row = GetParam();
    // As on a real host, whose init reaps orphans at once.
    if (::Test::RanInOwnPidNamespace())
        return;
    const std::function<bool()> inFlight = Queue(row.work);
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s)) << Log();
    ASSERT_TRUE(WaitFor(inFlight, 90s)) << Log();
    const std::string config = ::Test::ReadAll(::Test::AgentConfigFile);

    const auto signalled = std::chrono::steady_clock::now();
    agent.Signal(row.signal);
    const auto exitCode = agent.Wait(60s);
    ASSERT_TRUE(exitCode.has_value()) << "the agent did not end\n" << Log();
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(agent.EndedAt() - signalled).count();
    EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
    // For bench/daemon/stop-time.sh.
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    EXPECT_EQ(*exitCode, 0);

    // SIGKILL has been sent to what ignored SIGTERM; the kernel ends it soon after.
    const std::string marker = Marker(row.work);
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(marker).empty(); }, 60s))
        << ProcessesWith(marker).size() << " processes of \"" << marker << "\" outlived the agent";

    EXPECT_EQ(::Test::ReadAll(::Test::AgentConfigFile), config);
    SQLite::Database database(Core::PersistentStorage::DefaultPath, SQLite::OPEN_READONLY);
    EXPECT_EQ(database.execAndGet("PRAGMA integrity_check").getString(), "ok");

    if (row.work == Work::InstallerScript || row.work == Work::InstallerScriptOutputElsewhere ||
        row.work == Work::InstallerDownload)
    {
        // Cut short by the stop, not failed: stored for the next start.
        Core::PersistentStorage storage(Core::PersistentStorage::DefaultPath);
        EXPECT_EQ(storage.GetKelvoBackupAgentInstallationRunning(), true);
        for (const auto& request : server->Requests("SetInstallKelvoBackupAgentTaskStatus"))
            EXPECT_EQ(request.body.find(">Failed<"), std::string::npos) << request.body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WorkInFlight, StopEndToEnd,
    ::testing::Values(
        Row{"TrackableCommandInt", Work::TrackableCommand, SIGINT},
        Row{"TrackableCommandTerm", Work::TrackableCommand, SIGTERM},
        Row{"AdHocScriptInt", Work::AdHocScript, SIGINT}, Row{"AdHocScriptTerm", Work::AdHocScript, SIGTERM},
        Row{"AutomationTaskInt", Work::AutomationTask, SIGINT},
        Row{"AutomationTaskTerm", Work::AutomationTask, SIGTERM},
        Row{"InstallerScriptInt", Work::InstallerScript, SIGINT},
        Row{"InstallerScriptTerm", Work::InstallerScript, SIGTERM},
        Row{"InstallerDownloadInt", Work::InstallerDownload, SIGINT},
        Row{"InstallerDownloadTerm", Work::InstallerDownload, SIGTERM},
        Row{"TerminalSessionInt", Work::TerminalSession, SIGINT},
        Row{"TerminalSessionTerm", Work::TerminalSession, SIGTERM},
        Row{"TrackableCommandOutputElsewhereInt", Work::TrackableCommandOutputElsewhere, SIGINT},
        Row{"TrackableCommandOutputElsewhereTerm", Work::TrackableCommandOutputElsewhere, SIGTERM},
        Row{"AdHocScriptOutputElsewhereInt", Work::AdHocScriptOutputElsewhere, SIGINT},
        Row{"AdHocScriptOutputElsewhereTerm", Work::AdHocScriptOutputElsewhere, SIGTERM},
        Row{"AutomationTaskOutputElsewhereInt", Work::AutomationTaskOutputElsewhere, SIGINT},
        Row{"AutomationTaskOutputElsewhereTerm", Work::AutomationTaskOutputElsewhere, SIGTERM},
        Row{"InstallerScriptOutputElsewhereInt", Work::InstallerScriptOutputElsewhere, SIGINT},
        Row{"InstallerScriptOutputElsewhereTerm", Work::InstallerScriptOutputElsewhere, SIGTERM},
        Row{"AdHocScriptDescendantsInt", Work::AdHocScriptDescendants, SIGINT},
        Row{"AdHocScriptDescendantsTerm", Work::AdHocScriptDescendants, SIGTERM},
        Row{"AdHocScriptLeftJobInt", Work::AdHocScriptLeftJob, SIGINT},
        Row{"AdHocScriptLeftJobTerm", Work::AdHocScriptLeftJob, SIGTERM}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
