// Stops at random moments while the real agent delivers its scripts'
// results, under either signal, to a server slow or quick to answer: no
// delivery begins once the stop has begun, one in flight is let end within
// the stop's bound, and after a restart every result has arrived once. The
// one result that may arrive twice is a delivery still in flight at the
// bound, which the log names. Each case runs in a PID namespace of its own
// whose first process reaps orphans at once, as a real host's init does.
//
// The suite stops the agent twice per row; OVIK_TEST_STOP_ROUNDS=10 makes
// the full run of ten.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

constexpr int AdHocCount = 40;
constexpr int TaskCount = 20;
const char* const CutLine = "in flight were cut; they go again at the next start";
const char* const OneCutLine = "a delivery in flight was cut; it goes again at the next start";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How many deliveries a stop's log says it cut.
int CutIn(const std::string& log)
{
    if (Has(log, OneCutLine))
        return 1;
    const auto at = log.find(CutLine);
    if (at == std::string::npos)
        return 0;
    const auto number = log.rfind(": ", at);
    return number == std::string::npos ? 0 : std::atoi(log.c_str() + number + 2);
}

struct Row
{
    const char* name;
    int signal;
    std::chrono::milliseconds answerAfter;
    // The signal comes as a delivery arrives, which the server holds past
    // the stop's bound: the stop cuts it, and says so.
    bool cutAtTheBound = false;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class StopDeliveriesEndToEnd : public ::testing::TestWithParam<Row>
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("RegisterOnline", ::Test::AgentCommandsAnswer("RegisterOnline", {}));
        server->Answer("RegisterLinuxComputer", ::Test::AgentCommandsAnswer("RegisterLinuxComputer", {}));
        server->SetFallback(
            [](const ::Test::RecordedRequest& request)
            {
                // From no time to a second, by the shell's pid: the results
                // come while others still run. The tasks' a second later, so
                // that their deliveries overlap the ad-hoc ones' rather than
                // go in step with them.
                const bool task = request.operation == "GetAutomationTaskData";
                const std::string body =
                    std::string(task ? "sleep 1; " : "") + "printf done; sleep $(($$ % 2))";
                const std::string contents = "<ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>" +
                                             body +
                                             "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents>"
                                             "<ns1:Sequence>1</ns1:Sequence><ns1:VariablesApplied>false"
                                             "</ns1:VariablesApplied>";
                if (request.operation == "GetAutomationAdHocScriptData")
                    return ::Test::Reply::Soap(::Test::Reply::Element(
                        "GetAutomationAdHocScriptData",
                        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" +
                            ::Test::ElementText(request.body, "scriptUUID") +
                            "</ns1:UUID><ns1:Name>script</ns1:Name>" + contents +
                            "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>1000"
                            "</ns1:MaximumOutputInBytes></ns1:GetAutomationAdHocScriptDataResult>"));
                if (request.operation == "GetAutomationTaskData")
                    return ::Test::Reply::Soap(::Test::Reply::Element(
                        "GetAutomationTaskData",
                        "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Name>task</ns1:Name>"
                        "<ns1:Scripts><ns1:AutomationScriptData><ns1:UUID>t1</ns1:UUID><ns1:Name>script"
                        "</ns1:Name>" +
                            contents +
                            "</ns1:AutomationScriptData></ns1:Scripts><ns1:MaximumOutputInBytes>1000"
                            "</ns1:MaximumOutputInBytes><ns1:ContinueOnError>false</ns1:ContinueOnError>"
                            "<ns1:IsError>false</ns1:IsError></ns1:GetAutomationTaskDataResult>"));
                return ::Test::LoopbackServer::EmptyResponse(request);
            });
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    // The server takes every result, after `wait`.
    void AnswerResultsAfter(std::chrono::milliseconds wait)
    {
        ::Test::Reply result =
            ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult"));
        ::Test::Reply progress = ::Test::Reply::Soap(::Test::Reply::Element(
            "SetAutomationTaskProgress",
            "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false</ns1:IsError>"
            "<ns1:RetryAfter>1</ns1:RetryAfter></ns1:SetAutomationTaskProgressResult>"));
        server->Answer("SetAutomationAdHocExecutionResult", result.After(wait));
        server->Answer("SetAutomationTaskProgress", progress.After(wait));
    }

    // Starts the agent with these commands in its first registration.
    std::unique_ptr<Agent> Start(const std::vector<::Test::AgentCommand>& commands)
    {
        const std::size_t before = server->Count("RegisterLinuxComputer");
        server->AnswerOnce("RegisterLinuxComputer",
                           ::Test::AgentCommandsAnswer("RegisterLinuxComputer", commands));
        auto agent = std::make_unique<Agent>(std::vector<std::string>{"--no-daemonize"},
                                             std::vector<std::string>{"OVIK_TEST_RESULT_PAUSE_MS=50"});
        EXPECT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > before; }, 60s)) << Log();
        return agent;
    }

    // How many ended results of each ad-hoc execution, and ended progress
    // records of each task execution, the server got (as they came, answered
    // or not).
    std::map<std::string, int> Deliveries() const
    {
        std::map<std::string, int> count;
        for (const auto& request : server->Requests("SetAutomationAdHocExecutionResult"))
            if (!Has(request.body, "<ns1:State>Running<"))
                ++count[::Test::ElementText(request.body, "Id")];
        for (const auto& request : server->Requests("SetAutomationTaskProgress"))
            if (Has(request.body, "<ns1:TaskEnded>true<"))
                ++count["task " + ::Test::ElementText(request.body, "TaskExecutionId")];
        return count;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_P(StopDeliveriesEndToEnd, NoResultIsLostOrSentTwiceButADeliveryCutAtTheBound)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    const Row row = GetParam();
    const char* rounds = std::getenv("OVIK_TEST_STOP_ROUNDS");
    const int stops = rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 2;
    const unsigned seed = std::random_device()();
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, static_cast<int>(row.answerAfter.count()) + 300);
    int twice = 0, cut = 0;
    std::chrono::milliseconds longest{0};
    for (int round = 1; round <= stops; ++round)
    {
        SCOPED_TRACE("stop " + std::to_string(round));
        server->ClearRequests();
        ::Test::RemoveLog();
        AnswerResultsAfter(row.answerAfter);
        std::vector<::Test::AgentCommand> commands;
        for (int i = 1; i <= AdHocCount; ++i)
        {
            const std::string n = std::to_string(round * 100 + i);
            commands.push_back({"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                                ::Test::ItemList({"7", "u" + n, "e" + n, "638000000000000000", "0"})});
            if (i <= TaskCount)
                commands.push_back({"EXECUTE_AUTOMATION_TASK", ::Test::ItemList({"12", n})});
        }
        auto agent = Start(commands);
        // Some results taken, then a moment within a delivery or between two.
        ASSERT_TRUE(WaitFor([&] { return Deliveries().size() >= 2; }, 60s)) << Log();
        if (row.cutAtTheBound)
        {
            ASSERT_TRUE(WaitFor([&] { return Deliveries().size() >= 3; }, 60s)) << Log();
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        const auto signalled = std::chrono::steady_clock::now();
        agent->Signal(row.signal);
        ASSERT_TRUE(agent->Wait(60s).has_value()) << Log();
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        agent->EndedAt() - signalled));
        agent.reset();
        const std::string stopLog = Log();
        EXPECT_FALSE(Has(stopLog, "The stop did not end in time")) << stopLog;
        EXPECT_FALSE(Has(stopLog, "before every ended script's result is kept")) << stopLog;
        const int cutHere = CutIn(stopLog);
        cut += cutHere;
        if (row.cutAtTheBound)
        {
            EXPECT_GE(cutHere, 1) << stopLog;
        }

        // The restart sends what is left, to a quick server.
        AnswerResultsAfter(0ms);
        agent = Start({});
        EXPECT_TRUE(WaitFor([&] { return Deliveries().size() >= AdHocCount + TaskCount; }, 120s)) << Log();
        agent->Signal(SIGTERM);
        EXPECT_TRUE(agent->Wait(60s).has_value()) << Log();
        agent.reset();
        const auto delivered = Deliveries();
        EXPECT_EQ(delivered.size(), static_cast<std::size_t>(AdHocCount + TaskCount));
        int twiceHere = 0;
        for (const auto& [id, count] : delivered)
            if (count > 1)
            {
                twiceHere += count - 1;
                std::cout << id << " sent " << count << " times\n";
            }
        twice += twiceHere;
        EXPECT_LE(twiceHere, cutHere) << stopLog;
    }
    std::cout << row.name << ": " << twice << " result(s) of " << stops * (AdHocCount + TaskCount)
              << " sent twice, " << cut << " delivery(ies) named as cut, across " << stops
              << " stop(s); the longest stop took " << longest.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDeliveriesEndToEnd,
                         ::testing::Values(Row{"SIGTERM, server after 2 s", SIGTERM, 2000ms},
                                           Row{"SIGTERM, server after 0.2 s", SIGTERM, 200ms},
                                           Row{"SIGINT, server after 2 s", SIGINT, 2000ms},
                                           Row{"SIGINT, server after 0.2 s", SIGINT, 200ms},
                                           Row{"SIGTERM, server after 6 s", SIGTERM, 6000ms, true},
                                           Row{"SIGINT, server after 6 s", SIGINT, 6000ms, true}),
                         [](const ::testing::TestParamInfo<Row>& info)
                         {
                             return std::string(info.param.signal == SIGTERM ? "Sigterm" : "Sigint") +
                                    (info.param.cutAtTheBound       ? "CutAtTheBound"
                                     : info.param.answerAfter >= 1s ? "SlowServer"
                                                                    : "QuickServer");
                         });
} // namespace
