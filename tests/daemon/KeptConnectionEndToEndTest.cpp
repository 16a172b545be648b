// The real ovik program in the sandbox against servers that keep connections
// alive: its exchanges share one connection for as long as the server keeps
// it, and a server that ends idle connections sooner than the agent's next
// exchange costs it no failed exchange. What a kept connection or a resumed
// TLS session saves is never a check of the server's certificate: one that
// expires, or whose authority is cut from the system's bundle, ends the
// exchanges as a full handshake would.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::LoopbackServer;
using ::Test::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;

class KeptConnectionEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        ::Test::RemoveLog();
    }
};

void AnswerRegistrations(LoopbackServer& server)
{
    ::Test::AnswerServerInfo(server);
    for (const std::string operation : {"RegisterOnline", "RegisterLinuxComputer"})
        server.Answer(operation, ::Test::Reply::Soap(
                                     ::Test::Reply::Element(operation, "<ns1:" + operation + "Result/>")));
}

TEST_F(KeptConnectionEndToEnd, ExchangesShareTheConnectionTheServerKeeps)
{
    struct Case
    {
        const char* name;
        std::chrono::milliseconds idle; // what the server keeps an idle connection for
        bool shared;                    // whether the registrations share connections
    };
    // The agent registers every 1 to 2 s.
    const Case cases[] = {
        {"kept for longer than the agent's pauses", 20s, true},
        {"ended sooner than the agent's next exchange", 300ms, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackServer server(LoopbackServer::Https);
        AnswerRegistrations(server);
        server.KeepConnectionsAlive(c.idle);
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));
        Agent agent;
        EXPECT_TRUE(WaitFor([&] { return server.Count("RegisterOnline") >= 8; }, 90s)) << Log();
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(30s), 0) << Log();
        std::set<std::size_t> all, registrations;
        std::size_t online = 0;
        for (const auto& request : server.Requests())
        {
            all.insert(request.connection);
            if (request.operation == "RegisterOnline")
            {
                registrations.insert(request.connection);
                ++online;
            }
        }
        if (c.shared)
        {
            // The start's burst runs exchanges side by side; after it, one
            // connection carries them.
            EXPECT_LE(all.size(), 4u);
            EXPECT_LE(registrations.size(), 2u);
        }
        else
        {
            EXPECT_EQ(registrations.size(), online);
        }
        EXPECT_THAT(Log(), Not(HasSubstr("Connection error")));
        ::Test::RemoveLog();
    }
}

using Clock = std::chrono::steady_clock;

// When the server got the first and the last request after `since`, if any.
struct Span
{
    std::optional<Clock::time_point> first, last;
};

Span RequestsAfter(const LoopbackServer& server, Clock::time_point since)
{
    Span span;
    for (const auto& request : server.Requests())
        if (request.received > since)
        {
            span.first = std::min(span.first.value_or(request.received), request.received);
            span.last = std::max(span.last.value_or(request.received), request.received);
        }
    return span;
}

std::string TimeAfter(std::optional<Clock::time_point> at, Clock::time_point since)
{
    if (!at)
        return "none";
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*at - since).count()) + " ms";
}

// A request already in flight at the event: its connection passed the checks
// just before, and the server reads it whole a moment after (the agent writes
// it, the kernel carries it over the loopback). A few milliseconds on an idle
// machine; this bounds it on two busy cores and under the sanitizers. A
// connection used again, or a session resumed, after the event would be
// seconds late: the agent registers every 1 to 2 s.
constexpr auto InFlight = 500ms;

// The server got this many more connections (the agent tried again, and was
// refused) within the time.
bool RefusedAgain(const LoopbackServer& server, std::size_t before, std::size_t more,
                  std::chrono::seconds within = 60s)
{
    return WaitFor([&] { return server.Connections() > before + more; }, within);
}

// A server that keeps connections and hands out session tickets, whose
// certificate the agent verified in a full handshake and which then expires:
// neither the kept connection nor a resumed session carries an exchange
// past the expiry; the agent's connections are refused by full handshakes.
TEST_F(KeptConnectionEndToEnd, ACertificateThatExpiresEndsTheExchanges)
{
    LoopbackServer server(LoopbackServer::Https);
    AnswerRegistrations(server);
    server.KeepConnectionsAlive(20s);
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server.Count("RegisterOnline") >= 2; }, 90s)) << Log();
    // A certificate that ends soon, shown in a full handshake: the server's
    // connections are closed and the sessions of the one before are not
    // resumed. A machine so loaded that the agent's next registration comes
    // too late for the certificate gets another one.
    // The agent refuses it from the second of its end on, at or before
    // `expiry`.
    Clock::time_point expiry;
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt)
    {
        const auto end = std::chrono::system_clock::now() + 6s;
        server.UseIdentity(::Test::TestPki::Get().ServerValidUntil(end));
        expiry = Clock::now() + 6s;
        const std::size_t before = server.Connections();
        server.CloseConnections();
        shown = ::Test::WaitUntil(
            [&]
            {
                for (const auto& request : server.Requests("RegisterOnline"))
                    if (request.connection > before)
                        return true;
                return false;
            },
            4s, 50ms);
    }
    ASSERT_TRUE(shown) << Log();
    // The exchanges go on over the connection kept and sessions resumed
    // until the expiry; then the agent keeps trying.
    const std::size_t connectionsAtExpiry = [&]
    {
        std::this_thread::sleep_until(expiry);
        return server.Connections();
    }();
    EXPECT_TRUE(RefusedAgain(server, connectionsAtExpiry, 3)) << Log();
    EXPECT_THAT(Log(), HasSubstr("certificate verify failed"));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0) << Log();
    // None from the expiry to the end of the agent.
    const auto last = RequestsAfter(server, expiry).last;
    EXPECT_TRUE(!last || *last < expiry + InFlight)
        << "a request came " << TimeAfter(last, expiry) << " after the expiry";
    RecordProperty("last_request_after_expiry", TimeAfter(last, expiry));
}

// The test CA cut from the system's bundle while the agent runs (the file
// rewritten in place): no exchange goes on over the connection kept, a
// resumed session or a full handshake; put back, it is trusted again.
TEST_F(KeptConnectionEndToEnd, AnAuthorityCutFromTheBundleIsNoLongerTrusted)
{
    struct Case
    {
        const char* name;
        bool serverCloses; // its connections at the cut, as a restart would
    };
    const Case cases[] = {
        {"the server keeps its connections", false},
        {"the server closes its connections", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackServer server(LoopbackServer::Https);
        AnswerRegistrations(server);
        server.KeepConnectionsAlive(20s);
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));
        Agent agent;
        ASSERT_TRUE(WaitFor([&] { return server.Count("RegisterOnline") >= 3; }, 90s)) << Log();
        ASSERT_TRUE(::Test::SetTestCaTrustedInSandbox(false));
        const Clock::time_point cut = Clock::now();
        if (c.serverCloses)
            server.CloseConnections();
        const std::size_t connectionsAtCut = server.Connections();
        // It kept trying, and was refused.
        EXPECT_TRUE(RefusedAgain(server, connectionsAtCut, 3)) << Log();
        const auto last = RequestsAfter(server, cut).last;
        EXPECT_TRUE(!last || *last < cut + InFlight)
            << "a request came " << TimeAfter(last, cut) << " after the cut";
        EXPECT_THAT(Log(), HasSubstr("certificate verify failed"));

        ASSERT_TRUE(::Test::SetTestCaTrustedInSandbox(true));
        const Clock::time_point back = Clock::now();
        EXPECT_TRUE(WaitFor([&] { return RequestsAfter(server, back).first.has_value(); }, 30s)) << Log();
        RecordProperty(std::string(c.serverCloses ? "closed" : "kept") + "_last_request_after_cut",
                       TimeAfter(last, cut));
        RecordProperty(std::string(c.serverCloses ? "closed" : "kept") + "_first_request_after_restore",
                       TimeAfter(RequestsAfter(server, back).first, back));
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(30s), 0) << Log();
        ::Test::RemoveLog();
    }
}
} // namespace

namespace
{
// A server that reads every second request on a connection and then closes
// it unanswered, as one restarted (or reset by a balancer) after it acted on
// them: each inventory upload and notification reaches it once, and each
// script result once, or again only after the result sender's own pause (it
// waits 5 s and more between attempts): nothing is sent again at once over
// a new connection but registrations and reads. A copy was closed
// unanswered where it came second on its connection.
TEST_F(KeptConnectionEndToEnd, AServerThatClosesAfterEverySecondRequestGetsEachUploadOnce)
{
    LoopbackServer server(LoopbackServer::Https);
    ::Test::AnswerServerInfo(server);
    for (const std::string operation : {"RegisterOnline", "RegisterLinuxComputer"})
        server.Answer(operation, ::Test::AgentCommandsAnswer(operation, {}));
    constexpr int Scripts = 8;
    std::vector<::Test::AgentCommand> commands = {{"GET_PROCESSES", {}},
                                                  {"GET_ALL_SERVICES", {}},
                                                  {"GET_HARDDRIVES", {}},
                                                  {"GET_LOGGEDINUSERS", {}},
                                                  {"GET_INSTALLED_APPLICATIONS", {}}};
    for (int index = 0; index < Scripts; ++index)
        commands.push_back(
            {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
             ::Test::ItemList({"7", "u1", "e" + std::to_string(index), "638000000000000000", "0"})});
    server.AnswerOnce("RegisterLinuxComputer",
                      ::Test::AgentCommandsAnswer("RegisterLinuxComputer", commands));
    server.Answer(
        "GetAutomationAdHocScriptData",
        ::Test::Reply::Soap(::Test::Reply::Element(
            "GetAutomationAdHocScriptData",
            "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>u1</ns1:UUID><ns1:Name>script</ns1:Name>"
            "<ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>echo done</ns1:Text>"
            "<ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:Variables></ns1:Variables><ns1:VariablesApplied>false</ns1:VariablesApplied>"
            "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes>"
            "</ns1:GetAutomationAdHocScriptDataResult>")));
    server.KeepConnectionsAlive(20s);
    server.CloseEverySecondRequest();
    std::string config = ::Test::AgentConfigText(server.Address());
    config.replace(config.find("</config>"), 9,
                   "\t<Notifications>\n\t\t<OnOnline Enabled=\"true\" "
                   "Priority=\"0\"/>\n\t</Notifications>\n</config>\n");
    ::Test::WriteAgentConfig(config);

    const std::vector<std::string> once = {
        "SetProcesses",     "SetAllServices",           "SetHardDrives",
        "SetLoggedInUsers", "SetInstalledApplications", "SendNotification"};
    // The first request on each connection is answered, the second closed.
    const auto answered = [](const std::vector<::Test::RecordedRequest>& all)
    {
        std::vector<bool> result;
        std::map<std::size_t, int> served;
        for (const auto& request : all)
            result.push_back(served[request.connection]++ == 0);
        return result;
    };
    const auto resultId = [](const std::string& body)
    {
        const std::size_t at = body.find("<ns1:Id>");
        return at == std::string::npos ? std::string() : body.substr(at + 8, body.find('<', at + 8) - at - 8);
    };
    Agent agent;
    // Every upload and the start's notification tried once, answered or
    // not, and a result closed unanswered (the sender tries them one after
    // another, and a result that meets the close waits for its next
    // attempt); then a few registrations more, for what would go again at
    // once to arrive.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            const auto all = server.Requests();
            const auto firsts = answered(all);
            std::set<std::string> sent;
            bool resultClosed = false;
            for (std::size_t index = 0; index < all.size(); ++index)
            {
                resultClosed = resultClosed || (all[index].operation == "SetAutomationAdHocExecutionResult" &&
                                                !firsts[index]);
                sent.insert(all[index].operation);
            }
            for (const std::string& operation : once)
                if (sent.count(operation) == 0)
                    return false;
            return resultClosed;
        },
        120s))
        << Log();
    const std::size_t registrations = server.Count("RegisterOnline");
    EXPECT_TRUE(WaitFor([&] { return server.Count("RegisterOnline") >= registrations + 3; }, 60s)) << Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0) << Log();

    const auto all = server.Requests();
    const auto firsts = answered(all);
    std::size_t closedUploads = 0;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> resultCopies;
    std::map<std::string, std::size_t> copies;
    for (std::size_t index = 0; index < all.size(); ++index)
    {
        const auto& request = all[index];
        const bool upload = request.operation == "SetAutomationAdHocExecutionResult" ||
                            std::find(once.begin(), once.end(), request.operation) != once.end();
        closedUploads += upload && !firsts[index] ? 1 : 0;
        if (request.operation == "SetAutomationAdHocExecutionResult")
            resultCopies[resultId(request.body)].push_back(request.received);
        else if (std::find(once.begin(), once.end(), request.operation) != once.end())
            ++copies[request.operation];
    }
    for (const auto& [operation, count] : copies)
        EXPECT_EQ(count, 1u) << operation << " arrived " << count << " times";
    for (const auto& [id, times] : resultCopies)
        for (std::size_t copy = 1; copy < times.size(); ++copy)
            EXPECT_GE(times[copy] - times[copy - 1], 3s)
                << "the result of " << id << " went again at once, "
                << std::chrono::duration_cast<std::chrono::milliseconds>(times[copy] - times[copy - 1])
                       .count()
                << " ms after a copy";
    // Else the case showed little: they all came first on their connections.
    EXPECT_GT(closedUploads, 1u);
    std::cout << closedUploads << " uploads met the close; " << all.size() << " requests on "
              << server.Connections() << " connections\n";
}
} // namespace
