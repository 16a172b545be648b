// The dispatcher's three terminal entries: which session key reaches the
// terminal, and what a request without one does.

#include "daemon/commands/TerminalCommands.h"

#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "scripts/Terminal.h"
#include "soapStub.h"
#include "tests/daemon/RequestRecords.h"
#include "tests/support/LogCapture.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sev = boost::log::trivial::severity_level;

namespace
{
using namespace std::chrono_literals;

class TerminalCommandsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        // Root's own start-up files would only slow the shells down.
        ::setenv("HOME", "/var/ovik", 1);
        TerminalOptions options;
        options.shell = "/bin/sh";
        options.firstPoll = 50ms;
        options.pollInterval = 100ms;
        options.closeGrace = 1s;
        options.send = [this](const TerminalReport& report)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(report);
            }
            changed.notify_all();
        };
        terminal = std::make_shared<Terminal>(options);
        std::atomic_store(&g_terminal, terminal);
        CommandEnvironment environment;
        environment.computerId = [] { return std::string("COMP-1"); };
        environment.isDebug = [] { return false; };
        dispatcher = std::make_unique<CommandDispatcher>(environment);
        InstallTerminalCommandHandlers(*dispatcher);
    }

    void TearDown() override { std::atomic_store(&g_terminal, {}); }

    void Dispatch(int code, std::optional<std::string> session, std::optional<std::string> arguments = {})
    {
        dispatcher->DispatchCommands({requests.Add(code, std::move(arguments), std::move(session))});
    }

    // Whether a report of session id holding text arrived within a minute.
    bool ReportWith(const std::string& id, const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s,
                                [&]
                                {
                                    for (const auto& report : reports)
                                        if (report.id == id && report.agentId == "COMP-1" &&
                                            report.output.find(text) != std::string::npos)
                                            return true;
                                    return false;
                                });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TerminalReport> reports;
    std::shared_ptr<Terminal> terminal;
    std::unique_ptr<CommandDispatcher> dispatcher;
    ::Test::Requests requests;
};
} // namespace

TEST_F(TerminalCommandsTest, AbsentKeyIsRefusedAndAnEmptyOneIsAKeyLikeAnyOther)
{
    ::Test::LogCapture log;
    Dispatch(ns1__Command__RUN_USCORECOMMAND, std::nullopt, std::string("echo lost"));
    Dispatch(ns1__Command__RUN_USCORECOMMAND, std::string("T1"), std::nullopt);
    Dispatch(ns1__Command__GET_USCORECOMMANDPROMPTSTATE, std::nullopt);
    Dispatch(ns1__Command__STOP_USCORECOMMANDPROMPT, std::nullopt);
    EXPECT_THAT(log.Messages(Sev::error),
                ElementsAre("Got execute command with no id or args",
                            "Got execute command with no id or args", "Got get command state with no id",
                            "Got close command with no id"));
    EXPECT_EQ(terminal->SessionCount(), 0u);

    log.Clear();
    Dispatch(ns1__Command__RUN_USCORECOMMAND, std::string(""), std::string("echo empty-$((6*7))"));
    EXPECT_TRUE(ReportWith("", "empty-42"));
    EXPECT_TRUE(terminal->SessionPid("").has_value());
    // The state request with the empty key starts nothing more.
    Dispatch(ns1__Command__GET_USCORECOMMANDPROMPTSTATE, std::string(""));
    EXPECT_EQ(terminal->SessionCount(), 1u);
    Dispatch(ns1__Command__STOP_USCORECOMMANDPROMPT, std::string(""));
    EXPECT_EQ(terminal->SessionCount(), 0u);
    EXPECT_THAT(log.Messages(Sev::error), IsEmpty());
}
