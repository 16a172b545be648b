#include "backup/InstallKelvoBackupAgentTask.h"

#include "config/PersistentStorage.h"
#include "daemon/commands/BackupCommands.h"
#include "soap/client/Connection.h"
#include "tests/server/LoopbackServer.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/UtilFactory.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Task = InstallKelvoBackupAgentTask;
const std::string StatusOperation = "SetInstallKelvoBackupAgentTaskStatus";

// The server's packing of the items.
std::string L(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

TEST(DecodeInstallTaskArgumentsTest, DecodesTheServersLengthPrefixedItems)
{
    struct Device
    {
        std::int64_t credentialId;
        std::string ip;
        std::string serial;
    };
    struct Case
    {
        std::string text;
        std::string url;
        std::vector<Device> devices;
    };
    const std::vector<Case> cases = {
        {"13.installer-url1.710.192.0.2.108.SN000123", "installer-url", {{7, "192.0.2.10", "SN000123"}}},
        {L({"u", "1", "192.0.2.1", "A", "-2", "192.0.2.2", ""}),
         "u",
         {{1, "192.0.2.1", "A"}, {-2, "192.0.2.2", ""}}},
        {L({"u", "12abc", "", ""}), "u", {{12, "", ""}}},
        {L({"u", " 42", "", ""}), "u", {{42, "", ""}}},
        {L({"u", "9223372036854775807", "", ""}), "u", {{9223372036854775807LL, "", ""}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Task::AgentInstallTaskArguments arguments = DecodeInstallTaskArguments(c.text);
        EXPECT_EQ(arguments.agentDownloadUrl, c.url);
        ASSERT_EQ(arguments.bcdrDevices.size(), c.devices.size());
        for (std::size_t i = 0; i < c.devices.size(); ++i)
        {
            EXPECT_EQ(arguments.bcdrDevices[i].credentialId, c.devices[i].credentialId);
            EXPECT_EQ(arguments.bcdrDevices[i].ip, c.devices[i].ip);
            EXPECT_EQ(arguments.bcdrDevices[i].serialNumber, c.devices[i].serial);
        }
    }

    struct Bad
    {
        std::string text;
        std::string message;
        bool outOfRange;
    };
    const std::vector<Bad> bad = {
        {"", "Cannot decode install agent task params.", false},
        {"garbage", "Cannot decode install agent task params.", false},
        {L({"u"}), "Cannot decode install agent task params.", false},
        {L({"u", "7"}), "Cannot decode install agent task params.", false},
        {L({"u", "7", "a"}), "Cannot decode install agent task params.", false},
        {L({"u", "7", "a", "b", "8"}), "Cannot decode install agent task params.", false},
        {L({"u", "7", "a", "b", "8", "c"}), "Cannot decode install agent task params.", false},
        {L({"u", "7", "a"}) + "9.b", "Cannot decode install agent task params.", false}, // last item cut off
        {L({"", "7", "a", "b"}), "Invalid agent download URL.", false},
        {L({"u", "abc", "a", "b"}), "stoll", false},
        {L({"u", "", "a", "b"}), "stoll", false},
        {L({"u", "99999999999999999999", "a", "b"}), "stoll", true},
    };
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.text);
        try
        {
            DecodeInstallTaskArguments(b.text);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_TRUE(b.outOfRange);
            EXPECT_EQ(e.what(), b.message);
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_FALSE(b.outOfRange);
            EXPECT_EQ(e.what(), b.message);
        }
    }
}

// The process layer passes an 8-bit exit status on, so the installer's 3010
// can only come from a stand-in: exit status 42 of the script reads as 3010.
class ExitCodeMappingFactory : public Util::UtilFactory
{
  public:
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override;
};

class MappedProcess : public Util::IProcess
{
  public:
    MappedProcess(std::unique_ptr<Util::IProcess> inner) : m_inner(std::move(inner)) {}
    bool Succeeded() const override { return GetExitCode() == 0; }
    int GetExitCode() const override { return m_inner->GetExitCode() == 42 ? 3010 : m_inner->GetExitCode(); }
    std::string GetOutput() const override { return m_inner->GetOutput(); }

  private:
    std::unique_ptr<Util::IProcess> m_inner;
};

class MappingProcessFactory : public Util::IProcessFactory
{
  public:
    MappingProcessFactory(std::unique_ptr<Util::IProcessFactory> inner) : m_inner(std::move(inner)) {}
    std::unique_ptr<Util::IProcess> CreateShellProcess(const std::string& c) const override
    {
        return m_inner->CreateShellProcess(c);
    }
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& e,
                                                  const std::vector<std::string>& a) const override
    {
        auto process = m_inner->CreateProcess(e, a);
        return process ? std::make_unique<MappedProcess>(std::move(process)) : nullptr;
    }
    std::unique_ptr<Util::IProcess> CreateShellProcessInDirectory(const std::string& c,
                                                                  const std::string& d) const override
    {
        return m_inner->CreateShellProcessInDirectory(c, d);
    }
    std::unique_ptr<Util::IProcess> CreateProcessInDirectory(const std::string& e,
                                                             const std::vector<std::string>& a,
                                                             const std::string& d) const override
    {
        return m_inner->CreateProcessInDirectory(e, a, d);
    }
    std::unique_ptr<Util::IProcess>
    CreateShellProcessWithEnvironment(const std::string& c, const Util::ProcessEnvironment& v,
                                      Util::ProcessStartCallback s) const override
    {
        return m_inner->CreateShellProcessWithEnvironment(c, v, std::move(s));
    }
    std::unique_ptr<Util::IProcess> CreateProcessWithEnvironment(const std::string& e,
                                                                 const std::vector<std::string>& a,
                                                                 const Util::ProcessEnvironment& v,
                                                                 Util::ProcessStartCallback s) const override
    {
        auto process = m_inner->CreateProcessWithEnvironment(e, a, v, std::move(s));
        return process ? std::make_unique<MappedProcess>(std::move(process)) : nullptr;
    }
    std::unique_ptr<Util::IProcess> CreateProcessWithInput(const std::string& e, const std::vector<std::string>& a,
                                                           const std::string& i) const override
    {
        return m_inner->CreateProcessWithInput(e, a, i);
    }
    std::optional<std::string> FindExecutable(const std::string& n) const override
    {
        return m_inner->FindExecutable(n);
    }
    bool RunDetached(const std::string& e, const std::vector<std::string>& a) const override
    {
        return m_inner->RunDetached(e, a);
    }

  private:
    std::unique_ptr<Util::IProcessFactory> m_inner;
};

std::unique_ptr<Util::IProcessFactory> ExitCodeMappingFactory::CreateProcessFactory() const
{
    return std::make_unique<MappingProcessFactory>(Util::UtilFactory::CreateProcessFactory());
}

// One status report as it reached the server.
struct Report
{
    std::string status;
    std::string errorMessage;
    std::string agentId;
    std::string deviceIp;
    std::string serial;
    std::string credentialId;
};

std::string ElementText(const std::string& body, const std::string& name)
{
    const std::string open = ":" + name + ">";
    const std::size_t at = body.find(open);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + open.size();
    return body.substr(start, body.find('<', start) - start);
}

class InstallTaskTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox()) << "needs the root-path sandbox (tests/sandbox.sh)";
        std::filesystem::create_directories(m_dir / "qra");
        std::filesystem::create_directories(m_dir / "proc");
        std::filesystem::create_directories(m_dir / "work");
        m_storage = std::make_unique<Core::PersistentStorage>((m_dir / "agent.db").string());
        m_server.SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.method != "GET")
                    return ::Test::LoopbackServer::EmptyResponse(request);
                if (request.target == "/redirect")
                    return ::Test::Reply::Raw(
                        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                        std::to_string(m_server.Port()) +
                        "/installer.sh\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                if (request.target == "/huge.sh")
                    return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n#!/bin/sh\n")
                        .Endless(std::string(4096, '#'));
                // 1 byte a second: about a minute and a half for the whole body.
                if (request.target == "/drip.sh")
                    return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 90\r\nConnection: "
                                              "close\r\n\r\n#!/bin/sh\n" +
                                              std::string(80, '#'))
                        .Drip(1s);
                // Hangs and ignores SIGTERM; its group is named in installer.pid.
                if (request.target == "/hung.sh")
                {
                    const std::string body = "#!/bin/sh\ntrap '' TERM\necho $$ > '" +
                                             (m_dir / "installer.pid").string() + "'\nexec sleep 100007\n";
                    return ::Test::Reply::Raw(
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
                }
                if (request.target != "/installer.sh")
                    return ::Test::Reply::HttpError(404, "Not Found");
                return ::Test::Reply::Raw(
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_script.size()) +
                    "\r\nConnection: close\r\n\r\n" + m_script);
            });
        m_options.locations.agentDataFolder = (m_dir / "qra").string();
        m_options.locations.procRoot = (m_dir / "proc").string();
        m_options.workFolder = (m_dir / "work").string();
        m_options.startDelay = 10ms;
        m_options.settleDelay = 10ms;
        m_options.passDelay = 10ms;
        m_options.deviceCheckDelay = 50ms;
        m_options.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(m_server.Address())); };
    }

    std::unique_ptr<Task> MakeTask()
    {
        return std::make_unique<Task>(
            m_factory, m_storage.get(), [] { return std::string("computer-1"); }, m_options);
    }

    std::string ScriptUrl(const std::string& path = "/installer.sh") const
    {
        return "https://127.0.0.1:" + std::to_string(m_server.Port()) + path;
    }

    static std::string Item(const std::string& text) { return std::to_string(text.size()) + "." + text; }

    // One device: credential 7, 192.0.2.10, SN000123; a second one: 8, 192.0.2.20, SN000456.
    std::string Arguments(const std::string& url) const
    {
        return Item(url) + Item("7") + Item("192.0.2.10") + Item("SN000123") + Item("8") +
               Item("192.0.2.20") + Item("SN000456");
    }

    // The agent's database, ready for the script to copy into place (or
    // written in place with installNow).
    std::filesystem::path PrepareAgentDatabase(const std::string& id, const std::optional<std::string>& ip,
                                               bool installNow = false)
    {
        const std::filesystem::path path =
            installNow ? m_dir / "qra" / "agent.sqlite" : m_dir / "prepared.sqlite";
        SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        database.exec("CREATE TABLE config (key TEXT, value TEXT)");
        database.exec("CREATE TABLE device (ip TEXT)");
        SQLite::Statement insert(database, "INSERT INTO config VALUES ('velorAssetId', ?)");
        insert.bind(1, id);
        insert.exec();
        if (ip)
        {
            SQLite::Statement device(database, "INSERT INTO device VALUES (?)");
            device.bind(1, *ip);
            device.exec();
        }
        return path;
    }

    void StartAgentDaemon()
    {
        using namespace std::string_literals;
        std::filesystem::create_directories(m_dir / "proc" / "4242");
        ::Test::WriteAll(m_dir / "proc" / "4242" / "cmdline", "/opt/agent/bin/qrad\0"s);
        ::Test::WriteAll(m_dir / "proc" / "4242" / "status", "Name:\tqrad\nUid:\t0\t0\t0\t0\n");
    }

    // A script that installs the agent (copies the prepared database) and exits.
    void InstallingScript(int exitCode)
    {
        m_script = "#!/bin/sh\n[ \"$1\" = --agree ] || exit 2\ntouch '" + (m_dir / "ran").string() +
                   "'\ncp '" + (m_dir / "prepared.sqlite").string() + "' '" +
                   (m_dir / "qra" / "agent.sqlite").string() + "'\nexit " + std::to_string(exitCode) + "\n";
    }

    std::vector<Report> Reports() const
    {
        std::vector<Report> reports;
        for (const ::Test::RecordedRequest& request : m_server.Requests(StatusOperation))
        {
            const std::string& b = request.body;
            reports.push_back({ElementText(b, "Status"), ElementText(b, "ErrorMessage"),
                               ElementText(b, "KelvoBackupAgentId"), ElementText(b, "KelvoBCDRDeviceIP"),
                               ElementText(b, "KelvoBCDRDeviceSerialNumber"),
                               ElementText(b, "KelvoCredentialId")});
        }
        return reports;
    }

    std::vector<std::string> Statuses() const
    {
        std::vector<std::string> statuses;
        for (const Report& report : Reports())
            statuses.push_back(report.status);
        return statuses;
    }

    // Waits (a minute at most) until the last report has this status.
    bool WaitForStatus(const std::string& status) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto statuses = Statuses();
            if (!statuses.empty() && statuses.back() == status)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool WaitForRunningKey(bool value) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (m_storage->GetKelvoBackupAgentInstallationRunning() == value)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool WorkFolderEmpty() const { return std::filesystem::is_empty(m_dir / "work"); }

    ::Test::TempDir m_dir;
    ExitCodeMappingFactory m_factory;
    std::unique_ptr<Core::PersistentStorage> m_storage;
    ::Test::LoopbackServer m_server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    std::string m_script;
    InstallKelvoBackupAgentTaskOptions m_options;
};

TEST_F(InstallTaskTest, InstallsDownloadedScriptAndReportsEveryStep)
{
    // Fixed names in a shared temporary folder are what an attacker would
    // prepare; a planted link there must not be followed.
    const std::filesystem::path planted = std::filesystem::temp_directory_path() / "KelvoLinuxAgent.sh";
    ::Test::WriteAll(m_dir / "victim", "untouched");
    std::error_code ignored;
    std::filesystem::remove(planted, ignored);
    std::filesystem::create_symlink(m_dir / "victim", planted);

    // What a daemon that died during an installation left behind.
    std::filesystem::create_directories(m_dir / "work" / "kelvo-installer.AbC123");
    ::Test::WriteAll(m_dir / "work" / "kelvo-installer.AbC123" / "KelvoLinuxAgent.sh", "#!/bin/sh\n");

    PrepareAgentDatabase("1a2b-3c4d", "192.0.2.20");
    StartAgentDaemon();
    InstallingScript(0);
    auto task = MakeTask();
    task->StartProcessor();
    task->InstallAgent(Arguments(ScriptUrl()));
    ASSERT_TRUE(WaitForStatus("Completed")) << ::testing::PrintToString(Statuses());
    task->StopProcessor();

    const std::vector<Report> reports = Reports();
    ASSERT_EQ(Statuses(),
              (std::vector<std::string>{"Downloading", "Installing", "InstallCompleted", "Completed"}));
    EXPECT_EQ(reports[2].agentId, "1a2b3c4d");
    EXPECT_EQ(reports[2].deviceIp, "192.0.2.20");
    EXPECT_EQ(reports[2].serial, "");
    // The second listed device matched: its credential and serial number.
    EXPECT_EQ(reports[3].credentialId, "8");
    EXPECT_EQ(reports[3].serial, "SN000456");
    EXPECT_EQ(reports[3].deviceIp, "192.0.2.20");
    EXPECT_EQ(reports[3].agentId, "1a2b3c4d");

    // The script was fetched between Downloading and Installing.
    std::vector<std::string> order;
    for (const auto& request : m_server.Requests())
        order.push_back(request.method == "GET" ? "GET" : ElementText(request.body, "Status"));
    EXPECT_EQ(order, (std::vector<std::string>{"Downloading", "GET", "Installing", "InstallCompleted",
                                               "Completed"}));

    EXPECT_TRUE(std::filesystem::exists(m_dir / "ran"));
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), false);
    EXPECT_TRUE(WorkFolderEmpty());
    EXPECT_EQ(::Test::ReadAll(m_dir / "victim"), "untouched");
    std::filesystem::remove(planted, ignored);
}

TEST_F(InstallTaskTest, InstallerExitCodesDecideTheStatus)
{
    struct Case
    {
        std::string body; // after the interpreter line
        std::vector<std::string> statuses;
        std::string failure;
    };
    const std::string copy = "cp '" + (m_dir / "prepared.sqlite").string() + "' '" +
                             (m_dir / "qra" / "agent.sqlite").string() + "'\n";
    const std::vector<Case> cases = {
        {copy + "exit 42\n", {"Downloading", "Installing", "RestartPending", "Completed"}, ""},
        {"exit 1\n",
         {"Downloading", "Installing", "Failed"},
         "KelvoLinuxAgent.sh failed with code 1. Kernel version might not be supported."},
        {"exit 2\n", {"Downloading", "Installing", "Failed"}, "KelvoLinuxAgent.sh failed with code 2"},
        {"kill -9 $$\n", {"Downloading", "Installing", "Failed"}, "KelvoLinuxAgent.sh failed with code 137"},
        {"head -c 104857600 /dev/zero\nexit 0\n",
         {"Downloading", "Installing", "Failed"},
         "Installation failed. KelvoBackupAgentId not found"},
    };
    PrepareAgentDatabase("agent-1", "192.0.2.10");
    StartAgentDaemon();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        std::filesystem::remove(m_dir / "qra" / "agent.sqlite");
        m_server.ClearRequests();
        m_script = "#!/bin/sh\n" + c.body;
        auto task = MakeTask();
        task->StartProcessor();
        task->InstallAgent(Arguments(ScriptUrl()));
        ASSERT_TRUE(WaitForStatus(c.statuses.back())) << ::testing::PrintToString(Statuses());
        task->StopProcessor();
        EXPECT_EQ(Statuses(), c.statuses);
        EXPECT_EQ(Reports().back().errorMessage, c.failure);
        EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), false);
        EXPECT_TRUE(WorkFolderEmpty());
    }
}

TEST_F(InstallTaskTest, UnsafeOrFailedDownloadsFailBeforeAnythingRuns)
{
    InstallingScript(0);
    PrepareAgentDatabase("agent-1", "192.0.2.10");
    StartAgentDaemon();
    m_options.maxScriptBytes = 64 * 1024;
    const std::string plain = "http://127.0.0.1:" + std::to_string(m_server.Port()) + "/installer.sh";
    for (const std::string& url :
         {plain, ScriptUrl("/missing.sh"), ScriptUrl("/redirect"), ScriptUrl("/huge.sh")})
    {
        SCOPED_TRACE(url);
        m_server.ClearRequests();
        auto task = MakeTask();
        task->StartProcessor();
        task->InstallAgent(Arguments(url));
        ASSERT_TRUE(WaitForStatus("Failed")) << ::testing::PrintToString(Statuses());
        task->StopProcessor();
        EXPECT_EQ(Statuses(), (std::vector<std::string>{"Downloading", "Failed"}));
        EXPECT_FALSE(Reports().back().errorMessage.empty());
        EXPECT_FALSE(std::filesystem::exists(m_dir / "ran"));
        EXPECT_TRUE(WorkFolderEmpty());
    }
}

TEST_F(InstallTaskTest, InstalledAgentIsJudgedWithoutDownloading)
{
    struct Case
    {
        std::optional<std::string> ip;
        bool daemon;
        std::string status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"192.0.2.10", true, "Completed", ""},
        {"198.51.100.1", true, "Failed",
         "Found agent deployed from different BCDR device. BCDR device IP: 198.51.100.1"},
        {"192.0.2.10", false, "Failed",
         "Successful installation of the agent, but the agent daemon is not running"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status + " " + c.message);
        std::filesystem::remove(m_dir / "qra" / "agent.sqlite");
        std::filesystem::remove_all(m_dir / "proc" / "4242");
        PrepareAgentDatabase("agent-1", c.ip, true);
        if (c.daemon)
            StartAgentDaemon();
        m_server.ClearRequests();
        auto task = MakeTask();
        task->StartProcessor();
        task->InstallAgent(Arguments(ScriptUrl()));
        ASSERT_TRUE(WaitForStatus(c.status));
        task->StopProcessor();
        ASSERT_EQ(Statuses(), (std::vector<std::string>{c.status}));
        EXPECT_EQ(Reports()[0].errorMessage, c.message);
        EXPECT_EQ(Reports()[0].credentialId, c.status == "Completed" ? "7" : "");
        EXPECT_EQ(m_server.Count(), 1u); // no download
    }
}

TEST_F(InstallTaskTest, LockedAgentDatabaseIsAskedAgainRatherThanReinstalledOrFailed)
{
    ::Test::LogCapture log;
    PrepareAgentDatabase("agent-1", "192.0.2.10", true);
    StartAgentDaemon();
    SQLite::Database writer((m_dir / "qra" / "agent.sqlite").string(), SQLite::OPEN_READWRITE);
    writer.exec("BEGIN EXCLUSIVE");
    auto task = MakeTask();
    task->StartProcessor();
    task->InstallAgent(Arguments(ScriptUrl()));
    const auto busySeen = [&]
    {
        for (const std::string& line : log.Messages(boost::log::trivial::debug))
            if (line == "Agent local database is busy; its content is not known yet")
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!busySeen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(busySeen());
    writer.exec("COMMIT");
    ASSERT_TRUE(WaitForStatus("Completed")) << ::testing::PrintToString(Statuses());
    task->StopProcessor();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Completed"}));
}

TEST_F(InstallTaskTest, DatabaseThatStaysLockedFailsTheTaskAfterItsBound)
{
    m_options.maxBusyPasses = 3;
    PrepareAgentDatabase("agent-1", "192.0.2.10", true);
    StartAgentDaemon();
    SQLite::Database writer((m_dir / "qra" / "agent.sqlite").string(), SQLite::OPEN_READWRITE);
    writer.exec("BEGIN EXCLUSIVE");
    auto task = MakeTask();
    task->StartProcessor();
    task->InstallAgent(Arguments(ScriptUrl()));
    ASSERT_TRUE(WaitForStatus("Failed")) << ::testing::PrintToString(Statuses());
    task->StopProcessor();
    writer.exec("COMMIT");
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Failed"}));
    EXPECT_EQ(Reports().back().errorMessage, "Agent local database stayed busy");
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), false);
}

// A stop or a new install command while the installer script hangs or its
// download drips: both end within seconds, the script's whole group is gone,
// and nothing is reported failed. A stopped task stays stored for the next start.
TEST_F(InstallTaskTest, StopOrNewInstallCutsAHungInstallerShort)
{
    struct Case
    {
        std::string path;
        bool replace; // a new install command instead of the processor's stop
    };
    const std::vector<Case> cases = {
        {"/hung.sh", false},
        {"/hung.sh", true},
        {"/drip.sh", false},
        {"/drip.sh", true},
    };
    InstallingScript(0);
    PrepareAgentDatabase("agent-1", "192.0.2.10");
    StartAgentDaemon();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path + (c.replace ? " replaced" : " stopped"));
        std::filesystem::remove(m_dir / "qra" / "agent.sqlite");
        std::filesystem::remove(m_dir / "installer.pid");
        m_server.ClearRequests();
        auto task = MakeTask();
        task->StartProcessor();
        task->InstallAgent(Arguments(ScriptUrl(c.path)));
        const auto started = [&]
        {
            if (c.path == "/hung.sh")
                return std::filesystem::exists(m_dir / "installer.pid") &&
                       !::Test::ReadAll(m_dir / "installer.pid").empty();
            for (const auto& request : m_server.Requests())
                if (request.method == "GET")
                    return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!started() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(started());
        std::this_thread::sleep_for(100ms); // into the drip, or the script's sleep

        auto action = std::async(std::launch::async,
                                 [&]
                                 {
                                     if (c.replace)
                                         task->InstallAgent(Arguments(ScriptUrl()));
                                     else
                                         task->StopProcessor();
                                 });
        const bool ended = action.wait_for(60s) == std::future_status::ready;
        pid_t group = 0;
        if (c.path == "/hung.sh")
            group = std::stoi(::Test::ReadAll(m_dir / "installer.pid"));
        if (!ended && group > 1)
            ::Test::SignalOwnGroup(group, SIGKILL); // lets the test end
        action.wait();
        EXPECT_TRUE(ended) << "the installer held up the " << (c.replace ? "new command" : "stop");
        if (c.replace)
        {
            ASSERT_TRUE(WaitForStatus("Completed")) << ::testing::PrintToString(Statuses());
            task->StopProcessor();
        }
        else
        {
            EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), true);
            EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallTaskArguments(), Arguments(ScriptUrl(c.path)));
        }
        for (const std::string& status : Statuses())
            EXPECT_NE(status, "Failed") << ::testing::PrintToString(Statuses());
        if (group > 1)
        {
            const auto gone = std::chrono::steady_clock::now() + 60s;
            while (!::Test::OwnGroupGone(group) && std::chrono::steady_clock::now() < gone)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(::Test::OwnGroupGone(group)) << "the installer's group outlived the stop";
        }
        EXPECT_TRUE(WorkFolderEmpty());
    }
}

TEST_F(InstallTaskTest, StopEndsTheWaitAtOnceAndTheNextStartResumesTheStoredTask)
{
    // Installed and running, but not assigned to a device yet: the task waits.
    m_options.deviceCheckDelay = std::chrono::minutes(10);
    PrepareAgentDatabase("agent-1", std::nullopt, true);
    StartAgentDaemon();
    auto task = MakeTask();
    task->StartProcessor();
    task->InstallAgent(Arguments(ScriptUrl()));
    ASSERT_TRUE(WaitForStatus("InstallCompleted"));
    const auto stored = m_storage->GetKelvoBackupAgentInstallTaskArguments();
    const auto started = m_storage->GetKelvoBackupAgentInstallationStartDate();

    // A malformed command changes nothing of the running task.
    task->InstallAgent("7.garbage");
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallTaskArguments(), stored);
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationStartDate(), started);

    const auto before = std::chrono::steady_clock::now();
    task->StopProcessor(); // would take ten minutes if the wake-up were lost
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    task.reset();
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), true);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"InstallCompleted"}));

    // The daemon restarts; meanwhile the agent was assigned to the first device.
    std::filesystem::remove(m_dir / "qra" / "agent.sqlite");
    PrepareAgentDatabase("agent-1", "192.0.2.10", true);
    m_server.ClearRequests();
    auto resumed = MakeTask();
    resumed->StartProcessor();
    ASSERT_TRUE(WaitForStatus("Completed"));
    resumed->StopProcessor();
    EXPECT_EQ(Reports().back().credentialId, "7");
    EXPECT_EQ(Reports().back().serial, "SN000123");
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), false);

    // Ended: the next start resumes nothing.
    m_server.ClearRequests();
    auto again = MakeTask();
    again->StartProcessor();
    again->StopProcessor();
    EXPECT_EQ(m_server.Count(), 0u);
}

TEST_F(InstallTaskTest, TimeLimitCountsFromTheStoredStartAndEndsWithoutAStatus)
{
    PrepareAgentDatabase("agent-1", std::nullopt, true);
    StartAgentDaemon();
    const auto now = std::chrono::system_clock::now();
    m_options.now = [now] { return now; };
    m_storage->SetKelvoBackupAgentInstallationStartDate(now - std::chrono::hours(50));
    m_storage->SetKelvoBackupAgentInstallTaskArguments(Arguments(ScriptUrl()));
    m_storage->SetKelvoBackupAgentInstallationRunning(true);
    auto task = MakeTask();
    task->StartProcessor();
    ASSERT_TRUE(WaitForRunningKey(false));
    task->StopProcessor();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"InstallCompleted"}));

    // A limit that passes while the task waits: the clock jumps 47 hours per reading.
    m_server.ClearRequests();
    auto clock = std::make_shared<std::chrono::system_clock::time_point>(now);
    m_options.now = [clock]
    {
        *clock += std::chrono::hours(47);
        return *clock;
    };
    auto second = MakeTask();
    second->StartProcessor();
    second->InstallAgent(Arguments(ScriptUrl()));
    ASSERT_TRUE(WaitForStatus("InstallCompleted"));
    ASSERT_TRUE(WaitForRunningKey(false));
    second->StopProcessor();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"InstallCompleted"}));
}

TEST_F(InstallTaskTest, StoppedProcessorAcceptsNothingAndBadStatusesAreRefused)
{
    auto task = MakeTask();
    task->InstallAgent(Arguments(ScriptUrl()));
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallTaskArguments(), std::nullopt);
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), std::nullopt);

    for (int status : {7, 8, -1})
        EXPECT_THROW(task->SendStatus(std::nullopt, status, "", "", "", ""), std::out_of_range);
    EXPECT_EQ(m_server.Count(), 0u);

    // Failed clears the running key even when the report cannot be delivered.
    m_storage->SetKelvoBackupAgentInstallationRunning(true);
    m_server.Answer(StatusOperation, ::Test::Reply::HttpError(500, "Internal Server Error"));
    task->SendStatus(std::nullopt, 4, "x", "", "", "");
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallationRunning(), false);
}

TEST_F(InstallTaskTest, CommandHandsItsArgumentToTheInstaller)
{
    PrepareAgentDatabase("agent-1", "192.0.2.10", true);
    StartAgentDaemon();
    std::shared_ptr<Task> task = MakeTask();
    task->StartProcessor();
    CommandDispatcher dispatcher{CommandEnvironment{}};
    InstallBackupCommandHandlers(dispatcher, [task] { return task; });

    const std::string text = Arguments(ScriptUrl());
    ns1__Request request;
    request.Command = ns1__Command__INSTALL_USCOREKELVO_USCOREBACKUP_USCOREAGENT;
    std::string arguments = text;
    request.Arguments = &arguments;
    dispatcher.DispatchCommands({&request});
    ASSERT_TRUE(WaitForStatus("Completed"));
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    task->StopProcessor();
    EXPECT_EQ(m_storage->GetKelvoBackupAgentInstallTaskArguments(), text);
}
} // namespace
