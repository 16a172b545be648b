// The alerts thread on its whole road: the real agent, its group policy from
// the loopback server, a rule that holds, and the SendNotification that
// follows. The agent runs its alert time 60 times faster (a five-minute delay
// takes five seconds), which the test option OVIK_TEST_ALERT_TIME_SCALE allows.

#include "protobuf/GroupPolicyData.pb.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;
using ZN::Monitor::Types::GroupPolicies::GroupPolicyData;

const std::string ServiceName = "ovik-e2e-alert";
const fs::path Script = "/etc/init.d/" + ServiceName;
const fs::path State = "/var/ovik/e2e-alert.state";
const fs::path Program = "/var/ovik/e2e-program.sh";
const fs::path ProgramPid = "/var/ovik/e2e-program.pid";

std::string Base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

::Test::Reply Nothing(const std::string& operation)
{
    return ::Test::Reply::Soap(
        ::Test::Reply::Element(operation, "<ns1:" + operation + "Result></ns1:" + operation + "Result>"));
}

::Test::Reply Command(const std::string& command, const std::string& argument)
{
    return ::Test::Reply::Soap(::Test::Reply::Element(
        "RegisterOnline", "<ns1:RegisterOnlineResult><ns1:Request><ns1:Command>" + command +
                              "</ns1:Command><ns1:Arguments>" + argument +
                              "</ns1:Arguments></ns1:Request></ns1:RegisterOnlineResult>"));
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class AlertsEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        ::setenv("OVIK_TEST_ALERT_TIME_SCALE", "60", 1);
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("GetServerInfoForAccount",
                       ::Test::Reply::Soap(::Test::Reply::Element(
                           "GetServerInfoForAccount",
                           "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                           "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                           "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                           "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                           "</ns1:GetServerInfoForAccountResult>")));
        server->Answer("RegisterOnline", Nothing("RegisterOnline"));
        server->Answer("RegisterLinuxComputer", Nothing("RegisterLinuxComputer"));
        server->Answer(
            "GetServerSupportedFeatures",
            ::Test::Reply::Soap(::Test::Reply::Element(
                "GetServerSupportedFeatures",
                "<ns1:GetServerSupportedFeaturesResult>0</ns1:GetServerSupportedFeaturesResult>")));
    }

    void TearDown() override { ::unsetenv("OVIK_TEST_ALERT_TIME_SCALE"); }

    // The group policy the agent loads at start.
    void ServePolicy(const GroupPolicyData& policy)
    {
        std::string bytes;
        policy.SerializeToString(&bytes);
        const std::string operation = "GetGroupPolicyBytesByGroupName";
        server->Answer(operation, ::Test::Reply::Soap(::Test::Reply::Element(
                                      operation, "<ns1:" + operation +
                                                     "Result><ns1:SerialNumber>S-1"
                                                     "</ns1:SerialNumber><ns1:PolicyProtoBytes>" +
                                                     Base64(bytes) +
                                                     "</ns1:PolicyProtoBytes><ns1:ForcePolicyClean>false"
                                                     "</ns1:ForcePolicyClean></ns1:" +
                                                     operation + "Result>")));
    }

    void WriteConfig(const std::string& more = {})
    {
        std::string config = ::Test::AgentConfigText(server->Address());
        config.replace(config.find("</config>"), 9, more + "</config>\n");
        ::Test::WriteAgentConfig(config);
    }

    // A policy service backed by an init script of the sandbox, running while
    // its state file exists (the service tool wants a word of status for that).
    bool InstallServiceScript()
    {
        // With systemd running, the service tool would hand the script to it.
        if (fs::exists("/run/systemd/system") || !fs::exists("/usr/sbin/service"))
            return false;
        ::Test::WriteAll(Script, "#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "  start) touch " +
                                     State.string() + " ;;\n  stop) rm -f " + State.string() +
                                     " ;;\n  status) [ -f " + State.string() +
                                     " ] && echo running ;;\nesac\n");
        ::chmod(Script.c_str(), 0755);
        GroupPolicyData policy;
        policy.mutable_sendnotificationonservicestop()->set_value(true);
        policy.set_notificationonservicestopminutes(5);
        auto* service = policy.add_services();
        service->set_name(ServiceName);
        service->set_notstartedaction(1);
        ServePolicy(policy);
        WriteConfig();
        return true;
    }

    std::vector<std::string> Sent(const std::string& identifierPart) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests("SendNotification"))
            if (request.body.find(identifierPart) != std::string::npos)
                bodies.push_back(request.body);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_F(AlertsEndToEnd, ALowMemoryRuleThatHoldsReachesTheServer)
{
    // Free memory is always below 101 %: the rule holds from its first pass.
    GroupPolicyData policy;
    policy.mutable_sendnotificationonlowmemory()->set_value(true);
    policy.set_lowmemorypercentage(101);
    policy.set_lowmemorytimeinterval(1);
    policy.set_prioritysendnotificationonlowmemory(3);
    ServePolicy(policy);
    WriteConfig();

    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return !Sent("_101_1</ns1:Identifier>").empty(); }, 60s)) << Log();
    const std::string body = Sent("_101_1</ns1:Identifier>").front();
    EXPECT_NE(body.find("<ns1:Identifier>LOW_MEMORY_"), std::string::npos) << body;
    EXPECT_NE(body.find("totalMemory"), std::string::npos) << body;
    EXPECT_TRUE(::Test::LogHas("Check for low memory: trigger values: percentage: 101, minutes: 1"));
    EXPECT_TRUE(::Test::LogHas("Start check for alerts: "));

    // An orderly stop wakes and joins the thread.
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), std::optional<int>(0)) << Log();
    EXPECT_TRUE(::Test::LogHas("Application finished"));
}

TEST_F(AlertsEndToEnd, APingTargetThatNeverAnswersIsReportedThroughTheManager)
{
    // A name that cannot resolve makes the ping tool give up at once.
    ServePolicy(GroupPolicyData());
    WriteConfig("\t<Notifications>\n\t\t<PingResponses>\n\t\t\t<PingResponse Enabled=\"true\" "
                "Address=\"nowhere.invalid\" Alias=\"gone\" Milliseconds=\"100\" Minutes=\"1\" "
                "PriorityOnNoResponse=\"3\"/>\n\t\t</PingResponses>\n\t</Notifications>\n");
    Agent agent;
    ASSERT_TRUE(
        WaitFor([&] { return !Sent("<ns1:Identifier>PING_ERROR_nowhere.invalid_100_1<").empty(); }, 60s))
        << Log();
    const std::string body = Sent("PING_ERROR_").front();
    EXPECT_NE(body.find("gone (nowhere.invalid)"), std::string::npos) << body;
}

TEST_F(AlertsEndToEnd, AStoppedPolicyServiceIsNotedThenSkippedThenReported)
{
    if (!InstallServiceScript())
        GTEST_SKIP() << "needs the SysV service tool without a running systemd";
    Agent agent;
    const std::string identifier = "SERVICE_STOP_";
    ASSERT_TRUE(WaitFor([&] { return !Sent(identifier).empty(); }, 60s)) << Log();
    const std::string body = Sent(identifier).front();
    EXPECT_NE(body.find("_" + ServiceName + "_</ns1:Identifier>"), std::string::npos) << body;

    const std::string log = Log();
    const auto added = log.find(ServiceName + " not on m_stopServicesChecked. Added.");
    const auto skipped = log.find("Check for stopped services: " + ServiceName +
                                  " is not running less than 300 sec. Skipping");
    const auto due = log.find("Check for service: " + ServiceName + " is not running for more than 300 sec");
    ASSERT_NE(added, std::string::npos) << log;
    ASSERT_NE(skipped, std::string::npos) << log;
    ASSERT_NE(due, std::string::npos) << log;
    EXPECT_LT(added, skipped);
    EXPECT_LT(skipped, due);
}

TEST_F(AlertsEndToEnd, NoStopAlertAfterStopServiceUntilTheServiceWasSeenRunning)
{
    if (!InstallServiceScript())
        GTEST_SKIP() << "needs the SysV service tool without a running systemd";
    ::Test::WriteAll(State, "");
    Agent agent;
    const std::string running = "Check for service: " + ServiceName + " is running";
    const std::string due = "Check for service: " + ServiceName + " is not running for more than 300 sec";
    ASSERT_TRUE(WaitFor([&] { return ::Test::LogHas(running); }, 60s)) << Log();

    server->AnswerOnce("RegisterOnline", Command("STOP_SERVICE", ServiceName));
    ASSERT_TRUE(WaitFor([] { return !fs::exists(State); }, 60s)) << Log();
    // Past the delay, and a while longer: still nothing sent.
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), due) >= 8; }, 60s)) << Log();
    EXPECT_TRUE(Sent("SERVICE_STOP_").empty());

    server->AnswerOnce("RegisterOnline", Command("START_SERVICE", ServiceName));
    ASSERT_TRUE(WaitFor([] { return fs::exists(State); }, 60s)) << Log();
    const std::size_t seen = Count(Log(), running);
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), running) > seen; }, 60s)) << Log();

    // Stopped by something else now: reported after the delay.
    fs::remove(State);
    ASSERT_TRUE(WaitFor([&] { return !Sent("SERVICE_STOP_").empty(); }, 60s)) << Log();
}

TEST_F(AlertsEndToEnd, DirectStartOfAConfiguredProgramLeavesNoThreadBehind)
{
    ::Test::WriteAll(Program, "#!/bin/sh\necho $$ > " + ProgramPid.string() + "\nexec sleep 300\n");
    ::chmod(Program.c_str(), 0755);
    ServePolicy(GroupPolicyData());
    WriteConfig(
        "\t<MonitoredServices>\n\t\t<Service Enabled=\"true\" Name=\"e2e-program\" IsDaemon=\"false\" "
        "Path=\"" +
        Program.string() + "\" CanBeStopped=\"true\"/>\n\t</MonitoredServices>\n");
    Agent agent;
    // Settled: the alerts thread runs and the publish loop has gone round twice.
    ASSERT_TRUE(WaitFor(
        [&] { return ::Test::LogHas("Start check for alerts: ") && server->Count("RegisterOnline") >= 2; },
        60s))
        << Log();

    const auto threads = [&]
    {
        std::size_t count = 0;
        std::error_code error;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(agent.Pid()) + "/task", error);
             !error && it != fs::directory_iterator(); it.increment(error))
            ++count;
        return count;
    };
    // The fewest threads over a few seconds: short-lived watchers come and go.
    std::size_t quiet = threads();
    for (int i = 0; i < 40; ++i)
    {
        quiet = std::min(quiet, threads());
        std::this_thread::sleep_for(50ms);
    }

    server->AnswerOnce("RegisterOnline", Command("START_SERVICE", Program.string()));
    ASSERT_TRUE(WaitFor([] { return ::Test::LogHas("Command output: "); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([] { return fs::exists(ProgramPid) && !::Test::ReadAll(ProgramPid).empty(); }, 60s));
    const pid_t program = std::stoi(::Test::ReadAll(ProgramPid));
    // The command's thread has ended while the program still runs.
    EXPECT_TRUE(WaitFor([&] { return threads() <= quiet; }, 60s)) << threads() << " > " << quiet;
    EXPECT_FALSE(::Test::OwnProcessGone(program));
    ::Test::SignalOwnProcess(program, SIGKILL);
}
} // namespace
