// The real ovik program in the sandbox against servers that keep connections
// alive: its exchanges share one connection for as long as the server keeps
// it, and a server that ends idle connections sooner than the agent's next
// exchange costs it no failed exchange.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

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
        ::Test::AnswerServerInfo(server);
        for (const std::string operation : {"RegisterOnline", "RegisterLinuxComputer"})
            server.Answer(operation, ::Test::Reply::Soap(::Test::Reply::Element(
                                         operation, "<ns1:" + operation + "Result/>")));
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
} // namespace
