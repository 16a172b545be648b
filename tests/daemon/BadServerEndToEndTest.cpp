// The real ovik program in the sandbox against a management server that
// misbehaves: answers garbage, goes away, answers slowly. Whatever it does,
// the agent keeps its cadence, logs a fixed handful of lines per failed
// request (never the answer itself), keeps its descriptors and comes back
// to a full registration once the server answers properly again.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/GarbageReplies.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

const char* const PublishOperations[] = {"GetServerInfoForAccount", "RegisterOnline",
                                         "RegisterLinuxComputer"};

::Test::Reply ProperAnswer(const std::string& operation)
{
    if (operation == "GetServerInfoForAccount")
        return ::Test::Reply::Soap(::Test::Reply::Element(
            operation, "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                       "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                       "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                       "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                       "</ns1:GetServerInfoForAccountResult>"));
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, "<ns1:" + operation + "Result/>"));
}

// Log records by severity; a record's message may span a few lines (the SOAP
// runtime writes a fault as three).
struct LogRecords
{
    std::size_t all = 0;
    std::size_t problems = 0; // warning and above
    std::size_t longestRecordInLines = 0;
};

LogRecords CountRecords(const std::string& text)
{
    static const std::regex start(R"(^\d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2}\.\d+ \[(\w+)\]: )");
    LogRecords records;
    std::size_t linesOfRecord = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch match;
        if (!std::regex_search(line, match, start))
        {
            records.longestRecordInLines = std::max(records.longestRecordInLines, ++linesOfRecord);
            continue;
        }
        linesOfRecord = 1;
        records.longestRecordInLines = std::max<std::size_t>(records.longestRecordInLines, 1);
        ++records.all;
        const std::string severity = match[1];
        if (severity != "trace" && severity != "debug" && severity != "info")
            ++records.problems;
    }
    return records;
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The agent's open descriptors at a quiet moment: a request or a collection
// pass in flight holds a few for a moment, a leak holds them for good.
std::size_t QuietDescriptors(pid_t pid)
{
    std::size_t fewest = SIZE_MAX;
    for (int sample = 0; sample < 20; ++sample)
    {
        std::error_code error;
        const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
        if (!error)
            fewest =
                std::min(fewest, static_cast<std::size_t>(std::distance(entries, fs::directory_iterator())));
        std::this_thread::sleep_for(100ms);
    }
    return fewest;
}

// Whether the agent's open descriptors come down to bound: a request in
// flight when the window closed holds its socket for as long as it takes to
// read (a 1-MB fault, read by an instrumented agent on a busy machine, holds
// it across a whole quiet sample); a leak holds it for good.
bool DescriptorsComeDownTo(pid_t pid, std::size_t bound)
{
    return WaitFor(
        [&]
        {
            std::error_code error;
            const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
            return !error &&
                   static_cast<std::size_t>(std::distance(entries, fs::directory_iterator())) <= bound;
        },
        30s);
}

std::string DescriptorList(pid_t pid)
{
    std::string list;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        list +=
            entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), error).string() + "\n";
    return list;
}

// What the trace log gained since a point: no answer bytes, no long lines.
void ExpectCleanLogText(const std::string& added)
{
    EXPECT_EQ(added.find(::Test::GarbageMarker), std::string::npos) << added;
    EXPECT_EQ(added.find_first_of(std::string("\x01\x02\xff\xfe\x1b", 5)), std::string::npos) << added;
    std::istringstream lines(added);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 2000u) << line.substr(0, 300);
}

class BadServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        // The agent drops a connection in the middle of a long garbage answer:
        // the server's write must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        StartServer(0);
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void StartServer(std::uint16_t port)
    {
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server, port);
        AnswerProperly();
    }

    void AnswerProperly()
    {
        for (const char* operation : PublishOperations)
            server->Answer(operation, ProperAnswer(operation));
        server->SetFallback(&::Test::LoopbackServer::EmptyResponse);
    }

    // The publish loop's requests; the collection thread's uploads run beside it.
    std::size_t Publishes() const
    {
        return server->Count("RegisterOnline") + server->Count("RegisterLinuxComputer");
    }

    // Waits for a full registration and a light one after it, both from the
    // server's request `from` on. The caller takes that mark before it makes the
    // server answer properly: a full registration that comes between the switch
    // and a mark taken after it would be answered properly but not counted, and
    // after it the agent only sends light ones.
    bool RegistersFullyThenOnline(std::size_t from, std::chrono::milliseconds timeout)
    {
        return WaitFor(
            [&]
            {
                const auto requests = server->Requests();
                bool full = false;
                for (std::size_t i = from; i < requests.size(); ++i)
                {
                    full = full || requests[i].operation == "RegisterLinuxComputer";
                    if (full && requests[i].operation == "RegisterOnline")
                        return true;
                }
                return false;
            },
            timeout);
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

class GarbageAnswers : public BadServer, public ::testing::WithParamInterface<std::size_t>
{
};

std::string KindName(const ::testing::TestParamInfo<std::size_t>& info)
{
    std::string name = ::Test::GarbageKinds("RegisterOnline").at(info.param).name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}
} // namespace

TEST_P(GarbageAnswers, KeepPublishingWithBoundedLogAndRecover)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();

    const std::size_t kind = GetParam();
    for (const char* operation : PublishOperations)
        server->Answer(operation, ::Test::GarbageKinds(operation).at(kind).reply);
    server->SetFallback([kind](const ::Test::RecordedRequest& request)
                        { return ::Test::GarbageKinds(request.operation).at(kind).reply; });
    // Give a publish already under way time to finish, then measure from a quiet point.
    std::this_thread::sleep_for(500ms);
    const std::size_t logBefore = Log().size();
    const std::size_t requestsBefore = server->Count();
    const std::size_t publishesBefore = Publishes();
    const std::size_t descriptorsBefore = QuietDescriptors(agent.Pid());

    std::this_thread::sleep_for(8s);
    ASSERT_FALSE(agent.Wait(0ms)) << "the agent ended\n" << Log();
    const std::string added = Log().substr(logBefore);
    const std::size_t failedRequests = server->Count() - requestsBefore;
    const std::size_t publishes = Publishes() - publishesBefore;

    // Minimum 1 s plus the loop's own second, at most the 2-s maximum: about
    // four cycles in 8 s; three leave room for a loaded machine.
    EXPECT_GE(publishes, 3u) << added;
    // Every failed cycle says so: the connection error and the registration
    // error, a few debug records around them, and never the answer. The last
    // request may still be in flight when the window closes (reading a 1-MB
    // fault takes a while on a loaded or instrumented build), so its error
    // need not be in the log yet.
    EXPECT_GE(CountOf(added, "Connection error: ERROR_CODE: ") + 1, publishes) << added;
    const LogRecords records = CountRecords(added);
    EXPECT_LE(records.problems, 2 * failedRequests + 2) << failedRequests << " failed requests:\n" << added;
    // A few records more for a slow (instrumented) agent, whose window may
    // close between a request and its error lines.
    EXPECT_LE(records.all, 10 * failedRequests + 6) << failedRequests << " failed requests:\n" << added;
    EXPECT_LE(records.longestRecordInLines, 8u) << added;
    ExpectCleanLogText(added);
    EXPECT_TRUE(DescriptorsComeDownTo(agent.Pid(), descriptorsBefore)) << descriptorsBefore << " before:\n"
                                                                       << DescriptorList(agent.Pid());

    const std::size_t beforeTheSwitch = server->Count();
    AnswerProperly();
    ASSERT_TRUE(RegistersFullyThenOnline(beforeTheSwitch, 15s)) << Log();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GarbageAnswers, ::testing::Range<std::size_t>(0, 6), KindName);

// The server gone for 6 s: refused connections, one failed cycle after the
// other on the normal cadence (no busy retrying), each failure of the same
// kind logged once and named by the server's address (the repeats at debug
// level), then the same address answers again, the agent says so and
// registers fully.
TEST_F(BadServer, DownForSecondsThenBackOnTheSamePort)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    const std::uint16_t port = server->Port();
    const std::size_t descriptorsBefore = QuietDescriptors(agent.Pid());

    const std::size_t logBefore = Log().size();
    server.reset();
    std::this_thread::sleep_for(6s);
    ASSERT_FALSE(agent.Wait(0ms)) << "the agent ended\n" << Log();
    const std::string added = Log().substr(logBefore);
    const std::size_t failures = CountOf(added, "Connection error: ERROR_CODE: ");
    const std::size_t repeats = CountOf(added, "Connection error again: ERROR_CODE: ");
    EXPECT_GE(failures, 1u) << added;
    EXPECT_GE(failures + repeats, 2u) << added;
    // At most about three cycles in 6 s, each with a few lines (uploads of the
    // collection thread fail beside them): a busy loop would log hundreds.
    EXPECT_LE(failures + repeats, 12u) << added;
    // Refused connects are one failure: a line that names the server, not
    // one per cycle (an exchange that the server's end cut may add one).
    const std::string server = "(server 127.0.0.1:" + std::to_string(port) + ")";
    std::size_t unreachable = 0;
    std::istringstream lines(added);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find("Connection error: ERROR_CODE: 28 ") == std::string::npos)
            continue;
        ++unreachable;
        EXPECT_NE(line.find(server), std::string::npos) << line;
    }
    EXPECT_GE(unreachable, 1u) << added;
    EXPECT_LE(unreachable, 2u) << added;
    const LogRecords records = CountRecords(added);
    EXPECT_LE(records.all, 40u) << added;
    EXPECT_LE(records.longestRecordInLines, 8u) << added;
    ExpectCleanLogText(added);

    StartServer(port);
    ASSERT_TRUE(RegistersFullyThenOnline(0, 15s)) << Log();
    EXPECT_TRUE(::Test::LogHas("Server 127.0.0.1:" + std::to_string(port) + " reached again after "))
        << Log();
    EXPECT_TRUE(DescriptorsComeDownTo(agent.Pid(), descriptorsBefore)) << descriptorsBefore << " before:\n"
                                                                       << DescriptorList(agent.Pid());
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);
}

// The receive time-out is 30 s, too long to wait for here: an answer 3 s
// late is waited for, counts as a normal answer, and the next cycle follows
// on the usual cadence with no error and no full registration.
TEST_F(BadServer, SlowAnswerIsWaitedForAndTheLoopGoesOn)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    server->Answer("RegisterOnline", ProperAnswer("RegisterOnline").After(3s));
    const std::size_t logBefore = Log().size();
    const std::size_t onlineBefore = server->Count("RegisterOnline");
    const std::size_t fullBefore = server->Count("RegisterLinuxComputer");

    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= onlineBefore + 3; }, 25s)) << Log();
    const auto online = server->Requests("RegisterOnline");
    // The next request follows the late answer (3 s) and the loop's second.
    for (std::size_t i = onlineBefore + 1; i + 1 < online.size(); ++i)
        EXPECT_GE(std::chrono::duration<double>(online[i + 1].received - online[i].received).count(), 3.5);
    const std::string added = Log().substr(logBefore);
    EXPECT_EQ(added.find("Error while registering"), std::string::npos) << added;
    EXPECT_EQ(server->Count("RegisterLinuxComputer"), fullBefore) << added;

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);
}
