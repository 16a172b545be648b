// setAutomationTaskProgress while the network is down: it backs off between
// attempts and gives up only when the agent stops.

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Wait.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using Sev = boost::log::trivial::severity_level;

namespace
{
using ::Test::ClosedPort;

std::size_t RetryWarnings(const ::Test::LogCapture& log)
{
    std::size_t count = 0;
    for (const std::string& line : log.Messages(Sev::warning))
        count += line ==
                 "Failed to send automation script  progress (TaskId: 12, TaskExecutionId: 34):  network "
                 "connection error. Retry indefinitely ...";
    return count;
}

class TaskProgressRetryTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        serial.TaskId = 12;
        serial.TaskExecutionId = 34;
        progress.TaskSerial = &serial;
    }
    void TearDown() override
    {
        Connection::allowRetries();
        Connection::setRetryBackoff({});
    }

    ns1__AutomationTaskSerialNumber serial;
    ns1__AutomationTaskProgress progress;
};

TEST_F(TaskProgressRetryTest, RetriesUntilTheServerAnswers)
{
    Connection::setRetryBackoff({std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
    const std::uint16_t port = ClosedPort();
    ::Test::LogCapture log;
    std::unique_ptr<::Test::LoopbackServer> server;
    std::thread starter(
        [&]
        {
            // The server comes up during the wait after the third failure.
            if (!::Test::WaitUntil([&] { return RetryWarnings(log) >= 3; }))
                return;
            server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                              ::Test::TlsIdentity{}, port);
            server->Answer(
                "SetAutomationTaskProgress",
                ::Test::Reply::Soap(::Test::Reply::Element(
                    "SetAutomationTaskProgress", "<ns1:SetAutomationTaskProgressResult><ns1:RetryAfter>0"
                                                 "</ns1:RetryAfter></ns1:SetAutomationTaskProgressResult>")));
        });
    Connection connection(::Test::LocalSettings("127.0.0.1:" + std::to_string(port)));
    ns1__AutomationSetTaskProgressResponse* result = connection.setAutomationTaskProgress("sys", &progress);
    starter.join();
    ASSERT_NE(result, nullptr) << connection.getLastError();
    EXPECT_EQ(result->RetryAfter, 5);
    // The same failure to reach the same server: logged once, the repeats at
    // debug level.
    const auto errors = ::Test::ConnectionErrors(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Connection error: ERROR_CODE: 28 ERROR_MESSAGE: "));
    std::size_t repeats = 0;
    for (const std::string& line : log.Messages(Sev::debug))
        repeats += line.rfind("Connection error again: ERROR_CODE: 28 ERROR_MESSAGE: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(repeats, 2u);
    EXPECT_EQ(RetryWarnings(log), 3u);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Count("SetAutomationTaskProgress"), 1u);
}

TEST_F(TaskProgressRetryTest, AgentStopEndsTheRetries)
{
    Connection::setRetryBackoff({std::chrono::seconds(30), std::chrono::seconds(60)});
    ::Test::LogCapture log;
    std::thread stopper(
        [&]
        {
            ::Test::WaitUntil([&] { return RetryWarnings(log) >= 1; });
            Connection::interruptRetries();
        });
    Connection connection(::Test::LocalSettings("127.0.0.1:" + std::to_string(ClosedPort())));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.setAutomationTaskProgress("sys", &progress), nullptr);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_EQ(RetryWarnings(log), 1u);
    EXPECT_EQ(connection.getErrorCode(), SOAP_TCP_ERROR);

    // Once stopped, a new call makes one attempt and no more.
    EXPECT_EQ(connection.setAutomationTaskProgress("sys", &progress), nullptr);
    EXPECT_EQ(::Test::ConnectionErrors(log).size(), 2u);
}
} // namespace
