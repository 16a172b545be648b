// Log-on and log-off notifications: the session comparison over scripted
// session lists, the watching thread over a scripted source, and the records
// on their way to a loopback management server.

#include "daemon/monitoring/UserSessions.h"

#include "config/Configuration.h"
#include "monitoring/NotificationManager.h"
#include "policy/GroupPolicyStore.h"
#include "tests/server/LoopbackServer.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace
{
using namespace std::chrono_literals;
using Users = std::vector<Types::LoggedInUser>;

Types::LoggedInUser Session(std::int32_t id, const std::string& user, const std::string& from = "Local")
{
    Types::LoggedInUser session;
    session.sessionId = id;
    session.userName = user;
    session.terminal = "pts/" + std::to_string(id % 10);
    session.clientName = from;
    return session;
}

// Notifications as "in:<user>#<session>@<client>" and "out:...".
struct Events
{
    std::mutex mutex;
    std::vector<std::string> list;

    UserSessionMap::Notify Recorder(const char* kind)
    {
        return [this, kind](const Types::LoggedInUser& user)
        {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(std::string(kind) + ":" + user.userName + "#" + std::to_string(user.sessionId) +
                           "@" + user.clientName);
        };
    }
    std::vector<std::string> Copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

TEST(UserSessionMapTest, NewSessionsLogOnVanishedOnesLogOff)
{
    const struct
    {
        const char* name;
        Users seed;
        std::vector<std::optional<Users>> cycles;
        std::vector<std::string> expected;
    } cases[] = {
        {"a session open at start is never a log-on, but its end is a log-off",
         {Session(100, "alice")},
         {Users{Session(100, "alice")}, Users{}},
         {"out:alice#100@Local"}},
        {"a session seen in one cycle and gone in the next",
         {},
         {Users{Session(200, "bob", "10.0.0.5")}, Users{Session(200, "bob", "10.0.0.5")}, Users{}},
         {"in:bob#200@10.0.0.5", "out:bob#200@10.0.0.5"}},
        {"two sessions of one user are two log-ons",
         {},
         {Users{Session(300, "carol"), Session(301, "carol")}},
         {"in:carol#300@Local", "in:carol#301@Local"}},
        {"an unreadable list ends no session",
         {Session(100, "alice")},
         {std::nullopt, Users{Session(100, "alice")}},
         {}},
        {"a known session keeps the record it was first seen with",
         {},
         {Users{Session(400, "dave", "host-1")}, Users{Session(400, "erin", "host-2")}, Users{}},
         {"in:dave#400@host-1", "out:dave#400@host-1"}},
        {"log-ons in list order, log-offs in session order",
         {},
         {Users{Session(9, "zoe"), Session(3, "adam")}, Users{}},
         {"in:zoe#9@Local", "in:adam#3@Local", "out:adam#3@Local", "out:zoe#9@Local"}},
        {"the later of two equal identifiers at start wins",
         {Session(5, "first"), Session(5, "second")},
         {Users{}},
         {"out:second#5@Local"}},
        {"a user who logs on again is a new session",
         {Session(10, "frank")},
         {Users{Session(11, "frank")}},
         {"in:frank#11@Local", "out:frank#10@Local"}},
    };
    for (const auto& c : cases)
    {
        Events events;
        UserSessionMap sessions;
        sessions.Seed(c.seed);
        for (const auto& users : c.cycles)
            if (users)
                sessions.Update(*users, events.Recorder("in"), events.Recorder("out"));
        EXPECT_THAT(events.Copy(), ElementsAreArray(c.expected)) << c.name;
    }
}

// A source that hands out one list per call, then the last one again.
struct ScriptedSessions
{
    std::mutex mutex;
    std::vector<std::optional<Users>> script;
    std::size_t calls = 0;
    std::condition_variable called;
    std::atomic<bool> available{true};

    std::optional<Users> Next()
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t index = std::min(calls, script.size() - 1);
        ++calls;
        called.notify_all();
        return script[index];
    }
    bool WaitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return called.wait_for(lock, 60s, [&] { return calls >= count; });
    }
};

TEST(UserLoginLogoutThreadTest, ReportsChangesAfterTheFirstListAndEndsWithTheDataSource)
{
    ScriptedSessions source;
    source.script = {Users{Session(1, "root")}, Users{Session(1, "root"), Session(2, "gina", "10.1.1.1")},
                     std::nullopt, Users{Session(2, "gina", "10.1.1.1")}};
    Events events;
    UserLoginLogoutThread::Sources sources;
    sources.available = [&] { return source.available.load(); };
    sources.users = [&] { return source.Next(); };
    sources.loggedIn = events.Recorder("in");
    sources.loggedOut = events.Recorder("out");
    UserLoginLogoutThread thread(sources, 5ms);
    thread.Start();

    ASSERT_TRUE(source.WaitForCalls(6));
    EXPECT_THAT(events.Copy(), ElementsAre("in:gina#2@10.1.1.1", "out:root#1@Local"));
    source.available = false;
    EXPECT_TRUE(thread.WaitUntilEnded(60s));
    thread.Stop();
}

TEST(UserLoginLogoutThreadTest, StopWakesTheThreadFromItsPause)
{
    ScriptedSessions source;
    source.script = {Users{}};
    UserLoginLogoutThread::Sources sources;
    sources.users = [&] { return source.Next(); };
    UserLoginLogoutThread thread(sources, 1h);
    thread.Start();
    // The snapshot and the first cycle come at once; then the hour-long pause.
    ASSERT_TRUE(source.WaitForCalls(2));
    thread.Stop();
    EXPECT_TRUE(thread.WaitUntilEnded(0ms));
}

class UserSessionNotificationTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        ASSERT_TRUE(
            ::Test::WriteAndLoadConfig("Token=\"\" Username=\"config-user\" Password=\"config-secret\" "
                                       "UseCustomServer=\"true\" CustomServerAddress=\"" +
                                           server->Address() + "\"",
                                       "<ComputerInformation Name=\"web01\" Group=\"Servers\"/>\n"));
        // Profile 7 asks for both with a log-on priority, 9 for log-ons only
        // and without a priority, 11 for nothing.
        GroupPolicyStore::Instance().LoadProfiles(
            PolicySettings(), {{18, R"([{"ProfileId": 7, "Settings": {"SendNotificationOnUserLogin": true,
                        "PrioritySendNotificationOnUserLogin": 3, "SendNotificationOnUserLogout": true}},
                      {"ProfileId": 9, "Settings": {"SendNotificationOnUserLogin": true,
                        "SendNotificationOnUserLogout": false}},
                      {"ProfileId": 11, "Settings": {}}])"}});
    }
    void TearDown() override { GroupPolicyStore::Instance().Clear(PolicySettings()); }

    std::vector<std::string> Sent() const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests("SendNotification"))
            bodies.push_back(request.body);
        return bodies;
    }

    static std::string Between(const std::string& body, const std::string& open, const std::string& close)
    {
        const auto start = body.find(open);
        const auto end = body.find(close, start);
        if (start == std::string::npos || end == std::string::npos)
            return "<absent>";
        return body.substr(start + open.size(), end - start - open.size());
    }
    static std::string Summary(const std::string& body)
    {
        return Between(body, "<ns1:Identifier>", "</ns1:Identifier>") + " " +
               Between(body, "<ns1:Priority>", "</ns1:Priority>");
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_F(UserSessionNotificationTest, EachAskingProfileGetsItsOwnRecord)
{
    ::Test::LogCapture log;
    auto manager = std::make_shared<NotificationManager>();
    NotifyUserLoggedIn(Session(4242, "alice", "10.0.0.5"), manager);
    ASSERT_TRUE(manager->WaitForIdle(60s));
    auto bodies = Sent();
    std::vector<std::string> summaries;
    for (const auto& body : bodies)
        summaries.push_back(Summary(body));
    EXPECT_THAT(summaries, UnorderedElementsAre("USER_LOGGED_IN_7 CRITICAL", "USER_LOGGED_IN_9 NORMAL"));
    for (const auto& body : bodies)
    {
        for (const char* type : {"Title", "Message"})
            EXPECT_THAT(body, HasSubstr(std::string("<ns1:MessageType>") + type +
                                        "</ns1:MessageType><ns1:NotificationTemplate>UserLoggedIn"
                                        "</ns1:NotificationTemplate><ns1:ControlValue>0</ns1:ControlValue>"
                                        "<ns1:Parameters><ns1:string>alice</ns1:string><ns1:string>web01"
                                        "</ns1:string><ns1:string>Servers</ns1:string><ns1:string>10.0.0.5"
                                        "</ns1:string></ns1:Parameters><ns1:NewLine>true</ns1:NewLine>"));
        EXPECT_EQ(Between(body, "<ns1:NotificationParametersString>", "</ns1:NotificationParametersString>"),
                  "{\"userName\" : \"alice\"}");
    }
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                Contains("## user_login_logout_notification_thread() ## - User alice login on pts/2 from "
                         "10.0.0.5"));

    // Log-offs: only profile 7, its priority absent, and no parameters text.
    server->ClearRequests();
    NotifyUserLoggedOut(Session(4242, "alice", "10.0.0.5"), manager);
    ASSERT_TRUE(manager->WaitForIdle(60s));
    bodies = Sent();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Summary(bodies[0]), "USER_LOGGED_OUT_7 NORMAL");
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:NotificationTemplate>UserLoggedOut</ns1:NotificationTemplate>"));
    EXPECT_THAT(bodies[0], Not(HasSubstr("userName")));
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                Contains("## user_login_logout_notification_thread() ## - User: alice logout from 10.0.0.5"));

    // A second log-on with the same identifiers goes out again: log-ons are events.
    server->ClearRequests();
    NotifyUserLoggedIn(Session(4243, "alice"), manager);
    ASSERT_TRUE(manager->WaitForIdle(60s));
    EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(UserSessionNotificationTest, HostileUserNamesStayValidJsonAndBounded)
{
    ::Test::LogCapture log;
    auto manager = std::make_shared<NotificationManager>();
    const std::string name = "ev\"il\\n\x01\n" + std::string(64 * 1024, 'x');
    NotifyUserLoggedIn(Session(77, name, "host\r\nInjected: yes"), manager);
    ASSERT_TRUE(manager->WaitForIdle(60s));
    const auto bodies = Sent();
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies)
    {
        const std::string parameters =
            Between(body, "<ns1:NotificationParametersString>", "</ns1:NotificationParametersString>");
        // Quote and backslash escaped, the control byte and the line feed
        // gone, the name cut to 256 bytes.
        EXPECT_EQ(parameters, "{\"userName\" : \"ev\\\"il\\\\n" + std::string(256 - 7, 'x') + "\"}")
            << parameters.substr(0, 80);
        EXPECT_THAT(body, HasSubstr("<ns1:string>hostInjected: yes</ns1:string>"));
        EXPECT_LT(body.size(), 8192u);
    }
    std::size_t ownLines = 0;
    for (const auto& line : log.Messages(boost::log::trivial::debug))
        if (line.rfind("## user_login_logout_notification_thread() ## - User ", 0) == 0)
        {
            ++ownLines;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 80);
            EXPECT_LT(line.size(), 1024u);
        }
    EXPECT_EQ(ownLines, 2u);
}
} // namespace
