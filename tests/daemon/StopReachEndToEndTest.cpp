// What the stop reaches, and only that: the real ovik program in the sandbox,
// in a process namespace whose first process reaps orphans at once, runs an
// ad-hoc script whose work tries to escape the stop (a child in a session of
// its own that ignores SIGTERM and forks every 10 ms; 1,100 background
// children beside a child in a session of its own; forks that outlive their
// parent, group and session; a helper started from a SIGTERM trap; 1,000
// children that ignore SIGTERM on a loaded two-core machine), or runs in its
// launcher's process group beside processes that are not its own, and is
// stopped by SIGINT or SIGTERM, several times over, in each way the stop can
// take. Nothing of the work
// is left, and nothing else is signalled.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/WorkGroup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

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

::Test::Reply Answer(const std::string& operation, const std::string& requests = {})
{
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, "<ns1:" + operation + "Result>" + requests +
                                                                     "</ns1:" + operation + "Result>"));
}

std::string Request(const std::string& command, const std::string& arguments = {})
{
    return "<ns1:Request><ns1:Command>" + command + "</ns1:Command><ns1:Arguments>" + Xml(arguments) +
           "</ns1:Arguments></ns1:Request>";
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

// The state letter of a process ('?' when it is gone).
char State(pid_t pid)
{
    const std::string stat = ::Test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Each process's number and /proc stat fields from its state on (state,
// parent, group, session), for a failure's message.
std::string Describe(const std::vector<pid_t>& pids)
{
    std::string text;
    for (pid_t pid : pids)
    {
        const std::string stat = ::Test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        text += "\n  " + std::to_string(pid) + ": " +
                (close == std::string::npos ? std::string("gone") : stat.substr(close + 2, 40));
    }
    return text;
}

enum class Work
{
    // A child in a session of its own that ignores SIGTERM and forks every 10 ms.
    ForkingSessionChild,
    // 1,100 background children, then one child in a session of its own.
    ManyChildren,
    // The agent in its launcher's group, beside two processes that are not
    // its own; a folder listing waits on a mount that does not answer, so
    // that an orderly stop ends the process itself.
    LauncherGroup,
    // A leader that ends at SIGTERM with a member that ignores it, and a
    // child in a session of its own that ignores it and forks every 10 ms,
    // beside 3,000 idle processes that make each look through /proc slow; a
    // folder listing waits on a mount that does not answer, so that the
    // forced end comes while the stop's own end of the children may still
    // run.
    Overlap,
    // A child in a session of its own that forks a child ignoring SIGTERM
    // every 20 ms, goes on forking for half a second after SIGTERM and then
    // ends: what it forked after the first look has lost its parent, group
    // and session by the time the stop kills.
    SessionChildForksOnAtTerm,
    // A background subshell whose SIGTERM trap starts a helper in a session
    // of its own and ends: the helper's only tie to the work is gone within
    // milliseconds, before any look.
    TrapStartsDetachedHelper,
    // A script that ignores SIGTERM with 1,000 children that ignore it too,
    // on a loaded two-core machine: beside 8,000 idle processes, with two
    // processes spinning on the agent's two processors. The killed need the
    // processor to finish dying, and the stop's threads wait for it.
    Loaded,
};

// The control-group hierarchies a row makes read-only in its own mount
// namespace, as a container or a host without them has: the stop then takes
// the way that is left.
enum class Hidden
{
    None,
    Version2,
    All,
};

struct Row
{
    const char* name;
    Work work;
    int signal;
    int stops;
    // SIGTERM follows the signal 0.5 s later.
    bool thenSigterm = false;
    Hidden hidden = Hidden::None;
};

// Makes the hierarchy's mount read-only here; true when there is none.
bool MadeReadOnly(const std::string& folder)
{
    if (folder.empty())
        return true;
    // The mount that holds the folder: the folder itself, or one above it.
    for (fs::path at = folder; !at.empty(); at = at.parent_path())
    {
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
            return true;
        if (at == at.parent_path())
            break;
    }
    return false;
}

// The way the agent's stop will take here, as the agent finds it.
Util::WorkGroup::Way ExpectedWay()
{
    const Util::WorkGroup::Places places = Util::WorkGroup::FindPlaces(
        ::Test::ReadProcFile("/proc/self/mountinfo"), ::Test::ReadProcFile("/proc/self/cgroup"));
    if (!places.version2.empty() && ::access(places.version2.c_str(), W_OK) == 0)
        return Util::WorkGroup::Way::Version2;
    if (!places.freezer.empty() && ::access(places.freezer.c_str(), W_OK) == 0)
        return Util::WorkGroup::Way::Freezer;
    return Util::WorkGroup::Way::Looks;
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// Every process of a row's work carries this in its command line, at a fixed
// width so that no marker is the start of another.
std::string Marker(Work work)
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 2%07d%02d", static_cast<int>(::getpid()), static_cast<int>(work));
    return text;
}

// The launcher's group: a leader and a member, neither of them the agent's.
// The member notes every signal that its traps can see; both have the
// default action for the rest, so that SIGQUIT, SIGTERM, SIGINT or SIGKILL
// ends them.
class LauncherGroup
{
  public:
    explicit LauncherGroup(const fs::path& notes) : m_notes(notes.string())
    {
        m_leader = Start(0, {"/bin/sleep", "3600"});
        if (m_leader > 0)
            m_member =
                Start(m_leader, {"/bin/sh", "-c",
                                 "for s in HUP INT QUIT USR1 USR2 TERM CONT TSTP; do trap \"echo $s >>'" +
                                     m_notes + "'\" $s; done; while :; do sleep 1; done"});
    }
    ~LauncherGroup()
    {
        if (m_leader > 0)
            ::kill(-m_leader, SIGKILL);
        for (pid_t pid : {m_leader, m_member})
            if (pid > 0)
                ::waitpid(pid, nullptr, 0);
    }
    LauncherGroup(const LauncherGroup&) = delete;
    LauncherGroup& operator=(const LauncherGroup&) = delete;

    pid_t Group() const { return m_leader; }
    // Neither has ended, none is stopped, and the member saw no signal.
    ::testing::AssertionResult Untouched() const
    {
        for (pid_t pid : {m_leader, m_member})
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return ::testing::AssertionFailure()
                       << "process " << pid << " of the launcher's group ended"
                       << (WIFSIGNALED(status) ? " by signal " + std::to_string(WTERMSIG(status)) : "");
            if (State(pid) == 'T')
                return ::testing::AssertionFailure() << "process " << pid << " was stopped";
        }
        const std::string notes = fs::exists(m_notes) ? ::Test::ReadAll(m_notes) : "";
        if (!notes.empty())
            return ::testing::AssertionFailure() << "the member got: " << notes;
        return ::testing::AssertionSuccess();
    }

  private:
    static pid_t Start(pid_t group, std::vector<std::string> arguments)
    {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::setpgid(0, group);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid > 0)
            ::setpgid(pid, group == 0 ? pid : group);
        return pid;
    }

    std::string m_notes;
    pid_t m_leader = -1;
    pid_t m_member = -1;
};

// A file system whose server never answers: whatever touches it waits until
// the process ends. Mounted in the test's private mount namespace.
class SilentMount
{
  public:
    explicit SilentMount(const fs::path& folder) : m_folder(folder)
    {
        fs::create_directories(folder);
        m_device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (m_device < 0)
            return;
        const std::string options = "fd=" + std::to_string(m_device) + ",rootmode=40000,user_id=0,group_id=0";
        m_mounted = ::mount("ovik-test", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SilentMount()
    {
        // Closing the device aborts the connection: every wait on it ends.
        if (m_device >= 0)
            ::close(m_device);
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SilentMount(const SilentMount&) = delete;
    SilentMount& operator=(const SilentMount&) = delete;

    bool Mounted() const { return m_mounted; }

  private:
    fs::path m_folder;
    int m_device = -1;
    bool m_mounted = false;
};

// The loopback server that registers the agent, file browsing on (the
// launcher's rows list a folder).
class StopReachServer : public ::testing::Test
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
        // File browsing on: the launcher's rows list a folder.
        std::string config = ::Test::AgentConfigText(server->Address());
        const std::string off = "<FileBrowsing Enabled=\"false\"/>";
        if (const std::size_t at = config.find(off); at != std::string::npos)
            config.replace(at, off.size(), "<FileBrowsing Enabled=\"true\"/>");
        ::Test::WriteAgentConfig(config);
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

class StopReachEndToEnd : public StopReachServer, public ::testing::WithParamInterface<Row>
{
  protected:
    void TearDown() override
    {
        for (pid_t pid : ProcessesWith(Marker(GetParam().work)))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    }

    // Queues the row's work for the stop numbered `stop`; returns what shows it is in flight.
    std::function<bool()> Queue(Work work, int stop)
    {
        const std::string marker = Marker(work);
        const std::string number = std::to_string(stop);
        std::string script;
        std::size_t running = 0;
        switch (work)
        {
        case Work::ForkingSessionChild:
            script = "setsid sh -c \"trap '' TERM; while :; do (trap '' TERM; exec " + marker +
                     ") & sleep 0.01; done\" & trap '' TERM; " + marker + "; true";
            running = 6;
            break;
        case Work::ManyChildren:
            // The session child last: a table filled in the order of /proc is full by then.
            script = "for i in $(seq 1100); do " + marker + " & done; setsid sh -c \"trap '' TERM; exec " +
                     marker + "\" & " + marker + "; true";
            running = 1102;
            break;
        case Work::LauncherGroup:
            // The command thread that lists the folder waits on the silent mount.
            server->AnswerOnce(
                "RegisterLinuxComputer",
                Answer("RegisterLinuxComputer", Request("GET_FOLDER_CONTENT", (tools / "silent").string())));
            return [] { return ::Test::LogHas("Get folder content for path"); };
        case Work::Overlap:
            script = "(trap '' TERM; exec " + marker +
                     ") & setsid sh -c \"trap '' TERM; while :; do (trap '' TERM; exec " + marker +
                     ") & sleep 0.01; done\" & exec " + marker;
            running = 8;
            break;
        case Work::SessionChildForksOnAtTerm:
            script = "setsid sh -c \"n=0; trap 'n=1' TERM; : > '" + Ready(stop) +
                     "'; while [ \\$n -lt 25 ]; do (trap '' TERM; exec " + marker +
                     ") & sleep 0.02; [ \\$n -gt 0 ] && n=\\$((n + 1)); done\" & trap '' TERM; " + marker +
                     "; true";
            running = 6;
            break;
        case Work::TrapStartsDetachedHelper:
            script = "(trap 'setsid " + marker + " & exit' TERM; : > '" + Ready(stop) +
                     "'; while :; do sleep 0.05; done) & " + marker + "; true";
            running = 1;
            break;
        case Work::Loaded:
            // The children inherit the ignored SIGTERM.
            script = "trap '' TERM; for i in $(seq 1000); do " + marker + " & done; " + marker + "; true";
            running = 1001;
            break;
        }
        server->Answer("GetAutomationAdHocScriptData", AdHocScript("u" + number, script));
        const std::string listing = work == Work::Overlap
                                        ? Request("GET_FOLDER_CONTENT", (tools / "silent").string())
                                        : std::string();
        server->AnswerOnce("RegisterLinuxComputer",
                           Answer("RegisterLinuxComputer", Request("EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                                                                   Items({"7", "u" + number, "e" + number,
                                                                          "638000000000000000", "0"})) +
                                                               listing));
        const bool trapped =
            work == Work::SessionChildForksOnAtTerm || work == Work::TrapStartsDetachedHelper;
        return [marker, running, listing, ready = trapped ? Ready(stop) : std::string()]
        {
            if (!listing.empty() && !::Test::LogHas("Get folder content for path"))
                return false;
            // Its trap is set: SIGTERM before that would end it by the default action.
            if (!ready.empty() && !fs::exists(ready))
                return false;
            if (ProcessesWith(marker, true).size() >= running)
                return true;
            // Each look reads every process's command line: looking at 1,100
            // children every 50 ms takes the processor from the shell starting them.
            if (running > 100)
                std::this_thread::sleep_for(1s);
            return false;
        };
    }

    // Made by the work once its trap is set.
    std::string Ready(int stop) const { return (tools / ("ready-" + std::to_string(stop))).string(); }

    ::Test::TempDir tools;
};

// The agent as the first command of a pipeline typed at a shell with job
// control: `ovik --no-daemonize 2>&1 | tee agent.log`. The shell puts the
// pipeline in a process group of its own, led by the agent, with tee in it.
class Pipeline
{
  public:
    explicit Pipeline(const fs::path& folder) : m_status(folder / "status")
    {
        const std::string script = "set -m; \"$0\" --no-daemonize 2>&1 | tee '" +
                                   (folder / "agent.log").string() +
                                   "' >/dev/null; echo \"${PIPESTATUS[@]}\" > '" + m_status.string() + "'";
        const std::string program = ::Test::AgentProgram().string();
        m_shell = ::fork();
        if (m_shell == 0)
        {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl("/bin/bash", "bash", "-c", script.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Pipeline()
    {
        if (m_shell <= 0)
            return;
        if (m_agent > 0)
            ::Test::SignalOwnGroup(m_agent, SIGKILL);
        ::kill(m_shell, SIGKILL);
        ::waitpid(m_shell, nullptr, 0);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The agent, once the shell has started it: the shell's child that runs
    // the agent's program and leads its own group.
    pid_t Agent()
    {
        if (m_agent > 0 || m_shell <= 0)
            return m_agent;
        const std::string program = ::Test::AgentProgram().string();
        for (const pid_t child : ::Test::ChildrenOf(m_shell))
            if (::Test::ReadProcFile("/proc/" + std::to_string(child) + "/cmdline")
                        .rfind(program + '\0', 0) == 0 &&
                ::getpgid(child) == child)
                m_agent = child;
        return m_agent;
    }

    // The statuses the shell wrote once the pipeline ended (agent, tee), or
    // nothing while it runs.
    std::optional<std::string> Statuses()
    {
        int status = 0;
        if (!m_ended && ::waitpid(m_shell, &status, WNOHANG) == m_shell)
            m_ended = true;
        if (!m_ended)
            return std::nullopt;
        std::string text = ::Test::ReadAll(m_status);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

  private:
    fs::path m_status;
    pid_t m_shell = -1;
    pid_t m_agent = -1;
    bool m_ended = false;
};
} // namespace

TEST_P(StopReachEndToEnd, TheStopEndsAllOfTheWorkAndNothingElse)
{
    const Row row = GetParam();
    const std::string marker = Marker(row.work);
    // As on a real host, whose init reaps orphans at once: a process whose
    // ties were cut cannot hide behind a zombie that keeps a number reachable.
    // And 3,000 idle processes slow no other test's looks there.
    if (::Test::RanInOwnPidNamespace())
        return;
    if (row.hidden != Hidden::None)
    {
        const Util::WorkGroup::Places places = Util::WorkGroup::FindPlaces(
            ::Test::ReadProcFile("/proc/self/mountinfo"), ::Test::ReadProcFile("/proc/self/cgroup"));
        ASSERT_TRUE(MadeReadOnly(places.version2)) << std::strerror(errno);
        if (row.hidden == Hidden::All)
        {
            ASSERT_TRUE(MadeReadOnly(places.freezer)) << std::strerror(errno);
        }
    }
    const Util::WorkGroup::Way way = ExpectedWay();
    std::optional<::Test::IdleCrowd> crowd;
    if (row.work == Work::Overlap || row.work == Work::Loaded)
    {
        crowd.emplace(row.work == Work::Loaded ? 8000 : 3000);
        ASSERT_TRUE(crowd->Ready());
    }

    long long worst = 0;
    const int stops = ::Test::Rounds(row.stops);
    for (int stop = 1; stop <= stops; ++stop)
    {
        SCOPED_TRACE("stop " + std::to_string(stop));
        ::Test::RemoveLog();
        server->ClearRequests();
        std::optional<LauncherGroup> launcher;
        std::optional<SilentMount> silent;
        if (row.work == Work::LauncherGroup)
        {
            launcher.emplace(tools / ("notes-" + std::to_string(stop)));
            ASSERT_GT(launcher->Group(), 0);
        }
        if (row.work == Work::LauncherGroup || row.work == Work::Overlap)
        {
            silent.emplace(tools / "silent");
            ASSERT_TRUE(silent->Mounted()) << "no FUSE mount: " << std::strerror(errno);
        }
        const std::function<bool()> inFlight = Queue(row.work, stop);
        // The agent and its work on two processors, the test's own looks on all.
        std::optional<::Test::BusyProcessors> busy;
        if (row.work == Work::Loaded)
        {
            busy.emplace();
            ASSERT_TRUE(busy->Bound());
        }
        Agent agent({"--no-daemonize"}, {}, launcher ? launcher->Group() : 0);
        if (busy)
            busy->Release();
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s)) << Log();
        // A shell starting 1,100 children on a loaded two-core machine has
        // taken over two minutes.
        ASSERT_TRUE(WaitFor(inFlight, 300s)) << Log();
        if (row.work == Work::LauncherGroup || row.work == Work::Overlap)
            std::this_thread::sleep_for(1s); // the listing is well inside its wait

        // Busy only now: 1,000 starts on two busy processors take minutes.
        if (busy)
        {
            ASSERT_TRUE(busy->Spin());
            std::this_thread::sleep_for(1s);
        }
        const auto signalled = std::chrono::steady_clock::now();
        agent.Signal(row.signal);
        if (row.thenSigterm)
        {
            std::this_thread::sleep_for(500ms);
            agent.Signal(SIGTERM);
        }
        const std::optional<int> code = agent.Wait(60s);
        ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << Log();
        // Up to the reap that saw the agent's end (looked for every 20 ms):
        // the test's own look over the crowd after it is no part of the stop.
        worst = std::max<long long>(
            worst,
            std::chrono::duration_cast<std::chrono::milliseconds>(agent.EndedAt() - signalled).count());
        EXPECT_TRUE(::Test::StoppedInTime(worst)) << Log();
        EXPECT_EQ(*code, 0) << Log();
        // The way is logged once the stop's own end is over; the forced end,
        // should it come first (the overlapping rows, a heavily loaded
        // machine), ends the work its own way.
        if (!::Test::LogHas("The stop did not end in time"))
        {
            EXPECT_TRUE(::Test::LogHas(std::string("The stop ended the work through ") +
                                       Util::WorkGroup::WayText(way)))
                << Log();
        }
        // What the work left to the agent, for the stop's report.
        const std::string log = Log();
        std::size_t reaped = 0;
        for (std::size_t at = log.find("Reaped adopted process"); at != std::string::npos;
             at = log.find("Reaped adopted process", at + 1))
            ++reaped;
        std::cout << "adopted and reaped: " << reaped << "; the stop's way: " << Util::WorkGroup::WayText(way)
                  << std::endl;
        // SIGKILL has been sent to what ignored SIGTERM; the kernel ends it soon after.
        const bool trapped =
            row.work == Work::SessionChildForksOnAtTerm || row.work == Work::TrapStartsDetachedHelper;
        EXPECT_TRUE(WaitFor([&] { return ProcessesWith(marker).empty(); }, trapped ? 3s : 60s))
            << ProcessesWith(marker).size()
            << " processes of the work outlived the agent:" << Describe(ProcessesWith(marker)) << "\n"
            << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
        if (launcher)
        {
            // The orderly stop could not wait for the thread, and ended the process itself.
            if (row.signal == SIGINT)
            {
                EXPECT_TRUE(::Test::LogHas("Command threads still running at shutdown")) << Log();
            }
            EXPECT_TRUE(launcher->Untouched());
        }
        for (pid_t pid : ProcessesWith(marker))
            ::Test::SignalOwnProcess(pid, SIGKILL);
        if (HasFailure())
            break;
    }
    // For bench/daemon/stop-time.sh.
    std::cout << "stop time: " << worst << " ms" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StopReachEndToEnd,
    ::testing::Values(Row{"ForkingSessionChildInt", Work::ForkingSessionChild, SIGINT, 10},
                      Row{"ForkingSessionChildTerm", Work::ForkingSessionChild, SIGTERM, 10},
                      Row{"ManyChildrenInt", Work::ManyChildren, SIGINT, 3},
                      Row{"ManyChildrenTerm", Work::ManyChildren, SIGTERM, 3},
                      Row{"LauncherGroupInt", Work::LauncherGroup, SIGINT, 3},
                      Row{"LauncherGroupTerm", Work::LauncherGroup, SIGTERM, 3},
                      Row{"OverlapInt", Work::Overlap, SIGINT, 10},
                      Row{"OverlapIntThenTerm", Work::Overlap, SIGINT, 10, true},
                      Row{"SessionChildForksOnAtTermInt", Work::SessionChildForksOnAtTerm, SIGINT, 3},
                      Row{"SessionChildForksOnAtTermTerm", Work::SessionChildForksOnAtTerm, SIGTERM, 3},
                      Row{"TrapStartsDetachedHelperInt", Work::TrapStartsDetachedHelper, SIGINT, 3},
                      Row{"TrapStartsDetachedHelperTerm", Work::TrapStartsDetachedHelper, SIGTERM, 3},
                      Row{"TrapStartsDetachedHelperFreezerTerm", Work::TrapStartsDetachedHelper, SIGTERM, 2,
                          false, Hidden::Version2},
                      Row{"SessionChildForksOnAtTermLooksInt", Work::SessionChildForksOnAtTerm, SIGINT, 2,
                          false, Hidden::All},
                      // bench/daemon/stop-time.sh runs them again for its figures.
                      Row{"LoadedInt", Work::Loaded, SIGINT, 1}, Row{"LoadedTerm", Work::Loaded, SIGTERM, 1},
                      Row{"LoadedFreezerInt", Work::Loaded, SIGINT, 1, false, Hidden::Version2},
                      Row{"LoadedFreezerTerm", Work::Loaded, SIGTERM, 1, false, Hidden::Version2},
                      Row{"LoadedLooksInt", Work::Loaded, SIGINT, 1, false, Hidden::All},
                      Row{"LoadedLooksTerm", Work::Loaded, SIGTERM, 1, false, Hidden::All}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The agent leads the pipeline's group, which its shell made, and tee is in
// it: the stop must end the agent alone, so that tee ends at the end of its
// input. Stops that end through the forced end: a folder listing waits on a
// mount that does not answer, so that SIGINT's orderly stop ends the process
// itself; SIGTERM's path always does.
TEST_F(StopReachServer, AgentFirstInAShellPipelineLeavesTheRestOfItsGroupAlone)
{
    long long worst = 0;
    for (const int signal : {SIGTERM, SIGTERM, SIGTERM, SIGINT, SIGINT, SIGINT})
    {
        SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        ::Test::RemoveLog();
        server->ClearRequests();
        const ::Test::TempDir folder;
        SilentMount silent(folder / "silent");
        ASSERT_TRUE(silent.Mounted()) << "no FUSE mount: " << std::strerror(errno);
        server->AnswerOnce(
            "RegisterLinuxComputer",
            Answer("RegisterLinuxComputer", Request("GET_FOLDER_CONTENT", (folder / "silent").string())));
        Pipeline pipeline(folder.Path());
        ASSERT_TRUE(WaitFor([&] { return pipeline.Agent() > 0; }, 60s)) << "the shell started no agent";
        ASSERT_TRUE(WaitFor([] { return ::Test::LogHas("Get folder content for path"); }, 60s)) << Log();
        std::this_thread::sleep_for(1s); // the listing is well inside its wait

        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pipeline.Agent(), signal);
        std::optional<std::string> statuses;
        ASSERT_TRUE(WaitFor([&] { return (statuses = pipeline.Statuses()).has_value(); }, 60s))
            << "the pipeline did not end\n"
            << Log();
        const long long milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count();
        worst = std::max(worst, milliseconds);
        // The agent's status, then tee's: 131 is SIGQUIT's.
        EXPECT_EQ(*statuses, "0 0") << Log();
        EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
        if (HasFailure())
            break;
    }
    std::cout << "stop time: " << worst << " ms" << std::endl;
}
