// The command layer's reports on the wire: the loopback server sees the
// records, and a fault becomes the exception that names the operation.

#include "core/Network.h"

#include "core/CoreFactory.h"
#include "tests/soap/client/ClientFixture.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
class NetworkTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        ASSERT_TRUE(::Test::WriteAndLoadConfig(
            R"(Token="" Username="agent-user" Password="agent-secret" UseCustomServer="true" )"
            R"(CustomServerAddress=")" +
            server->Address() + "\""));
    }

    std::string Body(const std::string& operation) const
    {
        const auto requests = server->Requests(operation);
        return requests.empty() ? std::string() : requests.back().body;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    const Core::CoreFactory factory;
};
} // namespace

TEST_F(NetworkTest, TrackableOutcomeRecords)
{
    const auto network = factory.CreateNetwork();
    ASSERT_TRUE(network);

    Core::TrackableCommandReport finished{"ab", true, std::string("hi"), false};
    EXPECT_TRUE(network->SendTrackableCommandOutcome("comp-1", finished));
    const std::string body = Body("SetTrackableCommandOutcome");
    EXPECT_THAT(body, HasSubstr("<ns1:systemIdentifier>comp-1</ns1:systemIdentifier>"));
    EXPECT_THAT(body,
                HasSubstr("<ns1:Id>ab</ns1:Id><ns1:Outcome>true</ns1:Outcome><ns1:Output>hi</ns1:Output>"
                          "<ns1:IsMissingCommand>false</ns1:IsMissingCommand>"));

    // Queued or running: no outcome and no output at all.
    Core::TrackableCommandReport queued{"cd", std::nullopt, std::nullopt, false};
    EXPECT_TRUE(network->SendTrackableCommandOutcome("comp-1", queued));
    const std::string pending = Body("SetTrackableCommandOutcome");
    EXPECT_THAT(pending, HasSubstr("<ns1:Id>cd</ns1:Id>"));
    EXPECT_THAT(pending, Not(HasSubstr("<ns1:Output")));
    EXPECT_THAT(pending, Not(HasSubstr("<ns1:Outcome>")));
}

TEST_F(NetworkTest, WorkflowStatusRecord)
{
    const auto network = factory.CreateNetwork();
    Core::WorkflowActionStatus status{"act-9", true, "{\"Type\":0,\"Value\":true}"};
    EXPECT_TRUE(network->SendWorkflowActionStatus("comp-1", status));
    EXPECT_THAT(
        Body("SetAutomationWorkflowActionStatus"),
        HasSubstr("<ns1:Identifier>act-9</ns1:Identifier><ns1:ActionType>GetVariable</ns1:ActionType>"
                  "<ns1:Outcome>true</ns1:Outcome><ns1:Result>{\"Type\":0,\"Value\":true}</ns1:Result>"));
}

TEST_F(NetworkTest, FaultsRaiseWithTheOperationsName)
{
    server->Answer("SetTrackableCommandOutcome", ::Test::Reply::Fault("soap:Server", "no such command"));
    server->Answer("SetAutomationWorkflowActionStatus", ::Test::Reply::HttpError(503, "busy"));
    const auto network = factory.CreateNetwork();
    const struct
    {
        std::function<void()> call;
        std::string prefix;
    } cases[] = {
        {[&] {
             network->SendTrackableCommandOutcome("comp-1", {"ab", true, std::nullopt, false});
         },
         "SetTrackableCommandOutcome failed: status "},
        {[&] {
             network->SendWorkflowActionStatus("comp-1", {"x", false, "e"});
         },
         "SetAutomationWorkflowActionStatus failed: status "},
    };
    for (const auto& c : cases)
    {
        try
        {
            c.call();
            ADD_FAILURE() << c.prefix;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << error.what();
        }
    }
}

// Each call reads the configuration afresh: a new server address is used at once.
TEST_F(NetworkTest, EachCallUsesTheCurrentConfiguration)
{
    const auto network = factory.CreateNetwork();
    ::Test::LoopbackServer second(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
    ASSERT_TRUE(::Test::WriteAndLoadConfig(
        R"(Token="" Username="agent-user" Password="agent-secret" UseCustomServer="true" )"
        R"(CustomServerAddress=")" +
        second.Address() + "\""));
    EXPECT_TRUE(network->SendTrackableCommandOutcome("comp-1", {"ab", true, std::nullopt, false}));
    EXPECT_EQ(second.Count("SetTrackableCommandOutcome"), 1u);
    EXPECT_EQ(server->Count("SetTrackableCommandOutcome"), 0u);
}
