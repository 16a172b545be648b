// The update on the real ovik program, as far as it goes without a root file
// system of its own: the command arrives in a registration answer, the agent
// asks the loopback server, downloads the package over HTTPS and refuses it on
// its digest, and runs on with its instance lock.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/UpdateReplies.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "util/Encoding.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::LogHas;
using ::Test::RegistrationCommands;
using ::Test::WaitFor;

// The first registration carries CHECK_FOR_UPDATES; the server offers the
// package at /lupdate.tar.gz with this digest.
void OfferUpdateOnCommand(::Test::LoopbackServer& server, const std::string& digest)
{
    server.AnswerOnce("RegisterLinuxComputer",
                      RegistrationCommands("RegisterLinuxComputer", "CHECK_FOR_UPDATES"));
    server.Answer("RegisterLinuxComputer", RegistrationCommands("RegisterLinuxComputer", ""));
    server.Answer("RegisterOnline", RegistrationCommands("RegisterOnline", ""));
    server.Answer("CheckForUpdate", ::Test::Reply::Soap(::Test::UpdateOffer(
                                        "https://" + server.Address() + "/lupdate.tar.gz", digest)));
}
} // namespace

TEST(UpdateEndToEnd, UpperCaseDigestIsRefusedAndTheAgentRunsOn)
{
    OVIK_REQUIRE_SANDBOX();
    ASSERT_TRUE(::Test::TrustTestCaInSandbox());
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
    const std::string package = "not looked at: the digest is wrong";
    std::string digest = Util::Md5Hex(package);
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    OfferUpdateOnCommand(server, digest);
    server.SetFallback(
        [&package](const ::Test::RecordedRequest& request)
        {
            if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                return ::Test::Reply::Raw(
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                    "\r\nConnection: close\r\n\r\n" + package);
            return ::Test::LoopbackServer::EmptyResponse(request);
        });
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));

    Agent agent;
    ASSERT_TRUE(WaitFor([] { return LogHas("Computed md5 doesn't match"); }, 60s)) << Log();
    const std::string log = Log();
    // The first cycle's periodic run honours the switch, which the test configuration turns off.
    EXPECT_NE(log.find("Automatic Updates is disabled."), std::string::npos);
    EXPECT_NE(log.find("Update download finished"), std::string::npos);
    EXPECT_EQ(log.find("Update md5 verified"), std::string::npos);
    EXPECT_EQ(server.Count("CheckForUpdate"), 1u);

    // Still running, still the only instance.
    ASSERT_TRUE(server.WaitForRequests(server.Count() + 1, 60s));
    EXPECT_FALSE(agent.Wait(0ms).has_value());
    Agent second;
    EXPECT_EQ(second.Wait(60s), 1);

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0);
}

// SIGINT stops the agent in order, and that shutdown waits for the update
// thread: a download that trickles in must not hold the agent beyond its stop.
// (SIGTERM ends the process at once and waits for no thread.)
TEST(UpdateEndToEnd, StopDuringASlowDownloadEndsTheAgent)
{
    OVIK_REQUIRE_SANDBOX();
    ASSERT_TRUE(::Test::TrustTestCaInSandbox());
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
    OfferUpdateOnCommand(server, std::string(32, '0'));
    server.SetFallback(
        [](const ::Test::RecordedRequest& request)
        {
            if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
                    .Endless("x")
                    .Drip(50ms);
            return ::Test::LoopbackServer::EmptyResponse(request);
        });
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server.Address()));

    Agent agent;
    ASSERT_TRUE(WaitFor([] { return LogHas("Update folder preparation finished"); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor(
        [&server]
        {
            for (const auto& request : server.Requests())
                if (request.method == "GET")
                    return true;
            return false;
        },
        60s));
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0) << Log();
    EXPECT_TRUE(LogHas("Error while updating the Agent: Download stopped: the agent is stopping")) << Log();
    EXPECT_FALSE(LogHas("Update download finished"));
    // Broken off at once, not left behind by the shutdown's wait.
    EXPECT_FALSE(LogHas("Command threads still running at shutdown"));
}
