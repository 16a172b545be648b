// The notification manager against a trusted HTTPS loopback server and a UDP
// receiver standing in for the syslog server.

#include "monitoring/NotificationManager.h"

#include "config/Configuration.h"
#include "monitoring/NotificationTemplates.h"
#include "policy/GroupPolicyStore.h"
#include "soap/client/Connection.h"
#include "tests/server/LoopbackServer.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SlowThreadExit.h"
#include "tests/support/UdpReceiver.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Sev = boost::log::trivial::severity_level;

namespace
{
using namespace std::chrono_literals;

constexpr std::int64_t Second = 1000000000;

class NotificationManagerTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        ASSERT_TRUE(Configure(false));
        SetSyslog(std::nullopt);
    }
    void TearDown() override
    {
        GroupPolicyStore::Instance().Clear(PolicySettings());
        ASSERT_TRUE(WaitForAllThreads());
    }

    bool Configure(bool maintenance)
    {
        return ::Test::WriteAndLoadConfig(
            "Token=\"\" Username=\"config-user\" Password=\"config-secret\" UseCustomServer=\"true\" "
            "CustomServerAddress=\"" +
                server->Address() + "\"",
            std::string("<MaintenanceMode>") + (maintenance ? "true" : "false") + "</MaintenanceMode>\n");
    }

    // Syslog copies to the receiver's port, or off.
    static void SetSyslog(std::optional<std::uint16_t> port, bool withPort = true)
    {
        PolicySettings settings;
        if (port)
        {
            settings.Syslog().EnableSyslog = true;
            settings.Syslog().SyslogServer = "127.0.0.1";
            if (withPort)
                settings.Syslog().SyslogPort = *port;
        }
        GroupPolicyStore::Instance().Clear(settings);
    }

    static bool WaitForAllThreads()
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (NotificationManager::LiveThreads() != 0)
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    static NotificationRecord PortRecord(const std::string& subject,
                                         NotificationPriority priority = NotificationPriority::Low)
    {
        NotificationRecord record(NotificationType::PORT_NOT_AVAILABLE, subject, priority, "computer-1");
        NotificationMessagePart part;
        part.messageTemplate = static_cast<std::int32_t>(NotificationTemplate::PortClosed);
        part.controlValue = 3;
        part.newLine = true;
        part.parameters = {subject, "web01", "Servers"};
        record.AddTitle(part);
        record.AddMessage(part);
        record.SetParametersString(MakeNotificationParameters({{"port", subject}}));
        return record;
    }

    // Fires and waits until the send has ended.
    bool FireAndSettle(NotificationManager& manager, const NotificationRecord& record)
    {
        const bool taken = manager.Fire(record);
        EXPECT_TRUE(manager.WaitForIdle(60s));
        return taken;
    }

    std::vector<std::string> SentIdentifiers() const
    {
        std::vector<std::string> identifiers;
        for (const auto& request : server->Requests("SendNotification"))
        {
            const auto start = request.body.find("<ns1:Identifier>");
            const auto end = request.body.find("</ns1:Identifier>");
            if (start != std::string::npos && end != std::string::npos)
                identifiers.push_back(request.body.substr(start + 16, end - start - 16));
        }
        return identifiers;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

std::string UtcText(std::int64_t nanoseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / Second);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

TEST_F(NotificationManagerTest, SendsTheRecordAndThenHoldsItsIdentifierUntilResumed)
{
    ::Test::LogCapture log;
    NotificationManager manager;
    NotificationRecord record = PortRecord("22", NotificationPriority::Critical);
    record.SetParametersString(MakeNotificationParameters({{"port", "22\"<&"}}));
    ASSERT_TRUE(FireAndSettle(manager, record));

    const auto requests = server->Requests("SendNotification");
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    for (const std::string& piece :
         {std::string("<ns1:Id>0</ns1:Id><ns1:Identifier>PORT_NOT_AVAILABLE_22</ns1:Identifier>"
                      "<ns1:Priority>CRITICAL</ns1:Priority>"),
          "<ns1:DateTime>" + UtcText(record.time) + "</ns1:DateTime>",
          std::string(
              "<ns1:ComputerIdentifier>computer-1</ns1:ComputerIdentifier><ns1:Read>false</ns1:Read>"),
          std::string(
              "<ns1:MessageType>Title</ns1:MessageType><ns1:NotificationTemplate>PortClosed"
              "</ns1:NotificationTemplate><ns1:ControlValue>3</ns1:ControlValue><ns1:Parameters>"
              "<ns1:string>22</ns1:string><ns1:string>web01</ns1:string><ns1:string>Servers</ns1:string>"
              "</ns1:Parameters><ns1:NewLine>true</ns1:NewLine>"),
          std::string("<ns1:MessageType>Message</ns1:MessageType>"),
          std::string("<ns1:NotificationParametersString>{\"port\" : \"22\\\"&lt;&amp;\"}"
                      "</ns1:NotificationParametersString><ns1:Active>false</ns1:Active>"
                      "<ns1:WorkflowExecutionId>0</ns1:WorkflowExecutionId>")})
        EXPECT_THAT(body, HasSubstr(piece));
    EXPECT_THAT(body, Not(HasSubstr("<ns1:Title>")));
    EXPECT_THAT(
        log.Messages(Sev::debug),
        Contains("Notification sent with id: PORT_NOT_AVAILABLE_22: The port 22 on computer 'web01' in "
                 "group 'Servers' is closed\\n"));
    EXPECT_TRUE(manager.IsActive("PORT_NOT_AVAILABLE_22"));

    log.Clear();
    EXPECT_FALSE(FireAndSettle(manager, PortRecord("22")));
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Delete notification: PORT_NOT_AVAILABLE_22"));
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Notification id: PORT_NOT_AVAILABLE_22 is active: true"));

    manager.ResumeNotification("PORT_NOT_AVAILABLE_other");
    EXPECT_FALSE(FireAndSettle(manager, PortRecord("22")));
    manager.ResumeNotification("PORT_NOT_AVAILABLE_22");
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("22")));
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("23")));
    manager.ResumeAllNotifications();
    EXPECT_EQ(manager.ActiveCount(), 0u);
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("22")));
    EXPECT_THAT(SentIdentifiers(), ElementsAre("PORT_NOT_AVAILABLE_22", "PORT_NOT_AVAILABLE_22",
                                               "PORT_NOT_AVAILABLE_23", "PORT_NOT_AVAILABLE_22"));
}

TEST_F(NotificationManagerTest, PrioritiesTurnAroundAndEventsAreSentAgain)
{
    NotificationManager manager;
    const struct
    {
        std::int32_t priority;
        const char* expected;
    } cases[] = {{0, "LOW"}, {1, "NORMAL"}, {2, "ELAVATED"}, {3, "CRITICAL"}, {7, "NORMAL"}, {-1, "NORMAL"}};
    for (const auto& c : cases)
    {
        server->ClearRequests();
        NotificationRecord record(NotificationType::USER_LOGGED_IN, 5,
                                  static_cast<NotificationPriority>(c.priority), "computer-1");
        // Active after the first send, yet an event goes out every time.
        ASSERT_TRUE(FireAndSettle(manager, record));
        const auto requests = server->Requests("SendNotification");
        ASSERT_EQ(requests.size(), 1u) << c.priority;
        EXPECT_THAT(requests[0].body,
                    HasSubstr(std::string("<ns1:Priority>") + c.expected + "</ns1:Priority>"));
    }
    EXPECT_TRUE(manager.IsActive("USER_LOGGED_IN_5"));
}

TEST_F(NotificationManagerTest, RecordWithoutPartsIsSentWithoutMessages)
{
    ::Test::LogCapture log;
    NotificationManager manager;
    ASSERT_TRUE(FireAndSettle(manager, NotificationRecord(NotificationType::STARTUP, 3,
                                                          NotificationPriority::Normal, "computer-1")));
    const auto requests = server->Requests("SendNotification");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].body, Not(HasSubstr("NotificationMessages")));
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Notification sent with id: STARTUP_3: "));
}

TEST_F(NotificationManagerTest, FailedSendIsLoggedAndTheNextFiringTriesAgain)
{
    const ::Test::Reply failures[] = {
        ::Test::Reply::Fault("soap:Server", "database is down"),
        ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<garbage>"),
        ::Test::Reply::Close(),
    };
    NotificationManager manager;
    for (const auto& failure : failures)
    {
        ::Test::LogCapture log;
        server->ClearRequests();
        server->Answer("SendNotification", failure);
        EXPECT_TRUE(FireAndSettle(manager, PortRecord("80")));
        EXPECT_TRUE(FireAndSettle(manager, PortRecord("80")));
        EXPECT_EQ(server->Count("SendNotification"), 2u);
        EXPECT_FALSE(manager.IsActive("PORT_NOT_AVAILABLE_80"));
        const auto errors = log.Messages(Sev::error);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().rfind("Error sending notification: ", 0), 0u) << errors.back();
    }
}

TEST_F(NotificationManagerTest, MaintenanceModeDropsEverythingSilently)
{
    ::Test::UdpReceiver syslog;
    SetSyslog(syslog.Port());
    ASSERT_TRUE(Configure(true));
    ::Test::LogCapture log;
    NotificationManager manager;
    EXPECT_FALSE(FireAndSettle(manager, PortRecord("22", NotificationPriority::Elevated)));
    EXPECT_THAT(log.Messages(Sev::debug),
                ElementsAre("About to fire notification PORT_NOT_AVAILABLE_22 with priority Elevated"));
    EXPECT_THAT(syslog.Receive(100), IsEmpty());
    EXPECT_THAT(server->Requests("SendNotification"), IsEmpty());
}

TEST_F(NotificationManagerTest, BlockHoldsTheServerPathWhileSyslogCopiesContinue)
{
    ::Test::UdpReceiver syslog;
    SetSyslog(syslog.Port());
    std::atomic<std::int64_t> now{1'700'000'000 * Second};
    NotificationManager manager([&] { return now.load(); });

    manager.BlockFor(600);
    EXPECT_FALSE(manager.QueuesForServer());
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("1")));
    now += 600 * Second;
    EXPECT_FALSE(manager.QueuesForServer());
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("2")));
    now += 1;
    EXPECT_TRUE(manager.QueuesForServer());
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("3")));
    EXPECT_THAT(SentIdentifiers(), ElementsAre("PORT_NOT_AVAILABLE_3"));
    EXPECT_THAT(syslog.Receive(60000),
                ElementsAre("The port 1 on computer 'web01' in group 'Servers' is closed\n",
                            "The port 2 on computer 'web01' in group 'Servers' is closed\n",
                            "The port 3 on computer 'web01' in group 'Servers' is closed\n"));

    // A block of the longest count of minutes does not wrap around into the past.
    manager.BlockFor(static_cast<std::int64_t>(INT_MAX) * 60);
    now += 365LL * 24 * 3600 * Second;
    EXPECT_FALSE(manager.QueuesForServer());
    manager.Allow();
    EXPECT_TRUE(manager.QueuesForServer());

    // Switched off: also a block meanwhile only records its window.
    manager.SetAllowed(false);
    manager.BlockFor(1);
    now += 10 * Second;
    EXPECT_FALSE(manager.QueuesForServer());
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("4")));
    manager.Allow();
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("5")));
    EXPECT_THAT(SentIdentifiers(), ElementsAre("PORT_NOT_AVAILABLE_3", "PORT_NOT_AVAILABLE_5"));
}

TEST_F(NotificationManagerTest, SyslogWithoutPortGoesToPort514)
{
    ::Test::UdpReceiver syslog(514);
    if (syslog.Port() != 514)
        GTEST_SKIP() << "port 514 is taken on this machine";
    SetSyslog(514, false);
    ::Test::LogCapture log;
    NotificationManager manager;
    manager.SetAllowed(false);
    EXPECT_TRUE(FireAndSettle(manager, PortRecord("9")));
    EXPECT_THAT(syslog.Receive(60000),
                ElementsAre("The port 9 on computer 'web01' in group 'Servers' is closed\n"));
    EXPECT_THAT(
        log.Messages(Sev::debug),
        Contains("Trying to send notification with id: PORT_NOT_AVAILABLE_9 to syslog (server: 127.0.0.1, "
                 "port: 514)"));
}

TEST_F(NotificationManagerTest, ExistingNotificationsAreMarkedActive)
{
    server->Answer(
        "GetCurrentNotificationsForComputer",
        ::Test::Reply::Soap(::Test::Reply::Element(
            "GetCurrentNotificationsForComputer",
            "<ns1:GetCurrentNotificationsForComputerResult>"
            "<ns1:Notification><ns1:Identifier>PORT_NOT_AVAILABLE_22</ns1:Identifier></ns1:Notification>"
            "<ns1:Notification><ns1:Id>4</ns1:Id></ns1:Notification>"
            "<ns1:Notification><ns1:Identifier>LOW_MEMORY_m</ns1:Identifier></ns1:Notification>"
            "</ns1:GetCurrentNotificationsForComputerResult>")));
    ::Test::LogCapture log;
    NotificationManager manager;
    manager.FetchExistingNotifications("computer-1");
    ASSERT_TRUE(manager.WaitForIdle(60s));
    const auto requests = server->Requests("GetCurrentNotificationsForComputer");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].body, HasSubstr("computer-1"));
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Got 3 existing notification(s)."));
    EXPECT_EQ(manager.ActiveCount(), 2u);
    EXPECT_FALSE(FireAndSettle(manager, PortRecord("22")));
    EXPECT_THAT(server->Requests("SendNotification"), IsEmpty());
}

TEST_F(NotificationManagerTest, ExistingNotificationsThatFailLeaveTheSetEmpty)
{
    const struct
    {
        ::Test::Reply reply;
        bool error;
    } cases[] = {
        {::Test::Reply::Fault("soap:Server", "no such computer"), true},
        {::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<a<b>"), true},
        {::Test::Reply::Soap(::Test::Reply::Element("GetCurrentNotificationsForComputer")), false},
    };
    for (const auto& c : cases)
    {
        server->Answer("GetCurrentNotificationsForComputer", c.reply);
        ::Test::LogCapture log;
        NotificationManager manager;
        manager.FetchExistingNotifications("computer-1");
        ASSERT_TRUE(manager.WaitForIdle(60s));
        EXPECT_EQ(manager.ActiveCount(), 0u);
        const auto errors = log.Messages(Sev::error);
        if (c.error)
        {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back().rfind("Could not get existing notifications: ", 0), 0u) << errors.back();
        }
        else
            EXPECT_THAT(errors, IsEmpty());
    }
}

// "Concurrent" in the name: the thread pass of the test script runs it
// instrumented, where a sender touching a destroyed manager is reported.
TEST_F(NotificationManagerTest, DestroyedWhileConcurrentSendsAreInFlight)
{
    server->Answer("SendNotification",
                   ::Test::Reply::Soap(::Test::Reply::Element("SendNotification")).After(300ms));
    {
        // Waits for the senders it has (longer than the agent's 10 s: an
        // instrumented sender on a loaded machine took 11 s to connect and send).
        auto manager = std::make_unique<NotificationManager>();
        manager->SetShutdownWait(60s);
        for (int i = 0; i < 4; ++i)
            manager->Fire(PortRecord(std::to_string(i)));
        manager.reset();
        // Records not yet taken were dropped; the sends under way had ended
        // before the destructor returned, so none comes later.
        const auto sent = server->Count("SendNotification");
        EXPECT_LE(sent, 4u);
        EXPECT_TRUE(WaitForAllThreads());
        EXPECT_EQ(server->Count("SendNotification"), sent);
    }
    {
        // Gives up waiting at once: the senders finish on the state they share.
        auto manager = std::make_unique<NotificationManager>();
        manager->SetShutdownWait(0ms);
        for (int i = 0; i < 8; ++i)
            manager->Fire(PortRecord("late-" + std::to_string(i)));
        manager.reset();
    }
    EXPECT_TRUE(WaitForAllThreads());
    EXPECT_LE(server->Count("SendNotification"), 12u);
}

// The destructor returns only after its senders have ended altogether, their
// thread-exit clean-up included: a process that exits right after it (as the
// agent does) runs its own exit clean-up beside no sender.
TEST_F(NotificationManagerTest, DestructorOutlastsTheSendersThreadExit)
{
    ::Test::SlowThreadExit::Reset();
    {
        // Each sender that logs its send stands for one with the TLS library's
        // per-thread clean-up still to do after its body.
        ::Test::MarkThreadsThatLog marker("Notification sent with id: ");
        NotificationManager manager;
        for (int i = 0; i < 3; ++i)
            manager.Fire(PortRecord("exit-" + std::to_string(i)));
        ASSERT_TRUE(manager.WaitForIdle(60s));
    }
    EXPECT_EQ(::Test::SlowThreadExit::Marked().load(), 3);
    EXPECT_EQ(::Test::SlowThreadExit::Done().load(), ::Test::SlowThreadExit::Marked().load());
    EXPECT_EQ(NotificationManager::LiveThreads(), 0u);
}

TEST_F(NotificationManagerTest, OutsideTextInTheLogIsEscapedAndBounded)
{
    ::Test::LogCapture log;
    NotificationManager manager;
    manager.SetAllowed(false);
    NotificationRecord record(NotificationType::WEB_SITE_ERROR,
                              std::string("a\x1b[2Jb\n[error]: forged\xe2\x80\xa8") + std::string(10000, 'x'),
                              NotificationPriority::Low, "computer-1");
    EXPECT_TRUE(manager.Fire(record));
    const auto lines = log.Messages(Sev::debug);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind(
                  "About to fire notification WEB_SITE_ERROR_a\\x1b[2Jb\\n[error]: forged\\u2028xxx", 0),
              0u);
    EXPECT_LT(lines.front().size(), 4200u);
}
} // namespace
