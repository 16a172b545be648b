// The command executor: what each command type runs (argument vectors and
// standard input through the fake process factory, real programs where the
// shell or the kernel matter), its results and its log lines.

#include "core/CommandExecutor.h"

#include "tests/core/FakeCommandLayer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"
#include "util/FileDownloader.h"
#include "util/FileSystem.h"
#include "util/ProcessFactory.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"
#include "util/UtilFactory.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace
{
std::string Packed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::vector<std::string> Errors(const ::Test::LogCapture& log)
{
    return log.Messages(boost::log::trivial::error);
}

class CommandExecutorTest : public ::testing::Test
{
  protected:
    CommandExecutorTest()
    {
        auto drives = std::make_unique<::Test::CannedDrives>();
        this->drives = drives.get();
        dataSource.drives = std::move(drives);
        auto os = std::make_unique<::Test::CannedUsers>();
        this->users = os.get();
        dataSource.os = std::move(os);
    }

    Core::CommandExecutor& Executor()
    {
        if (!executor)
            executor = std::make_unique<Core::CommandExecutor>(core, utilFactory, dataSource, "comp-1", 0);
        return *executor;
    }

    CommandExecutionResult Run(CommandType type, const std::string& parameters)
    {
        return Executor().Execute(type, parameters);
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory utilFactory{system};
    ::Test::FakeDataSource dataSource;
    ::Test::CannedDrives* drives = nullptr;
    ::Test::CannedUsers* users = nullptr;
    ::Test::FakeCoreFactory core;
    std::unique_ptr<Core::CommandExecutor> executor;
};

// The real process layer, for what only a real shell and kernel show.
class RealProcessExecutorTest : public CommandExecutorTest
{
  protected:
    RealProcessExecutorTest()
    {
        executor = std::make_unique<Core::CommandExecutor>(core, realFactory, dataSource, "comp-1", 0);
    }
    const Util::UtilFactory realFactory;
};

bool IsRunning(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

pid_t StartProgram(const fs::path& program)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}
} // namespace

TEST_F(RealProcessExecutorTest, ShellResultsFollowTheExitCode)
{
    const struct
    {
        std::string commandLine;
        bool returnOutput;
        CommandExecutionStatus status;
        std::optional<std::string> message;
    } cases[] = {
        {"exit 3", false, CommandExecutionStatus::Failure, "Process exited with code 3"},
        {"kill -9 $$", false, CommandExecutionStatus::Failure, "Process exited with code 137"},
        {"printf '  hi\\n'", true, CommandExecutionStatus::Success, "hi"},
        {"printf '  hi\\n'", false, CommandExecutionStatus::Success, std::nullopt},
        {"pwd", true, CommandExecutionStatus::Success, "/tmp"},
        // Leaves a child holding the output: the run ends, and its log line names no script text.
        {"sleep 2 & echo s3cr3t", true, CommandExecutionStatus::Success, "s3cr3t"},
        // The shell would see only the text before the NUL: refused.
        {std::string("exit 0\0; exit 4", 15), true, CommandExecutionStatus::Failure,
         "Failed to launch commandline"},
    };
    ::Test::LogCapture log;
    for (const auto& c : cases)
    {
        const auto result = Run(CommandType::ExecuteShell,
                                Packed({c.commandLine, "true", c.returnOutput ? "true" : "false"}));
        EXPECT_EQ(result.status, c.status) << c.commandLine;
        EXPECT_EQ(result.message, c.message) << c.commandLine;
    }
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
}

TEST_F(RealProcessExecutorTest, FileArgumentsSplitAtEverySpace)
{
    ::Test::TempDir dir;
    const fs::path script = dir / "args.sh";
    ::Test::WriteAll(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);

    const struct
    {
        std::string arguments;
        std::string output;
    } cases[] = {
        {"a  b", "3|a||b|"}, {"", "1||"}, {"'x y'", "2|'x|y'|"}, // no shell: quotes are plain characters
    };
    for (const auto& c : cases)
    {
        const auto result =
            Run(CommandType::ExecuteFile, Packed({script.string(), c.arguments, "true", "true"}));
        EXPECT_EQ(result.status, CommandExecutionStatus::Success) << c.arguments;
        EXPECT_EQ(result.message, c.output) << c.arguments;
    }
    ::Test::LogCapture log;
    const auto missing =
        Run(CommandType::ExecuteFile, Packed({(dir / "none").string(), "", "true", "false"}));
    EXPECT_EQ(missing.status, CommandExecutionStatus::Failure);
}

TEST_F(CommandExecutorTest, RunsAsUserAreRefusedWithoutStartingAnything)
{
    const struct
    {
        CommandType type;
        std::string parameters;
        std::string text;
    } cases[] = {
        {CommandType::ExecuteShell, Packed({"id", "false", "true"}),
         "Can't execute shell as user - unsupported"},
        {CommandType::ExecuteFile, Packed({"/bin/id", "", "no", "true"}),
         "Can't execute file as user - unsupported"},
        {CommandType::CloseApplication, Packed({"x", "false"}),
         "Can't close application as user - unsupported"},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        const auto result = Run(c.type, c.parameters);
        EXPECT_EQ(result.status, CommandExecutionStatus::Failure);
        EXPECT_EQ(result.message, c.text);
        EXPECT_THAT(Errors(log), Contains(c.text));
    }
    EXPECT_THAT(system->Commands(), IsEmpty());
}

TEST_F(CommandExecutorTest, OutcomeLinesAndUnsupportedTypes)
{
    system->Answer("/usr/bin/env", {"shutdown", "-r", "+0"}, "");
    const struct
    {
        CommandType type;
        std::string parameters;
        CommandExecutionStatus status;
        std::vector<std::string> errors;
    } cases[] = {
        {CommandType(0), "", CommandExecutionStatus::Unsupported, {"Unsupported trackable command Unknown"}},
        {CommandType(14), "", CommandExecutionStatus::Unsupported, {"Unsupported trackable command Unknown"}},
        {CommandType::DeleteFile,
         "",
         CommandExecutionStatus::InvalidParameters,
         {"Failed to start trackable command DeleteFile"}},
        {CommandType::RestartNow, "ignored", CommandExecutionStatus::Success, {}},
        {CommandType::DeleteFile,
         Packed({"missing"}),
         CommandExecutionStatus::Failure,
         {"Trackable command DeleteFile finished with failure."}},
        {CommandType::GetVariable,
         Packed({"a", "5", "{}"}),
         CommandExecutionStatus::Delegated,
         {"Can't execute GetVariable: Get Device Value type (5) cannot be recognized by the current agent "
          "version"}},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        EXPECT_EQ(Run(c.type, c.parameters).status, c.status) << CommandTypeName(c.type);
        EXPECT_EQ(Errors(log), c.errors) << CommandTypeName(c.type);
    }
}

TEST_F(CommandExecutorTest, CloseApplicationMatchesTheNameLiterally)
{
    const struct
    {
        std::string name;
        std::string pattern;
    } cases[] = {
        {".", "^\\.$"},
        {"-1", "^-1$"},
        {"a+b(c)[d]", "^a\\+b\\(c\\)\\[d\\]$"},
        {"^x$|y", "^\\^x\\$\\|y$"},
        {"nginx", "^nginx$"},
    };
    for (const auto& c : cases)
    {
        system->ClearCalls();
        system->Answer("/usr/bin/env", {"pkill", "-SIGTERM", "--", c.pattern}, "");
        system->Answer("/usr/bin/env", {"pkill", "-SIGKILL", "--", c.pattern}, "");
        EXPECT_EQ(Run(CommandType::CloseApplication, Packed({c.name, "true"})).status,
                  CommandExecutionStatus::Success)
            << c.name;
        EXPECT_THAT(system->Commands(), ElementsAre("/usr/bin/env pkill -SIGTERM -- " + c.pattern,
                                                    "/usr/bin/env pkill -SIGKILL -- " + c.pattern));
    }

    // No process of that name: pkill ends with 1, and no kill follows.
    system->ClearCalls();
    system->Answer("/usr/bin/env", {"pkill", "-SIGTERM", "--", "^none$"}, "", 1);
    ::Test::LogCapture log;
    const auto result = Run(CommandType::CloseApplication, Packed({"none", "true"}));
    EXPECT_EQ(result.status, CommandExecutionStatus::Failure);
    EXPECT_FALSE(result.message);
    EXPECT_THAT(system->Commands(), ElementsAre("/usr/bin/env pkill -SIGTERM -- ^none$"));
    EXPECT_THAT(Errors(log), ElementsAre("Trackable command CloseApplication finished with failure."));
}

// Real programs whose names a pattern would match: "." closes nothing (no
// program is called "."), and a name with a dot closes only the program of
// exactly that name.
TEST_F(RealProcessExecutorTest, CloseApplicationSparesProcessesThePatternWouldMatch)
{
    ::Test::TempDir dir;
    const fs::path named = dir / "ovikcx.7";
    const fs::path other = dir / "ovikcxA7";
    fs::copy_file("/bin/sleep", named);
    fs::copy_file("/bin/sleep", other);
    const pid_t namedPid = StartProgram(named);
    const pid_t otherPid = StartProgram(other);
    // pkill sees the name once the program image is in place.
    ASSERT_TRUE(::Test::WaitUntil(
        [&]
        {
            return ::Test::ReadAll("/proc/" + std::to_string(namedPid) + "/comm") == "ovikcx.7\n" &&
                   ::Test::ReadAll("/proc/" + std::to_string(otherPid) + "/comm") == "ovikcxA7\n";
        }));

    for (const std::string name : {".", "-1", "ovikcx", "cx.7"})
    {
        const auto result = Run(CommandType::CloseApplication, Packed({name, "true"}));
        EXPECT_EQ(result.status, CommandExecutionStatus::Failure) << name << ": no program has that name";
    }
    EXPECT_TRUE(IsRunning(namedPid));
    EXPECT_TRUE(IsRunning(otherPid));

    EXPECT_EQ(Run(CommandType::CloseApplication, Packed({"ovikcx.7", "true"})).status,
              CommandExecutionStatus::Success);
    int status = 0;
    EXPECT_EQ(waitpid(namedPid, &status, 0), namedPid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(IsRunning(otherPid));
    kill(otherPid, SIGKILL);
    waitpid(otherPid, nullptr, 0);
}

TEST_F(CommandExecutorTest, DeleteResolvesUnderTmpAndNeverTakesTheRoot)
{
    system->AddFile("/tmp/x", "1");
    system->AddFile("/tmp/dir/a/b", "2");
    system->AddFile("/keep/file", "3");
    EXPECT_EQ(Run(CommandType::DeleteFile, Packed({" x "})).status, CommandExecutionStatus::Success);
    EXPECT_FALSE(system->Exists("/tmp/x"));
    EXPECT_EQ(Run(CommandType::DeleteFile, Packed({"/tmp/dir"})).status, CommandExecutionStatus::Success);
    EXPECT_FALSE(system->Exists("/tmp/dir/a/b"));
    EXPECT_EQ(Run(CommandType::DeleteFile, Packed({"x"})).status, CommandExecutionStatus::Failure);

    for (const std::string path : {"/", "..", "../..", "//", "/tmp/.."})
    {
        ::Test::LogCapture log;
        EXPECT_EQ(Run(CommandType::DeleteFile, Packed({path})).status, CommandExecutionStatus::Failure)
            << path;
        EXPECT_THAT(Errors(log), Contains("Refusing to delete the root folder")) << path;
    }
    EXPECT_TRUE(system->Exists("/keep/file"));
}

TEST_F(CommandExecutorTest, UnzipStaysInsideItsDestination)
{
    utilFactory.UseRealFileSystem();
    ::Test::TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work / "inner");
    ::Test::WriteAll(work / "inner/a.txt", "payload");
    ::Test::WriteAll(dir / "outside.txt", "outside");
    const Util::ProcessFactory processes;
    // GNU tar keeps "../" and absolute names only with -P.
    ASSERT_TRUE(
        processes.CreateProcessInDirectory("/bin/tar", {"-cf", "../good.tar", "inner/a.txt"}, work.string())
            ->Succeeded());
    ASSERT_TRUE(processes
                    .CreateProcessInDirectory("/bin/tar",
                                              {"-P", "-cf", "../evil.tar", "inner/a.txt", "../outside.txt"},
                                              work.string())
                    ->Succeeded());
    fs::remove(dir / "outside.txt");

    const fs::path destination = dir / "out/sub";
    EXPECT_EQ(Run(CommandType::UnzipFile, Packed({(dir / "good.tar").string(), destination.string()})).status,
              CommandExecutionStatus::Success);
    EXPECT_EQ(::Test::ReadAll(destination / "inner/a.txt"), "payload");

    const fs::path second = dir / "evil-out";
    EXPECT_EQ(Run(CommandType::UnzipFile, Packed({(dir / "evil.tar").string(), second.string()})).status,
              CommandExecutionStatus::Failure);
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists(second.parent_path().parent_path() / "outside.txt"));
}

TEST_F(CommandExecutorTest, MessagesTravelOnStandardInput)
{
    users->users =
        std::vector<Types::LoggedInUser>{::Test::User(3, "bob", "pts/0"), ::Test::User(7, "alice", "pts/1")};
    system->Answer("/usr/bin/env", {"wall"}, "");
    system->Answer("/usr/bin/env", {"write", "alice", "pts/1"}, "");

    const std::string hostile = "'; touch /tmp/MARKER; '";
    EXPECT_EQ(
        Run(CommandType::SendMessageToAllUsers, R"({"Title":"Notice","Message":")" + hostile + "\"}").status,
        CommandExecutionStatus::Success);
    EXPECT_EQ(Run(CommandType::SendMessageToUser, "7," + hostile).status, CommandExecutionStatus::Success);
    const auto calls = system->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, "/usr/bin/env wall");
    EXPECT_EQ(calls[0].input, "Notice\n" + hostile + "\n");
    EXPECT_EQ(calls[1].command, "/usr/bin/env write alice pts/1");
    EXPECT_EQ(calls[1].input, hostile + "\n");

    const auto missing = Run(CommandType::SendMessageToUser, "9,hi");
    EXPECT_EQ(missing.message, "Requested user was not found");
    system->Answer("/usr/bin/env", {"wall"}, "", 1);
    EXPECT_EQ(Run(CommandType::SendMessageToAllUsers, "hi").message, "Failed to send message to all users");
    users->users.reset();
    EXPECT_EQ(Run(CommandType::SendMessageToUser, "7,hi").message, "Failed to get user information");
}

// The real process layer and a stand-in wall on the search path: the text
// arrives as it was sent and no shell ever reads it.
TEST_F(RealProcessExecutorTest, HostileMessageIsDeliveredAsText)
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
    ::Test::LogCapture log;
    const auto result = Run(CommandType::SendMessageToAllUsers, message);
    setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(result.status, CommandExecutionStatus::Success);
    EXPECT_EQ(::Test::ReadAll(received), message + "\n");
    EXPECT_FALSE(fs::exists(marker));
    for (const auto& line : log.Lines())
        EXPECT_THAT(line.message, ::testing::Not(HasSubstr("touch"))) << "message texts stay out of the log";
}

// Users are named to the tools by number (root is 0, daemon 1): the accounts
// that every system has.
TEST_F(CommandExecutorTest, LogOffWithAndWithoutLoginctl)
{
    const std::string listing = "SESSION  UID USER   SEAT TTY\n"
                                "     12    0 root         pts/1\n"
                                "      4    1 daemon       pts/0\n"
                                "    c2     2 bin          pts/9\n";
    users->users = std::vector<Types::LoggedInUser>{::Test::User(7, "root", "pts/1"),
                                                    ::Test::User(3, "daemon", "pts/0")};

    // One user: the session loginctl lists on that terminal, then its hang-up.
    system->SetExecutable("loginctl", "/bin/loginctl");
    system->Answer("/bin/loginctl", {"list-sessions"}, listing);
    system->Answer("/bin/loginctl", {"terminate-session", "12"}, "");
    system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "0", "-t", "pts/1"}, "", 1);
    EXPECT_EQ(Run(CommandType::LogOffUser, "7").status, CommandExecutionStatus::Success);
    EXPECT_THAT(system->Commands(),
                ElementsAre("/bin/loginctl list-sessions", "/bin/loginctl terminate-session 12",
                            "/usr/bin/env pkill -SIGHUP -u 0 -t pts/1"));

    // A session nobody has: only the listing.
    system->ClearCalls();
    EXPECT_EQ(Run(CommandType::LogOffUser, "99").status, CommandExecutionStatus::Success);
    EXPECT_THAT(system->Commands(), ElementsAre("/bin/loginctl list-sessions"));

    // A session loginctl cannot end (it is denied) is answered by its hang-up.
    system->Answer("/bin/loginctl", {"terminate-session", "12"}, "", 1);
    for (const int hangUp : {0, 1})
    {
        SCOPED_TRACE(hangUp);
        system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "0", "-t", "pts/1"}, "", hangUp);
        EXPECT_EQ(Run(CommandType::LogOffUser, "7").message,
                  hangUp == 0 ? std::nullopt
                              : std::optional<std::string>(
                                    "Failed to log out: session: 12 (loginctl exited with code 1); missed: "
                                    "pts/1 (no process of the user on it)"));
    }

    // Everybody, with a user loginctl still lists and cannot end: the user's
    // hang-up reached its session.
    system->ClearCalls();
    system->Answer("/bin/loginctl", {"terminate-user", "0"}, "");
    system->Answer("/bin/loginctl", {"terminate-user", "1"}, "", 1);
    system->Answer("/bin/loginctl", {"--no-legend", "list-users"}, "     0 root\n     1 daemon\n");
    system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "1", "-t", "pts/0"}, "");
    const auto all = Run(CommandType::LogOffAllUsers, "ignored");
    EXPECT_EQ(all.status, CommandExecutionStatus::Success);
    EXPECT_THAT(system->Commands(),
                ElementsAre("/bin/loginctl terminate-user 0", "/bin/loginctl terminate-user 1",
                            "/bin/loginctl --no-legend list-users",
                            "/usr/bin/env pkill -SIGHUP -u 0 -t pts/1",
                            "/usr/bin/env pkill -SIGHUP -u 1 -t pts/0"));
}

// A session is picked by its user and its terminal field alone: pts/1 is not
// pts/10, a user named after it, or another user's session on pts/1 that a
// record left behind by a crash now names. A session without a real terminal
// ("-", "?", a display) picks no line and no terminal: it is hung up by its
// own session alone, and only the user's processes there.
TEST_F(CommandExecutorTest, LogOffMatchesTheUserAndTerminalExactly)
{
    const std::string listing = "SESSION  UID USER  SEAT  LEADER CLASS   TTY    IDLE SINCE\n"
                                "     12    0 root  seat0 811    user    pts/1  no   -\n"
                                "     13    0 root        812    user    pts/10 no   -\n"
                                "     14 1003 pts/1       813    user    pts/11 no   -\n"
                                "     15    0 root        814    user    tty2   no   -\n"
                                "     16    0 root        815    manager -      no   -\n"
                                "     17 1001 bob         816    user    pts/1  no   -\n";
    const struct
    {
        const char* terminal;
        std::vector<std::string> commands;
    } cases[] = {
        {"pts/1",
         {"/bin/loginctl list-sessions", "/bin/loginctl terminate-session 12",
          "/usr/bin/env pkill -SIGHUP -u 0 -t pts/1"}},
        {"tty2",
         {"/bin/loginctl list-sessions", "/bin/loginctl terminate-session 15",
          "/usr/bin/env pkill -SIGHUP -u 0 -t tty2"}},
        {"pts/2", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -t pts/2"}},
        {"", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -s 7"}},
        {"-", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -s 7"}},
        {"?", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -s 7"}},
        {":0", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -s 7"}},
        {"pts/", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -s 7"}},
        {"tty", {"/bin/loginctl list-sessions", "/usr/bin/env pkill -SIGHUP -u 0 -s 7"}},
    };
    // Process 7 leads its own session as root since before the log-on.
    system->AddFile("/proc/stat", "cpu  1 2 3\nbtime 1700000000\n");
    system->AddFile("/proc/7/stat", "7 (sh) S 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n");
    system->AddFile("/proc/7/status", "Name:\tsh\nUid:\t0\t0\t0\t0\n");
    system->SetExecutable("loginctl", "/bin/loginctl");
    system->Answer("/bin/loginctl", {"list-sessions"}, listing);
    for (const char* session : {"12", "13", "14", "15", "16", "17"})
        system->Answer("/bin/loginctl", {"terminate-session", session}, "");
    system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "0", "-s", "7"}, "");
    system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "0", "-t", "pts/2"}, "");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.terminal);
        users->users = std::vector<Types::LoggedInUser>{::Test::User(7, "root", c.terminal)};
        users->users->front().logonTime = std::chrono::system_clock::from_time_t(1'700'000'000 + 60);
        system->ClearCalls();
        EXPECT_EQ(Run(CommandType::LogOffUser, "7").status, CommandExecutionStatus::Success);
        EXPECT_EQ(system->Commands(), c.commands);
    }
}

// A record that a crashed session left behind names a number the kernel may
// since have given to another session, a service's say: its session is ended
// only while that number still leads a session of the record's user that
// began no later than the log-on. Otherwise the record is skipped, with a
// line that gives the reason, and the log-off, which had no live session to
// end, succeeds.
TEST_F(CommandExecutorTest, LogOffSkipsARecordWhoseProcessNoLongerLeadsItsSession)
{
    const auto logon = std::chrono::system_clock::from_time_t(1'700'000'000 + 60);
    const std::string leader = "7 (sh) S 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n";
    const std::string rootOwned = "Name:\tsh\nUid:\t0\t0\t0\t0\n";
    const struct
    {
        const char* name;
        std::string user;
        std::optional<std::string> stat;
        std::string status;
        std::optional<std::chrono::system_clock::time_point> logonTime;
        // Empty when the session is ended.
        std::string why;
    } cases[] = {
        {"the live leader", "root", leader, rootOwned, logon, ""},
        {"a name holding ') S 1 9 9'", "root",
         "7 (x) S 1 9 9) S 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n", rootOwned, logon, ""},
        {"started within the clock's margin", "root", leader, rootOwned, logon - std::chrono::seconds(52),
         ""},
        {"no such process", "root", std::nullopt, "", logon, "no such process"},
        {"a zombie", "root", "7 (sh) Z 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n", rootOwned,
         logon, "no such process"},
        {"a member of another session", "root",
         "7 (sh) S 1 7 5 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n", rootOwned, logon,
         "the process leads no session"},
        {"another user's", "root", leader, "Name:\tsh\nUid:\t1000\t0\t0\t0\n", logon,
         "the process belongs to another user"},
        {"root's, for another user", "daemon", leader, rootOwned, logon,
         "the process belongs to another user"},
        {"started after the log-on", "root", leader, rootOwned, logon - std::chrono::hours(24),
         "the process started after the log-on"},
        {"a log-on of unknown time", "root", leader, rootOwned, std::nullopt, "its start time is unknown"},
        {"a short stat", "root", "7 (sh) S 1 7 7 0 -1\n", rootOwned, logon, "no such process"},
        {"a user nobody has", "no-such-user-here", leader, rootOwned, logon, "no such user"},
        {"a list of users", "root,nobody", leader, rootOwned, logon, "no such user"},
    };
    system->AddFile("/proc/stat", "cpu  1 2 3\nbtime 1700000000\n");
    system->SetUnansweredRun(::Test::ProcessRun{0, ""});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Process 8 has no files.
        const std::int32_t session = c.stat ? 7 : 8;
        if (c.stat)
            system->AddFile("/proc/7/stat", *c.stat);
        system->AddFile("/proc/7/status", c.status);
        users->users = std::vector<Types::LoggedInUser>{::Test::User(session, c.user, "-")};
        users->users->front().logonTime = c.logonTime;
        for (const auto type : {CommandType::LogOffUser, CommandType::LogOffAllUsers})
        {
            system->ClearCalls();
            ::Test::LogCapture log;
            const auto result = Run(type, std::to_string(session));
            const auto commands = system->Commands();
            if (c.why.empty())
            {
                EXPECT_EQ(result.status, CommandExecutionStatus::Success);
                EXPECT_THAT(commands, Contains("/usr/bin/env pkill -SIGHUP -u 0 -s 7"));
                continue;
            }
            EXPECT_EQ(result.status, CommandExecutionStatus::Success);
            EXPECT_EQ(result.message, std::nullopt);
            for (const auto& command : commands)
                EXPECT_THAT(command, ::testing::Not(HasSubstr(" -s ")));
            EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                        Contains("Skipped the stale session record " + std::to_string(session) +
                                 " of the user " + c.user + ": " + c.why));
        }
    }
}

// User names come from the session database: the line that names them
// escapes what could break the record or drive a terminal, and is never cut
// inside a character.
TEST_F(CommandExecutorTest, LogOffUserNamesReachTheLogEscaped)
{
    const std::string separator = "eve\xe2\x80\xa8x\xc2\x85yz\xc2\x9b";
    std::string accents;
    for (int i = 0; i < 140; ++i)
        accents += "\xc3\xa9";
    users->users = std::vector<Types::LoggedInUser>{::Test::User(7, separator, "pts/1"),
                                                    ::Test::User(8, accents, "pts/2")};
    system->SetExecutable("loginctl", "/bin/loginctl");
    ::Test::LogCapture log;
    EXPECT_EQ(Run(CommandType::LogOffAllUsers, "").status, CommandExecutionStatus::Success);
    EXPECT_THAT(system->Commands(), IsEmpty()) << "nobody has these names";
    const auto warnings = log.Messages(boost::log::trivial::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], HasSubstr("eve\\u2028x\\u0085yz\\u009b"));
    for (const auto& line : warnings)
        EXPECT_EQ(Util::ToValidUtf8(line), line);
}

// A log-off fails only for a live session it did not end, named with why; a
// record that names no live session (its terminal closed or another user's,
// its user unknown to loginctl, a session that is not its own) is skipped
// with a line, and named in a failure's text, never the failure of a log-off
// that ended the rest. pkill's 1 means no process matched. What loginctl
// cannot end (no bus, access denied) the hang-ups answer for, unless loginctl
// lists the user and no hang-up reached a process of it.
TEST_F(CommandExecutorTest, LogOffFailsOnlyForALiveSessionNotEnded)
{
    const auto root = ::Test::User(7, "root", "pts/1");
    const auto daemon = ::Test::User(3, "daemon", "pts/0");
    const std::string hangUpRoot = "pkill -SIGHUP -u 0 -t pts/1";
    const std::string hangUpDaemon = "pkill -SIGHUP -u 1 -t pts/0";
    const std::string stale =
        "Skipped the stale record of the user daemon on pts/0: no process of the user is on it";
    const auto refusal = [](const std::string& user)
    {
        return "loginctl did not end the user " + user +
               " (loginctl exited with code 1); the hang-ups of its sessions answer for it";
    };
    const std::string refusedRoot = refusal("root");
    const std::string refusedDaemon = refusal("daemon");
    const struct
    {
        const char* name;
        CommandType type;
        std::vector<Types::LoggedInUser> users;
        bool loginctl;
        // Exit codes by command; a command not listed exits with 0.
        std::map<std::string, int> exits;
        std::optional<std::string> listedUsers;
        std::optional<std::string> message;
        std::vector<std::string> warnings;
    } cases[] = {
        {"every live terminal hung up, one stale",
         CommandType::LogOffAllUsers,
         {root, daemon},
         false,
         {{hangUpDaemon, 1}},
         std::nullopt,
         std::nullopt,
         {stale}},
        {"a hang-up that failed",
         CommandType::LogOffAllUsers,
         {root, daemon},
         false,
         {{hangUpRoot, 3}, {hangUpDaemon, 1}},
         std::nullopt,
         "Failed to log out: pts/1 (pkill exited with code 3); missed: pts/0 (no process of the user on it)",
         {stale}},
        {"a hang-up that did not start",
         CommandType::LogOffAllUsers,
         {root},
         false,
         {{hangUpRoot, -1}},
         std::nullopt,
         "Failed to log out: pts/1 (pkill did not start)",
         {}},
        {"only stale records",
         CommandType::LogOffAllUsers,
         {daemon},
         false,
         {{hangUpDaemon, 1}},
         std::nullopt,
         std::nullopt,
         {stale}},
        {"a user loginctl no longer lists",
         CommandType::LogOffAllUsers,
         {root, daemon},
         true,
         {{"terminate-user 1", 1}, {hangUpRoot, 1}, {hangUpDaemon, 1}},
         "     0 root yes active\n",
         std::nullopt,
         {"Skipped the user daemon: loginctl lists no session of it", stale}},
        {"a user loginctl lists and cannot end, with nothing of it on its terminal",
         CommandType::LogOffAllUsers,
         {root, daemon},
         true,
         {{"terminate-user 1", 1}, {hangUpRoot, 1}, {hangUpDaemon, 1}},
         "0 root\n1 daemon\n",
         "Failed to log out: daemon (loginctl exited with code 1); missed: pts/0 (no process of the user on "
         "it)",
         {refusedDaemon, stale}},
        {"a user loginctl lists and is denied, hung up",
         CommandType::LogOffAllUsers,
         {root, daemon},
         true,
         {{"terminate-user 0", 1}, {"terminate-user 1", 1}},
         "0 root\n1 daemon\n",
         std::nullopt,
         {refusedRoot, refusedDaemon}},
        {"a loginctl that cannot reach its bus, every session hung up",
         CommandType::LogOffAllUsers,
         {root, daemon},
         true,
         {{"terminate-user 0", 1}, {"terminate-user 1", 1}},
         std::nullopt,
         std::nullopt,
         {refusedRoot, refusedDaemon}},
        {"a refusal without a listing, nothing live",
         CommandType::LogOffAllUsers,
         {root},
         true,
         {{"terminate-user 0", 1}, {hangUpRoot, 1}},
         std::nullopt,
         std::nullopt,
         {refusedRoot,
          "Skipped the stale record of the user root on pts/1: no process of the user is on it"}},
        {"a terminal that neither tool knows",
         CommandType::LogOffUser,
         {daemon},
         true,
         {{hangUpDaemon, 1}},
         std::nullopt,
         std::nullopt,
         {stale}},
        {"init's session",
         CommandType::LogOffUser,
         {::Test::User(1, "root", "-")},
         true,
         {},
         std::nullopt,
         std::nullopt,
         {"Skipped the stale session record 1 of the user root: not a session of its own"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        system->SetExecutable("loginctl", c.loginctl ? "/bin/loginctl" : "");
        system->Answer("/bin/loginctl", {"list-sessions"}, "SESSION  UID USER SEAT TTY\n");
        for (const auto& command : {"terminate-user 0", "terminate-user 1"})
        {
            const auto exit = c.exits.find(command);
            system->Answer("/bin/loginctl", Util::SplitString(command, ' '), "",
                           exit == c.exits.end() ? 0 : exit->second);
        }
        if (c.listedUsers)
            system->Answer("/bin/loginctl", {"--no-legend", "list-users"}, *c.listedUsers);
        else
            system->Answer("/bin/loginctl", {"--no-legend", "list-users"}, "", 1);
        for (const auto& command : {hangUpRoot, hangUpDaemon})
        {
            const auto exit = c.exits.find(command);
            const int code = exit == c.exits.end() ? 0 : exit->second;
            if (code < 0)
                system->AnswerSequence("/usr/bin/env " + command, {});
            else
                system->Answer("/usr/bin/env", Util::SplitString(command, ' '), "", code);
        }
        users->users = c.users;
        ::Test::LogCapture log;
        const auto result = Run(c.type, std::to_string(c.users.front().sessionId));
        EXPECT_EQ(result.status,
                  c.message ? CommandExecutionStatus::Failure : CommandExecutionStatus::Success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(log.Messages(boost::log::trivial::warning), c.warnings);
    }

    users->users = std::vector<Types::LoggedInUser>{};
    system->ClearCalls();
    EXPECT_EQ(Run(CommandType::LogOffAllUsers, "").status, CommandExecutionStatus::Success);
    EXPECT_THAT(system->Commands(), IsEmpty());
}

// Ten thousand records that crashed sessions left behind, on as many
// terminals, and sessions without a terminal: each user is hung up once for
// its terminals and once for its sessions, in lists pkill takes as one
// argument each, and the skips are a line per list.
TEST_F(CommandExecutorTest, LogOffHangsUpEachUserOnceForAllItsRecords)
{
    constexpr int Stale = 10000;
    std::vector<Types::LoggedInUser> records;
    for (int terminal = 0; terminal < Stale; ++terminal)
        records.push_back(::Test::User(100000 + terminal, "daemon", "pts/" + std::to_string(terminal)));
    records.push_back(::Test::User(7, "root", "pts/1"));
    records.push_back(::Test::User(8, "root", "tty2"));
    // Processes 7 and 8 lead sessions of their own as root since before the log-on.
    system->AddFile("/proc/stat", "cpu  1 2 3\nbtime 1700000000\n");
    for (const char* pid : {"7", "8"})
    {
        system->AddFile(std::string("/proc/") + pid + "/stat",
                        std::string(pid) + " (sh) S 1 " + pid + " " + pid +
                            " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n");
        system->AddFile(std::string("/proc/") + pid + "/status", "Name:\tsh\nUid:\t0\t0\t0\t0\n");
    }
    for (const std::int32_t session : {7, 8})
    {
        records.push_back(::Test::User(session, "root", "-"));
        records.back().logonTime = std::chrono::system_clock::from_time_t(1'700'000'000 + 60);
    }
    users->users = records;
    system->SetUnansweredRun(::Test::ProcessRun{1, ""});
    system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "0", "-t", "pts/1,tty2"}, "");
    system->Answer("/usr/bin/env", {"pkill", "-SIGHUP", "-u", "0", "-s", "7,8"}, "");
    ::Test::LogCapture log;
    EXPECT_EQ(Run(CommandType::LogOffAllUsers, "").status, CommandExecutionStatus::Success);

    const auto commands = system->Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "/usr/bin/env pkill -SIGHUP -u 0 -t pts/1,tty2");
    EXPECT_EQ(commands.back(), "/usr/bin/env pkill -SIGHUP -u 0 -s 7,8");
    std::set<std::string> hungUp;
    const std::string daemon = "/usr/bin/env pkill -SIGHUP -u 1 -t ";
    for (std::size_t at = 1; at + 1 < commands.size(); ++at)
    {
        ASSERT_EQ(commands[at].rfind(daemon, 0), 0u) << commands[at].substr(0, 100);
        const std::string list = commands[at].substr(daemon.size());
        EXPECT_LE(list.size(), 32u * 1024);
        for (const auto& terminal : Util::SplitString(list, ','))
            hungUp.insert(terminal);
    }
    EXPECT_EQ(hungUp.size(), std::size_t(Stale));
    EXPECT_LE(commands.size(), 2u + 4u) << "a few lists for ten thousand terminals";
    const auto warnings = log.Messages(boost::log::trivial::warning);
    EXPECT_EQ(warnings.size(), commands.size() - 2);
    for (const auto& line : warnings)
        EXPECT_THAT(line,
                    ::testing::MatchesRegex("Skipped the stale records of the user daemon on pts/[0-9]+, "
                                            "pts/[0-9]+, pts/[0-9]+, pts/[0-9]+, pts/[0-9]+ and [0-9]+ "
                                            "more: no process of the user is on them"));
}

TEST_F(CommandExecutorTest, RestartDelays)
{
    const struct
    {
        CommandType type;
        std::string parameters;
        std::string command;
    } cases[] = {
        {CommandType::Restart, Packed({"1", "", "x"}), "/usr/bin/env shutdown -r +1"},
        {CommandType::Restart, Packed({"1", "15", "x"}), "/usr/bin/env shutdown -r +15"},
        {CommandType::Restart, Packed({"0", "15", "x"}), "/usr/bin/env shutdown -r +0"},
        {CommandType::RestartNow, "", "/usr/bin/env shutdown -r +0"},
    };
    system->SetUnansweredRun(::Test::ProcessRun{0, ""});
    for (const auto& c : cases)
    {
        system->ClearCalls();
        EXPECT_EQ(Run(c.type, c.parameters).status, CommandExecutionStatus::Success);
        EXPECT_THAT(system->Commands(), ElementsAre(c.command));
    }
}

namespace
{
// A web server on loopback HTTPS: /file is seven bytes, everything else 404.
class GetUrlTest : public CommandExecutorTest
{
  protected:
    void SetUp() override
    {
        ::Test::WriteAll(caFile, ::Test::TestPki::Get().caPem);
        utilFactory.UseRealFileSystem();
        const std::string ca = caFile.string();
        utilFactory.makeFileDownloader = [ca] { return std::make_unique<Util::FileDownloader>(ca, ""); };
        server.SetFallback(
            [](const ::Test::RecordedRequest& request)
            {
                const bool head = request.method == "HEAD";
                if (request.target != "/file")
                    return ::Test::Reply::HttpError(404, "Not Found");
                return ::Test::Reply::Raw(
                    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n" +
                    std::string(head ? "" : "payload"));
            });
        drives->space = Types::DiskSpace{1000000, 1000000, 1000000};
    }

    std::size_t Gets() const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.method == "GET";
        return count;
    }

    ::Test::TempDir dir;
    const fs::path caFile = dir / "ca.pem";
    ::Test::LoopbackServer server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());
};
} // namespace

TEST_F(GetUrlTest, DownloadsIntoTheDestination)
{
    const fs::path destination = dir / "new/folder/file.bin";
    ::Test::LogCapture log;
    const auto result = Run(CommandType::GetUrl, Packed({base + "/file", destination.string()}));
    EXPECT_EQ(result.status, CommandExecutionStatus::Success) << result.message.value_or("");
    EXPECT_EQ(::Test::ReadAll(destination), "payload");
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                Contains(HasSubstr("Content length: 7 Bytes for ")));
}

TEST_F(GetUrlTest, ErrorPageIsAFailureAndLeavesNoFile)
{
    const fs::path destination = dir / "page.html";
    ::Test::LogCapture log;
    const std::string url = "https://agent:pw-123@" + base.substr(8) + "/missing?token=tk-456";
    const auto result = Run(CommandType::GetUrl, Packed({url, destination.string()}));
    EXPECT_EQ(result.status, CommandExecutionStatus::Failure);
    EXPECT_TRUE(result.message);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(Gets(), 3u) << "three attempts";
    std::vector<std::string> retries;
    for (const auto& line : log.Messages(boost::log::trivial::warning))
        if (line.rfind("Failure downloading ", 0) == 0)
            retries.push_back(line);
    EXPECT_EQ(retries.size(), 2u);
    // Credentials of the URL stay out of the log; the place it names is shown.
    for (const auto& line : retries)
        EXPECT_EQ(line.rfind("Failure downloading " + base + "/missing : ", 0), 0u) << line;
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.message.find("pw-123"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("tk-456"), std::string::npos) << line.message;
    }
    // Nothing but the CA file is left in the folder: no partial download.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("ca.pem"));
}

TEST_F(GetUrlTest, NotEnoughSpaceDownloadsNothing)
{
    drives->space = Types::DiskSpace{100, 7, 7}; // equal counts as not enough
    const fs::path destination = dir / "file.bin";
    ::Test::LogCapture log;
    const auto result = Run(CommandType::GetUrl, Packed({base + "/file", destination.string()}));
    EXPECT_EQ(result.status, CommandExecutionStatus::Failure);
    EXPECT_EQ(result.message, "Not enough available space");
    EXPECT_EQ(Gets(), 0u);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_THAT(
        log.Messages(boost::log::trivial::warning),
        Contains(
            "Not enough available space to execute CommandExecutor::GetUrl contentLength=7 available=7"));
}

TEST_F(GetUrlTest, UnknownSpaceStillDownloads)
{
    drives->space.reset();
    const fs::path destination = dir / "file.bin";
    ::Test::LogCapture log;
    EXPECT_EQ(Run(CommandType::GetUrl, Packed({base + "/file", destination.string()})).status,
              CommandExecutionStatus::Success);
    EXPECT_EQ(::Test::ReadAll(destination), "payload");
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                Contains("CommandExecutor::GetUrl: Failed to detect if there's enough available space: "
                         "Failed to get disk space information for " +
                         destination.string()));
}
