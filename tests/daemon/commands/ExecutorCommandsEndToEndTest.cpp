// The command layer on its whole road: the real ovik program in the sandbox
// receives trackable commands, workflow variable requests and messages to users
// from the loopback management server and answers on the wire.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/PidNamespace.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"
#include "util/Archive.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <pwd.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name;
    std::string arguments;
};

std::string Packed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::string XmlText(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   XmlText(command.arguments) + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

class ExecutorEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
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
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void FirstRegistrationCommands(const std::vector<Command>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
    }

    std::vector<std::string> Bodies(const std::string& operation, std::size_t count)
    {
        std::vector<std::string> bodies;
        WaitFor(
            [&]
            {
                bodies.clear();
                for (const auto& request : server->Requests(operation))
                    bodies.push_back(request.body);
                return bodies.size() >= count;
            },
            60s);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

TEST_F(ExecutorEndToEnd, TrackableCommandRunsOnceAndIsReportedAgainOnRequest)
{
    FirstRegistrationCommands({{"RUN_TRACKABLE_COMMAND", "2.ab3.34221.7.echo hi4.true4.true"}});
    Agent agent;

    const std::string outcome =
        "<ns1:Id>ab</ns1:Id><ns1:Outcome>true</ns1:Outcome><ns1:Output>hi</ns1:Output>"
        "<ns1:IsMissingCommand>false</ns1:IsMissingCommand>";
    auto bodies = Bodies("SetTrackableCommandOutcome", 1);
    ASSERT_EQ(bodies.size(), 1u) << Log();
    EXPECT_NE(bodies[0].find(outcome), std::string::npos) << bodies[0];

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_TRACKABLE_COMMAND_STATUS", "ab"}}));
    bodies = Bodies("SetTrackableCommandOutcome", 2);
    ASSERT_EQ(bodies.size(), 2u) << Log();
    EXPECT_NE(bodies[1].find(outcome), std::string::npos) << bodies[1];

    // The agent logs with its debug switch on; the command text still stays out.
    const std::string log = Log();
    EXPECT_NE(log.find("Executing trackable command ab (ExecuteShell) now"), std::string::npos) << log;
    EXPECT_EQ(log.find("echo hi"), std::string::npos) << log;
}

TEST_F(ExecutorEndToEnd, WorkflowVariablesAreReportedAsActionStatuses)
{
    FirstRegistrationCommands({{"WF_GET_VARIABLE", Packed({"act-0", "0", R"({"AppNames":["ovik"]})"})},
                               {"WF_GET_VARIABLE", Packed({"act-5", "5", "{}"})}});
    Agent agent;

    const auto bodies = Bodies("SetAutomationWorkflowActionStatus", 2);
    ASSERT_EQ(bodies.size(), 2u) << Log();
    // The agent itself runs, as a program whose file name is ovik.
    EXPECT_NE(
        bodies[0].find("<ns1:Identifier>act-0</ns1:Identifier><ns1:ActionType>GetVariable</ns1:ActionType>"
                       "<ns1:Outcome>true</ns1:Outcome><ns1:Result>{\"Type\":0,\"Value\":true}</ns1:Result>"),
        std::string::npos)
        << bodies[0];
    EXPECT_NE(
        bodies[1].find("<ns1:Identifier>act-5</ns1:Identifier><ns1:ActionType>GetVariable</ns1:ActionType>"
                       "<ns1:Outcome>false</ns1:Outcome><ns1:Result>Get Device Value type (5) cannot be "
                       "recognized by the current agent version</ns1:Result>"),
        std::string::npos)
        << bodies[1];
}

// A new identifier is used by every later report of the command layer, which
// lives on across the change.
TEST_F(ExecutorEndToEnd, ReportsAfterANewIdentifierCarryIt)
{
    const std::string oldId = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    ::Test::WriteAll("/var/ovik/ovik.id", "# DO NOT CHANGE THIS! Device ID\n" + oldId);
    FirstRegistrationCommands({{"CHANGE_UNIQUE_IDENTIFIER", ""},
                               {"RUN_TRACKABLE_COMMAND", "2.ab3.34221.7.echo hi4.true4.true"},
                               {"WF_GET_VARIABLE", Packed({"act-5", "5", "{}"})}});
    Agent agent;

    const auto outcomes = Bodies("SetTrackableCommandOutcome", 1);
    const auto statuses = Bodies("SetAutomationWorkflowActionStatus", 1);
    ASSERT_EQ(outcomes.size(), 1u) << Log();
    ASSERT_EQ(statuses.size(), 1u) << Log();
    std::smatch match;
    const std::string idFile = ::Test::ReadAll("/var/ovik/ovik.id");
    ASSERT_TRUE(std::regex_search(idFile, match, std::regex("[0-9A-F-]{36}"))) << idFile;
    const std::string newId = match.str();
    ASSERT_NE(newId, oldId);
    for (const std::string& body : {outcomes[0], statuses[0]})
    {
        EXPECT_NE(body.find(">" + newId + "<"), std::string::npos) << body;
        EXPECT_EQ(body.find(oldId), std::string::npos) << body;
    }
}

// A stand-in wall on the agent's search path records what it was given.
TEST_F(ExecutorEndToEnd, MessageTextReachesWallAsTextOnly)
{
    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path received = dir / "received";
    ::Test::WriteAll(dir / "bin/wall", "#!/bin/sh\ncat > '" + received.string() + "'\n");
    fs::permissions(dir / "bin/wall", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);

    const fs::path marker = dir / "MARKER";
    const std::string message = "'; touch " + marker.string() + "; '";
    FirstRegistrationCommands({{"SEND_MESSAGE_TO_ALL_LOGGED_IN_USERS", message}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    ASSERT_TRUE(WaitFor([&] { return ::Test::ReadAll(received) == message + "\n"; }, 60s)) << Log();
    EXPECT_FALSE(fs::exists(marker));
    const std::string log = Log();
    EXPECT_NE(log.find("Received request Send message to all logged in users"), std::string::npos) << log;
    EXPECT_EQ(log.find("touch"), std::string::npos) << log;
}

namespace
{
struct utmpx Session(pid_t pid, const char* user, const char* line)
{
    struct utmpx record;
    std::memset(&record, 0, sizeof record);
    record.ut_type = USER_PROCESS;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    std::strncpy(record.ut_id, user, sizeof record.ut_id);
    record.ut_tv.tv_sec = 1'700'000'000;
    return record;
}

// Accounts the agent and the tools look up by name: the sandbox's /etc is a
// throw-away overlay, so the machine's own account database is never touched.
void AddAccounts(const std::string& lines)
{
    ::Test::WriteAll("/etc/passwd", ::Test::ReadAll("/etc/passwd") + lines);
}
} // namespace

// Sessions without a terminal ("-", "?") in a session database of the test's
// making: a log-off ends such a session alone, by its own session if at all, and never
// hands such a text to "pkill -t" or to the terminal column of loginctl, where
// it stands for every process or session without a terminal. Stand-in
// loginctl and pkill on the agent's search path record their arguments.
TEST_F(ExecutorEndToEnd, LogOffOfSessionsWithoutATerminalEndsThoseSessionsAlone)
{
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 1 << 20);
    AddAccounts("alice:x:4701:4701::/nonexistent:/usr/sbin/nologin\n"
                "bob:x:4702:4702::/nonexistent:/usr/sbin/nologin\n"
                "carol:x:4703:4703::/nonexistent:/usr/sbin/nologin\n");
    const std::vector<struct utmpx> sessions = {Session(4001, "alice", "pts/1"), Session(4002, "bob", "-"),
                                                Session(4003, "carol", "?")};
    ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(sessions.data()),
                                              sessions.size() * sizeof(struct utmpx)));

    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path calls = dir / "calls";
    // The listing of a recent systemd: sessions without a terminal show "-".
    ::Test::WriteAll(dir / "bin/loginctl",
                     "#!/bin/sh\necho \"loginctl $*\" >> '" + calls.string() +
                         "'\n[ \"$1\" = list-sessions ] && printf '%s\\n' "
                         "'SESSION  UID USER  SEAT  LEADER CLASS TTY   IDLE SINCE' "
                         "'      1 1000 alice seat0 4001   user  pts/1 no   -' "
                         "'      2 1001 bob   -     4002   user  -     no   -' "
                         "'      3 1002 carol -     4003   user  -     no   -'\nexit 0\n");
    ::Test::WriteAll(dir / "bin/pkill", "#!/bin/sh\necho \"pkill $*\" >> '" + calls.string() + "'\n");
    fs::permissions(dir / "bin/loginctl", fs::perms::owner_all);
    fs::permissions(dir / "bin/pkill", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);

    FirstRegistrationCommands({{"LOGOFF_USER", "4002"}, {"LOGOFF_USER", "4003"}, {"LOGOFF_ALL_USERS", ""}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    // No process of bob or carol leads a session: their records name no
    // session that may be ended, whatever process holds those numbers.
    const std::string expected = "loginctl list-sessions\n"
                                 "loginctl list-sessions\n"
                                 "loginctl terminate-user 4701\n"
                                 "loginctl terminate-user 4702\n"
                                 "loginctl terminate-user 4703\n"
                                 "pkill -SIGHUP -u 4701 -t pts/1\n";
    EXPECT_TRUE(WaitFor([&] { return ::Test::ReadAll(calls).size() >= expected.size(); }, 60s)) << Log();
    // Anything more would come within the publish interval.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(::Test::ReadAll(calls), expected) << Log();
}

namespace
{
// The processes the test starts live in a PID namespace of their own
// (::Test::PidNamespace), which the real pkill and the agent alone see.
// loginctl would reach the machine's own sessions: a stand-in first on the
// search path records its calls. Returns the file of its calls and the
// search path before, which the test sets again once the agent has started.
std::pair<fs::path, std::string> StandInLoginctl(const fs::path& dir)
{
    fs::create_directories(dir / "bin");
    const fs::path calls = dir / "calls";
    ::Test::WriteAll(dir / "bin/loginctl", "#!/bin/sh\necho \"loginctl $*\" >> '" + calls.string() + "'\n");
    fs::permissions(dir / "bin/loginctl", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    return {calls, path};
}

using ::Test::PidNamespace;

bool Running(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}
} // namespace

// Records that a crashed session left behind, on ":0", "-" and "?", whose
// numbers now lead sessions of other users (another user id, root, nobody):
// the real pkill in a private PID namespace hangs none of them up, on a
// log-off of that session or of everybody, while the user's genuine session
// without a terminal is still ended.
TEST_F(ExecutorEndToEnd, LogOffLeavesSessionsThatStaleRecordsNameAlone)
{
    const struct passwd* account = getpwnam("daemon");
    if (!account)
        GTEST_SKIP() << "no daemon account to log on as";
    const uid_t user = account->pw_uid;
    const gid_t group = account->pw_gid;
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 1 << 20);

    ::Test::TempDir dir;
    const auto [calls, path] = StandInLoginctl(dir.Path());

    PidNamespace space;
    const PidNamespace::Leader others[] = {space.StartSessionLeader(4242, 4242),
                                           space.StartSessionLeader(0, 0),
                                           space.StartSessionLeader(65534, 65534)};
    const auto genuine = space.StartSessionLeader(user, group);
    for (const auto& leader : others)
        ASSERT_GT(leader.inside, 1);
    ASSERT_GT(genuine.inside, 1);

    const auto record = [](pid_t pid, const char* line, std::time_t logon)
    {
        struct utmpx entry = Session(pid, "daemon", line);
        entry.ut_tv.tv_sec = logon;
        return entry;
    };
    const std::time_t now = std::time(nullptr);
    const std::time_t dayBefore = now - 24 * 3600;
    const std::vector<struct utmpx> sessions = {
        record(others[0].inside, ":0", dayBefore), record(others[1].inside, "-", dayBefore),
        record(others[2].inside, "?", dayBefore), record(genuine.inside, ":1", now + 1)};
    ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(sessions.data()),
                                              sessions.size() * sizeof(struct utmpx)));

    std::vector<Command> commands;
    for (const auto& leader : others)
        commands.push_back({"LOGOFF_USER", std::to_string(leader.inside)});
    commands.push_back({"LOGOFF_ALL_USERS", ""});
    FirstRegistrationCommands(commands);
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    // The log-off of everybody comes last and ends the genuine session.
    const auto wait = ::Test::AgentIsInstrumented() ? 300s : 60s;
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(genuine.outside, &status, WNOHANG) == genuine.outside; }, wait))
        << Log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    for (const auto& leader : others)
        EXPECT_TRUE(Running(leader.outside)) << "process " << leader.inside << "\n" << Log();
    const std::string log = Log();
    for (const auto& leader : others)
        EXPECT_NE(log.find("Skipped the stale session record " + std::to_string(leader.inside)),
                  std::string::npos)
            << log;
}

// Logins made of digits, as a directory of staff numbers gives them: "1234" is
// the user 50123, and the user whose number is 1234 is "other". Each has a
// session without a terminal. A log-off of 1234's session ends it alone with
// the real pkill, a log-off of a record that the agent skips (its number leads
// root's session) names the reason, and a log-off of everybody names both
// users to loginctl by number.
TEST_F(ExecutorEndToEnd, LogOffOfANumericLoginEndsItsOwnSessionAlone)
{
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 1 << 20);
    AddAccounts("1234:x:50123:50123::/nonexistent:/usr/sbin/nologin\n"
                "other:x:1234:1234::/nonexistent:/usr/sbin/nologin\n");
    const struct passwd* numeric = getpwnam("1234");
    ASSERT_TRUE(numeric && numeric->pw_uid == 50123) << "the sandbox's account database is not read";

    ::Test::TempDir dir;
    const auto [calls, path] = StandInLoginctl(dir.Path());

    PidNamespace space;
    const auto own = space.StartSessionLeader(50123, 50123);
    const auto other = space.StartSessionLeader(1234, 1234);
    const auto root = space.StartSessionLeader(0, 0);
    for (const auto& leader : {own, other, root})
        ASSERT_GT(leader.inside, 1);
    const auto record = [](pid_t pid, const char* user, std::time_t logon)
    {
        struct utmpx entry = Session(pid, user, "-");
        entry.ut_tv.tv_sec = logon;
        return entry;
    };
    const std::time_t now = std::time(nullptr);
    const std::vector<struct utmpx> sessions = {record(own.inside, "1234", now + 1),
                                                record(other.inside, "other", now + 1),
                                                record(root.inside, "1234", now - 24 * 3600)};
    ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(sessions.data()),
                                              sessions.size() * sizeof(struct utmpx)));

    FirstRegistrationCommands(
        {{"LOGOFF_USER", std::to_string(own.inside)}, {"LOGOFF_USER", std::to_string(root.inside)}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    // The commands run in order: the second's answer comes after the first's hang-up.
    const auto wait = ::Test::AgentIsInstrumented() ? 300s : 60s;
    const std::string refused = "Skipped the stale session record " + std::to_string(root.inside) +
                                " of the user 1234: the process belongs to another user";
    ASSERT_TRUE(WaitFor([&] { return Log().find(refused) != std::string::npos; }, wait)) << Log();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(own.outside, &status, WNOHANG) == own.outside; }, 10s)) << Log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    EXPECT_TRUE(Running(other.outside)) << Log();
    EXPECT_TRUE(Running(root.outside)) << Log();

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"LOGOFF_ALL_USERS", ""}}));
    ASSERT_TRUE(WaitFor([&] { return waitpid(other.outside, &status, WNOHANG) == other.outside; }, wait))
        << Log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    EXPECT_TRUE(Running(root.outside)) << Log();
    EXPECT_EQ(::Test::ReadAll(calls), "loginctl list-sessions\n"
                                      "loginctl list-sessions\n"
                                      "loginctl terminate-user 1234\n"
                                      "loginctl terminate-user 50123\n")
        << Log();
}

namespace
{
// A terminal of the test's own, held open until the object goes: its master's
// end would hang up the session on it.
class Terminal
{
  public:
    Terminal()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64] = {};
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof name) != 0)
            throw std::runtime_error("cannot open a terminal");
        m_path = name;
    }
    ~Terminal() { close(m_master); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    const std::string& Path() const { return m_path; }
    // As the session database names it: "pts/3".
    std::string Line() const { return m_path.substr(std::strlen("/dev/")); }

  private:
    int m_master = -1;
    std::string m_path;
};

// Hides every loginctl along the search path behind a file that is not
// executable, for as long as the object lives.
class NoLoginctl
{
  public:
    explicit NoLoginctl(const fs::path& dir) : m_blank(dir / "no-loginctl")
    {
        ::Test::WriteAll(m_blank, "");
        fs::permissions(m_blank, fs::perms::owner_read | fs::perms::owner_write);
        std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
        for (std::string folder; std::getline(path, folder, ':');)
        {
            const fs::path tool = fs::path(folder) / "loginctl";
            std::error_code error;
            if (!fs::is_regular_file(tool, error))
                continue;
            const fs::path real = fs::canonical(tool, error);
            if (!error && std::find(m_hidden.begin(), m_hidden.end(), real) == m_hidden.end() &&
                mount(m_blank.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) == 0)
                m_hidden.push_back(real);
        }
    }
    ~NoLoginctl()
    {
        for (const auto& tool : m_hidden)
            umount2(tool.c_str(), MNT_DETACH);
    }
    NoLoginctl(const NoLoginctl&) = delete;
    NoLoginctl& operator=(const NoLoginctl&) = delete;

  private:
    fs::path m_blank;
    std::vector<fs::path> m_hidden;
};

std::size_t LogCount(const std::string& text)
{
    const std::string log = Log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}
} // namespace

// A log-off of everybody with five live sessions on terminals of their own
// (one user with two) and a record that a crashed session left behind: its
// user has no process left, and its terminal is now olga's, who has no
// record. Without loginctl the real pkill finds nothing of the record's user
// on that terminal; with a stand-in loginctl, which knows the users with live
// sessions alone, the record's user is not logged in. Either way every live
// session is hung up, olga's is left alone, and the log-off succeeds.
TEST_F(ExecutorEndToEnd, LogOffOfEverybodyEndsEveryLiveSessionBesideAStaleRecord)
{
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 1 << 20);
    AddAccounts("alice:x:4711:4711::/nonexistent:/usr/sbin/nologin\n"
                "bob:x:4712:4712::/nonexistent:/usr/sbin/nologin\n"
                "carol:x:4713:4713::/nonexistent:/usr/sbin/nologin\n"
                "dave:x:4714:4714::/nonexistent:/usr/sbin/nologin\n"
                "gina:x:4715:4715::/nonexistent:/usr/sbin/nologin\n"
                "olga:x:4716:4716::/nonexistent:/usr/sbin/nologin\n");
    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    auto hidden = std::make_unique<NoLoginctl>(dir.Path());

    PidNamespace space;
    const Terminal olgas;
    const auto olga = space.StartOnTerminal(olgas.Path(), 4716, 4716);
    ASSERT_GT(olga.inside, 1);
    const char* const owners[] = {"alice", "alice", "bob", "carol", "dave"};
    const auto logOn = [&](std::vector<std::unique_ptr<Terminal>>& terminals)
    {
        std::vector<PidNamespace::Leader> sessions;
        std::vector<struct utmpx> records;
        for (const char* owner : owners)
        {
            const struct passwd* account = getpwnam(owner);
            terminals.push_back(std::make_unique<Terminal>());
            sessions.push_back(
                space.StartOnTerminal(terminals.back()->Path(), account->pw_uid, account->pw_gid));
            records.push_back(Session(sessions.back().inside, owner, terminals.back()->Line().c_str()));
        }
        // gina's session on olga's terminal ended without its record.
        records.push_back(Session(4242, "gina", olgas.Line().c_str()));
        ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(records.data()),
                                                  records.size() * sizeof(struct utmpx)));
        return sessions;
    };
    const auto wait = ::Test::AgentIsInstrumented() ? 300s : 60s;
    const auto allHungUp = [&](const std::vector<PidNamespace::Leader>& sessions, std::size_t answers)
    {
        for (const auto& session : sessions)
        {
            int status = 0;
            EXPECT_TRUE(
                WaitFor([&] { return waitpid(session.outside, &status, WNOHANG) == session.outside; }, wait))
                << "process " << session.inside << "\n"
                << Log();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
        }
        const std::string answered = "Trackable command LogOffAllUsers finished with ";
        EXPECT_TRUE(WaitFor([&] { return LogCount(answered) >= answers; }, wait)) << Log();
        EXPECT_EQ(LogCount(answered + "success"), answers) << Log();
        EXPECT_TRUE(Running(olga.outside)) << Log();
    };

    std::vector<std::unique_ptr<Terminal>> terminals;
    auto sessions = logOn(terminals);
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    FirstRegistrationCommands({{"LOGOFF_ALL_USERS", ""}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);
    {
        SCOPED_TRACE("without loginctl");
        allHungUp(sessions, 1);
    }

    // The stand-in is found by the next log-off.
    hidden.reset();
    sessions = logOn(terminals);
    const fs::path calls = dir / "calls";
    ::Test::WriteAll(
        dir / "bin/loginctl",
        "#!/bin/sh\necho \"loginctl $*\" >> '" + calls.string() +
            "'\ncase \"$*\" in\n"
            "'terminate-user 4715') echo 'Failed to terminate user: User gina is not logged in.' >&2; "
            "exit 1;;\n"
            "'--no-legend list-users') printf '%s\\n' '4711 alice' '4712 bob' '4713 carol' '4714 dave' "
            "'4716 olga';;\nesac\nexit 0\n");
    fs::permissions(dir / "bin/loginctl", fs::perms::owner_all);
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"LOGOFF_ALL_USERS", ""}}));
    {
        SCOPED_TRACE("with loginctl");
        allHungUp(sessions, 2);
    }
    EXPECT_EQ(::Test::ReadAll(calls), "loginctl terminate-user 4711\n"
                                      "loginctl terminate-user 4712\n"
                                      "loginctl terminate-user 4713\n"
                                      "loginctl terminate-user 4714\n"
                                      "loginctl terminate-user 4715\n"
                                      "loginctl --no-legend list-users\n")
        << Log();
    EXPECT_NE(Log().find("Skipped the user gina: loginctl lists no session of it"), std::string::npos)
        << Log();
}

namespace
{
// A tar of one file, "hello.txt", as its raw bytes.
std::string TarOfOneFile(const fs::path& dir, const std::string& content)
{
    ::Test::WriteAll(dir / "hello.txt", content);
    Util::CreateArchive(Util::ArchiveFormat::TarGzip, dir / "hello.txt", dir / "hello.tar.gz");
    std::string tar;
    Util::GzipDecompress(tar, ::Test::ReadAll(dir / "hello.tar.gz"));
    return tar;
}

std::string Outcome(const std::string& body)
{
    std::smatch match;
    if (std::regex_search(body, match,
                          std::regex("<ns1:Id>([^<]*)</ns1:Id><ns1:Outcome>([a-z]*)</ns1:Outcome>")))
        return match[1].str() + " " + match[2].str();
    return "<absent>";
}
} // namespace

// An archive that only an outside program unpacks (lzop, without its library
// in libarchive): a stand-in lzop first on the agent's search path strips the
// signature and leaves a helper holding its output a moment after it ended,
// as a wrapper script may. libarchive waits for the program it started; the
// agent reaps every child it did not register, and took that status from it
// ("Child process exited badly"). Each unpack is refused by name and no such
// program runs; an archive of a filter built into the library is unpacked
// beside them.
TEST_F(ExecutorEndToEnd, UnzipOfAnArchiveThatNeedsAnOutsideProgram)
{
    constexpr int Unzips = 50;
    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path runs = dir / "runs";
    ::Test::WriteAll(dir / "bin/lzop", "#!/bin/sh\necho \"lzop $*\" >> '" + runs.string() +
                                           "'\ntail -c +10\n(sleep 0.2) &\nexit 0\n");
    fs::permissions(dir / "bin/lzop", fs::perms::owner_all);
    const std::string tar = TarOfOneFile(dir.Path(), "hello\n");
    ::Test::WriteAll(dir / "hello.tar.lzo", std::string("\x89LZO\0\r\n\x1a\n", 9) + tar);

    std::vector<Command> commands;
    for (int unzip = 0; unzip < Unzips; ++unzip)
        commands.push_back(
            {"RUN_TRACKABLE_COMMAND", Packed({"lzo" + std::to_string(unzip), "352",
                                              Packed({(dir / "hello.tar.lzo").string(),
                                                      (dir / ("out" + std::to_string(unzip))).string()})})});
    commands.push_back(
        {"RUN_TRACKABLE_COMMAND",
         Packed({"gz", "352", Packed({(dir / "hello.tar.gz").string(), (dir / "gz").string()})})});
    FirstRegistrationCommands(commands);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    const auto bodies = Bodies("SetTrackableCommandOutcome", Unzips + 1);
    ASSERT_EQ(bodies.size(), Unzips + 1u) << Log();
    std::set<std::string> outcomes;
    for (const auto& body : bodies)
        outcomes.insert(Outcome(body));
    std::set<std::string> expected = {"gz true"};
    for (int unzip = 0; unzip < Unzips; ++unzip)
        expected.insert("lzo" + std::to_string(unzip) + " false");
    EXPECT_EQ(outcomes, expected) << Log();
    EXPECT_EQ(::Test::ReadAll(dir / "gz/hello.txt"), "hello\n");

    const std::string log = Log();
    EXPECT_EQ(log.find("exited badly"), std::string::npos) << log;
    const std::string refusal = "Refusing archive file " + (dir / "hello.tar.lzo").string() +
                                ": it is compressed with lzop, which libarchive here reads only through an "
                                "outside program";
    std::size_t refused = 0;
    for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1))
        ++refused;
    EXPECT_EQ(refused, std::size_t(Unzips)) << log;
    EXPECT_EQ(::Test::ReadAll(runs), "") << "the outside program ran";
}

// A log-off of everybody where loginctl cannot be used: it cannot reach its
// bus (every call fails), or it lists the users and is denied their end. The
// real pkill hangs up every live session (alice's two, bob's); the log-off
// answers from that and succeeds, and olga, who has no record, keeps hers.
TEST_F(ExecutorEndToEnd, LogOffOfEverybodyWhereLoginctlCannotBeUsed)
{
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 1 << 20);
    AddAccounts("alice:x:4731:4731::/nonexistent:/usr/sbin/nologin\n"
                "bob:x:4732:4732::/nonexistent:/usr/sbin/nologin\n"
                "olga:x:4736:4736::/nonexistent:/usr/sbin/nologin\n");
    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path calls = dir / "calls";
    const struct
    {
        const char* name;
        const char* answer;
    } loginctls[] = {
        {"no bus", "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1"},
        {"access denied",
         "if [ \"$1\" = --no-legend ]; then printf '%s\\n' '4731 alice' '4732 bob' '4736 olga'; exit 0; fi\n"
         "echo 'Failed to terminate user: Access denied' >&2; exit 1"},
    };
    const auto installLoginctl = [&](const char* answer)
    {
        ::Test::WriteAll(dir / "bin/loginctl",
                         "#!/bin/sh\necho \"loginctl $*\" >> '" + calls.string() + "'\n" + answer + "\n");
        fs::permissions(dir / "bin/loginctl", fs::perms::owner_all);
    };

    PidNamespace space;
    const Terminal olgas;
    const auto olga = space.StartOnTerminal(olgas.Path(), 4736, 4736);
    ASSERT_GT(olga.inside, 1);
    std::vector<std::unique_ptr<Terminal>> terminals;
    const auto logOn = [&]
    {
        std::vector<PidNamespace::Leader> sessions;
        std::vector<struct utmpx> records;
        for (const char* owner : {"alice", "alice", "bob"})
        {
            const struct passwd* account = getpwnam(owner);
            terminals.push_back(std::make_unique<Terminal>());
            sessions.push_back(
                space.StartOnTerminal(terminals.back()->Path(), account->pw_uid, account->pw_gid));
            records.push_back(Session(sessions.back().inside, owner, terminals.back()->Line().c_str()));
        }
        ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(records.data()),
                                                  records.size() * sizeof(struct utmpx)));
        return sessions;
    };

    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    installLoginctl(loginctls[0].answer);
    auto sessions = logOn();
    setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    FirstRegistrationCommands({{"LOGOFF_ALL_USERS", ""}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);
    const auto wait = ::Test::AgentIsInstrumented() ? 300s : 60s;
    const std::string answered = "Trackable command LogOffAllUsers finished with ";
    for (std::size_t round = 0; round < std::size(loginctls); ++round)
    {
        SCOPED_TRACE(loginctls[round].name);
        if (round > 0)
        {
            installLoginctl(loginctls[round].answer);
            sessions = logOn();
            server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"LOGOFF_ALL_USERS", ""}}));
        }
        for (const auto& session : sessions)
        {
            int status = 0;
            EXPECT_TRUE(
                WaitFor([&] { return waitpid(session.outside, &status, WNOHANG) == session.outside; }, wait))
                << "process " << session.inside << "\n"
                << Log();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
        }
        EXPECT_TRUE(WaitFor([&] { return LogCount(answered) >= round + 1; }, wait)) << Log();
        EXPECT_EQ(LogCount(answered + "success"), round + 1) << Log();
        EXPECT_TRUE(Running(olga.outside)) << Log();
    }
    // Each log-off tried loginctl first; the listing is read at its first refusal.
    const std::string tried = "loginctl terminate-user 4731\nloginctl --no-legend list-users\n"
                              "loginctl terminate-user 4732\n";
    EXPECT_EQ(::Test::ReadAll(calls), tried + tried);
}

// Ten thousand records on as many terminals that a crashed session manager
// left behind for carl, who has no process left, and dora's live session. The
// log-off runs off the main thread: registrations go on while it runs (each
// hang-up made slow by a wrapper around the real pkill). It hangs up each user
// once, not each record, and dora's session ends.
TEST_F(ExecutorEndToEnd, LogOffOfTenThousandStaleRecords)
{
    constexpr int Stale = 10000;
    const fs::path realPkill = "/usr/bin/pkill";
    if (!fs::exists(realPkill))
        GTEST_SKIP() << "no pkill at " << realPkill;
    ASSERT_EQ(fs::read_symlink("/var/run"), "/run") << "the session database must be under /run";
    ::Test::TinyTmpfs run("/run", 8 << 20);
    AddAccounts("carl:x:4741:4741::/nonexistent:/usr/sbin/nologin\n"
                "dora:x:4742:4742::/nonexistent:/usr/sbin/nologin\n");
    ::Test::TempDir dir;
    const auto [loginctlCalls, path] = StandInLoginctl(dir.Path());
    const fs::path hangUps = dir / "hang-ups";
    ::Test::WriteAll(dir / "bin/pkill", "#!/bin/sh\necho \"pkill $*\" >> '" + hangUps.string() +
                                            "'\nsleep 2\nexec " + realPkill.string() + " \"$@\"\n");
    fs::permissions(dir / "bin/pkill", fs::perms::owner_all);

    PidNamespace space;
    const Terminal doras;
    const auto dora = space.StartOnTerminal(doras.Path(), 4742, 4742);
    ASSERT_GT(dora.inside, 1);
    std::vector<struct utmpx> records;
    for (int record = 0; record < Stale; ++record)
        records.push_back(Session(5000 + record, "carl", ("pts/" + std::to_string(1000 + record)).c_str()));
    records.push_back(Session(dora.inside, "dora", doras.Line().c_str()));
    ::Test::WriteAll("/run/utmp", std::string(reinterpret_cast<const char*>(records.data()),
                                              records.size() * sizeof(struct utmpx)));

    FirstRegistrationCommands({{"LOGOFF_ALL_USERS", ""}});
    Agent agent;
    setenv("PATH", path.c_str(), 1);

    const auto wait = ::Test::AgentIsInstrumented() ? 300s : 60s;
    ASSERT_TRUE(WaitFor([&] { return !::Test::ReadAll(hangUps).empty(); }, wait)) << Log();
    const std::size_t registrationsAtTheFirstHangUp = server->Count("RegisterOnline");
    const std::string answered = "Trackable command LogOffAllUsers finished with ";
    ASSERT_TRUE(WaitFor([&] { return LogCount(answered) >= 1; }, wait)) << Log();
    const std::size_t registrationsAtTheAnswer = server->Count("RegisterOnline");
    EXPECT_EQ(LogCount(answered + "success"), 1u) << Log();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(dora.outside, &status, WNOHANG) == dora.outside; }, wait));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;

    const auto lines = Util::SplitString(::Test::ReadAll(hangUps), '\n');
    std::size_t runs = 0;
    for (const auto& line : lines)
        runs += !line.empty();
    std::cout << "hang-ups: " << runs << ", registrations while they ran: "
              << registrationsAtTheAnswer - registrationsAtTheFirstHangUp << std::endl;
    EXPECT_LE(runs, 8u) << "one hang-up per user, its terminals in a few lists";
    EXPECT_GE(registrationsAtTheAnswer, registrationsAtTheFirstHangUp + 2) << "the publish loop waited";
}
