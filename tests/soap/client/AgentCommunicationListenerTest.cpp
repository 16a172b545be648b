// The listener against two loopback servers: the configured one, which hands
// out assignments, and the assigned one.

#include "soap/client/AgentCommunicationListener.h"

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/FakeUtilFactory.h"
#include "util/ScopeGuard.h"

#include <atomic>
#include <gmock/gmock.h>
#include <thread>

using ::testing::Contains;
using Sev = boost::log::trivial::severity_level;

namespace
{
constexpr const char* ComputerId = "listener-computer";

class ListenerTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Connection::applyAgentCommunicationData({});
        configured = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        assigned = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        configuredToken = ::Test::Token(R"({"srv":")" + configured->Address() + R"("})");
        ASSERT_TRUE(::Test::WriteAndLoadConfig("Token=\"" + configuredToken + "\""));
        listener =
            std::make_unique<Core::AgentCommunicationListener>(factory, ComputerId, [this] { return now; });
    }
    void TearDown() override
    {
        listener.reset();
        Connection::applyAgentCommunicationData({});
    }

    void Assign(const std::string& url, std::optional<std::string> jwt, int ttl)
    {
        std::string content = "<ns1:GetAgentCommunicationDataResult><ns1:Url>" + url + "</ns1:Url>";
        if (jwt)
            content += "<ns1:Jwt>" + *jwt + "</ns1:Jwt>";
        content += "<ns1:Ttl>" + std::to_string(ttl) + "</ns1:Ttl></ns1:GetAgentCommunicationDataResult>";
        configured->Answer("GetAgentCommunicationData",
                           ::Test::Reply::Soap(::Test::Reply::Element("GetAgentCommunicationData", content)));
    }

    ::Test::TimerState Timer() const
    {
        const auto timers = system->Timers();
        EXPECT_EQ(timers.size(), 1u);
        return timers.empty() ? ::Test::TimerState{} : timers[0];
    }

    // The server that a new default connection talks to, and with which token.
    std::pair<std::uint16_t, std::string> NextConnection() const
    {
        Connection connection;
        ConnectionSettings settings = Connection::defaultSettings();
        return {connection.getPort(), settings.token};
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};
    std::chrono::steady_clock::time_point now{};
    std::unique_ptr<::Test::LoopbackServer> configured, assigned;
    std::string configuredToken;
    std::unique_ptr<Core::AgentCommunicationListener> listener;
};

TEST_F(ListenerTest, AppliesTheAssignmentToTheNextConnection)
{
    Assign(assigned->Address(), "as.si.gned", 15);
    ::Test::LogCapture log;
    listener->Reload(false);
    EXPECT_THAT(log.Messages(Sev::debug),
                Contains("Setting agent communication URL to " + assigned->Address()));
    EXPECT_TRUE(listener->IsCustomUrlActive());
    EXPECT_TRUE(Timer().armed);
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(900000));
    const auto request = configured->Requests("GetAgentCommunicationData");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_THAT(request[0].body, ::testing::HasSubstr("<ns1:computerIdentifier>listener-computer<"));

    Connection connection;
    EXPECT_TRUE(connection.setCPUHistory("id", {1})) << connection.getLastError();
    const auto sent = assigned->Requests("SetCPUHistory");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer as.si.gned");
    EXPECT_EQ(configured->Count("SetCPUHistory"), 0u);
}

TEST_F(ListenerTest, AssignmentWithoutTokenKeepsTheConfiguredOne)
{
    Assign(assigned->Address(), std::nullopt, 0);
    listener->Reload(true);
    EXPECT_EQ(NextConnection(), std::make_pair(assigned->Port(), configuredToken));
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(3600000));
}

TEST_F(ListenerTest, LongLifetimeDoesNotOverflow)
{
    Assign(assigned->Address(), "j.w.t", 2147483647);
    listener->Reload(true);
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(2147483647LL * 60000));
}

TEST_F(ListenerTest, NoReloadWithoutForceWhileAssigned)
{
    Assign(assigned->Address(), "j.w.t", 15);
    listener->Reload(false);
    listener->Reload(false);
    EXPECT_EQ(configured->Count(), 1u);
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(900000));
}

TEST_F(ListenerTest, AnswerWithoutUrlKeepsTheAppliedOne)
{
    Assign(assigned->Address(), "j.w.t", 15);
    listener->Reload(false);
    // The next refresh goes to the assigned server, which has nothing to say.
    assigned->Answer("GetAgentCommunicationData",
                     ::Test::Reply::Soap(::Test::Reply::Element("GetAgentCommunicationData",
                                                                "<ns1:GetAgentCommunicationDataResult>"
                                                                "<ns1:Ttl>5</ns1:Ttl>"
                                                                "</ns1:GetAgentCommunicationDataResult>")));
    ::Test::LogCapture log;
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Custom URL is supported, but not available"));
    EXPECT_TRUE(listener->IsCustomUrlActive());
    EXPECT_EQ(NextConnection().first, assigned->Port());
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(3600000));
}

TEST_F(ListenerTest, MissingOperationClearsAndStopsPolling)
{
    Assign(assigned->Address(), "j.w.t", 15);
    listener->Reload(true);
    assigned->Answer("GetAgentCommunicationData",
                     ::Test::Reply::Fault("soap:Client", "Server did not recognize the value of HTTP Header "
                                                         "SOAPAction: x/GetAgentCommunicationData."));
    ::Test::LogCapture log;
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_THAT(log.Messages(Sev::warning), Contains("Custom URL is not supported"));
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Clearing agent communication data"));
    EXPECT_TRUE(::Test::ConnectionErrors(log).empty());
    EXPECT_FALSE(listener->IsCustomUrlActive());
    EXPECT_FALSE(Connection::agentCommunicationData().url);
    EXPECT_FALSE(Timer().armed);
    EXPECT_EQ(NextConnection(), std::make_pair(configured->Port(), configuredToken));
}

TEST_F(ListenerTest, FailedRefreshRetriesInAnHour)
{
    configured->Answer("GetAgentCommunicationData", ::Test::Reply::Fault("soap:Server", "later"));
    ::Test::LogCapture log;
    listener->Reload(false);
    EXPECT_EQ(::Test::ConnectionErrors(log).size(), 1u);
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Custom URL is supported, but not available"));
    EXPECT_FALSE(listener->IsCustomUrlActive());
    EXPECT_TRUE(Timer().armed);
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(3600000));
}

TEST_F(ListenerTest, EachRefreshArmsTheNext)
{
    Assign(assigned->Address(), "j.w.t", 2);
    assigned->Answer("GetAgentCommunicationData",
                     ::Test::Reply::Soap(::Test::Reply::Element(
                         "GetAgentCommunicationData", "<ns1:GetAgentCommunicationDataResult><ns1:Url>" +
                                                          assigned->Address() +
                                                          "</ns1:Url><ns1:Ttl>3</ns1:Ttl>"
                                                          "</ns1:GetAgentCommunicationDataResult>")));
    listener->Reload(false);
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(120000));
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(system->FireTimers(), 1);
        EXPECT_TRUE(Timer().armed);
        EXPECT_EQ(Timer().delay, std::chrono::milliseconds(180000));
    }
    EXPECT_EQ(assigned->Count("GetAgentCommunicationData"), 2u);
}

TEST_F(ListenerTest, StopCancelsTheNextRefreshAndKeepsTheUrl)
{
    Assign(assigned->Address(), "j.w.t", 15);
    listener->Reload(false);
    listener->Stop();
    EXPECT_FALSE(Timer().armed);
    EXPECT_FALSE(listener->IsCustomUrlActive());
    EXPECT_EQ(Connection::agentCommunicationData().url, assigned->Address());
}

TEST_F(ListenerTest, FallsBackWhenTheAssignedServerStaysDownPastItsLifetime)
{
    ::Test::LoopbackServer doomed(::Test::LoopbackServer::Https);
    Assign(doomed.Address(), "j.w.t", 1);
    listener->Reload(false);
    doomed.Answer("GetAgentCommunicationData", ::Test::Reply::Close());

    // Within the lifetime a failure changes nothing.
    now += std::chrono::seconds(30);
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_TRUE(listener->IsCustomUrlActive());
    EXPECT_EQ(NextConnection().first, doomed.Port());

    ::Test::LogCapture log;
    now += std::chrono::seconds(31);
    configured->Answer("GetAgentCommunicationData", ::Test::Reply::Fault("soap:Server", "none yet"));
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_FALSE(listener->IsCustomUrlActive());
    EXPECT_FALSE(Connection::agentCommunicationData().url);
    EXPECT_EQ(NextConnection(), std::make_pair(configured->Port(), configuredToken));
    EXPECT_EQ(Timer().delay, std::chrono::milliseconds(60000));

    // The next refresh asks the configured server again.
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_EQ(configured->Count("GetAgentCommunicationData"), 2u);
}

// An assigned server that goes down early in a 15-minute lifetime: the
// listener asks again with a growing wait, never later than the lifetime's
// end, and falls back then instead of an hour later.
TEST_F(ListenerTest, FailedRefreshBacksOffUntilTheLifetimeEnds)
{
    ::Test::LoopbackServer doomed(::Test::LoopbackServer::Https);
    Assign(doomed.Address(), "j.w.t", 15);
    listener->Reload(false);
    doomed.Answer("GetAgentCommunicationData", ::Test::Reply::Close());
    configured->Answer("GetAgentCommunicationData", ::Test::Reply::Fault("soap:Server", "none yet"));

    const struct
    {
        std::chrono::seconds after;
        std::chrono::milliseconds nextDelay;
    } steps[] = {
        {std::chrono::minutes(10), std::chrono::minutes(1)},
        {std::chrono::minutes(1), std::chrono::minutes(2)},
        {std::chrono::minutes(2), std::chrono::minutes(2)}, // the lifetime ends first
    };
    for (const auto& step : steps)
    {
        now += step.after;
        EXPECT_EQ(system->FireTimers(), 1);
        EXPECT_TRUE(listener->IsCustomUrlActive());
        EXPECT_EQ(Timer().delay, step.nextDelay);
    }
    now += std::chrono::minutes(2);
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_FALSE(listener->IsCustomUrlActive());
    EXPECT_EQ(NextConnection(), std::make_pair(configured->Port(), configuredToken));
}

TEST_F(ListenerTest, ConcurrentRefreshFinishesBeforeDestruction)
{
    Assign(assigned->Address(), "j.w.t", 15);
    configured->Answer(
        "GetAgentCommunicationData",
        ::Test::Reply::Soap(::Test::Reply::Element("GetAgentCommunicationData",
                                                   "<ns1:GetAgentCommunicationDataResult><ns1:Url>" +
                                                       assigned->Address() +
                                                       "</ns1:Url><ns1:Ttl>15</ns1:Ttl>"
                                                       "</ns1:GetAgentCommunicationDataResult>"))
            .After(std::chrono::milliseconds(300)));
    std::atomic<bool> done{false};
    Core::AgentCommunicationListener* raw = listener.get();
    std::thread refresher(
        [&]
        {
            raw->Reload(true);
            done = true;
        });
    // A failed wait below must not leave the thread joinable: that would end
    // the whole program instead of failing the test.
    auto joiner = Util::MakeScopeGuard(
        [&]
        {
            if (refresher.joinable())
                refresher.join();
        });
    // The bound is for the request, not for speed: the thread pass runs this
    // instrumented, beside other tests, on as few as two cores.
    ASSERT_TRUE(configured->WaitForRequests(1, std::chrono::seconds(60)));
    listener.reset(); // waits for the refresh under way
    EXPECT_EQ(Connection::agentCommunicationData().url, assigned->Address());
    refresher.join();
    EXPECT_TRUE(done);
}
} // namespace
