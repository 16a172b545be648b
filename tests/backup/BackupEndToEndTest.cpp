#include "config/PersistentStorage.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Item(const std::string& text)
{
    return std::to_string(text.size()) + "." + text;
}

std::string StatusOf(const std::string& body)
{
    const std::string open = ":Status>";
    const std::size_t at = body.find(open);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + open.size();
    return body.substr(start, body.find('<', start) - start);
}

// The real agent, told by the server to install the backup agent: it fetches
// the script from the same loopback server, runs it, and finds the agent the
// script "installed" (its database under /etc/kelvo and a root daemon named
// qrad) assigned to the listed device.
TEST(BackupEndToEnd, InstallCommandReportsTheWholeSequence)
{
    OVIK_REQUIRE_SANDBOX();
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(::Test::TrustTestCaInSandbox());
    ::Test::TempDir dir;

    // What the installer puts in place.
    {
        SQLite::Database database((dir / "prepared.sqlite").string(),
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        database.exec("CREATE TABLE config (key TEXT, value TEXT)");
        database.exec("CREATE TABLE device (ip TEXT)");
        database.exec("INSERT INTO config VALUES ('agentUUID', '0f1e-2d3c')");
        database.exec("INSERT INTO device VALUES ('192.0.2.10')");
    }
    fs::copy_file("/bin/sleep", dir / "qrad");
    const std::string script = "#!/bin/sh\n[ \"$1\" = --agree ] || exit 2\nmkdir -p /etc/kelvo/qra\ncp '" +
                               (dir / "prepared.sqlite").string() + "' /etc/kelvo/qra/agent.sqlite\n'" +
                               (dir / "qrad").string() + "' 120 >/dev/null 2>&1 </dev/null &\necho $! > '" +
                               (dir / "qrad.pid").string() + "'\nexit 0\n";

    ::Test::LoopbackServer server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    server.SetFallback(
        [&](const ::Test::RecordedRequest& request)
        {
            if (request.method == "GET" && request.target == "/KelvoLinuxAgent.sh")
                return ::Test::Reply::Raw(
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) +
                    "\r\nConnection: close\r\n\r\n" + script);
            return ::Test::LoopbackServer::EmptyResponse(request);
        });
    server.Answer("GetServerInfoForAccount",
                  ::Test::Reply::Soap(::Test::Reply::Element(
                      "GetServerInfoForAccount",
                      "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                      "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                      "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                      "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                      "</ns1:GetServerInfoForAccountResult>")));
    const std::string arguments =
        Item("https://127.0.0.1:" + std::to_string(server.Port()) + "/KelvoLinuxAgent.sh") + Item("7") +
        Item("192.0.2.10") + Item("SN000123");
    const std::string command = "<ns1:RegisterLinuxComputerResult><ns1:Request><ns1:Command>"
                                "INSTALL_KELVO_BACKUP_AGENT</ns1:Command><ns1:Arguments>" +
                                arguments +
                                "</ns1:Arguments></ns1:Request></ns1:RegisterLinuxComputerResult>";
    server.AnswerOnce("RegisterLinuxComputer",
                      ::Test::Reply::Soap(::Test::Reply::Element("RegisterLinuxComputer", command)));
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));

    ::Test::Agent agent;
    const auto statuses = [&]
    {
        std::vector<std::string> found;
        for (const auto& request : server.Requests())
        {
            if (request.method == "GET" && request.target == "/KelvoLinuxAgent.sh")
                found.push_back("GET");
            else if (request.operation == "SetInstallKelvoBackupAgentTaskStatus")
                found.push_back(StatusOf(request.body));
        }
        return found;
    };
    const bool completed = ::Test::WaitFor(
        [&]
        {
            const auto found = statuses();
            return !found.empty() && (found.back() == "Completed" || found.back() == "Failed");
        },
        120s);

    // The orderly stop, which joins the installer's worker (SIGTERM's quick
    // exit leaves a finished worker unjoined, which the sanitizer pass reports).
    agent.Signal(SIGINT);
    const auto exitCode = agent.Wait(60s);
    if (fs::exists(dir / "qrad.pid"))
    {
        const pid_t daemon = std::stoi(::Test::ReadAll(dir / "qrad.pid"));
        if (daemon > 0)
            ::Test::SignalOwnProcess(daemon, SIGKILL);
    }
    ASSERT_TRUE(completed) << ::testing::PrintToString(statuses());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Downloading", "GET", "Installing", "InstallCompleted",
                                                    "Completed"}));
    const auto reports = server.Requests("SetInstallKelvoBackupAgentTaskStatus");
    EXPECT_NE(reports.back().body.find("SN000123"), std::string::npos);
    EXPECT_NE(reports.back().body.find("0f1e2d3c"), std::string::npos);
    EXPECT_EQ(exitCode, 0);

    Core::PersistentStorage storage(Core::PersistentStorage::DefaultPath);
    EXPECT_EQ(storage.GetKelvoBackupAgentInstallationRunning(), false);
    // Nothing of the installer stays behind.
    for (const auto& entry : fs::directory_iterator("/var/ovik"))
        EXPECT_NE(entry.path().filename().string().rfind("kelvo-installer.", 0), 0u) << entry.path();
}
} // namespace
