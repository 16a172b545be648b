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
#include <optional>
#include <set>
#include <string>
#include <thread>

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
    Clock::time_point expiry;
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt)
    {
        const auto end = std::chrono::system_clock::now() + 15s;
        server.UseIdentity(::Test::TestPki::Get().ServerValidUntil(end));
        expiry = Clock::now() + 15s;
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
            10s, 50ms);
    }
    ASSERT_TRUE(shown) << Log();
    // The exchanges go on over the connection kept and sessions resumed
    // until the expiry; then the agent keeps trying.
    const std::size_t connectionsAtExpiry = [&]
    {
        std::this_thread::sleep_until(expiry);
        return server.Connections();
    }();
    std::this_thread::sleep_until(expiry + 25s);
    EXPECT_GT(server.Connections(), connectionsAtExpiry + 3) << Log();
    const auto last = RequestsAfter(server, expiry).last;
    EXPECT_TRUE(!last || *last < expiry + 10s)
        << "a request came " << TimeAfter(last, expiry) << " after the expiry";
    RecordProperty("last_request_after_expiry", TimeAfter(last, expiry));
    EXPECT_THAT(Log(), HasSubstr("certificate verify failed"));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0) << Log();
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
        std::this_thread::sleep_until(cut + 25s);
        const auto last = RequestsAfter(server, cut).last;
        EXPECT_TRUE(!last || *last < cut + 10s)
            << "a request came " << TimeAfter(last, cut) << " after the cut";
        // It kept trying, and was refused.
        EXPECT_GT(server.Connections(), connectionsAtCut + 3) << Log();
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
