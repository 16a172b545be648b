// The stop while something holds the main thread: the real ovik program in
// the sandbox, stopped by SIGINT while the exchange's name lookup gets no
// answer from a resolver that swallows every query (a lookup that is bounded
// of itself too), while a message to all
// users waits for a `wall` that hangs, and while an archive of a million
// entries is unpacked. The stop counts from the signal: the agent ends with
// status 0 long before what holds the main thread would let go (a minute of
// lookups, the tool's time limit, the last entry), leaves nothing running
// and starts no new work once the stop has begun.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/NameServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{
using ::Test::ProcessesWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

// What each row waits for the agent's end before it looks at what is left:
// far past the stop's bound (Test::StoppedInTime), which each row asserts.
constexpr auto StopWait = 60s;

struct Command
{
    std::string name, arguments;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands = {})
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   command.arguments + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

// An ad-hoc script's data as the server sends it.
::Test::Reply AdHocScript(const std::string& uuid, const std::string& text)
{
    std::string escaped;
    for (const char character : text)
        escaped += character == '&' ? std::string("&amp;")
                   : character == '<' ? std::string("&lt;")
                   : character == '>' ? std::string("&gt;")
                                      : std::string(1, character);
    return ::Test::Reply::Soap(::Test::Reply::Element(
        "GetAutomationAdHocScriptData",
        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
            "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>" +
            escaped +
            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:Variables></ns1:Variables><ns1:VariablesApplied>false</ns1:VariablesApplied>"
            "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes>"
            "</ns1:GetAutomationAdHocScriptDataResult>"));
}

std::string Packed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}


// A sleep that only this test runs: its own process id in the length keeps
// tests that run side by side (and the bench's repeats) apart.
std::string Marker()
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 3%07d", static_cast<int>(::getpid()));
    return text;
}

// A name server on a loopback address that reads every query and never
// answers; the sandbox's resolver configuration is bound over with one that
// asks it alone, for 20 s an attempt and three attempts, as a resolver that
// lost its network holds a lookup. With `hosts`, the hosts file is bound
// over too: a name it answers is not asked.
class SilentResolver
{
  public:
    explicit SilentResolver(const fs::path& folder, const std::optional<std::string>& hosts = std::nullopt)
        : m_hosts(folder / "hosts")
    {
        std::string host;
        m_fd = ::Test::BindNameServerPort(SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, host);
        ::Test::WriteAll(folder / "resolv.conf", "nameserver " + host + "\noptions timeout:20 attempts:3\n");
        ::Test::WriteAll(folder / "nsswitch.conf", "hosts: files dns\n");
        std::vector<const char*> names{"resolv.conf", "nsswitch.conf"};
        if (hosts)
        {
            ::Test::WriteAll(m_hosts, *hosts);
            names.push_back("hosts");
        }
        for (const char* name : names)
        {
            const fs::path target = fs::path("/etc") / name;
            if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("cannot bind over " + target.string() + ": " + std::strerror(errno));
            m_mounted.push_back(target);
        }
    }
    ~SilentResolver()
    {
        for (const fs::path& target : m_mounted)
            ::umount2(target.c_str(), MNT_DETACH);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // The hosts file answers nothing from now on.
    void ForgetHosts() const { ::Test::WriteAll(m_hosts, ""); }

    // What came so far is forgotten.
    void Forget()
    {
        Asked();
        m_asked = false;
    }

    // Reads what came; true once any query has.
    bool Asked()
    {
        std::array<char, 1500> buffer{};
        while (::recv(m_fd, buffer.data(), buffer.size(), 0) > 0)
            m_asked = true;
        return m_asked;
    }

  private:
    fs::path m_hosts;
    int m_fd = -1;
    bool m_asked = false;
    std::vector<fs::path> m_mounted;
};

// A gzip-compressed tar of `count` empty files named "e<number>", written
// header by header: no file of it is ever made on disk.
void WriteManyEntryArchive(const fs::path& path, int count)
{
    gzFile out = ::gzopen(path.c_str(), "wb1");
    ASSERT_NE(out, nullptr);
    std::array<char, 512> header{};
    for (int index = 0; index < count; ++index)
    {
        header.fill(0);
        std::snprintf(header.data(), 100, "e%d", index);
        std::memcpy(header.data() + 100, "0000644", 7);
        std::memcpy(header.data() + 108, "0000000", 7);
        std::memcpy(header.data() + 116, "0000000", 7);
        std::memcpy(header.data() + 124, "00000000000", 11);
        std::memcpy(header.data() + 136, "14700000000", 11);
        header[156] = '0';
        std::memcpy(header.data() + 257, "ustar", 6);
        std::memcpy(header.data() + 263, "00", 2);
        std::memset(header.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (const char c : header)
            sum += static_cast<unsigned char>(c);
        std::snprintf(header.data() + 148, 8, "%06o", sum);
        ASSERT_EQ(::gzwrite(out, header.data(), header.size()), static_cast<int>(header.size()));
    }
    header.fill(0);
    for (int end = 0; end < 2; ++end)
        ASSERT_EQ(::gzwrite(out, header.data(), header.size()), static_cast<int>(header.size()));
    ASSERT_EQ(::gzclose(out), Z_OK);
}

class StopHeldEndToEnd : public ::testing::Test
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
        path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    }

    void TearDown() override
    {
        for (pid_t pid : ProcessesWith(Marker()))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    }

    // The stand-in tools come first on the agent's search path.
    std::unique_ptr<Agent> StartAgent()
    {
        ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
        auto agent = std::make_unique<Agent>();
        ::setenv("PATH", path.c_str(), 1);
        return agent;
    }

    void InstallTool(const std::string& name, const std::string& body)
    {
        fs::create_directories(dir / "bin");
        ::Test::WriteAll(dir / "bin" / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(dir / "bin" / name, fs::perms::owner_all);
    }

    // SIGINT, then the agent's end: status 0 within the stop's bound (the
    // time printed for bench/daemon/stop-time.sh too), and nothing of its
    // process group nor of the stand-in tools left.
    void StopAndCheck(Agent& agent, long long& milliseconds)
    {
        const pid_t group = agent.Pid();
        const auto signalled = std::chrono::steady_clock::now();
        agent.Signal(SIGINT);
        const std::optional<int> code = agent.Wait(StopWait);
        milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                           agent.EndedAt() - signalled)
                           .count();
        ASSERT_TRUE(code.has_value()) << "the stop was held past " << StopWait.count() << " s\n" << Log();
        EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
        EXPECT_EQ(*code, 0) << Log();
        EXPECT_TRUE(WaitFor([&] { return ::Test::OwnGroupGone(group); }, 60s))
            << "a process of the agent's group is left";
        EXPECT_TRUE(WaitFor([] { return ProcessesWith(Marker()).empty(); }, 60s))
            << "a stand-in tool outlived the agent";
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
    std::string path;
};
} // namespace

// The server's name gets no answer: the start-up's first exchange waits in the
// lookup. The stop is not held by it.
TEST_F(StopHeldEndToEnd, SigintWhileTheNameLookupGetsNoAnswer)
{
    SilentResolver resolver(dir.Path());
    const std::string address = server->Address();
    ::Test::WriteAgentConfig(
        ::Test::AgentConfigText("server.ovik-test.example" + address.substr(address.rfind(':'))));
    auto agent = StartAgent();
    ASSERT_TRUE(WaitFor([&] { return resolver.Asked(); }, 120s)) << Log();
    std::this_thread::sleep_for(1s);
    long long milliseconds = 0;
    StopAndCheck(*agent, milliseconds);
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    EXPECT_EQ(server->Count("GetServerInfoForAccount"), 0u) << "the name was answered";
}

// An ad-hoc script that ignores SIGTERM and keeps a child in a session of
// its own forking every 10 ms, then the next exchange's name lookup gets no
// answer (the hosts file that named the server forgets it): the main
// thread is held by the lookup while the stop ends the forking. The process
// has ended within 4.5 s of SIGINT, the hard end's bound, and nothing of the
// script is left. Ten agents.
TEST_F(StopHeldEndToEnd, SigintWithTheLookupHeldAndAForkingScriptEndsByTheHardEnd)
{
    SilentResolver resolver(dir.Path(), "127.0.0.1 localhost\n");
    const std::string address = server->Address();
    ::Test::WriteAgentConfig(::Test::AgentConfigText("localhost" + address.substr(address.rfind(':'))));
    const std::string script = "setsid sh -c \"trap '' TERM; while :; do (trap '' TERM; exec " + Marker() +
                               ") & sleep 0.01; done\" & trap '' TERM; " + Marker() + "; true";
    server->Answer("GetAutomationAdHocScriptData", AdHocScript("u1", script));
    const int Stops = ::Test::Rounds(10);
    long long worst = 0;
    for (int stop = 0; stop < Stops; ++stop)
    {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        ::Test::RemoveLog();
        resolver.Forget();
        ::Test::WriteAll(dir / "hosts", "127.0.0.1 localhost\n");
        server->AnswerOnce("RegisterLinuxComputer",
                           Answer("RegisterLinuxComputer",
                                  {{"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                                    Packed({"7", "u1", "e" + std::to_string(stop), "638000000000000000", "0"})}}));
        auto agent = StartAgent();
        ASSERT_TRUE(WaitFor([] { return ProcessesWith(Marker(), true).size() >= 6; }, 120s)) << Log();
        resolver.ForgetHosts();
        ASSERT_TRUE(WaitFor([&] { return resolver.Asked(); }, 60s)) << "no lookup was held\n" << Log();
        std::this_thread::sleep_for(200ms);
        long long milliseconds = 0;
        StopAndCheck(*agent, milliseconds);
        EXPECT_TRUE(::Test::StoppedInTime(milliseconds, 4500ms));
        worst = std::max(worst, milliseconds);
        if (HasFailure())
            break;
    }
    std::cout << "stop time: " << worst << " ms" << std::endl;
}

// The lookup is bounded by the exchange's connect time-out (2 s here), not by
// the resolver's minute: the exchange fails with its own error, well inside
// the resolver's first 20-s attempt, and the agent goes on.
TEST_F(StopHeldEndToEnd, NameLookupIsBoundedByTheConnectTimeOut)
{
    SilentResolver resolver(dir.Path());
    const std::string address = server->Address();
    ::Test::WriteAgentConfig(
        ::Test::AgentConfigText("server.ovik-test.example" + address.substr(address.rfind(':'))));
    auto agent = std::make_unique<Agent>(std::vector<std::string>{"--no-daemonize", "--receive-timeout=2"});
    ASSERT_TRUE(WaitFor([&] { return resolver.Asked(); }, 120s)) << Log();
    EXPECT_TRUE(WaitFor([] { return ::Test::LogHas("Name lookup timed out"); }, 15s)) << Log();
    ASSERT_FALSE(agent->Wait(0ms).has_value()) << "the agent ended\n" << Log();
    long long milliseconds = 0;
    StopAndCheck(*agent, milliseconds);
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
}

// A start-up held by the lookup while a collector asks dmidecode for its
// version: the stop ends the tool, and a tool the stop ended is not taken for
// a missing one: no package manager is started to install it, and nothing is
// left. The race with the collector is run nine times.
TEST_F(StopHeldEndToEnd, SigintDuringAStartUpHeldByTheLookupStartsNoPackageTool)
{
    SilentResolver resolver(dir.Path());
    const std::string address = server->Address();
    ::Test::WriteAgentConfig(
        ::Test::AgentConfigText("server.ovik-test.example" + address.substr(address.rfind(':'))));
    const fs::path calls = dir / "calls";
    InstallTool("dmidecode", "echo \"dmidecode $*\" >> '" + calls.string() + "'\nexec " + Marker());
    for (const char* tool : {"apt", "apt-get", "yum", "dnf", "zypper"})
        InstallTool(tool,
                    "echo \"" + std::string(tool) + " $*\" >> '" + calls.string() + "'\nexec " + Marker());

    const int Stops = ::Test::Rounds(9);
    long long worst = 0;
    for (int stop = 0; stop < Stops; ++stop)
    {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        fs::remove(calls);
        ::Test::RemoveLog();
        auto agent = StartAgent();
        ASSERT_TRUE(WaitFor(
            [&] { return ::Test::ReadAll(calls).find("dmidecode --version") != std::string::npos; }, 120s))
            << Log();
        ASSERT_TRUE(WaitFor([&] { return resolver.Asked(); }, 120s)) << Log();
        long long milliseconds = 0;
        StopAndCheck(*agent, milliseconds);
        worst = std::max(worst, milliseconds);
        const std::string called = ::Test::ReadAll(calls);
        EXPECT_EQ(called.find("install"), std::string::npos) << called;
        if (HasFailure())
            break;
    }
    std::cout << "stop time: " << worst << " ms" << std::endl;
}

// SEND_MESSAGE_TO_ALL_LOGGED_IN_USERS runs on the main thread and waits for
// `wall`; one that hangs is ended by the stop, with its grace, at the signal.
TEST_F(StopHeldEndToEnd, SigintWhileWallHangs)
{
    InstallTool("wall", "exec " + Marker());
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    server->AnswerOnce("RegisterLinuxComputer",
                       Answer("RegisterLinuxComputer", {{"SEND_MESSAGE_TO_ALL_LOGGED_IN_USERS", "hello"}}));
    auto agent = StartAgent();
    ASSERT_TRUE(WaitFor([] { return !ProcessesWith(Marker()).empty(); }, 120s)) << Log();
    std::this_thread::sleep_for(1s);
    long long milliseconds = 0;
    StopAndCheck(*agent, milliseconds);
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
}

// WF_UNZIP_FILE unpacks on the main thread; with a million entries it runs far
// past the stop's budget unless it sees the stop between entries.
TEST_F(StopHeldEndToEnd, SigintDuringAnUnpackOfAMillionEntries)
{
    constexpr int Entries = 1000000;
    const fs::path archive = dir / "many.tar.gz";
    WriteManyEntryArchive(archive, Entries);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path destination = dir / "unpacked";
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    server->AnswerOnce("RegisterLinuxComputer",
                       Answer("RegisterLinuxComputer",
                              {{"WF_UNZIP_FILE", Packed({archive.string(), destination.string()})}}));
    auto agent = StartAgent();
    const auto unpacking = [&]
    {
        std::error_code error;
        return fs::exists(destination / "e1000", error);
    };
    ASSERT_TRUE(WaitFor(unpacking, 120s)) << Log();
    long long milliseconds = 0;
    StopAndCheck(*agent, milliseconds);
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    std::error_code error;
    EXPECT_FALSE(fs::exists(destination / ("e" + std::to_string(Entries - 1)), error))
        << "the unpack ran to its end after the signal";
}

// dmidecode is missing and its install never ends, as one that waits for a
// mirror out of reach, holding the host's package manager: the stop ends the
// install with the agent; the next start within the hour tries no install;
// and a start that fails on a bad configuration ends at once, waiting for no
// install either, and leaves none running.
TEST_F(StopHeldEndToEnd, AHangingInstallOfDmidecodeHoldsNoStopAndIsNotTriedAgainSoon)
{
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    const fs::path calls = dir / "calls";
    // Found first on the search path, and no tool: "--version" fails.
    InstallTool("dmidecode", "echo \"dmidecode $*\" >> '" + calls.string() + "'\nexit 1");
    InstallTool("apt", "echo \"apt $*\" >> '" + calls.string() + "'\nexec " + Marker());
    const auto count = [&](const std::string& text)
    {
        const std::string called = ::Test::ReadAll(calls);
        std::size_t found = 0;
        for (auto at = called.find(text); at != std::string::npos; at = called.find(text, at + 1))
            ++found;
        return found;
    };

    {
        auto agent = StartAgent();
        ASSERT_TRUE(WaitFor([&] { return !ProcessesWith(Marker()).empty(); }, 120s)) << Log();
        EXPECT_EQ(count("apt install -y dmidecode"), 1u);
        long long milliseconds = 0;
        StopAndCheck(*agent, milliseconds);
        std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    }
    EXPECT_TRUE(fs::exists("/var/ovik/dmidecode-install"));

    {
        SCOPED_TRACE("the next start");
        fs::remove(calls);
        auto agent = StartAgent();
        // Each look for the tool that comes after the first was made once the
        // first had been answered: by then an install would have been started.
        ASSERT_TRUE(WaitFor([&] { return count("dmidecode --version") >= 3; }, 120s)) << Log();
        EXPECT_EQ(count("apt "), 0u) << ::Test::ReadAll(calls);
        long long milliseconds = 0;
        StopAndCheck(*agent, milliseconds);
    }

    // A configuration the agent cannot read: it ends on its own at once,
    // whether the collection that began beside the reading had come to its
    // install or not, and leaves no install running.
    ::Test::WriteAll(::Test::AgentConfigFile, "<config><Account Token=");
    for (int start = 0; start < ::Test::Rounds(3); ++start)
    {
        SCOPED_TRACE("a bad configuration, start " + std::to_string(start + 1));
        fs::remove("/var/ovik/dmidecode-install");
        fs::remove(calls);
        auto agent = StartAgent();
        const auto started = std::chrono::steady_clock::now();
        const std::optional<int> code = agent->Wait(StopWait);
        const auto milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        ASSERT_TRUE(code.has_value()) << "the failed start was held past " << StopWait.count() << " s\n"
                                      << ::Test::ReadAll(calls) << Log();
        EXPECT_NE(*code, 0);
        EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
        EXPECT_TRUE(WaitFor([] { return ProcessesWith(Marker()).empty(); }, 60s))
            << "the install outlived the agent";
        std::cout << "failed start: " << milliseconds << " ms, " << count("apt install")
                  << " install(s) begun" << std::endl;
        if (HasFailure())
            break;
    }
}
