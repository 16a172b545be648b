// The whole update on the real programs, run in a chroot of its own
// (tests/update/chroot_sandbox.sh): the installed agent gets CHECK_FOR_UPDATES,
// downloads a package of a new agent tree over HTTPS from the loopback server,
// installs the new updater and starts it; the real ovik-update stops the agent,
// copies the tree over "/" and starts the new agent, which registers with the
// server; its version text tells it from the old one. OVIK_UPDATE_CYCLES sets how many updates run
// in a row (2 by default; the benchmark script runs 20).

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/UpdateReplies.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "util/Encoding.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using namespace std::chrono_literals;
using ::Test::Log;
using ::Test::WaitFor;

const fs::path InstalledAgent = "/usr/sbin/ovik";
const fs::path InstalledUpdater = "/usr/sbin/ovik-update";
const fs::path CycleFile = "/usr/lib/ovik/update-cycle";

// Only the chroot sandbox has this marker, on a /run of its own; nothing is
// installed without it.
bool InChrootSandbox()
{
    return ::Test::InSandbox() && fs::exists("/run/ovik-chroot-sandbox") && getpid() == 1;
}

// As the namespace's first process the test is the parent of every agent that
// detaches, so it reaps them all and keeps their exit codes.
class Reaper
{
  public:
    Reaper() : m_thread([this] { Run(); }) {}
    ~Reaper()
    {
        m_stop = true;
        m_thread.join();
    }
    std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_exits.count(pid) != 0; });
        const auto found = m_exits.find(pid);
        return found == m_exits.end() ? std::nullopt : std::optional<int>(found->second);
    }

  private:
    void Run()
    {
        while (!m_stop)
        {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0)
            {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_exits[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_changed.notify_all();
        }
    }

    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<pid_t, int> m_exits;
    std::thread m_thread;
};

pid_t Spawn(const std::vector<std::string>& arguments)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string ReadLink(const fs::path& link)
{
    std::error_code error;
    return fs::read_symlink(link, error).string();
}

// The detached agent: the process of the installed program whose parent is
// this test (its start-up fork has exited).
std::optional<pid_t> FindAgent()
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (ReadLink(entry.path() / "exe") != InstalledAgent.string())
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line == "PPid:\t1")
                return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

std::string AgentWithVersion(const std::string& version)
{
    return ::Test::AgentWithVersion(::Test::AgentProgram(), version);
}

void WriteFile(const fs::path& path, const std::string& content, fs::perms mode)
{
    fs::create_directories(path.parent_path());
    ::Test::WriteAll(path, content);
    fs::permissions(path, mode);
}

unsigned ModeOf(const fs::path& path)
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// The trace log from an offset on; all of it once it was rotated meanwhile.
std::string LogSince(std::size_t offset)
{
    const std::string log = Log();
    return offset <= log.size() ? log.substr(offset) : log;
}

int Cycles()
{
    const char* text = std::getenv("OVIK_UPDATE_CYCLES");
    const int cycles = text ? std::atoi(text) : 2;
    return cycles > 0 && cycles <= 99 ? cycles : 2;
}

class InstallEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!InChrootSandbox())
            GTEST_SKIP() << "needs the chroot sandbox (tests/update/chroot_sandbox.sh)";
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server.SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.operation == "RegisterLinuxComputer" || request.operation == "RegisterOnline")
                    return ::Test::RegistrationCommands(
                        request.operation, commandPending.exchange(false) ? "CHECK_FOR_UPDATES" : "");
                if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                {
                    std::lock_guard<std::mutex> lock(packageMutex);
                    return ::Test::Reply::Raw(
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                        "\r\nConnection: close\r\n\r\n" + package);
                }
                return ::Test::LoopbackServer::EmptyResponse(request);
            });
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));
        // The first agent: the built one, installed as a package would.
        WriteFile(InstalledAgent, ::Test::ReadAll(::Test::AgentProgram()), fs::perms(0755));
        WriteFile(InstalledUpdater, ::Test::ReadAll(::Test::BinaryDir() / "updater" / "ovik-update"),
                  fs::perms(0755));
        // No service manager here: "service ovik start" fails and the updater
        // starts the program path itself, as on a machine without one.
        WriteFile("/usr/local/sbin/service", "#!/bin/sh\nexit 1\n", fs::perms(0755));
    }

    // Builds the package of one cycle: a new agent, the real updater and a file
    // of a mode of its own.
    void Offer(const std::string& version, int cycle)
    {
        const fs::path tree = "/tmp/package-tree";
        fs::remove_all(tree);
        WriteFile(tree / InstalledAgent.relative_path(), AgentWithVersion(version), fs::perms(0755));
        WriteFile(tree / InstalledUpdater.relative_path(),
                  ::Test::ReadAll(::Test::BinaryDir() / "updater" / "ovik-update"), fs::perms(0755));
        WriteFile(tree / CycleFile.relative_path(), "cycle " + std::to_string(cycle) + "\n", fs::perms(0640));
        const pid_t tar = Spawn(
            {"tar", "-C", tree.string(), "--owner=0", "--group=0", "-czf", "/tmp/lupdate.tar.gz", "usr"});
        ASSERT_EQ(reaper.WaitExit(tar, 60s), 0);
        const std::string body = ::Test::ReadAll("/tmp/lupdate.tar.gz");
        {
            std::lock_guard<std::mutex> lock(packageMutex);
            package = body;
        }
        server.Answer("CheckForUpdate",
                      ::Test::Reply::Soap(::Test::UpdateOffer(
                          "https://" + server.Address() + "/lupdate.tar.gz", Util::Md5Hex(body))));
    }

    std::size_t CountRequests(const std::string& operation, const std::string& text = {}) const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests(operation))
            count += request.body.find(text) != std::string::npos;
        return count;
    }

    Reaper reaper;
    ::Test::LoopbackServer server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    std::atomic<bool> commandPending{false};
    std::mutex packageMutex;
    std::string package;
};
} // namespace

TEST_F(InstallEndToEnd, UpdatesReplaceTheRunningAgent)
{
    // Started as the updater will start it: the program path alone, detaching.
    const pid_t starter = Spawn({InstalledAgent.string()});
    ASSERT_EQ(reaper.WaitExit(starter, 60s), 0);
    std::optional<pid_t> agent;
    ASSERT_TRUE(WaitFor([&] { return (agent = FindAgent()).has_value(); }, 60s));
    ASSERT_TRUE(WaitFor([&] { return CountRequests("RegisterLinuxComputer") > 0; }, 60s)) << Log();

    const int cycles = Cycles();
    for (int cycle = 1; cycle <= cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        char version[8];
        std::snprintf(version, sizeof version, "20.%02d", cycle % 100); // as long as the built version text
        const std::string offeredAgent = Util::Md5Hex(AgentWithVersion(version));
        Offer(version, cycle);
        const std::size_t logStart = Log().size();
        const std::size_t notifications = server.Count("SendNotification");
        commandPending = true;

        // The old agent hands over and ends by itself.
        ASSERT_EQ(reaper.WaitExit(*agent, 60s), 0) << LogSince(logStart);
        const std::string log = LogSince(logStart);
        const std::vector<std::string> steps{"Finished checking for update: found",
                                             "Update folder preparation finished",
                                             "Update download finished",
                                             "Update md5 verified",
                                             "Update unarchived",
                                             "Updated updater",
                                             "Starting updater: /usr/sbin/ovik-update /usr/sbin/ovik " +
                                                 std::to_string(*agent)};
        std::size_t at = 0;
        for (const std::string& step : steps)
        {
            at = log.find(step, at);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        }
        // A hand-over is no shutdown the server must hear of.
        EXPECT_EQ(server.Count("SendNotification"), notifications);

        // The new agent, started by the updater, says its new version and
        // registers with the server.
        const std::size_t registrations = CountRequests("RegisterLinuxComputer");
        ASSERT_TRUE(WaitFor(
            [&]
            {
                return LogSince(logStart).find(std::string("Starting Ovik Daemon version ") + version) !=
                       std::string::npos;
            },
            60s))
            << LogSince(logStart);
        ASSERT_TRUE(WaitFor([&] { return CountRequests("RegisterLinuxComputer") > registrations; }, 60s))
            << LogSince(logStart);
        ASSERT_TRUE(WaitFor([&] { return (agent = FindAgent()).has_value(); }, 60s));

        EXPECT_EQ(Util::Md5Hex(::Test::ReadAll(InstalledAgent)), offeredAgent);
        EXPECT_EQ(Util::Md5Hex(::Test::ReadAll(InstalledUpdater)),
                  Util::Md5Hex(::Test::ReadAll(::Test::BinaryDir() / "updater" / "ovik-update")));
        EXPECT_EQ(::Test::ReadAll(CycleFile), "cycle " + std::to_string(cycle) + "\n");
        EXPECT_EQ(ModeOf(InstalledAgent), 0755u);
        EXPECT_EQ(ModeOf(InstalledUpdater), 0755u);
        EXPECT_EQ(ModeOf(CycleFile), 0640u);
    }

    kill(*agent, SIGTERM);
    EXPECT_EQ(reaper.WaitExit(*agent, 60s), 0);
}
