// The agent's Debian package on a real service manager: a Debian 12 container
// booted with systemd as its first process (tests/host/debian_container.sh)
// gets the build's package with apt and a configuration naming the loopback
// server on this machine's loopback (the container shares its network). The
// package's own scripts start the agent, which registers; a stop with a
// running script leaves nothing; two self-updates in a row each leave the
// service manager knowing the new agent, whose stop, start and crash restart
// then work; an administrator's drop-in survives them; a refused package,
// an updater that fails, a scope the service manager refuses and a machine
// without systemd-run are each said once, and no updater runs twice; a
// removal stops the agent and keeps the administrator's files. No mirror answers: the
// administrator's own install 30 s after the agent's start gets the package
// manager at once, and no package tool runs 5 s after a stop or the removal.
// Each step's time is printed ("step: ..."), for the suite's budget.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/daemon/UpdateReplies.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "util/Encoding.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::Test::WaitFor;

// The build's package: the one ovik_<version>_amd64.deb of its folder.
std::string BuiltPackage()
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(OVIK_TEST_PACKAGE_FOLDER))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ovik_", 0) == 0 && name.size() > 14 && name.substr(name.size() - 10) == "_amd64.deb")
            found.push_back(entry.path().string());
    }
    return found.size() == 1 ? found.front() : std::string();
}

const std::string Package = BuiltPackage();
const std::string Unit = "ovik.service";
const std::string DropIn = "/etc/systemd/system/ovik.service.d/override.conf";
const std::string DropInText = "[Service]\nEnvironment=ADMIN_MARK=1\n";
// What the agent's stop says of the package install it ended.
const std::string StopLine = "The agent's stop ended the install of the package dmidecode; should it be left "
                             "unfinished, run: dpkg --configure -a && apt-get install --reinstall dmidecode";

std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Output
{
    int status = -1;
    std::string text;
};

// A shell command line on this machine, its standard output (and error, if
// the line says so) read whole.
Output Shell(const std::string& line)
{
    Output output;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.text.append(buffer, got);
    const int status = ::pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

std::string Element(const std::string& body, const std::string& tag)
{
    const std::string open = "<ns1:" + tag + ">";
    const auto start = body.find(open);
    const auto end = start == std::string::npos ? start : body.find("</ns1:" + tag + ">", start);
    return end == std::string::npos ? std::string()
                                    : body.substr(start + open.size(), end - start - open.size());
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Step(const std::string& name, Clock::time_point start)
{
    std::printf("step: %-48s %6.2f s\n", name.c_str(), SecondsSince(start));
    std::fflush(stdout);
}

// A script that ignores SIGTERM, with a child that left its session: what a
// stop must end, found by its marker.
std::string LongScript(const std::string& marker)
{
    return "trap '' TERM; setsid sleep " + marker + "1 & sleep " + marker + "2; true";
}

class PackageEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: it boots a container";
        ::Test::AnswerServerInfo(server);
        server.SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.operation == "RegisterLinuxComputer" || request.operation == "RegisterOnline")
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    std::vector<::Test::AgentCommand> commands(pending.begin(), pending.end());
                    pending.clear();
                    return ::Test::AgentCommandsAnswer(request.operation, commands);
                }
                if (request.operation == "GetAutomationAdHocScriptData")
                {
                    const std::string uuid = Element(request.body, "scriptUUID");
                    return ::Test::Reply::Soap(::Test::Reply::Element(
                        "GetAutomationAdHocScriptData",
                        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
                            "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</ns1:CategoryId>"
                            "<ns1:Contents><ns1:Text>printf out-" +
                            uuid + "; sleep " + uuid.substr(1) +
                            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1"
                            "</ns1:Sequence><ns1:VariablesApplied>false</ns1:VariablesApplied>"
                            "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>100000"
                            "</ns1:MaximumOutputInBytes></ns1:GetAutomationAdHocScriptDataResult>"));
                }
                if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    return ::Test::Reply::Raw(
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(update.size()) +
                        "\r\nConnection: close\r\n\r\n" + update);
                }
                return ::Test::LoopbackServer::EmptyResponse(request);
            });

        const Clock::time_point started = Clock::now();
        const Output leader = Shell(Script() + " start " + Quoted(Package) + " " + Quoted(state.string()) +
                                    " " + std::to_string(::getpid()));
        ASSERT_EQ(leader.status, 0) << leader.text;
        const std::string pid = Trimmed(leader.text);
        ASSERT_FALSE(pid.empty()) << leader.text;
        leaderPid = pid;
        root = "/proc/" + leaderPid + "/root";
        Step("tree and boot", started);
    }

    void TearDown() override
    {
        if (!leaderPid.empty())
        {
            if (HasFailure())
                std::cout << "trace.log:\n"
                          << TraceLog() << "\njournal:\n"
                          << Inside("journalctl -b -u ovik --no-pager | tail -n 60").text;
            Shell(Script() + " stop " + Quoted(state.string()));
        }
    }

    static std::string Script()
    {
        return Quoted((::Test::SourceDir() / "tests/host/debian_container.sh").string());
    }

    // A shell command line in the container: all its namespaces, its root.
    Output Inside(const std::string& line) const
    {
        return Shell("nsenter -t " + leaderPid + " -a -- sh -c " + Quoted(line) + " 2>&1");
    }

    std::string Property(const std::string& name) const
    {
        return Trimmed(Inside("systemctl show -p " + name + " --value " + Unit).text);
    }

    std::string MainPid() const { return Property("MainPID"); }

    // The pids (in the container) of the processes whose command line holds the text.
    std::string Processes(const std::string& text) const
    {
        return Trimmed(Inside("pgrep -f " + Quoted(text)).text);
    }

    // The package tools that run in the container: none of the test's own
    // runs while it asks.
    std::string PackageTools() const
    {
        return Trimmed(
            Inside("ps -eo pid=,comm=,args= | awk '$2 ~ /^(apt|apt-get|dpkg|dpkg-deb|http|https)$/'").text);
    }

    // 5 s after a stop or a removal, nothing of the host's package manager
    // runs that the agent started.
    void ExpectNoPackageToolLeft(Clock::time_point since)
    {
        std::this_thread::sleep_until(since + 5s);
        EXPECT_EQ(PackageTools(), "") << Inside("ps -ef").text;
    }

    // The administrator's own install of a local package while the agent
    // runs: it gets the package manager at the first try.
    void ExpectTheAdministratorsInstallSucceeds(const std::string& label)
    {
        const Output install =
            Inside("DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=0 "
                   "/root/some.deb && DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ovik-test-some");
        EXPECT_EQ(install.status, 0) << label << "\n" << install.text;
    }

    void WriteInside(const std::string& path, const std::string& content, fs::perms mode) const
    {
        fs::create_directories((root / path.substr(1)).parent_path());
        ::Test::WriteAll(root / path.substr(1), content);
        fs::permissions(root / path.substr(1), mode);
    }

    std::string TraceLog() const
    {
        std::error_code error;
        return fs::exists(root / "var/log/ovik/trace.log", error)
                   ? ::Test::ReadAll(root / "var/log/ovik/trace.log")
                   : std::string();
    }

    void Send(const ::Test::AgentCommand& command)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(command);
    }

    std::size_t Registrations() const
    {
        return server.Count("RegisterLinuxComputer") + server.Count("RegisterOnline");
    }

    // The unit's main process is the only agent that runs, is the installed
    // program with these contents, and has the administrator's drop-in.
    void ExpectMainPidIsTheAgent(const std::string& digest, bool adminMark)
    {
        const std::string pid = MainPid();
        ASSERT_NE(pid, "0");
        EXPECT_EQ(Trimmed(Inside("readlink /proc/" + pid + "/exe").text), "/usr/sbin/ovik");
        // A process the agent forked is the agent's until it has started its
        // program: only a child of the service manager counts.
        EXPECT_EQ(
            Trimmed(Inside("ps -eo pid=,ppid=,comm= | awk '$2 == 1 && $3 == \"ovik\" { print $1 }'").text),
            pid)
            << Inside("ps -ef").text;
        EXPECT_EQ(Inside("md5sum < /proc/" + pid + "/exe").text.substr(0, 32), digest);
        EXPECT_EQ(Inside("tr '\\0' '\\n' < /proc/" + pid + "/environ | grep -qx ADMIN_MARK=1").status == 0,
                  adminMark);
    }

    // A long script and an ad-hoc script from the server, then `systemctl
    // stop`: within 5 s the agent and all of the scripts are gone, and the
    // unit ended well. The ad-hoc script's result, which the stop kept, is
    // at the server once the agent runs again.
    void StopWithWork(const std::string& marker, const std::string& label)
    {
        Send({"RUN_TRACKABLE_COMMAND",
              ::Test::ItemList({"st1", "342", ::Test::ItemList({LongScript(marker), "true", "true"})})});
        Send({"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
              ::Test::ItemList({"7", "u" + marker + "3", "e" + marker, "638000000000000000", "0"})});
        ASSERT_TRUE(WaitFor([&] { return Inside("pgrep -fc '^sleep " + marker + "'").text == "3\n"; }, 60s))
            << Inside("ps -ef").text;
        const Clock::time_point started = Clock::now();
        const Output stop = Inside("systemctl stop " + Unit);
        EXPECT_EQ(stop.status, 0) << stop.text;
        EXPECT_TRUE(WaitFor(
            [&] { return Processes("^sleep " + marker).empty() && Processes("^/usr/sbin/ovik").empty(); },
            5s))
            << Inside("ps -ef").text;
        Step(label, started);
        EXPECT_EQ(Property("ActiveState"), "inactive");
        EXPECT_EQ(Property("Result"), "success");
        ExpectNoPackageToolLeft(started);
    }

    // The result of the ad-hoc script that the stop of StopWithWork(marker)
    // ended: its own end, with what it printed, never one a crash cut off.
    void ExpectResultOfTheStoppedScript(const std::string& marker)
    {
        std::string result;
        EXPECT_TRUE(WaitFor(
            [&]
            {
                for (const auto& request : server.Requests("SetAutomationAdHocExecutionResult"))
                    if (Element(request.body, "Id") == "e" + marker &&
                        request.body.find("<ns1:State>Running<") == std::string::npos)
                        result = request.body;
                return !result.empty();
            },
            60s))
            << TraceLog();
        EXPECT_NE(result.find("<ns1:Output>out-u" + marker + "3</ns1:Output>"), std::string::npos) << result;
        EXPECT_EQ(result.find("The agent ended while the script ran"), std::string::npos) << result;
    }

    // `systemctl start`, and the agent registers again.
    void Start(const std::string& label)
    {
        const std::size_t registrations = Registrations();
        const Clock::time_point started = Clock::now();
        const Output start = Inside("systemctl start " + Unit);
        ASSERT_EQ(start.status, 0) << start.text;
        ASSERT_TRUE(WaitFor([&] { return Registrations() > registrations; }, 60s));
        Step(label, started);
    }

    // A SIGKILL of the main process: the service manager starts a new agent
    // within 20 s, which registers.
    void KillAndRestart(const std::string& digest, const std::string& label)
    {
        const std::string old = MainPid();
        ASSERT_NE(old, "0");
        const std::size_t registrations = Registrations();
        const Clock::time_point started = Clock::now();
        ASSERT_EQ(Inside("kill -KILL " + old).status, 0);
        EXPECT_TRUE(WaitFor(
            [&]
            {
                const std::string pid = MainPid();
                return pid != "0" && pid != old && Property("ActiveState") == "active";
            },
            20s))
            << Inside("systemctl status " + Unit).text;
        Step(label, started);
        ASSERT_TRUE(WaitFor([&] { return Registrations() > registrations; }, 60s));
        ExpectMainPidIsTheAgent(digest, true);
    }

    // The next update: a new agent (its version text `version`), the updater
    // (the build's, unless one is given) and the unit, over "/".
    std::string Offer(const std::string& version, const std::string& updater = std::string())
    {
        ::Test::TempDir tree;
        const std::string agent = ::Test::AgentWithVersion(::Test::BinaryDir() / "daemon/ovik", version);
        const auto put = [&](const fs::path& path, const std::string& content, fs::perms mode)
        {
            fs::create_directories((tree.Path() / path).parent_path());
            ::Test::WriteAll(tree.Path() / path, content);
            fs::permissions(tree.Path() / path, mode);
        };
        put("usr/sbin/ovik", agent, fs::perms(0755));
        put("usr/sbin/ovik-update",
            updater.empty() ? ::Test::ReadAll(::Test::BinaryDir() / "updater/ovik-update") : updater,
            fs::perms(0755));
        put("etc/systemd/system/ovik.service", ::Test::ReadAll(::Test::SourceDir() / "daemon/ovik.service"),
            fs::perms(0644));
        const fs::path archive = tree / "lupdate.tar.gz";
        const Output tar = Shell("tar -C " + Quoted(tree.Path().string()) + " --owner=0 --group=0 -czf " +
                                 Quoted(archive.string()) + " usr etc 2>&1");
        EXPECT_EQ(tar.status, 0) << tar.text;
        const std::string body = ::Test::ReadAll(archive);
        {
            std::lock_guard<std::mutex> lock(mutex);
            update = body;
        }
        server.Answer("CheckForUpdate",
                      ::Test::Reply::Soap(::Test::UpdateOffer(
                          "https://" + server.Address() + "/lupdate.tar.gz", Util::Md5Hex(body))));
        return Util::Md5Hex(agent);
    }

    // What the administrator makes by hand: the configuration. The machine
    // trusts the test server's CA as it would a real server's.
    void Configure()
    {
        WriteInside("/usr/local/share/ca-certificates/ovik-test-ca.crt", ::Test::TestPki::Get().caPem,
                    fs::perms(0644));
        ASSERT_EQ(Inside("update-ca-certificates >/dev/null").status, 0);
        fs::create_directories(root / "etc/ovik");
        fs::permissions(root / "etc/ovik", fs::perms(0700));
        WriteInside("/etc/ovik/config.xml", ::Test::AgentConfigText(server.Address()), fs::perms(0600));
    }

    // apt installs the build's package (copied into the container).
    void Install(const std::string& label)
    {
        const fs::path copy = root / "root" / fs::path(Package).filename();
        if (!fs::exists(copy))
            fs::copy_file(Package, copy);
        const Clock::time_point started = Clock::now();
        const Output install = Inside("cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./" +
                                      fs::path(Package).filename().string());
        ASSERT_EQ(install.status, 0) << install.text;
        Step(label, started);
        lastInstall = install.text;
    }

    Output Remove() { return Inside("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ovik"); }

    // A self-update asked for, up to the trace log's line that ends it.
    void UpdateUntil(const std::string& line)
    {
        const std::size_t before = Count(TraceLog(), line);
        Send({"CHECK_FOR_UPDATES", std::nullopt});
        ASSERT_TRUE(WaitFor([&] { return Count(TraceLog(), line) > before; }, 120s)) << TraceLog();
    }

    static std::size_t Count(const std::string& text, const std::string& part)
    {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

    // What the service manager's log holds of the unit since the boot, from
    // this priority on.
    std::string Journal(const std::string& priority = "debug") const
    {
        return Inside("journalctl -b -u " + Unit + " -p " + priority + " --no-pager -o cat").text;
    }

    ::Test::LoopbackServer server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    std::string lastInstall;
    std::mutex mutex;
    std::deque<::Test::AgentCommand> pending;
    std::string update;
    ::Test::TempDir stateParent;
    fs::path state = stateParent / "container";
    std::string leaderPid;
    fs::path root;
};
} // namespace

TEST_F(PackageEndToEnd, InstallsRunsAndUpdatesUnderTheServiceManager)
{
    const Clock::time_point whole = Clock::now();
    ASSERT_NO_FATAL_FAILURE(Configure());
    // A mirror that takes each connection and never answers, as one out of
    // reach behind a network that drops its packets: a package tool that
    // needs it waits, holding the package manager meanwhile. The lists the
    // tree has are its, so that a tool asked for a package goes to it.
    // Everything the test installs is at hand.
    const int mirror = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(mirror, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(mirror, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mirror, 64), 0);
    ASSERT_EQ(::getsockname(mirror, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    WriteInside("/etc/apt/sources.list", "deb http://" + host + "/debian bookworm main\n", fs::perms(0644));
    const Output lists = Inside("cd /var/lib/apt/lists && for f in *_debian_dists_*; do mv \"$f\" \"" + host +
                                "_debian_dists_${f#*_debian_dists_}\"; done && apt-cache policy dmidecode");
    ASSERT_NE(lists.text.find("Candidate: "), std::string::npos) << lists.text;
    // A package of the administrator's own.
    WriteInside(
        "/root/some/DEBIAN/control",
        "Package: ovik-test-some\nVersion: 1.0\nArchitecture: all\nMaintainer: test <test@ovik.example>\n"
        "Description: a package of the administrator's\n",
        fs::perms(0644));
    const Output built = Inside("dpkg-deb --build /root/some /root/some.deb >/dev/null");
    ASSERT_EQ(built.status, 0) << built.text;

    // apt installs the package; its scripts enable and start the unit.
    ASSERT_NO_FATAL_FAILURE(Install("apt-get install"));
    Clock::time_point started = Clock::now();
    EXPECT_EQ(Trimmed(Inside("systemctl is-enabled " + Unit).text), "enabled");
    struct stat folder
    {
    };
    for (const char* made : {"var/ovik", "var/log/ovik"})
        EXPECT_EQ(::stat((root / made).c_str(), &folder), 0) << made;

    const Clock::time_point agentStarted = Clock::now();
    started = agentStarted;
    ASSERT_TRUE(WaitFor([&] { return server.Count("RegisterLinuxComputer") > 0; }, 60s))
        << Inside("systemctl status " + Unit).text;
    Step("registration after the install", started);
    // The package and the agent say which build they are: the package's
    // version orders builds by their commits, and the start line ends with it.
    const std::string version = Trimmed(Inside("dpkg-query -W -f '${Version}' ovik").text);
    EXPECT_EQ(version, Trimmed(Shell("dpkg-deb -f " + Quoted(Package) + " Version").text));
    EXPECT_EQ(version.rfind("10.15+", 0), 0u) << version;
    EXPECT_NE(TraceLog().find("Starting Ovik Daemon version 10.15 (2025011521), build " + version + "\n"),
              std::string::npos)
        << TraceLog();
    // The agent's inventory has run by now: the package brought it dmidecode,
    // so it needs no package manager of its own.
    std::this_thread::sleep_until(agentStarted + 30s);
    ExpectTheAdministratorsInstallSucceeds("30 s after the agent's start");
    EXPECT_EQ(Inside("dpkg-query -W -f '${db:Status-Status}' dmidecode").text, "installed");
    // The package's program: the build's, stripped.
    const std::string installed = Util::Md5Hex(::Test::ReadAll(root / "usr/sbin/ovik"));
    ExpectMainPidIsTheAgent(installed, false);
    StopWithWork("77001", "stop with a running script");

    // The administrator's settings, as `systemctl edit` writes them.
    WriteInside(DropIn, DropInText, fs::perms(0644));
    ASSERT_EQ(Inside("systemctl daemon-reload").status, 0);
    Start("start with the drop-in");
    ExpectMainPidIsTheAgent(installed, true);
    ExpectResultOfTheStoppedScript("77001");

    for (int cycle = 1; cycle <= 2; ++cycle)
    {
        SCOPED_TRACE("update " + std::to_string(cycle));
        const std::string version = "20.0" + std::to_string(cycle); // as long as the built version text
        const std::string digest = Offer(version);
        const std::string old = MainPid();
        const std::size_t registrations = Registrations();
        started = Clock::now();
        Send({"CHECK_FOR_UPDATES", std::nullopt});
        ASSERT_TRUE(WaitFor(
            [&]
            {
                return TraceLog().find("Starting Ovik Daemon version " + version) != std::string::npos &&
                       Registrations() > registrations && Processes("^/usr/sbin/ovik-update").empty();
            },
            120s))
            << Inside("systemctl status " + Unit).text;
        Step("self-update " + std::to_string(cycle) + " to the new agent's registration", started);
        EXPECT_NE(MainPid(), old);
        EXPECT_EQ(Property("ActiveState"), "active");
        ExpectMainPidIsTheAgent(digest, true);
        EXPECT_EQ(::Test::ReadAll(root / DropIn.substr(1)), DropInText);

        StopWithWork("7710" + std::to_string(cycle),
                     "stop with a script after update " + std::to_string(cycle));
        Start("start after update " + std::to_string(cycle));
        ExpectMainPidIsTheAgent(digest, true);
        ExpectResultOfTheStoppedScript("7710" + std::to_string(cycle));
        KillAndRestart(digest, "SIGKILL to restart after update " + std::to_string(cycle));
    }

    // The updater ran in a scope of its own: the unit's start after each
    // update found nothing of it, nor of the commands it ran.
    EXPECT_EQ(Journal().find("left-over process"), std::string::npos) << Journal();

    // A package whose digest is not the offered one is refused, in the
    // service manager's log too, and nothing of it is kept.
    {
        const std::string old = MainPid();
        Offer("20.09");
        server.Answer("CheckForUpdate",
                      ::Test::Reply::Soap(::Test::UpdateOffer(
                          "https://" + server.Address() + "/lupdate.tar.gz", std::string(32, '0'))));
        ASSERT_NO_FATAL_FAILURE(UpdateUntil("Computed md5 doesn't match"));
        EXPECT_TRUE(WaitFor([&] { return Count(Journal("err"), "Computed md5 doesn't match") == 1; }, 10s))
            << Journal();
        EXPECT_FALSE(fs::exists(root / "var/ovik/update")) << Inside("ls -lR /var/ovik/update").text;
        EXPECT_EQ(MainPid(), old);
    }

    // An updater that fails before it detaches has failed: it runs once, in
    // its scope, and its failure is said once, at error. The agent goes on.
    {
        const std::string old = MainPid();
        Offer("20.08", "#!/bin/sh\necho \"$$ $*\" >> /root/updater-runs\nexit 3\n");
        ASSERT_NO_FATAL_FAILURE(UpdateUntil("Error while running the updater"));
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(Count(::Test::ReadAll(root / "root/updater-runs"), "\n"), 1u)
            << ::Test::ReadAll(root / "root/updater-runs");
        EXPECT_EQ(Count(TraceLog(), "Error while running the updater 3\n"), 1u) << TraceLog();
        EXPECT_EQ(Count(Journal("err"), "Error while running the updater 3"), 1u) << Journal();
        EXPECT_EQ(Journal().find("scope of its own"), std::string::npos) << Journal();
        EXPECT_EQ(MainPid(), old);
        EXPECT_EQ(Property("ActiveState"), "active");
    }

    // A scope the service manager refuses (its name is taken) is said once,
    // and the updater then runs in the agent's unit, once: the update is made.
    {
        const std::string scope = "ovik-update-" + MainPid() + ".scope";
        ASSERT_EQ(Inside("setsid systemd-run --scope --quiet --unit=" + scope +
                         " sleep 300 </dev/null >/dev/null 2>&1 & sleep 1; systemctl is-active " + scope)
                      .status,
                  0);
        const std::string digest = Offer("20.06");
        const std::size_t registrations = Registrations();
        Send({"CHECK_FOR_UPDATES", std::nullopt});
        ASSERT_TRUE(WaitFor(
            [&]
            {
                return TraceLog().find("Starting Ovik Daemon version 20.06") != std::string::npos &&
                       Registrations() > registrations && Processes("^/usr/sbin/ovik-update").empty();
            },
            120s))
            << Inside("systemctl status " + Unit).text;
        Inside("systemctl stop " + scope);
        const std::string said =
            "The service manager gave the updater no scope of its own (systemd-run: Failed "
            "to start transient scope unit: Unit " +
            scope;
        EXPECT_EQ(Count(Journal("warning"), said), 1u) << Journal();
        EXPECT_EQ(Count(TraceLog(), "Starting Ovik Daemon version 20.06"), 1u);
        ExpectMainPidIsTheAgent(digest, true);
    }

    // Without systemd-run the updater can only run in the agent's unit: that
    // is said once, in the service manager's log too, and the update is made.
    {
        ASSERT_EQ(Inside("mv /usr/bin/systemd-run /usr/bin/systemd-run.away").status, 0);
        const std::string digest = Offer("20.07");
        const std::size_t registrations = Registrations();
        started = Clock::now();
        Send({"CHECK_FOR_UPDATES", std::nullopt});
        ASSERT_TRUE(WaitFor(
            [&]
            {
                return TraceLog().find("Starting Ovik Daemon version 20.07") != std::string::npos &&
                       Registrations() > registrations && Processes("^/usr/sbin/ovik-update").empty();
            },
            120s))
            << Inside("systemctl status " + Unit).text;
        Step("self-update without systemd-run", started);
        ASSERT_EQ(Inside("mv /usr/bin/systemd-run.away /usr/bin/systemd-run").status, 0);
        const std::string said = "The updater runs in the agent's unit: /usr/bin/systemd-run cannot be run";
        EXPECT_EQ(Count(Journal("warning"), said), 1u) << Journal();
        EXPECT_EQ(Count(TraceLog(), said), 1u);
        ExpectMainPidIsTheAgent(digest, true);
        std::printf("left-over lines of the update without systemd-run: %zu\n",
                    Count(Journal(), "left-over process"));
    }

    // A removal and an install again keep the administrator's choice, as
    // Debian's own packages keep theirs: an enabled agent runs and registers
    // again, a disabled one stays so.
    started = Clock::now();
    const Output removeEnabled = Remove();
    ASSERT_EQ(removeEnabled.status, 0) << removeEnabled.text;
    EXPECT_EQ(Processes("^/usr/sbin/ovik"), "");
    std::size_t registrations = Registrations();
    ASSERT_NO_FATAL_FAILURE(Install("apt-get install after a removal"));
    EXPECT_TRUE(WaitFor([&] { return Registrations() > registrations; }, 30s)) << lastInstall;
    Step("removal and install to the registration", started);
    EXPECT_EQ(Trimmed(Inside("systemctl is-enabled " + Unit).text), "enabled");
    EXPECT_EQ(Property("ActiveState"), "active");
    ExpectMainPidIsTheAgent(installed, true);

    ASSERT_EQ(Inside("systemctl disable --now " + Unit).status, 0);
    const Output removeDisabled = Remove();
    ASSERT_EQ(removeDisabled.status, 0) << removeDisabled.text;
    registrations = Registrations();
    ASSERT_NO_FATAL_FAILURE(Install("apt-get install of a disabled agent"));
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(Trimmed(Inside("systemctl is-enabled " + Unit).text), "disabled");
    EXPECT_EQ(Property("ActiveState"), "inactive");
    EXPECT_EQ(Registrations(), registrations);
    ASSERT_EQ(Inside("systemctl enable --now " + Unit).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Registrations() > registrations; }, 60s));

    // A removal stops the agent and keeps what is the administrator's and the agent's.
    started = Clock::now();
    const Output remove = Remove();
    ASSERT_EQ(remove.status, 0) << remove.text;
    Step("apt-get remove", started);
    ExpectNoPackageToolLeft(Clock::now());
    EXPECT_EQ(Processes("^/usr/sbin/ovik"), "");
    EXPECT_NE(Trimmed(Inside("systemctl is-enabled " + Unit).text), "enabled");
    EXPECT_FALSE(fs::exists(root / "usr/sbin/ovik"));
    const std::string configuration = ::Test::ReadAll(root / "etc/ovik/config.xml");
    const std::string identity = ::Test::ReadAll(root / "var/ovik/ovik.id");
    EXPECT_FALSE(identity.empty());
    EXPECT_TRUE(fs::exists(root / "var/log/ovik/trace.log"));
    EXPECT_EQ(::Test::ReadAll(root / DropIn.substr(1)), DropInText);
    // A purge removes no more than the folders that are empty.
    const Output purge = Inside("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ovik");
    ASSERT_EQ(purge.status, 0) << purge.text;
    EXPECT_EQ(::Test::ReadAll(root / "etc/ovik/config.xml"), configuration);
    EXPECT_EQ(::Test::ReadAll(root / "var/ovik/ovik.id"), identity);
    EXPECT_TRUE(fs::exists(root / "var/log/ovik/trace.log"));
    ::close(mirror);
    Step("whole test", whole);
}

// Where dmidecode is missing the agent installs it. A stop while the
// package's maintainer script runs, or while dpkg unpacks it, ends the
// install halfway: the service manager's log says so at warning, with what
// repairs it, and the agent's next start finishes the package, so that the
// administrator's package manager is not left interrupted. The package here
// is a stand-in from a local repository whose script waits while a marker
// file is there, then one with a big file.
TEST_F(PackageEndToEnd, FinishesThePackageInstallThatItsStopEnded)
{
    // Without a configuration the install says what to do, and only that.
    ASSERT_NO_FATAL_FAILURE(Install("apt-get install without configuration"));
    EXPECT_NE(lastInstall.find("ovik: write /etc/ovik/config.xml"), std::string::npos) << lastInstall;
    EXPECT_EQ(lastInstall.find("not starting it"), std::string::npos) << lastInstall;
    EXPECT_EQ(Property("ActiveState"), "inactive");

    const std::string stub = "#!/bin/sh\necho 3.4\n";
    WriteInside(
        "/root/stub/DEBIAN/control",
        "Package: dmidecode\nVersion: 99.0\nArchitecture: amd64\nMaintainer: test <test@ovik.example>\n"
        "Description: a slow stand-in for dmidecode\n",
        fs::perms(0644));
    WriteInside("/root/stub/DEBIAN/postinst",
                "#!/bin/sh\nif [ -e /root/slow ]; then touch /root/postinst-runs; sleep 300; fi\nexit 0\n",
                fs::perms(0755));
    WriteInside("/root/stub/usr/sbin/dmidecode", stub, fs::perms(0755));
    WriteInside("/etc/apt/sources.list", "deb [trusted=yes] file:/root/repo ./\n", fs::perms(0644));
    const Output repository =
        Inside("set -e; mkdir -p /root/repo; dpkg-deb --build /root/stub /root/repo/dmidecode_99.0_amd64.deb "
               ">/dev/null;"
               "cd /root/repo; f=dmidecode_99.0_amd64.deb;"
               "{ dpkg-deb -f $f; echo \"Filename: ./$f\"; echo \"Size: $(stat -c %s $f)\";"
               "  echo \"SHA256: $(sha256sum $f | cut -d' ' -f1)\"; echo; } > Packages;"
               "apt-get update -q >/dev/null; dpkg --remove --force-depends dmidecode >/dev/null 2>&1;"
               "touch /root/slow; rm -f /var/ovik/dmidecode-install");
    ASSERT_EQ(repository.status, 0) << repository.text;

    ASSERT_NO_FATAL_FAILURE(Configure());
    ASSERT_EQ(Inside("systemctl enable --now " + Unit).status, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "root/postinst-runs"); }, 120s))
        << TraceLog() << Inside("ps -ef").text;
    const Clock::time_point started = Clock::now();
    const Output stop = Inside("systemctl stop " + Unit);
    EXPECT_EQ(stop.status, 0) << stop.text;
    Step("stop during dmidecode's script", started);
    ExpectNoPackageToolLeft(started);
    const std::string warnings = Journal("warning");
    EXPECT_NE(warnings.find(StopLine), std::string::npos) << Journal();
    // What the administrator's next install would trip over.
    EXPECT_NE(Trimmed(Inside("dpkg --audit").text), "");

    ASSERT_EQ(Inside("rm /root/slow").status, 0);
    const Clock::time_point restarted = Clock::now();
    ASSERT_EQ(Inside("systemctl start " + Unit).status, 0);
    EXPECT_TRUE(WaitFor(
        [&]
        {
            return Trimmed(Inside("dpkg --audit").text).empty() &&
                   Inside("dpkg-query -W -f '${db:Status-Status}' dmidecode").text == "installed";
        },
        120s))
        << Inside("dpkg --audit").text << TraceLog();
    Step("start to dmidecode finished", restarted);
    EXPECT_NE(TraceLog().find("Finished the install of the package dmidecode"), std::string::npos)
        << TraceLog();
    const Output install =
        Inside("DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=30 dmidecode");
    EXPECT_EQ(install.status, 0) << install.text;

    // A stop while dpkg unpacks the package leaves it half-installed, which
    // dpkg cannot configure and beside whose journal apt refuses to run. The
    // stand-in's big file keeps dpkg at work, and dpkg is held at that file.
    ASSERT_EQ(Inside("systemctl stop " + Unit).status, 0);
    WriteInside(
        "/root/stub/DEBIAN/control",
        "Package: dmidecode\nVersion: 99.1\nArchitecture: amd64\nMaintainer: test <test@ovik.example>\n"
        "Description: a big stand-in for dmidecode\n",
        fs::perms(0644));
    const Output big = Inside(
        "set -e; mkdir -p /root/stub/usr/share/big; head -c 300M /dev/zero > /root/stub/usr/share/big/file;"
        "rm /root/repo/*.deb; dpkg-deb -Znone --build /root/stub /root/repo/dmidecode_99.1_amd64.deb "
        ">/dev/null;"
        "rm -r /root/stub/usr/share/big;"
        "cd /root/repo; f=dmidecode_99.1_amd64.deb;"
        "{ dpkg-deb -f $f; echo \"Filename: ./$f\"; echo \"Size: $(stat -c %s $f)\";"
        "  echo \"SHA256: $(sha256sum $f | cut -d' ' -f1)\"; echo; } > Packages;"
        "apt-get update -q >/dev/null; dpkg --remove --force-depends dmidecode >/dev/null 2>&1;"
        "rm -f /var/ovik/dmidecode-install");
    ASSERT_EQ(big.status, 0) << big.text;
    ASSERT_EQ(Inside("systemctl start " + Unit).status, 0);
    // Looked for often: dpkg writes the file in about a second.
    const Clock::time_point unpackDeadline = Clock::now() + 120s;
    while (!fs::exists(root / "usr/share/big/file.dpkg-new") && Clock::now() < unpackDeadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fs::exists(root / "usr/share/big/file.dpkg-new")) << TraceLog() << Inside("ps -ef").text;
    ASSERT_EQ(Inside("pkill -STOP -x dpkg").status, 0) << Inside("ps -ef").text;
    const Clock::time_point cut = Clock::now();
    const Output unpackStop = Inside("systemctl stop " + Unit);
    EXPECT_EQ(unpackStop.status, 0) << unpackStop.text;
    Step("stop during dmidecode's unpack", cut);
    ExpectNoPackageToolLeft(cut);
    EXPECT_EQ(Count(Journal("warning"), StopLine), 2u) << Journal();
    EXPECT_EQ(Trimmed(Inside("dpkg-query -W -f '${db:Status-Abbrev}' dmidecode").text), "iHR");

    const Clock::time_point repaired = Clock::now();
    ASSERT_EQ(Inside("systemctl start " + Unit).status, 0);
    EXPECT_TRUE(WaitFor(
        [&]
        {
            return Count(TraceLog(), "Finished the install of the package dmidecode") == 2 &&
                   Trimmed(Inside("dpkg --audit").text).empty() &&
                   Inside("dpkg-query -W -f '${db:Status-Status}' dmidecode").text == "installed";
        },
        120s))
        << Inside("dpkg --audit").text << TraceLog();
    Step("start to dmidecode reinstalled", repaired);
    // The administrator's apt works at the first try.
    const Output after =
        Inside("DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=0 "
               "--reinstall dmidecode");
    EXPECT_EQ(after.status, 0) << after.text;
    EXPECT_EQ(Trimmed(Inside("dpkg --audit").text), "");
}
