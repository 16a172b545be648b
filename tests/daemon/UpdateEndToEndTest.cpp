// The update on the real ovik program, as far as it goes without a root file
// system of its own: the command arrives in a registration answer, the agent
// asks the loopback server, downloads the package over HTTPS and refuses it on
// its digest, and runs on with its instance lock.

#include "tests/daemon/AgentProcess.h"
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
using ::Test::WaitFor;

::Test::Reply Commands(const std::string& operation, const std::string& command)
{
    std::string content = "<ns1:" + operation + "Result>";
    if (!command.empty())
        content += "<ns1:Request><ns1:Command>" + command + "</ns1:Command></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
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

    server.AnswerOnce("RegisterLinuxComputer", Commands("RegisterLinuxComputer", "CHECK_FOR_UPDATES"));
    server.Answer("RegisterLinuxComputer", Commands("RegisterLinuxComputer", ""));
    server.Answer("RegisterOnline", Commands("RegisterOnline", ""));
    server.Answer("CheckForUpdate",
                  ::Test::Reply::Soap(::Test::Reply::Element(
                      "CheckForUpdate", "<ns1:CheckForUpdateResult><ns1:ComputerType>2</ns1:ComputerType>"
                                        "<ns1:UpdateUrl>https://" +
                                            server.Address() + "/lupdate.tar.gz</ns1:UpdateUrl><ns1:UpdateMD5>" +
                                            digest + "</ns1:UpdateMD5></ns1:CheckForUpdateResult>")));
    server.SetFallback(
        [&package](const ::Test::RecordedRequest& request)
        {
            if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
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
    EXPECT_EQ(server.Requests("CheckForUpdate").size(), 1u);

    // Still running, still the only instance.
    ASSERT_TRUE(server.WaitForRequests(server.Requests().size() + 1, 60s));
    EXPECT_FALSE(agent.Wait(0ms).has_value());
    Agent second;
    EXPECT_EQ(second.Wait(60s), 1);

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0);
}
