// The commands the dispatcher runs itself: credentials with their
// acknowledgement on the wire, identity, name, maintenance, disabling and
// erasing the agent, killing a process, the computer details record and the
// forwarding threads; and one table over the command codes served so far.

#include "daemon/InlineCommands.h"

#include "backup/InstallKelvoBackupAgentTask.h"
#include "config/Configuration.h"
#include "config/DeviceIdentity.h"
#include "config/PersistentStorage.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonCommands.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/GroupPolicyReload.h"
#include "daemon/RecordHelpers.h"
#include "daemon/SelfUpdate.h"
#include "daemon/UpdateCommands.h"
#include "daemon/commands/AutomationCommands.h"
#include "daemon/commands/BackupCommands.h"
#include "daemon/commands/ExecutorCommands.h"
#include "daemon/commands/FileCommands.h"
#include "daemon/commands/NotificationCommands.h"
#include "daemon/commands/QueryCommands.h"
#include "daemon/commands/ReportingCommands.h"
#include "daemon/commands/ServiceCommands.h"
#include "daemon/commands/TerminalCommands.h"
#include "daemon/monitoring/DataCollection.h"
#include "data/DataFactory.h"
#include "soap/client/AgentCommunicationListener.h"
#include "soap/client/Connection.h"
#include "tests/daemon/RequestRecords.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "tests/support/WithoutPidDescriptors.h"
#include "util/Process.h"
#include "util/ScopeGuard.h"
#include "util/UtilFactory.h"
#include "util/ValueProtection.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using Sev = boost::log::trivial::severity_level;

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string Separator = CredentialSeparator;

using Test::Requests;

std::string Attribute(const std::string& text, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(text, match, std::regex(" " + name + "=\"([^\"]*)\"")))
        return match[1];
    return "<absent>";
}

std::vector<std::string> Acknowledged(const ::Test::LoopbackServer& server)
{
    std::vector<std::string> ids;
    for (const auto& request : server.Requests("AcknowledgeCommandRequest"))
    {
        std::smatch match;
        if (std::regex_search(request.body, match, std::regex("<ns1:requestId>(-?[0-9]+)</ns1:requestId>")))
            ids.push_back(match[1]);
    }
    return ids;
}

class InlineCommands : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        ASSERT_TRUE(WriteConfig());
        SetComputerId("COMP-1");
        environment.computerId = [] { return ComputerId(); };
        environment.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        environment.isRunning = [this] { return running; };
        environment.stopRunning = [this] { running = false; };
        environment.isDebug = [] { return false; };
        dispatcher = std::make_unique<CommandDispatcher>(environment);
        InstallInlineCommandHandlers(*dispatcher, ping);
        log.Clear();
    }

    void TearDown() override
    {
        EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
        g_deviceIdentity.reset();
        std::atomic_store(&g_agentCommunicationListener, {});
    }

    bool WriteConfig(const std::string& account = "Token=\"\" Username=\"lab-user\" Password=\"old-secret\"")
    {
        ::Test::WriteAll(Configuration::DefaultPath,
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n<debug>false</debug>\n"
                         "<MaintenanceMode>false</MaintenanceMode>\n<Account " +
                             account + " UseCustomServer=\"true\" CustomServerAddress=\"https://" +
                             server->Address() +
                             "\"/>\n<ComputerInformation Name=\"host-a\" Group=\"G\"/>\n</config>\n");
        return Configuration::Instance().Load();
    }

    std::string ConfigText() const { return ::Test::ReadAll(Configuration::DefaultPath); }

    // Runs the list and waits for the threads it started.
    void Dispatch(const std::vector<ns1__Request*>& list)
    {
        dispatcher->DispatchCommands(list);
        ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    }

    std::vector<std::string> AllMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& line : log.Lines())
            messages.push_back(line.message);
        return messages;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    CommandEnvironment environment;
    PingDetailsSource ping;
    std::unique_ptr<CommandDispatcher> dispatcher;
    bool running = true;
    Requests requests;
    ::Test::LogCapture log;
};
} // namespace

TEST_F(InlineCommands, CredentialsAreStoredAndAcknowledgedAsTheirArgumentSays)
{
    struct Case
    {
        int code;
        std::optional<std::string> arguments;
        std::optional<std::string> password; // as read back; empty: unchanged
        std::optional<std::string> token;
        std::vector<std::string> acknowledged;
        const char* error;
    };
    const Case cases[] = {
        {36, "17" + Separator + "newpass1", "newpass1", {}, {"17"}, nullptr},
        {36, Separator + "p2", "p2", {}, {"0"}, nullptr},
        {36, " -4x" + Separator + "p3", "p3", {}, {"-4"}, nullptr},
        {36, "99999999999" + Separator + "p4", "p4", {}, {"2147483647"}, nullptr},
        // Stored, the empty password would make the file unreadable.
        {36, "5" + Separator, {}, {}, {}, "Error changing password: the new password is empty"},
        {36, "6" + Separator + "a" + Separator + "b", "a" + Separator + "b", {}, {"6"}, nullptr},
        // Beyond what the protection takes: refused rather than stored in clear.
        {36,
         "7" + Separator + std::string(70000, 'p'),
         {},
         {},
         {},
         "Error changing password: it cannot be protected"},
        {36, "17[>x1x2x3x4x5]newpass", {}, {}, {}, "Could not find index in password command arguments"},
        {36, std::nullopt, {}, {}, {}, "Could not find index in password command arguments"},
        {315, "tok-only", {}, "tok-only", {}, nullptr},
        {315, "9" + Separator + "tok-b", {}, "tok-b", {"9"}, nullptr},
        // An empty token would leave a file without credentials of any kind.
        {315, "", {}, {}, {}, "Error changing token: the new token is empty"},
        {315, "4" + Separator, {}, {}, {}, "Error changing token: the new token is empty"},
        // A NUL byte cannot be stored: the write does not read back, so the
        // old token stays and nothing is acknowledged.
        {315, std::string("tok-\0z", 6), {}, {}, {}, "Error changing token: the configuration could not be written"},
        {315, std::nullopt, {}, {}, {}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.arguments.value_or("<absent>"));
        ASSERT_TRUE(WriteConfig());
        server->ClearRequests();
        log.Clear();

        Dispatch({requests.Add(c.code, c.arguments)});

        const std::string file = ConfigText();
        if (c.password)
        {
            // On disk only in protected form; read back, the new password.
            if (!c.password->empty())
            {
                EXPECT_THAT(file, Not(HasSubstr(*c.password)));
                EXPECT_TRUE(Util::IsEncryptedValue(Attribute(file, "Password"), "lab-user")) << file;
            }
            ASSERT_TRUE(Configuration::Instance().Load());
            EXPECT_EQ(Configuration::Instance().GetPassword(), *c.password);
        }
        else if (c.code == 36)
        {
            ASSERT_TRUE(Configuration::Instance().Load());
            EXPECT_EQ(Configuration::Instance().GetPassword(), "old-secret");
        }
        EXPECT_EQ(Attribute(file, "Token"), c.token.value_or(""));
        // Whatever came, the agent can still read its configuration.
        EXPECT_TRUE(Configuration::Instance().Load());
        EXPECT_EQ(Acknowledged(*server), c.acknowledged);
        for (const auto& ack : server->Requests("AcknowledgeCommandRequest"))
            EXPECT_THAT(ack.body, HasSubstr("<ns1:computerIdentifier>COMP-1</ns1:computerIdentifier>"));
        if (c.error)
            EXPECT_THAT(log.Messages(Sev::error), Contains(c.error));
        else
            EXPECT_THAT(log.Messages(Sev::error), IsEmpty());
        // The request line, never the secret.
        EXPECT_THAT(log.Messages(Sev::info), ElementsAre(HasSubstr("Received request Change ")));
        for (const std::string& message : AllMessages())
        {
            EXPECT_THAT(message, Not(HasSubstr("newpass")));
            EXPECT_THAT(message, Not(HasSubstr("tok-")));
        }
    }
}

// A password that could only be stored in clear, or a file that cannot be
// written, is refused and not acknowledged: the server keeps the old one.
TEST_F(InlineCommands, PasswordIsNotAcknowledgedUnlessStoredProtected)
{
    // An account with a token has no user name to protect a password with.
    ASSERT_TRUE(WriteConfig("Token=\"tok-x\" Username=\"\" Password=\"\""));
    Dispatch({requests.Add(36, "3" + Separator + "clear-text")});
    EXPECT_THAT(ConfigText(), Not(HasSubstr("clear-text")));
    EXPECT_THAT(log.Messages(Sev::error),
                ElementsAre("Error changing password: no user name to protect it with"));

    ASSERT_TRUE(WriteConfig());
    log.Clear();
    // The configuration folder read-only (this test's own mount namespace).
    ASSERT_EQ(::mount(nullptr, "/etc/ovik", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    Dispatch({requests.Add(36, "4" + Separator + "newpass1"), requests.Add(315, "8" + Separator + "tok-c")});
    ASSERT_EQ(::mount(nullptr, "/etc/ovik", nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);

    EXPECT_EQ(server->Count("AcknowledgeCommandRequest"), 0u);
    const auto errors = log.Messages(Sev::error);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Error changing password: the configuration could not be written"),
              errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Error changing token: the configuration could not be written"),
              errors.end());
    ASSERT_TRUE(Configuration::Instance().Load());
    EXPECT_EQ(Configuration::Instance().GetPassword(), "old-secret");
    EXPECT_EQ(Configuration::Instance().GetToken(), "");
}

TEST_F(InlineCommands, NewIdentifierIsUsedByTheNextCall)
{
    const Util::UtilFactory factory;
    g_deviceIdentity = std::make_unique<DeviceIdentity>(factory, "/var/ovik");
    ASSERT_TRUE(g_deviceIdentity->GenerateDeviceId());
    const std::string before = g_deviceIdentity->ReadDeviceId();
    SetComputerId(before);

    Dispatch({requests.Add(72, "ignored"), requests.Add(315, "3" + Separator + "tok")});

    const std::string after = g_deviceIdentity->ReadDeviceId();
    EXPECT_NE(after, before);
    EXPECT_EQ(after.size(), 36u);
    EXPECT_EQ(ComputerId(), after);
    const auto acks = server->Requests("AcknowledgeCommandRequest");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_THAT(acks[0].body, HasSubstr("<ns1:computerIdentifier>" + after + "</ns1:computerIdentifier>"));

    // A folder that cannot hold the file: the old identifier stays.
    g_deviceIdentity = std::make_unique<DeviceIdentity>(factory, "/var/ovik/ovik.id/below");
    log.Clear();
    Dispatch({requests.Add(72)});
    EXPECT_EQ(ComputerId(), after);
    EXPECT_THAT(log.Messages(Sev::error), Contains("Could not write new id file"));
}

TEST_F(InlineCommands, NameAndMaintenanceReachMemoryAndFile)
{
    Configuration& config = Configuration::Instance();
    Dispatch({requests.Add(363, "lab-7"), requests.Add(141)});
    EXPECT_EQ(config.GetComputerName(), "lab-7");
    EXPECT_TRUE(config.GetMaintenanceMode());
    EXPECT_EQ(Attribute(ConfigText(), "Name"), "lab-7");
    EXPECT_THAT(ConfigText(), HasSubstr("<MaintenanceMode>true</MaintenanceMode>"));
    // No request line for the name, one for maintenance.
    EXPECT_THAT(log.Messages(Sev::info), ElementsAre("Received request Enter maintenance mode"));

    // Without argument and without a data source there is no host name to store.
    Dispatch({requests.Add(363), requests.Add(142)});
    EXPECT_EQ(config.GetComputerName(), "lab-7");
    EXPECT_FALSE(config.GetMaintenanceMode());
    EXPECT_THAT(ConfigText(), HasSubstr("<MaintenanceMode>false</MaintenanceMode>"));

    Dispatch({requests.Add(363, ""), requests.Add(363, std::string(300, 'n'))});
    EXPECT_EQ(config.GetComputerName(), std::string(100, 'n'));
    Dispatch({requests.Add(363, "")});
    EXPECT_EQ(config.GetComputerName(), "");
    EXPECT_TRUE(config.Load());
}

TEST_F(InlineCommands, DisableNeedsTheExactConfirmation)
{
    for (const char* wrong : {"COMP-1", "comp-1-comp-1", "COMP-1-COMP-1 ", "-", "COMP-1-COMP-2"})
    {
        log.Clear();
        Dispatch({requests.Add(22, std::string(wrong))});
        EXPECT_TRUE(running) << wrong;
        EXPECT_THAT(AllMessages(), Each(Not(HasSubstr("Disable")))) << wrong;
        EXPECT_THAT(log.Messages(Sev::error), IsEmpty());
    }
    Dispatch({requests.Add(22)});
    EXPECT_EQ(Configuration::Instance().GetUsername(), "lab-user");

    log.Clear();
    Dispatch({requests.Add(22, std::string("COMP-1-COMP-1")), requests.Add(141)});
    EXPECT_FALSE(running);
    EXPECT_THAT(log.Messages(Sev::info), ElementsAre("Received request Disable monitoring service"));
    EXPECT_THAT(ConfigText(), Not(HasSubstr("<Account")));
    EXPECT_EQ(Configuration::Instance().GetUsername(), "");
    EXPECT_EQ(Configuration::Instance().GetPassword(), "");
}

TEST_F(InlineCommands, EraseRemovesTheAgentsFilesButNoLinkedTarget)
{
    const Util::UtilFactory factory;
    g_deviceIdentity = std::make_unique<DeviceIdentity>(factory, "/var/ovik");
    ASSERT_TRUE(g_deviceIdentity->GenerateDeviceId());
    ASSERT_TRUE(g_deviceIdentity->WriteVersion());
    fs::create_directories("/var/ovik/data");
    ::Test::WriteAll("/var/ovik/data/module", "x");
    // Files of others that links inside the agent's folders point at.
    fs::create_directories("/var/outside/folder");
    ::Test::WriteAll("/var/outside/folder/keep", "keep");
    ::Test::WriteAll("/var/outside/db", "keep");
    fs::create_directory_symlink("/var/outside/folder", "/var/ovik/linked");
    fs::remove(Core::PersistentStorage::DefaultPath);
    fs::create_symlink("/var/outside/db", Core::PersistentStorage::DefaultPath);
    fs::copy_file(Configuration::DefaultPath, "/var/outside/config.xml");
    fs::remove(Configuration::DefaultPath);
    fs::create_symlink("/var/outside/config.xml", Configuration::DefaultPath);

    Dispatch({requests.Add(139), requests.Add(141)});

    EXPECT_FALSE(running);
    EXPECT_THAT(log.Messages(Sev::info), ElementsAre("Received request Erase service settings"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Configuration::DefaultPath)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Core::PersistentStorage::DefaultPath)));
    EXPECT_TRUE(fs::is_empty("/var/ovik"));
    EXPECT_EQ(::Test::ReadAll("/var/outside/folder/keep"), "keep");
    EXPECT_EQ(::Test::ReadAll("/var/outside/db"), "keep");
    EXPECT_TRUE(fs::exists("/var/outside/config.xml"));
    EXPECT_EQ(Configuration::Instance().GetUsername(), "");
    EXPECT_EQ(Configuration::Instance().GetProxyPort(), 8080);

    // Nothing left to erase is no error.
    running = true;
    log.Clear();
    Dispatch({requests.Add(139)});
    EXPECT_THAT(log.Messages(Sev::error), IsEmpty());
    fs::remove_all("/var/outside");
}

TEST(KillProcessTarget, RefusesWhatNamesNoSingleOtherProcess)
{
    const struct
    {
        std::string text;
        std::optional<std::int32_t> pid;
    } cases[] = {
        {"4242", 4242},
        {"  +4242abc", 4242},
        {"\t2", 2},
        {"2147483647", 2147483647},
        {std::string("42\0 7", 5), 42},
        {"abc", {}},
        {"", {}},
        {"-", {}},
        {"-1", {}},
        {"0", {}},
        {"1", {}},
        {"-4242", {}},
        {"2147483648", {}},
        {"99999999999", {}},
        {"999999999999999999999999999999", {}},
        {std::string(1 << 20, '7'), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseKillTarget(c.text), c.pid) << c.text.substr(0, 40);
}

namespace
{
// A child that reports each SIGTERM on the pipe and, when told to, survives it.
pid_t SleepingChild(bool ignoreTerm, int reportFd)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        static int report = -1;
        report = reportFd;
        if (ignoreTerm)
            std::signal(SIGTERM, [](int) { (void)!write(report, "T", 1); });
        // Ready: a SIGTERM from now on meets the handler.
        (void)!write(report, "R", 1);
        for (;;)
            pause();
    }
    return pid;
}
} // namespace

TEST(KillProcess, TermThenKillOnlyIfStillRunning)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    // The grace is the least the process gets: the call, which returns once
    // SIGKILL is sent, takes it whole, short ones too (the pid descriptor's
    // wait counts in whole milliseconds). Each child reports on a pipe of its
    // own: one given a short grace may or may not have met its handler.
    char ready = 0;
    int status = 0;
    for (const auto grace : {1ms, 7ms, 300ms})
    {
        int own[2];
        ASSERT_EQ(pipe(own), 0);
        const pid_t stubborn = SleepingChild(true, own[1]);
        ASSERT_GT(stubborn, 0);
        ASSERT_EQ(read(own[0], &ready, 1), 1);
        ASSERT_EQ(ready, 'R');
        const auto start = std::chrono::steady_clock::now();
        KillProcess(stubborn, grace);
        EXPECT_GE(std::chrono::steady_clock::now() - start, grace) << grace.count() << " ms";
        ASSERT_EQ(waitpid(stubborn, &status, 0), stubborn);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        close(own[1]);
        char got = 0;
        const ssize_t count = read(own[0], &got, 1);
        close(own[0]);
        if (grace < 300ms)
            continue;
        EXPECT_EQ(count, 1);
        EXPECT_EQ(got, 'T');
    }

    // One that ends on SIGTERM is not waited for the whole grace period.
    const pid_t obedient = SleepingChild(false, pipeFds[1]);
    ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);
    const auto second = std::chrono::steady_clock::now();
    KillProcess(obedient, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 30s);
    ASSERT_EQ(waitpid(obedient, &status, 0), obedient);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // A process that is gone: nothing to signal, nothing logged as an error.
    ::Test::LogCapture log;
    KillProcess(obedient, 10ms);
    EXPECT_THAT(log.Messages(Sev::error), IsEmpty());
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Kernels before 5.3 and some filters have no pid descriptors: the kill falls
// back to signals by number, TERM first and KILL after the grace period. A
// filter that allows the descriptor but not its signal call is handled too.
TEST(KillProcess, TermThenKillWithoutPidDescriptors)
{
    const std::vector<std::vector<long>> refusedCalls = {{SYS_pidfd_open}, {SYS_pidfd_send_signal}};
    for (const auto& refused : refusedCalls)
    {
        SCOPED_TRACE(refused.front() == SYS_pidfd_open ? "pidfd_open" : "pidfd_send_signal");
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t stubborn = SleepingChild(true, pipeFds[1]);
        ASSERT_GT(stubborn, 0);
        char ready = 0;
        ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);
        EXPECT_EQ(::Test::RunWithout(refused, [&] { KillProcess(stubborn, 300ms); }), 0);
        // SIGKILL is sent when the call returns, but its end may come a moment
        // later: a process that outlives it by seconds was not killed.
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i)
        {
            ended = waitpid(stubborn, &status, WNOHANG) == stubborn;
            if (!ended)
                std::this_thread::sleep_for(10ms);
        }
        if (!ended)
        {
            ADD_FAILURE() << "the process outlived the kill";
            kill(stubborn, SIGKILL);
            waitpid(stubborn, &status, 0);
        }
        else
        {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            char got = 0;
            EXPECT_EQ(read(pipeFds[0], &got, 1), 1);
            EXPECT_EQ(got, 'T');
        }

        // One that ends on SIGTERM (a zombie until this test reaps it) is not
        // waited for the whole grace period.
        const pid_t obedient = SleepingChild(false, pipeFds[1]);
        ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(::Test::RunWithout(refused, [&] { KillProcess(obedient, 120s); }), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        if (waitpid(obedient, &status, WNOHANG) != obedient)
        {
            ADD_FAILURE() << "the process outlived the kill";
            kill(obedient, SIGKILL);
            waitpid(obedient, &status, 0);
        }
        else
        {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGTERM);
        }
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
}

namespace
{
// Start time of the process in clock ticks since boot, from its stat file.
unsigned long long StartTicks(pid_t pid)
{
    const std::string stat = ::Test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i)
    {
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

unsigned long long TicksNow()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perSecond = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * perSecond +
           static_cast<unsigned long long>(now.tv_nsec) * perSecond / 1000000000ull;
}

// The first process of a PID namespace of its own, with its own /proc: pins
// a child, ends it, gives its number to a new process (ns_last_pid) and
// kills the pinned one. The exit code says what happened: 0 when the new
// process was left alone.
[[noreturn]] void KillAReusedNumber()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(20);
    const auto sleeper = []
    {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    };
    const pid_t target = fork();
    if (target == 0)
        sleeper();
    Util::PinnedProcess pinned(target);
    if (target < 0 || !pinned.Pinned())
        _exit(21);
    const unsigned long long started = StartTicks(target);
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    // A number given again within the clock tick of its first start is
    // beyond what a start time tells apart: only a descriptor is.
    while (TicksNow() <= started + 1)
        std::this_thread::sleep_for(1ms);
    const std::string last = std::to_string(target - 1);
    pid_t successor = -1;
    for (int attempt = 0; attempt < 100 && successor != target; ++attempt)
    {
        const int file = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (file < 0 || write(file, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
            _exit(22);
        close(file);
        successor = fork();
        if (successor == 0)
        {
            if (getpid() != target)
                _exit(0);
            sleeper();
        }
        if (successor != target)
            waitpid(successor, nullptr, 0);
    }
    if (successor != target)
        _exit(23);
    ::Test::LogCapture log;
    KillProcess(pinned, 100ms);
    const bool left = waitpid(successor, nullptr, WNOHANG) == 0;
    kill(successor, SIGKILL);
    waitpid(successor, nullptr, 0);
    if (!left)
        _exit(24);
    _exit(log.Messages(Sev::warning) ==
                  std::vector<std::string>{"Not killing process " + std::to_string(target) +
                                           ": it ended before its turn, and its number is not signalled"}
              ? 0
              : 25);
}
} // namespace

// A kill may wait in its lane while its target ends and the number goes to a
// new process: pinned when the command came, the kill reaches the new process
// neither through a pid descriptor nor, where the kernel has none, by number,
// whose start time is looked at again before each signal.
TEST(KillProcess, LeavesTheNextHolderOfAPinnedNumberAlone)
{
    OVIK_REQUIRE_SANDBOX();
    const struct
    {
        const char* name;
        std::vector<long> refusedCalls;
    } cases[] = {
        {"with pid descriptors", {}},
        {"without pid descriptors", {SYS_pidfd_open}},
        {"without their signal call", {SYS_pidfd_send_signal}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int status = ::Test::RunWithout(c.refusedCalls,
                                              []
                                              {
                                                  if (unshare(CLONE_NEWPID) != 0)
                                                      _exit(30);
                                                  const pid_t first = fork();
                                                  if (first == 0)
                                                      KillAReusedNumber();
                                                  int status = 0;
                                                  waitpid(first, &status, 0);
                                                  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 31);
                                              });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
}

// A kill waits in its lane, and by its turn the number may have gone to one
// of the agent's own threads (one is started for every exchange's lookup): the
// target is looked at when it is signalled, not only when the command came.
// Each case runs in a child of its own, which a signal that got through ends.
TEST(KillProcess, RefusesTheAgentAndItsThreadsWhenItSignals)
{
    const struct
    {
        const char* name;
        std::vector<long> refusedCalls;
        bool thread;
    } cases[] = {
        {"a thread", {}, true},
        {"a thread, without pid descriptors", {SYS_pidfd_open}, true},
        {"the process itself", {}, false},
        {"the process itself, without pid descriptors", {SYS_pidfd_open}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int status = ::Test::RunWithout(c.refusedCalls,
                                              [&]
                                              {
                                                  std::promise<pid_t> started;
                                                  std::promise<void> done;
                                                  std::thread thread(
                                                      [&]
                                                      {
                                                          started.set_value(static_cast<pid_t>(gettid()));
                                                          done.get_future().wait();
                                                      });
                                                  const pid_t threadId = started.get_future().get();
                                                  KillProcess(c.thread ? threadId : getpid(), 100ms);
                                                  done.set_value();
                                                  thread.join();
                                              });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
}

TEST_F(InlineCommands, KillProcessRefusalsSendNothing)
{
    const std::vector<std::optional<std::string>> refused = {"abc",         "-1", "0",         "1",
                                                             "99999999999", "",   std::nullopt};
    std::vector<ns1__Request*> list;
    for (const auto& text : refused)
        list.push_back(requests.Add(12, text));
    // Numbers that parse, refused for what they name.
    std::promise<pid_t> started;
    std::promise<void> done;
    std::thread thread(
        [&]
        {
            started.set_value(static_cast<pid_t>(gettid()));
            done.get_future().wait();
        });
    const pid_t threadId = started.get_future().get();
    list.push_back(requests.Add(12, std::to_string(getpid())));
    list.push_back(requests.Add(12, " " + std::to_string(threadId) + "x"));
    Dispatch(list);
    done.set_value();
    thread.join();
    auto expected = std::vector<std::string>(refused.size(), "Unable to parse PID");
    expected.push_back("Not killing process " + std::to_string(getpid()) + ": it is the agent itself");
    expected.push_back("Not killing process " + std::to_string(threadId) +
                       ": it is one of the agent's own threads");
    EXPECT_EQ(log.Messages(Sev::error), expected);
    EXPECT_EQ(log.Messages(Sev::info).size(), refused.size() + 2);
    EXPECT_EQ(CommandDispatcher::RunningCommandThreads(), 0u);
}

namespace
{
PingDetailsSource FakePing(std::optional<PingHistory> history, bool perHost)
{
    PingDetailsSource source;
    source.enabledHistory = [history] { return history; };
    source.serverSupportsPingHistories = [perHost] { return perHost; };
    return source;
}
} // namespace

TEST(ComputerDetails, RecordFieldsAndPingVariants)
{
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        g_lastTotalMemory = 8'000'000'000;
        g_lastFreeMemory = 1'234'567;
    }
    g_lastCpuUsage = 37;
    auto record = BuildComputerDetails("COMP-9", PingDetailsSource{});
    ns1__ComputerDetails& r = *record->Get();
    EXPECT_EQ(*r.Identifier, "COMP-9");
    EXPECT_TRUE(r.IsOnline);
    EXPECT_EQ(r.ComputerType, 2);
    EXPECT_EQ(r.AgentCurrentVersion, 2025011521);
    EXPECT_EQ(*r.AgentCurrentVersionText, "10.15");
    EXPECT_EQ(*r.TotalMemory, "8.00 GB");
    EXPECT_EQ(*r.FreeMemory, "1.23 MB");
    EXPECT_EQ(*r.CPUUsage, "37");
    ASSERT_NE(r.Features, nullptr);
    EXPECT_EQ(r.Features->size(), 113u);
    ASSERT_NE(r.UpTime, nullptr);
    EXPECT_EQ(r.LastPingRoundtripTime, -2);
    EXPECT_EQ(r.PingAddress, nullptr);
    EXPECT_EQ(r.LastPingRoundtripTimes, nullptr);
    ClearMonitoringData();

    EXPECT_EQ(BuildComputerDetails("C", FakePing(std::nullopt, true))->Get()->LastPingRoundtripTime, -2);
    EXPECT_EQ(BuildComputerDetails("C", FakePing(PingHistory{}, true))->Get()->LastPingRoundtripTime, -1);

    // Each list's newest time, per host in host order.
    const PingHistory history{{"b.example", {}}, {"a.example", {50, 7}}};
    auto perHost = BuildComputerDetails("C", FakePing(history, true));
    ns1__ComputerDetails& p = *perHost->Get();
    EXPECT_EQ(p.LastPingRoundtripTime, 0);
    EXPECT_EQ(p.PingAddress, nullptr);
    ASSERT_NE(p.LastPingRoundtripTimes, nullptr);
    const auto& results = p.LastPingRoundtripTimes->PingLastRoundTripTimeResult;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(*results[0]->Address, "a.example");
    EXPECT_EQ(results[0]->LastRoundTripTime, 7);
    EXPECT_EQ(*results[1]->Address, "b.example");
    EXPECT_EQ(results[1]->LastRoundTripTime, -1);

    auto first = BuildComputerDetails("C", FakePing(history, false));
    ASSERT_NE(first->Get()->PingAddress, nullptr);
    EXPECT_EQ(*first->Get()->PingAddress, "a.example");
    EXPECT_EQ(first->Get()->LastPingRoundtripTime, 7);
    EXPECT_EQ(first->Get()->LastPingRoundtripTimes, nullptr);

    // A failing monitor costs only the ping fields.
    PingDetailsSource failing;
    failing.enabledHistory = []() -> std::optional<PingHistory> { throw std::runtime_error("monitor gone"); };
    ::Test::LogCapture log;
    auto partial = BuildComputerDetails("C", failing);
    EXPECT_THAT(log.Messages(Sev::error), ElementsAre("Error during ping history collection: monitor gone"));
    EXPECT_NE(partial->Get()->UpTime, nullptr);
    EXPECT_EQ(partial->Get()->Features->size(), 113u);
}

TEST_F(InlineCommands, ComputerDetailsAreUploadedWithoutARequestLine)
{
    Dispatch({requests.Add(1)});
    const auto uploads = server->Requests("SetComputerDetails");
    ASSERT_EQ(uploads.size(), 1u);
    const std::string& body = uploads[0].body;
    EXPECT_THAT(body, HasSubstr("<ns1:computerIdentifier>COMP-1</ns1:computerIdentifier>"));
    EXPECT_THAT(body, HasSubstr("<ns1:ComputerType>2</ns1:ComputerType>"));
    EXPECT_THAT(body, HasSubstr("<ns1:LastPingRoundtripTime>-2</ns1:LastPingRoundtripTime>"));
    EXPECT_THAT(log.Messages(Sev::info), IsEmpty());

    // A failed upload says so.
    server->Answer("SetComputerDetails", ::Test::Reply::Fault("soap:Server", "no"));
    Dispatch({requests.Add(1)});
    EXPECT_THAT(log.Messages(Sev::error), Contains(HasSubstr("Error sending computer details: ")));
}

// Every code served here or already wired reaches its handler: each leaves a
// trace that the log-only entry (a request line and nothing else) cannot.
// The start-up's group policy load is counted with the command threads, so
// the shutdown's wait for those covers it: a stop during the load no longer
// destroys the services and the logger under it.
TEST_F(InlineCommands, StartUpGroupPolicyLoadIsWaitedForLikeACommand)
{
    for (const char* call : {"GetGroupPolicyProfilesAdaptedForComputer", "GetGroupPolicyBytesByIdentifier",
                             "GetGroupPolicyBytesByGroupName"})
        server->Answer(call, ::Test::Reply::Fault("soap:Server", "policy store is busy").After(300ms));
    ASSERT_TRUE(StartGroupPolicyReload());
    EXPECT_EQ(CommandDispatcher::RunningCommandThreads(), 1u);
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_GT(server->Count(), 0u);
}

TEST_F(InlineCommands, CommandTableReachesEveryHandler)
{
    const Util::UtilFactory factory;
    g_deviceIdentity = std::make_unique<DeviceIdentity>(factory, "/var/ovik");
    ASSERT_TRUE(g_deviceIdentity->GenerateDeviceId());
    std::atomic_store(&g_agentCommunicationListener,
                      std::make_shared<Core::AgentCommunicationListener>(factory, "COMP-1"));
    std::vector<std::string> ran;
    environment.registerComputerAndDispatch = [&] { ran.push_back("register"); };
    environment.isPowerCommandAllowed = [](int) { return true; };
    environment.runPowerCommand = [&](int code, const std::string&) { ran.push_back(std::to_string(code)); };
    environment.utilFactory = &factory;
    environment.dataFactory = &Data::DataFactory::Instance();
    dispatcher = std::make_unique<CommandDispatcher>(environment);
    InstallInlineCommandHandlers(*dispatcher, ping);

    using Check = std::function<bool()>;
    const auto logged = [this](Sev severity, const std::string& text)
    {
        return [this, severity, text]
        {
            for (const auto& message : log.Messages(severity))
                if (message.find(text) != std::string::npos)
                    return true;
            return false;
        };
    };
    const auto uploaded = [this](const std::string& operation)
    { return [this, operation] { return server->Count(operation) > 0; }; };
    const auto ranCode = [&ran](const std::string& what)
    { return [&ran, what] { return std::find(ran.begin(), ran.end(), what) != ran.end(); }; };

    struct Row
    {
        int code;
        std::optional<std::string> arguments;
        Check reached;
    };
    const std::string id = "COMP-1";
    const std::vector<Row> rows = {
        {1, {}, uploaded("SetComputerDetails")},
        {6, {}, ranCode("6")},
        {7, {}, ranCode("7")},
        {12, std::string("abc"), logged(Sev::error, "Unable to parse PID")},
        {13, {}, ranCode("13")},
        {14, {}, ranCode("14")},
        {15, {}, ranCode("15")},
        {21, {}, [this] { return !running; }},
        {22, id + "-" + id, [this] { return !running; }},
        {27, std::string("0011"), logged(Sev::error, "Exception during processing Send wake on lan")},
        {36, "1" + Separator + "pw", uploaded("AcknowledgeCommandRequest")},
        {69, {}, ranCode("register")},
        {72, {}, [] { return ComputerId() != "COMP-1"; }},
        {139, {}, [] { return !fs::exists(Configuration::DefaultPath); }},
        {141, {}, [] { return Configuration::Instance().GetMaintenanceMode(); }},
        {142, {}, [] { return !Configuration::Instance().GetMaintenanceMode(); }},
        {11, {}, uploaded("SetProcesses")},
        {173, {}, uploaded("GetServerSupportedFeatures")},
        {315, "2" + Separator + "tk", uploaded("AcknowledgeCommandRequest")},
        {336, {}, uploaded("GetAgentCommunicationData")},
        {363, std::string("lab-9"), [] { return Configuration::Instance().GetComputerName() == "lab-9"; }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(CommandDisplayName(row.code));
        ASSERT_TRUE(WriteConfig());
        if (row.code == 142)
        {
            ASSERT_TRUE(Configuration::Instance().SetMaintenanceMode(true));
        }
        SetComputerId("COMP-1");
        running = true;
        server->ClearRequests();
        log.Clear();
        ran.clear();
        UpdateBroadcastAddresses({});
        if (row.code == 27)
        {
            Types::NetworkAdapter adapter;
            adapter.broadcast = "127.0.0.1";
            UpdateBroadcastAddresses({adapter});
        }
        EXPECT_TRUE(dispatcher->HasHandler(row.code));
        Dispatch({requests.Add(row.code, row.arguments)});
        EXPECT_TRUE(row.reached());
    }
    UpdateBroadcastAddresses({});

    // The running agent's dispatcher, with every subsystem wired in, serves
    // the whole command table: no code is left to the request line alone.
    const int table[] = {
        1,   2,   3,   4,   6,   7,   9,   10,  11,  12,  13,  14,  15,  19,  20,  21,  22,  23,  24,
        25,  26,  27,  36,  37,  38,  39,  42,  44,  45,  46,  55,  69,  70,  71,  72,  73,  78,  79,
        111, 139, 141, 142, 162, 173, 182, 183, 184, 185, 188, 189, 199, 217, 227, 293, 294, 295, 296,
        297, 298, 299, 300, 315, 316, 318, 319, 328, 333, 336, 338, 352, 353, 355, 363,
    };
    const CommandDispatcher& agent = DaemonCommandDispatcher();
    for (const int code : table)
        EXPECT_TRUE(agent.HasHandler(code)) << CommandDisplayName(code);
    EXPECT_THAT(agent.LogOnlyCodes(), IsEmpty());
    // What a dispatcher without the subsystems' handlers leaves to the request line.
    EXPECT_THAT(CommandDispatcher(environment).LogOnlyCodes(),
                Contains(ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT));
    // The inline set claims no code that another subsystem serves, so a
    // subsystem that fails to wire its handler in shows in the check above.
    CommandDispatcher inlineOnly(environment);
    InstallInlineCommandHandlers(inlineOnly, ping);
    EXPECT_THAT(inlineOnly.LogOnlyCodes(),
                IsSupersetOf({ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS,
                              ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTIONS,
                              ns1__Command__INSTALL_USCOREKELVO_USCOREBACKUP_USCOREAGENT}));
}

// With every subsystem wired in and the debug switch off: the commands that
// write their request line and those that do not, and the commands whose
// argument is required, which start no thread without one.
TEST_F(InlineCommands, RequestLinesAndRequiredArgumentsFollowTheCommandTable)
{
    const Util::UtilFactory factory;
    g_deviceIdentity = std::make_unique<DeviceIdentity>(factory, "/var/ovik");
    ASSERT_TRUE(g_deviceIdentity->GenerateDeviceId());
    environment.isPowerCommandAllowed = [](int) { return true; };
    environment.runPowerCommand = [](int, const std::string&) {};
    environment.registerComputerAndDispatch = [] {};
    environment.utilFactory = &factory;
    environment.dataFactory = &Data::DataFactory::Instance();
    dispatcher = std::make_unique<CommandDispatcher>(environment);
    CommandDispatcher& d = *dispatcher;
    InstallInlineCommandHandlers(d, ping);
    InstallExecutorCommandHandlers(d);
    InstallReportingCommandHandlers(d);
    InstallNotificationCommandHandlers(d, [] { return std::shared_ptr<NotificationManager>(); });
    InstallServiceCommandHandlers(
        d, [] { return std::shared_ptr<Monitoring::Services>(); }, [] {});
    InstallQueryCommandHandlers(d);
    InstallTerminalCommandHandlers(d);
    InstallBackupCommandHandlers(d, [] { return std::shared_ptr<InstallKelvoBackupAgentTask>(); });
    InstallUpdateCommandHandlers(d,
                                 []
                                 {
                                     UpdateEnvironment update;
                                     update.createConnection = [] { return std::unique_ptr<Connection>(); };
                                     return update;
                                 });
    InstallFileCommandHandlers(d);
    InstallAutomationCommandHandlers(d);
    ASSERT_THAT(d.LogOnlyCodes(), IsEmpty());

    // The codes whose handler writes the line before it acts; 22 only when
    // confirmed, which "x" is not.
    const std::set<int> withLine = {3,  4,  6,  7,   12,  13,  14,  15,  19,  21,  23,  26,  27,  36,  70,
                                    71, 72, 73, 139, 141, 142, 173, 294, 295, 299, 300, 315, 352, 353, 355};
    const int table[] = {
        1,   2,   3,   4,   6,   7,   9,   10,  11,  12,  13,  14,  15,  19,  20,  21,  22,  23,  24,
        25,  26,  27,  36,  37,  38,  39,  42,  44,  45,  46,  55,  69,  70,  71,  72,  73,  78,  79,
        111, 139, 141, 142, 162, 173, 182, 183, 184, 185, 188, 189, 199, 217, 227, 293, 294, 295, 296,
        297, 298, 299, 300, 315, 316, 318, 319, 328, 333, 336, 338, 352, 353, 355, 363,
    };
    for (const int code : table)
    {
        SCOPED_TRACE(CommandDisplayName(code));
        ASSERT_TRUE(WriteConfig());
        SetComputerId("COMP-1");
        running = true;
        log.Clear();
        Dispatch({requests.Add(code, std::string("x"))});
        const auto info = log.Messages(Sev::info);
        const bool line =
            std::find(info.begin(), info.end(), "Received request " + CommandDisplayName(code)) != info.end();
        EXPECT_EQ(line, withLine.count(code) == 1);
    }

    // Every place for a command thread taken: a command that tried to start
    // one would wait in a queue.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto releaseGuard = Util::MakeScopeGuard([&release] { release.set_value(); });
    for (const int lane :
         {ns1__Command__CHANGE_USCORETOKEN, ns1__Command__GET_USCORESERVICES,
          ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, ns1__Command__KILL_USCOREPROCESS,
          ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION,
          ns1__Command__STOP_USCORESERVICE})
        for (std::size_t i = 0; i < CommandDispatcher::MaxThreads(CommandDispatcher::LaneOf(lane)); ++i)
            ASSERT_TRUE(CommandDispatcher::StartCommandThread(lane, [released] { released.wait(); }));
    ASSERT_EQ(CommandDispatcher::QueuedCommands(), 0u);
    ASSERT_TRUE(WriteConfig());
    running = true;
    log.Clear();
    const int required[] = {3, 4, 26, 39, 185, 217, 294, 297, 298, 299, 300, 338};
    for (const int code : required)
        dispatcher->DispatchCommands({requests.Add(code, std::nullopt)});
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 0u);
    releaseGuard.Dismiss();
    release.set_value();
    for (const int code : required)
        EXPECT_THAT(AllMessages(), Each(Not(HasSubstr("refused " + CommandDisplayName(code)))));
    EXPECT_THAT(log.Messages(Sev::error), Contains("Can not send network history for empty or null id"));
    EXPECT_THAT(log.Messages(Sev::warning),
                Contains("Install Kelvo Backup agent without installation parameters: nothing installed"));
}
