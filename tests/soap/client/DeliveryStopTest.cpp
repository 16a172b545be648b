// A stop cuts every exchange at once but a delivery's: the server may take
// what a delivery carries, so one in flight is left to end (and to connect),
// and only the stop's cut of the deliveries, at its bound, ends it.

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Wait.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;

class DeliveryStopTest : public LiveClientTest
{
  protected:
    void TearDown() override { Connection::allowRetries(); }
};

TEST_F(DeliveryStopTest, TheStopLeavesADeliveryInFlightUntilTheDeliveriesAreCut)
{
    struct Row
    {
        const char* name;
        bool delivery;
        // The stop comes before the exchange begins, else while the server
        // holds its answer.
        bool stopFirst;
        bool cutDeliveries;
        bool answered;
    };
    for (const Row row : {
             Row{"another exchange in flight", false, false, false, false},
             Row{"a delivery in flight", true, false, false, true},
             Row{"a delivery in flight, the deliveries cut", true, false, true, false},
             Row{"another exchange begun after the stop", false, true, false, false},
             Row{"a delivery begun after the stop (connecting)", true, true, false, true},
         })
    {
        SCOPED_TRACE(row.name);
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
        ::Test::Reply online =
            ::Test::Reply::Soap(::Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"));
        server.Answer("RegisterOnline", online.After(1500ms));
        if (row.stopFirst)
            Connection::interruptRetries();
        std::string error = "not ended";
        std::thread exchange(
            [&]
            {
                std::optional<Connection::Delivery> delivery;
                if (row.delivery)
                    delivery.emplace();
                Connection connection(::Test::LocalSettings(server.Address()));
                connection.registerOnline("id");
                error = connection.getLastError();
            });
        if (!row.stopFirst)
        {
            EXPECT_TRUE(::Test::WaitUntil([&] { return server.Count("RegisterOnline") > 0; }));
            Connection::interruptRetries();
        }
        if (row.cutDeliveries)
        {
            EXPECT_TRUE(::Test::WaitUntil([&] { return server.Count("RegisterOnline") > 0; }));
            Connection::interruptDeliveries();
        }
        exchange.join();
        if (row.answered)
            EXPECT_TRUE(error.empty()) << error;
        else
            EXPECT_NE(error.find("The agent is stopping"), std::string::npos) << error;
        Connection::allowRetries();
    }
}
} // namespace
