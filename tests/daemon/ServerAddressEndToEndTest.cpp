// The real ovik program in the sandbox against a server's name of several
// addresses whose first is dead (it drops the connect, or takes it and never
// answers the handshake, as a dual-stack host whose IPv6 route is down does),
// against a server given by its IP address, and against servers that cannot
// be reached at all: every address gets its turn within the connect time-out,
// an IP address is sent as no server name, and the log says why each
// exchange failed. The agent runs with its own time-outs.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/NameServer.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::LoopbackServer;
using ::Test::WaitFor;
using ::testing::HasSubstr;

class ServerAddress : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        ::Test::RemoveLog();
    }

    static double SecondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // SIGINT and the orderly end.
    static void Stop(Agent& agent)
    {
        agent.Signal(SIGINT);
        EXPECT_EQ(agent.Wait(30s), 0) << Log();
    }
};

// The addresses the resolver gives for the name, in its order.
std::vector<std::string> AddressesOf(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0)
        return addresses;
    for (const addrinfo* entry = result; entry; entry = entry->ai_next)
    {
        char numeric[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            addresses.emplace_back(numeric);
    }
    freeaddrinfo(result);
    return addresses;
}

// The lines of the text that say so.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(what) != std::string::npos)
            found.push_back(line);
    return found;
}

struct DeadFirstCase
{
    const char* name;
    LoopbackServer::Family server; // the address that serves
    const char* dead;              // the address before it
    bool takesTheConnect;          // else it drops it
    std::chrono::seconds bound;    // to the first request at the server
};

// The server's certificate holds "localhost" and 127.0.0.1: the one at
// 127.0.0.2 is taken only for the name, which the handshake sends too. The
// resolver puts ::1 before 127.0.0.1, and 127.0.0.1 (the source address's
// match) before 127.0.0.2.
TEST_F(ServerAddress, ADeadFirstAddressCostsAShortWait)
{
    const DeadFirstCase cases[] = {
        {"IPv6 first, its connect dropped", LoopbackServer::Ipv4, "::1", false, 10s},
        {"the first of two IPv4 addresses, its connect dropped", LoopbackServer::Ipv4Alias, "127.0.0.1",
         false, 10s},
        {"IPv6 first, its handshake never answered", LoopbackServer::Ipv4, "::1", true, 45s},
        {"the first of two IPv4 addresses, its handshake never answered", LoopbackServer::Ipv4Alias,
         "127.0.0.1", true, 45s},
    };
    for (const DeadFirstCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<::Test::UnansweredListener> dropping;
        std::unique_ptr<::Test::SilentListener> silent;
        const std::unique_ptr<LoopbackServer> server = ::Test::ServerWithPortFreeBeside(
            [&]
            {
                return std::make_unique<LoopbackServer>(LoopbackServer::Https, ::Test::TestPki::Get().server,
                                                        0, c.server);
            },
            [&](std::uint16_t port)
            {
                if (c.takesTheConnect)
                    silent = std::make_unique<::Test::SilentListener>(c.dead, port);
                else
                    dropping = std::make_unique<::Test::UnansweredListener>(c.dead, port);
            });
        ::Test::AnswerServerInfo(*server);
        const std::string serving = server->Address().substr(0, server->Address().rfind(':'));
        ::Test::NameServer names(0ms, std::string(c.dead) + " localhost\n" + serving + " localhost\n");
        const std::vector<std::string> order = AddressesOf("localhost");
        ASSERT_EQ(order, (std::vector<std::string>{c.dead, serving}));

        ::Test::WriteAgentConfig(::Test::AgentConfigText("localhost:" + std::to_string(server->Port())));
        const auto started = std::chrono::steady_clock::now();
        Agent agent;
        const bool reached = WaitFor([&] { return server->Count() > 0; }, c.bound);
        std::printf("[ measure  ] %s: first request %.2f s after the start%s\n", c.name,
                    SecondsSince(started), reached ? "" : " (none yet)");
        EXPECT_TRUE(reached) << "no request within " << c.bound.count() << " s\n" << Log();
        const std::vector<std::string> sent = server->HandshakeNames();
        EXPECT_FALSE(sent.empty());
        for (const std::string& name : sent)
            EXPECT_EQ(name, "localhost");
        Stop(agent);
        ::Test::RemoveLog();
    }
}

// The server info and answers that let the agent settle in its cadence of
// RegisterOnline requests.
void AnswerRegistrations(LoopbackServer& server)
{
    ::Test::AnswerServerInfo(server);
    for (const char* operation : {"RegisterLinuxComputer", "RegisterOnline"})
        server.Answer(operation, ::Test::Reply::Soap(::Test::Reply::Element(
                                     operation, std::string("<ns1:") + operation + "Result/>")));
}

// The median of the intervals between the requests.
double MedianInterval(const std::vector<::Test::RecordedRequest>& requests)
{
    std::vector<double> intervals;
    for (std::size_t index = 1; index < requests.size(); ++index)
        intervals.push_back(
            std::chrono::duration<double>(requests[index].received - requests[index - 1].received).count());
    if (intervals.empty())
        return 0;
    std::sort(intervals.begin(), intervals.end());
    return intervals[intervals.size() / 2];
}

// The dead addresses of a name drop every connect: once an exchange found the
// serving one, the later ones go there first and leave the dead ones alone
// (each connect to a dead address waits for its SYN's answer for a second at
// least, long enough for the watch to see it). Once the dead first address
// serves and the other has gone, the exchanges reach it: an address that
// failed is tried last, not never.
TEST_F(ServerAddress, ADeadAddressIsPaidOnce)
{
    const struct
    {
        const char* name;
        LoopbackServer::Family serving;
        std::vector<std::string> dead; // before the serving address, in the resolver's order
    } cases[] = {
        {"the serving address alone", LoopbackServer::Ipv4Alias, {}},
        {"the first of two addresses dead", LoopbackServer::Ipv4Alias, {"127.0.0.1"}},
        {"7 dead addresses of 8",
         LoopbackServer::Ipv4Far,
         {"::1", "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}},
    };
    constexpr std::size_t watched = 6;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<::Test::UnansweredListener>> dropping;
        std::unique_ptr<LoopbackServer> server = ::Test::ServerWithPortFreeBeside(
            [&]
            {
                return std::make_unique<LoopbackServer>(LoopbackServer::Https, ::Test::TestPki::Get().server,
                                                        0, c.serving);
            },
            [&](std::uint16_t port)
            {
                dropping.clear();
                for (const std::string& address : c.dead)
                    dropping.push_back(std::make_unique<::Test::UnansweredListener>(address, port));
            });
        AnswerRegistrations(*server);
        const std::uint16_t port = server->Port();
        std::string hosts;
        for (const std::string& address : c.dead)
            hosts += address + " localhost\n";
        const std::string serving = server->Address().substr(0, server->Address().rfind(':'));
        hosts += serving + " localhost\n";
        ::Test::NameServer names(0ms, hosts);
        std::vector<std::string> order = c.dead;
        order.push_back(serving);
        ASSERT_EQ(AddressesOf("localhost"), order);
        ::Test::WriteAgentConfig(::Test::AgentConfigText("localhost:" + std::to_string(port)));
        Agent agent;
        // The agent's own connects: the suite's other cases may connect to a
        // port of the same number that they found closed. The dead addresses
        // share the one port, and a listener counts the connects to its port
        // whatever their address, so one listener's count is every dead
        // address's (each count reads the network's whole connection table,
        // every 50 ms for minutes).
        auto deadTried = [&]
        { return !dropping.empty() && dropping.front()->WaitingConnects(agent.Pid()) > 0; };
        // The first exchange goes through the dead addresses first: seen, it
        // says the look finds the agent's connects.
        bool sawDead = false;
        EXPECT_TRUE(WaitFor(
            [&]
            {
                sawDead = sawDead || deadTried();
                return server->Count("RegisterOnline") > 0;
            },
            90s))
            << Log();
        EXPECT_EQ(sawDead, !c.dead.empty());
        // Exchanges that began before the first one through ended may still
        // be trying the dead addresses, one after another: between two of
        // their connects none waits, so only a quiet spell longer than a
        // connect's bound (5 s) says they are done.
        auto quietSince = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor(
            [&]
            {
                if (deadTried())
                    quietSince = std::chrono::steady_clock::now();
                return std::chrono::steady_clock::now() - quietSince > 7s;
            },
            180s));
        const std::size_t before = server->Count("RegisterOnline");
        bool tried = false;
        EXPECT_TRUE(WaitFor(
            [&]
            {
                tried = tried || deadTried();
                return server->Count("RegisterOnline") >= before + watched;
            },
            90s))
            << Log();
        EXPECT_FALSE(tried) << "an exchange tried a dead address again\n" << Log();
        const std::vector<::Test::RecordedRequest> online = server->Requests("RegisterOnline");
        std::printf("[ measure  ] %s: median interval between RegisterOnline requests %.2f s\n", c.name,
                    MedianInterval(std::vector<::Test::RecordedRequest>(
                        online.begin() + static_cast<std::ptrdiff_t>(std::min(before, online.size())),
                        online.end())));

        if (!c.dead.empty())
        {
            // 127.0.0.1, which the certificate names, wakes up and the
            // address that served goes.
            dropping.erase(dropping.begin() + (c.dead.front() == "::1" ? 1 : 0));
            LoopbackServer revived(LoopbackServer::Https, ::Test::TestPki::Get().server, port,
                                   LoopbackServer::Ipv4);
            AnswerRegistrations(revived);
            server.reset();
            EXPECT_TRUE(WaitFor([&] { return revived.Count("RegisterOnline") >= 2; }, 120s)) << Log();
            Stop(agent);
        }
        else
            Stop(agent);
        ::Test::RemoveLog();
    }
}

// TLS forbids an IP address as the server's name: a server given by one gets
// handshakes that name none, and its certificate is still checked against
// the address.
TEST_F(ServerAddress, AnIpAddressIsSentAsNoServerName)
{
    const struct
    {
        const char* name;
        LoopbackServer::Family family;
        ::Test::TlsIdentity identity;
    } cases[] = {
        {"IPv4", LoopbackServer::Ipv4, ::Test::TestPki::Get().server},
        {"IPv6", LoopbackServer::Ipv6, ::Test::TestPki::Get().ipv6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackServer server(LoopbackServer::Https, c.identity, 0, c.family);
        ::Test::AnswerServerInfo(server);
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));
        Agent agent;
        EXPECT_TRUE(WaitFor([&] { return server.Count() >= 3; }, 60s)) << Log();
        Stop(agent);
        const std::vector<std::string> sent = server.HandshakeNames();
        EXPECT_GE(sent.size(), 1u);
        for (const std::string& name : sent)
            EXPECT_EQ(name, "") << "a handshake named the server";
        ::Test::RemoveLog();
    }
}

// Every exchange of the start fails, the query of the server's features (the
// first step of the group policy's load) among them: each error line says
// why, that query's too, whose texts were once freed before they were read.
TEST_F(ServerAddress, EveryFailedExchangeLogsItsReason)
{
    ::Test::NameServer names(0ms);
    LoopbackServer refusing(LoopbackServer::Https, ::Test::TestPki::Get().wrongHost);
    const struct
    {
        const char* name;
        std::string address;
        const char* reason;
    } cases[] = {
        {"a name that does not exist", "missing.invalid:" + std::to_string(refusing.Port()),
         "Name lookup failed"},
        {"a refused certificate", refusing.Address(), "certificate verify failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::WriteAgentConfig(::Test::AgentConfigText(c.address));
        Agent agent;
        // Logged once the features query has failed.
        const char* const afterQuery = "Loading group policy bytes...";
        EXPECT_TRUE(WaitFor([&] { return ::Test::LogHas(afterQuery); }, 60s)) << Log();
        Stop(agent);
        const std::string log = Log();
        const std::vector<std::string> errors =
            LinesWith(log.substr(0, log.find(afterQuery)), "Connection error");
        EXPECT_FALSE(errors.empty()) << log;
        if (!errors.empty())
            std::printf("[ measure  ] %s: the last error line before the policy's fallback: %s\n", c.name,
                        errors.back().substr(errors.back().find("ERROR_CODE")).c_str());
        for (const std::string& line : errors)
            EXPECT_THAT(line, HasSubstr(c.reason));
        ::Test::RemoveLog();
    }
}
} // namespace
