// The remote terminal against the real shell: what reaches the reports, in
// what order, and that closing a session leaves no process behind.

#include "scripts/Terminal.h"

#include "scripts/TerminalText.h"
#include "scripts/TerminalTitleFilter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/SlowThreadExit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

constexpr auto Patience = 60s;

// The reports of every session, as the server would receive them.
class ReportSink
{
  public:
    void Add(const TerminalReport& report)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(report);
        }
        m_changed.notify_all();
    }

    // All output of one session so far, reports joined in order.
    std::string Output(const std::string& id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return OutputLocked(id);
    }

    std::vector<TerminalReport> Reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    bool WaitForOutput(const std::string& id, const std::function<bool(const std::string&)>& done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, Patience, [&] { return done(OutputLocked(id)); });
    }

    bool WaitForText(const std::string& id, const std::string& text)
    {
        return WaitForOutput(id, [&](const std::string& output)
                             { return output.find(text) != std::string::npos; });
    }

  private:
    std::string OutputLocked(const std::string& id) const
    {
        std::string output;
        for (const auto& report : m_reports)
            if (report.id == id)
                output += report.output;
        return output;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<TerminalReport> m_reports;
};

bool GroupGone(pid_t group)
{
    return ::Test::OwnGroupGone(group);
}

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class TerminalTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // As in the daemon: a write to a shell that is gone fails instead of
        // killing the process.
        std::signal(SIGPIPE, SIG_IGN);
        // The machine's own start-up files of root would slow every shell down.
        ::setenv("HOME", "/var/ovik", 1);
    }

    std::unique_ptr<Terminal> Make(std::size_t maxReportSize = 64 * 1024, std::size_t maxSessions = 32)
    {
        TerminalOptions options;
        options.shell = "/bin/bash";
        options.firstPoll = 50ms;
        options.pollInterval = 100ms;
        options.writeTimeout = 300ms;
        options.closeGrace = 1s;
        options.maxReportSize = maxReportSize;
        options.maxSessions = maxSessions;
        options.send = [this](const TerminalReport& report)
        {
            if (onReport)
                onReport();
            sink.Add(report);
        };
        return std::make_unique<Terminal>(options);
    }

    ReportSink sink;
    // Runs on the reader's thread before each report; set before Make.
    std::function<void()> onReport;
};

TEST(TerminalTitleFilter, RemovesOnlyTitleSequences)
{
    const std::string esc = "\x1b", bel = "\x07";
    struct Case
    {
        std::string input;
        std::string expected;
    } cases[] = {
        {esc + "]0;user@host" + bel + "$ ", "$ "},
        {esc + "]1;icon" + bel + "a", "a"},
        {esc + "]2;title" + bel + "b", "b"},
        // Not a title: the bytes pass unchanged and in order.
        {esc + "]7;file" + bel + "c", esc + "]7;file" + bel + "c"},
        {esc + "]0x", esc + "]0x"},
        {esc + "[01;32mgreen", esc + "[01;32mgreen"},
        {esc + esc + "]0;t" + bel, esc + esc + "]0;t" + bel},
        // Only BEL ends a title; a line feed inside it is part of it.
        {esc + "]0;a\nb" + bel + "rest", "rest"},
        {"plain\ttext\n", "plain\ttext\n"},
    };
    for (const auto& c : cases)
    {
        TerminalTitleFilter filter;
        std::string output;
        for (char byte : c.input)
            filter.Feed(byte, output);
        EXPECT_EQ(output, c.expected) << c.input;
    }
}

TEST(TerminalTitleFilter, ResetDropsAnUnfinishedTitle)
{
    TerminalTitleFilter filter;
    std::string output;
    for (char byte : std::string("\x1b]0;half"))
        filter.Feed(byte, output);
    filter.Reset();
    for (char byte : std::string("rest\n"))
        filter.Feed(byte, output);
    EXPECT_EQ(output, "rest\n");
}

TEST_F(TerminalTest, ShellOutputArrivesWithoutTitleAndEscapes)
{
    auto terminal = Make();
    // The shell echoes the command line, so the title is put together by printf.
    terminal->RunCommand(
        "T1", "agent",
        "printf '\\033]0;%s\\007after\\n' TI\"\"TLE; printf '\\033[01;32m%s\\033[0m\\n' gr\"\"een");
    ASSERT_TRUE(sink.WaitForText("T1", "green\n"));
    const std::string output = sink.Output("T1");
    EXPECT_NE(output.find("after\n"), std::string::npos);
    EXPECT_EQ(output.find("TITLE"), std::string::npos);
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    for (const auto& report : sink.Reports())
        EXPECT_EQ(report.agentId, "agent");
}

TEST_F(TerminalTest, LargeOutputArrivesWholeAndInOrderInBoundedReports)
{
    constexpr std::size_t limit = 16 * 1024;
    auto terminal = Make(limit);
    terminal->RunCommand("T1", "agent", "echo begin-$((1+1)); seq 1 100000; echo end-$((2+3))");
    ASSERT_TRUE(sink.WaitForText("T1", "end-5\n"));

    const std::string output = sink.Output("T1");
    const auto begin = output.find("begin-2\n");
    const auto end = output.find("end-5\n");
    ASSERT_NE(begin, std::string::npos);
    std::string expected;
    for (int i = 1; i <= 100000; ++i)
        expected += std::to_string(i) + "\n";
    // Compared as a whole: a lost, repeated or reordered line shows as a mismatch.
    EXPECT_TRUE(output.compare(begin + 8, end - begin - 8, expected) == 0);
    const auto reports = sink.Reports();
    EXPECT_GT(reports.size(), expected.size() / limit);
    for (const auto& report : reports)
        EXPECT_LE(report.output.size(), limit);
}

TEST_F(TerminalTest, GetStateStartsOneShellPerIdentifier)
{
    auto terminal = Make();
    terminal->GetState("", "agent");
    EXPECT_EQ(terminal->SessionCount(), 0u);

    terminal->GetState("T1", "agent");
    const auto pid = terminal->SessionPid("T1");
    ASSERT_TRUE(pid);
    // The first prompt (on standard error) is reported without any command.
    ASSERT_TRUE(sink.WaitForOutput("T1", [](const std::string& output) { return !output.empty(); }));
    terminal->GetState("T1", "agent");
    EXPECT_EQ(terminal->SessionPid("T1"), pid);

    terminal->RunCommand("T2", "agent", "echo two-$((1+1))");
    ASSERT_TRUE(sink.WaitForText("T2", "two-2"));
    EXPECT_NE(terminal->SessionPid("T2"), pid);
    EXPECT_EQ(sink.Output("T1").find("two-2"), std::string::npos);
}

TEST_F(TerminalTest, CloseEndsEveryProcessOfTheSessionAndTheNextCommandGetsANewShell)
{
    auto terminal = Make();
    // A child that ignores the hang-up and SIGTERM, and one in the foreground.
    terminal->RunCommand("T1", "agent",
                         "(trap '' HUP TERM; exec sleep 1000) & echo shell=$$ ready-$((6*7)); sleep 1001");
    ASSERT_TRUE(sink.WaitForText("T1", "ready-42"));
    const pid_t shell = *terminal->SessionPid("T1");
    EXPECT_NE(sink.Output("T1").find("shell=" + std::to_string(shell)), std::string::npos);

    ::Test::LogCapture log;
    terminal->CloseTerminal("T1");
    EXPECT_EQ(terminal->SessionCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return GroupGone(shell); }));

    terminal->RunCommand("T1", "agent", "echo shell=$$ again-$((6*7))");
    ASSERT_TRUE(sink.WaitForText("T1", "again-42"));
    const std::string output = sink.Output("T1");
    const auto again = output.find("again-42");
    // The new shell's "shell=<pid>" stands right before the marker.
    const auto shown = output.rfind("shell=", again);
    ASSERT_NE(shown, std::string::npos);
    const std::string newShell = output.substr(shown + 6, again - shown - 7);
    EXPECT_FALSE(newShell.empty() || newShell == "$$" || newShell == std::to_string(shell)) << newShell;
    const auto debug = log.Messages(boost::log::trivial::debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Terminal T1 ended"), 1);
}

TEST_F(TerminalTest, ShellThatDoesNotReadNeitherBlocksNorLeaksTheCommand)
{
    auto terminal = Make();
    terminal->RunCommand("T1", "agent", "sleep 1000");
    ::Test::LogCapture log;
    // More than a pipe holds, with NUL bytes in it: the write gives up.
    const std::string command = "echo " + std::string(1 << 20, 'x') + std::string(3, '\0') + "SECRET";
    terminal->RunCommand("T1", "agent", command);
    const auto errors = log.Messages(boost::log::trivial::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("to terminal T1"), std::string::npos);
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;

    // The other sessions are not held up meanwhile.
    terminal->RunCommand("T2", "agent", "echo free-$((1+1))");
    EXPECT_TRUE(sink.WaitForText("T2", "free-2"));
}

// The session key is the server's text: the log shows it escaped and cut, so
// it can neither start a record of its own nor drive a terminal.
TEST_F(TerminalTest, SessionKeysCannotForgeLogRecords)
{
    ::Test::LogCapture log;
    auto terminal = Make(64 * 1024, 1);
    const std::string key = "K\n2026-Dec-14 [error]: forged\x1b[2J" + std::string(1 << 20, 'k');
    terminal->RunCommand(key, "agent", "echo keyed-$((1+1))");
    EXPECT_TRUE(sink.WaitForText(key, "keyed-2"));
    EXPECT_FALSE(terminal->StartTerminal("other", "agent")); // one session at most: refused
    terminal->CloseTerminal(key);
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            for (const auto& message : log.Messages(boost::log::trivial::debug))
                if (message.rfind("Terminal K\\n2026-Dec-14 [error]: forged\\x1b[2J", 0) == 0 &&
                    message.find(" ended") != std::string::npos)
                    return true;
            return false;
        }));
    const auto lines = log.Lines();
    for (const auto& line : lines)
    {
        EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message.substr(0, 80);
        EXPECT_EQ(line.message.find('\x1b'), std::string::npos) << line.message.substr(0, 80);
        EXPECT_LT(line.message.size(), 1024u) << line.message.substr(0, 80);
    }
}

TEST_F(TerminalTest, SessionsAreBounded)
{
    auto terminal = Make(64 * 1024, 2);
    EXPECT_TRUE(terminal->StartTerminal("A", "agent"));
    EXPECT_TRUE(terminal->StartTerminal("B", "agent"));
    EXPECT_FALSE(terminal->StartTerminal("C", "agent"));
    EXPECT_TRUE(terminal->StartTerminal("A", "agent"));

    const pid_t a = *terminal->SessionPid("A");
    terminal->CloseTerminal("A");
    ASSERT_TRUE(WaitUntil([&] { return GroupGone(a); }));
    // The slot is free once the closed shell has been ended.
    EXPECT_TRUE(WaitUntil([&] { return terminal->StartTerminal("C", "agent"); }));
}

TEST_F(TerminalTest, DestroyingTheTerminalEndsItsShells)
{
    auto terminal = Make();
    terminal->RunCommand("T1", "agent", "sleep 1000");
    terminal->RunCommand("T2", "agent", "sleep 1000");
    const pid_t first = *terminal->SessionPid("T1");
    const pid_t second = *terminal->SessionPid("T2");
    terminal.reset();
    EXPECT_TRUE(GroupGone(first) || WaitUntil([&] { return GroupGone(first); }));
    EXPECT_TRUE(WaitUntil([&] { return GroupGone(second); }));
}

// The readers' exit clean-up (the TLS state of their uploads) has run when the
// terminal is gone: nothing of them runs beside the process's exit after it.
TEST_F(TerminalTest, ConcurrentReadersHaveWhollyEndedWhenTheTerminalIsGone)
{
    ::Test::SlowThreadExit::Reset();
    onReport = [] { static thread_local ::Test::SlowThreadExit mark; };
    auto terminal = Make();
    terminal->RunCommand("T1", "agent", "echo fi\"\"rst");
    terminal->RunCommand("T2", "agent", "echo sec\"\"ond");
    ASSERT_TRUE(sink.WaitForText("T1", "first"));
    ASSERT_TRUE(sink.WaitForText("T2", "second"));
    terminal.reset();
    EXPECT_EQ(::Test::SlowThreadExit::Done().load(), 2);
}
} // namespace

namespace
{
TEST_F(TerminalTest, ShellThatExitedKeepsItsSessionUntilClosed)
{
    auto terminal = Make();
    ::Test::LogCapture log;
    terminal->RunCommand("T1", "agent", "sleep 3600 & exit");
    const pid_t shell = *terminal->SessionPid("T1");
    // Reaped by its reader once it has ended, with what it left in its group,
    // although the session stays open: kept a zombie, it would stand first in
    // the agent's wait for every orphan of the work.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const auto debug = log.Messages(boost::log::trivial::debug);
            return std::find(debug.begin(), debug.end(), "The shell of terminal T1 ended by itself") !=
                   debug.end();
        }));
    siginfo_t reaped = {};
    EXPECT_TRUE(::waitid(P_PID, static_cast<id_t>(shell), &reaped, WEXITED | WNOHANG | WNOWAIT) < 0 &&
                errno == ECHILD);
    EXPECT_TRUE(WaitUntil([&] { return GroupGone(shell); }));

    terminal->RunCommand("T1", "agent", "echo late");
    EXPECT_EQ(terminal->SessionPid("T1"), shell);
    const auto errors = log.Messages(boost::log::trivial::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Could not write command"), std::string::npos) << errors[0];

    terminal->CloseTerminal("T1");
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const auto debug = log.Messages(boost::log::trivial::debug);
            return std::find(debug.begin(), debug.end(), "Terminal T1 ended") != debug.end();
        }));
    // Reaped by its reader, not left a zombie (looked at without reaping it here).
    siginfo_t info = {};
    EXPECT_TRUE(::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
                errno == ECHILD);
    terminal->RunCommand("T1", "agent", "echo fresh-$((1+1))");
    EXPECT_TRUE(sink.WaitForText("T1", "fresh-2"));
}
} // namespace

namespace
{
TEST(TerminalText, ReportsAreWholeUtf8)
{
    const std::string a = "\xC3\xA4", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E", bad = "\xEF\xBF\xBD";
    struct Case
    {
        std::string input;
        std::string valid;
    } cases[] = {
        {"plain " + a + euro + clef, "plain " + a + euro + clef},
        {"\xFF"
         "x",
         bad + "x"},
        {"\xC3"
         "x",
         bad + "x"},                       // lead without its continuation
        {"\xE0\x80\x80", bad + bad + bad}, // overlong
        {"\xED\xA0\x80", bad + bad + bad}, // surrogate
        {"\xE2\x82", bad},                 // cut short at the end
        {"\x80" + a, bad + a},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidUtf8(c.input), c.valid) << c.input;

    std::string text = "ab" + euro.substr(0, 2), tail;
    SplitUnfinishedUtf8(text, tail);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(tail, euro.substr(0, 2));
    text = "ab" + euro;
    SplitUnfinishedUtf8(text, tail);
    EXPECT_EQ(text, "ab" + euro);
    EXPECT_EQ(tail, "");

    const std::string long_ = "x" + euro + euro + clef;
    const auto pieces = SplitForReports(long_, 5);
    std::string joined;
    for (const auto& piece : pieces)
    {
        EXPECT_LE(piece.size(), 5u);
        EXPECT_EQ(ValidUtf8(piece), piece);
        joined += piece;
    }
    EXPECT_EQ(joined, long_);
}

TEST_F(TerminalTest, CharactersCutByTheReportSizeArriveWhole)
{
    // An odd limit against two-byte characters: most cuts fall inside one.
    constexpr std::size_t limit = 1001;
    auto terminal = Make(limit);
    terminal->RunCommand("T1", "agent",
                         "for i in $(seq 1 2000); do printf '\\303\\244'; done; echo; echo end-$((2+3))");
    ASSERT_TRUE(sink.WaitForText("T1", "end-5\n"));
    const std::string a = "\xC3\xA4";
    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += a;
    for (const auto& report : sink.Reports())
    {
        EXPECT_LE(report.output.size(), limit);
        EXPECT_EQ(ValidUtf8(report.output), report.output);
    }
    EXPECT_NE(sink.Output("T1").find(expected + "\nend-5"), std::string::npos);
}
} // namespace
