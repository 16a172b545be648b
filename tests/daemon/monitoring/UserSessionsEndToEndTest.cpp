// Log-on and log-off notifications and the syslog status report on their whole
// road: the real ovik program reads a session database of the test's making
// (a private /run), the loopback management server takes the notifications
// and a UDP receiver the report.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"
#include "tests/support/UdpReceiver.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utmpx.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct utmpx Session(pid_t pid, const char* user, const char* line, const char* host)
{
    struct utmpx record;
    std::memset(&record, 0, sizeof record);
    record.ut_type = USER_PROCESS;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    std::strncpy(record.ut_id, line + std::strlen(line) - 1, sizeof record.ut_id);
    std::strncpy(record.ut_host, host, sizeof record.ut_host);
    record.ut_tv.tv_sec = 1'700'000'000;
    return record;
}

// Replaced whole, so the agent never reads half a database.
void WriteSessions(const std::vector<struct utmpx>& records)
{
    std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(struct utmpx));
    ::Test::WriteAll("/run/utmp.new", bytes);
    std::filesystem::rename("/run/utmp.new", "/run/utmp");
}

class UserSessionsEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        ASSERT_EQ(std::filesystem::read_symlink("/var/run"), "/run")
            << "the session database must be under /run";
        run = std::make_unique<::Test::TinyTmpfs>("/run", 1 << 20);
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        ASSERT_NE(syslog.Port(), 0);
        std::string config = ::Test::AgentConfigText(server->Address());
        config.replace(config.find("</config>"), 9,
                       "\t<Notifications>\n\t\t<UserLogsIn Enabled=\"true\" Priority=\"1\"/>\n"
                       "\t\t<UserLogsOut Enabled=\"true\"/>\n\t</Notifications>\n"
                       "\t<SyslogServer Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                           std::to_string(syslog.Port()) +
                           "\">\n\t\t<SendStatusReport Enabled=\"true\" ReportInterval=\"5\">\n"
                           "\t\t\t<IncludeProcessorUsage Enabled=\"true\"/>\n"
                           "\t\t\t<IncludeLoggedInUsersCount Enabled=\"true\"/>\n"
                           "\t\t</SendStatusReport>\n\t</SyslogServer>\n</config>\n");
        ::Test::WriteAgentConfig(config);
    }

    std::vector<std::string> Sent(const std::string& identifier) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests("SendNotification"))
            if (request.body.find("<ns1:Identifier>" + identifier + "</ns1:Identifier>") != std::string::npos)
                bodies.push_back(request.body);
        return bodies;
    }

    std::unique_ptr<::Test::TinyTmpfs> run;
    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::UdpReceiver syslog;
};

TEST_F(UserSessionsEndToEnd, NewSessionsAndEndedOnesAreReportedAndTheStatusReportArrives)
{
    const struct utmpx alice = Session(4001, "alice", "pts/0", "10.1.2.3");
    const struct utmpx bob = Session(4002, "bob", "tty2", "");
    WriteSessions({alice});
    Agent agent;
    ASSERT_TRUE(WaitFor(
        []
        {
            return ::Test::LogHas("## user_login_logout_notification_thread() ## - 1 session(s) "
                                  "open at start");
        },
        60s))
        << Log();

    WriteSessions({alice, bob});
    ASSERT_TRUE(WaitFor([&] { return !Sent("USER_LOGGED_IN_-1").empty(); }, 60s)) << Log();
    const std::string logOn = Sent("USER_LOGGED_IN_-1").front();
    for (const char* piece :
         {"<ns1:Priority>ELAVATED</ns1:Priority>",
          "<ns1:NotificationTemplate>UserLoggedIn</ns1:NotificationTemplate><ns1:ControlValue>0</"
          "ns1:ControlValue>"
          "<ns1:Parameters><ns1:string>bob</ns1:string><ns1:string>sample-host</"
          "ns1:string><ns1:string>Default"
          "</ns1:string><ns1:string>Local</ns1:string></ns1:Parameters>",
          "<ns1:NotificationParametersString>{\"userName\" : \"bob\"}</ns1:NotificationParametersString>"})
        EXPECT_NE(logOn.find(piece), std::string::npos) << piece << "\n" << logOn;

    WriteSessions({bob});
    ASSERT_TRUE(WaitFor([&] { return !Sent("USER_LOGGED_OUT_-1").empty(); }, 60s)) << Log();
    const std::string logOff = Sent("USER_LOGGED_OUT_-1").front();
    EXPECT_NE(
        logOff.find("<ns1:Parameters><ns1:string>alice</ns1:string><ns1:string>sample-host</ns1:string>"
                    "<ns1:string>Default</ns1:string><ns1:string>10.1.2.3</ns1:string></ns1:Parameters>"),
        std::string::npos)
        << logOff;
    // Alice was there before the agent: never a log-on of hers.
    EXPECT_EQ(Sent("USER_LOGGED_IN_-1").size(), 1u);

    // The report goes out once, more than 10 s after the start, among the
    // notification copies that the same syslog server receives.
    const std::string heading = "status report for computer 'sample-host' in group 'Default' (";
    std::string report;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            for (const std::string& datagram : syslog.Receive(100, 100))
                if (datagram.rfind(heading, 0) == 0)
                    report = datagram;
            return !report.empty();
        },
        60s))
        << Log();
    EXPECT_NE(report.find(" uptime) \r\n\r\nCPU usage: "), std::string::npos) << report;
    EXPECT_TRUE(report.find("%\r\nLogged in users count: 1\r\n") != std::string::npos ||
                report.find("%\r\nLogged in users count: 2\r\n") != std::string::npos)
        << report;
    EXPECT_TRUE(WaitFor([] { return ::Test::LogHas("Syslog thread: sleep for 5 minutes"); }, 60s)) << Log();

    // Both threads sleep long (10 s and 5 minutes); a stop wakes them.
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0) << Log();
}
} // namespace
