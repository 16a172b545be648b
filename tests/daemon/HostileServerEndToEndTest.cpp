// The real ovik program in the sandbox against a management server that is
// slow on purpose, huge or hostile: answers dripped a byte at a time, endless
// or 100-MB answers, ten thousand commands in one answer, texts built to
// forge log records, traffic logging on a tiny disk, a handshake or a
// connect never answered, a wall clock stepped under the agent. Whatever it
// does, the agent keeps publishing, its memory comes back, its log stays short
// and clean, and SIGINT ends it. The agent mostly runs with a 2-s receive
// time-out, so an exchange ends after 8 s at the latest.

#include "daemon/CommandDispatcher.h"
#include "daemon/PublishLoop.h"
#include "soap/client/Connection.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/NameServer.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::Reply;
using ::Test::WaitFor;

// The agent's limit on one answer.
constexpr std::size_t AnswerLimitKilobytes = 16 * 1024;

const char* const PublishOperations[] = {"GetServerInfoForAccount", "RegisterOnline",
                                         "RegisterLinuxComputer"};

Reply ProperAnswer(const std::string& operation)
{
    if (operation == "GetServerInfoForAccount")
        return Reply::Soap(Reply::Element(
            operation, "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                       "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                       "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                       "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                       "</ns1:GetServerInfoForAccountResult>"));
    return Reply::Soap(Reply::Element(operation, "<ns1:" + operation + "Result/>"));
}

// A RegisterOnline answer carrying these requests.
Reply OnlineAnswerWith(const std::string& requests)
{
    return Reply::Soap(Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult>" + requests +
                                                            "</ns1:RegisterOnlineResult>"));
}

std::string Repeated(const std::string& piece, std::size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The start of a RegisterOnline answer that opens an argument text.
std::string HugeAnswerStart(const std::string& headers)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n" + headers +
           "Connection: close\r\n\r\n<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<ns1:RegisterOnlineResponse xmlns:ns1=\"" +
           ::Test::ServiceNamespace() +
           "\"><ns1:RegisterOnlineResult><ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command>"
           "<ns1:Arguments>";
}

// Starts the count of "VmHWM" afresh, so that a case is measured by itself.
void ResetPeakMemory(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// "VmRSS" (now) or "VmHWM" (the peak) of the process, in kB.
std::size_t MemoryKilobytes(pid_t pid, const std::string& field = "VmRSS")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// Log records in the text: each starts a line with its time stamp
// ("2026-Dec-13 10:00:00.000000 [debug]: ").
std::size_t Records(const std::string& text)
{
    std::size_t records = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 12 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' &&
            line.find(" [") != std::string::npos)
            ++records;
    return records;
}

// The records of the text but the periodic ones of the collection, alerts and
// publish loops: those grow with the time a slow (instrumented, loaded) agent
// takes, not with what the server sent.
std::size_t NonPeriodicRecords(const std::string& text)
{
    static const char* const periodic[] = {
        "Start collect data: ",
        "service_watcher_thread",
        "Data collection took: ",
        "Start check for alerts: ",
        "Ping::CheckForPingResponses",
        "Check for alerts took: ",
        "Start publish: ",
        "Publish took: ",
        "No commands received.",
    };
    std::size_t records = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (Records(line) == 1 &&
            std::none_of(std::begin(periodic), std::end(periodic),
                         [&](const char* marker) { return line.find(marker) != std::string::npos; }))
            ++records;
    return records;
}

// Every line of the text a record of its own, short, without raw control bytes.
void ExpectCleanRecords(const std::string& added)
{
    std::istringstream lines(added);
    for (std::string line; std::getline(lines, line);)
    {
        EXPECT_EQ(Records(line), 1u) << "a line that is no record: " << line.substr(0, 300);
        EXPECT_LE(line.size(), 2000u) << line.substr(0, 300);
        for (const char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            {
                ADD_FAILURE() << "control byte " << int(c) << " in " << line.substr(0, 300);
                break;
            }
    }
}

class HostileServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        for (const char* operation : PublishOperations)
            server->Answer(operation, ProperAnswer(operation));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    // The 2-s receive time-out keeps the cases of a slow server short. A case
    // about what an answer within the bounds holds runs with the agent's own
    // time-outs: on two cores running eight cases at once the plain agent's
    // reading of 99,000 commands took longer than the 8 s meant for a server.
    std::unique_ptr<Agent> StartAgent(bool shortExchanges = true)
    {
        std::vector<std::string> arguments{"--no-daemonize"};
        if (shortExchanges)
            arguments.push_back("--receive-timeout=2");
        auto agent = std::make_unique<Agent>(arguments);
        EXPECT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
        return agent;
    }

    std::size_t Publishes() const
    {
        return server->Count("RegisterOnline") + server->Count("RegisterLinuxComputer");
    }

    bool PublishesMore(std::size_t count, std::chrono::milliseconds timeout) const
    {
        const std::size_t before = Publishes();
        return WaitFor([&] { return Publishes() >= before + count; }, timeout);
    }

    // An instrumented agent on a loaded machine was seen to take longer than
    // the exchange's time limit over answers the plain agent reads well within
    // it (a 16-MB text, 40 MB to inflate, a first exchange with eight such
    // agents sharing two cores): that cut is a bounded end too. The plain
    // agent must end each answer as the case expects.
    static bool CutByTheTimeLimit(const std::string& logged)
    {
        return ::Test::AgentIsInstrumented() && logged.find("Exchange time limit reached") != std::string::npos;
    }

    // The resident memory after a few quiet cycles, the figure a bad mode is
    // measured against.
    std::size_t IdleMemory(pid_t pid)
    {
        EXPECT_TRUE(PublishesMore(2, 60s));
        return MemoryKilobytes(pid);
    }

    // What a bad mode took must come back, give or take 16 MB (heap kept by
    // the allocator's thread arenas), and while it lasted it may have taken no
    // more than the agent's answer limit and a few MB; printed for the record.
    // An instrumented agent's shadow memory and quarantine make both
    // meaningless there. A case whose cost the runtime decides may name its
    // own bound on the peak.
    void ExpectMemoryNearIdle(pid_t pid, std::size_t idle, const char* what,
                              std::size_t peakKilobytes = AnswerLimitKilobytes + 8 * 1024)
    {
        const std::size_t now = MemoryKilobytes(pid);
        const std::size_t peak = MemoryKilobytes(pid, "VmHWM");
        std::printf("[ measure  ] %s: RSS idle %zu kB, now %zu kB, peak %zu kB\n", what, idle, now, peak);
        if (::Test::AgentIsInstrumented())
            return;
        EXPECT_LE(now, idle + 16 * 1024) << what << ": idle " << idle << " kB";
        EXPECT_LE(peak, idle + peakKilobytes) << what << ": idle " << idle << " kB";
    }

    // SIGINT, and the wait for the orderly end; the time it took is printed
    // for the record (a loaded machine may take longer, so it is no check).
    void StopWithSigint(Agent& agent, const char* what)
    {
        const auto start = std::chrono::steady_clock::now();
        agent.Signal(SIGINT);
        EXPECT_EQ(agent.Wait(60s), 0) << Log();
        std::printf("[ measure  ] %s: SIGINT to exit %.2f s\n", what,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

// One byte a second to the publish calls and to every upload: each exchange
// ends at its limit, the loop goes on, and a stop in the middle of a drip ends
// the agent at once.
TEST_F(HostileServer, DrippedAnswersEndAtTheExchangeLimit)
{
    auto agent = StartAgent();
    const std::size_t idle = IdleMemory(agent->Pid());
    const std::size_t logBefore = Log().size();
    for (const char* operation : {"RegisterOnline", "RegisterLinuxComputer"})
        server->Answer(operation, ProperAnswer(operation).Drip(1s));
    server->SetFallback([](const ::Test::RecordedRequest& request)
                        { return ::Test::LoopbackServer::EmptyResponse(request).Drip(1s); });

    // Without a limit the first answer alone would take minutes.
    ASSERT_TRUE(PublishesMore(3, 60s)) << Log().substr(logBefore);
    EXPECT_NE(Log().find("Exchange time limit reached", logBefore), std::string::npos)
        << Log().substr(logBefore);
    ExpectCleanRecords(Log().substr(logBefore));

    ASSERT_TRUE(PublishesMore(1, 60s));
    ExpectMemoryNearIdle(agent->Pid(), idle, "dripping server");
    StopWithSigint(*agent, "dripping server");
}

// An endless answer and a 100-MB one: refused at the size limit, and the
// memory they took is given back.
TEST_F(HostileServer, HugeAnswersAreRefusedAndTheMemoryComesBack)
{
    const std::string start = HugeAnswerStart("");
    const std::string end =
        "</ns1:Arguments></ns1:Request></ns1:RegisterOnlineResult></ns1:RegisterOnlineResponse>"
        "</soap:Body></soap:Envelope>";
    const std::size_t bodyStart = start.find("\r\n\r\n") + 4;
    const std::size_t bodySize = start.size() - bodyStart + 100'000'000 + end.size();
    const auto hundredMegabytes = [&]
    {
        std::string bytes = HugeAnswerStart("Content-Length: " + std::to_string(bodySize) + "\r\n");
        bytes.reserve(bytes.size() + 100'000'000 + end.size());
        bytes.append(100'000'000, 'a');
        bytes += end;
        return Reply::Raw(std::move(bytes));
    };
    const struct
    {
        const char* name;
        std::function<Reply()> reply;
    } cases[] = {
        {"endless", [&] { return Reply::Raw(start).Endless(std::string(65536, 'a')); }},
        {"100 MB", hundredMegabytes},
    };

    auto agent = StartAgent();
    const std::size_t idle = IdleMemory(agent->Pid());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = Log().size();
        server->AnswerOnce("RegisterOnline", c.reply());
        // On a loaded machine the exchange's time limit can end the read
        // before the size limit does: either way the answer is refused.
        ASSERT_TRUE(WaitFor(
            [&]
            {
                const std::string added = Log().substr(logBefore);
                return added.find("Answer too large") != std::string::npos ||
                       added.find("Exchange time limit reached") != std::string::npos;
            },
            60s))
            << Log().substr(logBefore);
        ASSERT_TRUE(PublishesMore(2, 60s));
        ExpectMemoryNearIdle(agent->Pid(), idle, c.name);
        ExpectCleanRecords(Log().substr(logBefore));
    }
    StopWithSigint(*agent, "after huge answers");
}

// Answers the agent never asked to be compressed, a few tens of kB on the
// wire that inflate to 40 MB of commands, well past the answer limit: gzip and
// deflate, whole or in chunks, to the publish loop and to an upload. Each is
// refused at the answer limit, counted after inflating, and costs what a
// plain answer does.
TEST_F(HostileServer, EncodedAnswersAreBoundAfterInflating)
{
    const std::string commands =
        Repeated("<ns1:Request><ns1:Command>SHUTDOWN</ns1:Command><ns1:Arguments>" +
                     std::string(1024 * 1024, 'z') + "</ns1:Arguments></ns1:Request>",
                 40);
    const Reply online = OnlineAnswerWith(commands);
    const struct
    {
        const char* name;
        const char* encoding;
        std::size_t chunkSize;
        const char* operation; // answered so; a GET_SERVICES brings the upload
    } cases[] = {
        {"gzip", "gzip", 0, "RegisterOnline"},
        {"deflate", "deflate", 0, "RegisterOnline"},
        {"gzip in chunks", "gzip", 16 * 1024, "RegisterOnline"},
        {"deflate in chunks to an upload", "deflate", 16 * 1024, "SetServices"},
    };

    auto agent = StartAgent();
    const std::size_t idle = IdleMemory(agent->Pid());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = Log().size();
        ResetPeakMemory(agent->Pid());
        if (std::string(c.operation) == "RegisterOnline")
            server->AnswerOnce("RegisterOnline", Reply(online).Encoded(c.encoding, c.chunkSize));
        else
        {
            server->AnswerOnce(
                c.operation,
                Reply::Soap(Reply::Element(c.operation, commands)).Encoded(c.encoding, c.chunkSize));
            server->AnswerOnce(
                "RegisterOnline",
                OnlineAnswerWith("<ns1:Request><ns1:Command>GET_SERVICES</ns1:Command></ns1:Request>"));
        }
        EXPECT_TRUE(WaitFor(
            [&]
            {
                const std::string added = Log().substr(logBefore);
                return added.find("Answer too large") != std::string::npos || CutByTheTimeLimit(added);
            },
            60s))
            << Log().substr(logBefore).substr(0, 5000);
        ASSERT_TRUE(PublishesMore(2, 60s));
        ExpectMemoryNearIdle(agent->Pid(), idle, c.name);
        ExpectCleanRecords(Log().substr(logBefore));
    }
    StopWithSigint(*agent, "after encoded answers");
}

// Answers within every bound that hold many texts: four texts just under the
// text bound, 99,000 small commands, a fault of 8 MB in two texts. The memory
// comes back, and the peak stays within what the runtime needs for such an
// answer at the least. Texts: the answer held once, plus the runtime's
// look-aside buffer of the longest text and its copy while the string takes
// it (4 MiB each), plus a few MB of the exchange (+23.8 MiB measured).
// Commands: the runtime makes about 400 bytes of objects for each, and a list
// holds at most 100,001 of them (+36.6 MiB measured for 99,000).
TEST_F(HostileServer, ManyTextsWithinTheBounds)
{
    const std::string nearlyFourMegabytes(Connection::MaxAnswerTextBytes - 1024, 'f');
    const auto shutdowns = [](const std::string& argument, std::size_t times)
    {
        return Repeated("<ns1:Request><ns1:Command>SHUTDOWN</ns1:Command><ns1:Arguments>" + argument +
                            "</ns1:Arguments></ns1:Request>",
                        times);
    };
    const struct
    {
        const char* name;
        std::function<Reply()> reply;
        const char* logged;        // what the agent logs of it
        std::size_t peakKilobytes; // above idle
    } cases[] = {
        {"four texts near the text bound",
         [&] { return OnlineAnswerWith(shutdowns(nearlyFourMegabytes, 4)); }, "denied",
         AnswerLimitKilobytes + 12 * 1024},
        {"99,000 small commands", [&] { return OnlineAnswerWith(shutdowns(std::string(70, 's'), 99000)); },
         "denied", 44 * 1024},
        {"8-MB fault",
         [&]
         {
             Reply reply = Reply::Fault("soap:Server", nearlyFourMegabytes);
             const std::string end = "</faultstring>";
             reply.bytes.insert(reply.bytes.find(end) + end.size(),
                                "<detail><e>" + nearlyFourMegabytes + "</e></detail>");
             const std::size_t length = reply.bytes.find("Content-Length: ") + 16;
             const std::size_t body = reply.bytes.find("\r\n\r\n") + 4;
             reply.bytes.replace(length, reply.bytes.find("\r\n", length) - length,
                                 std::to_string(reply.bytes.size() - body));
             return reply;
         },
         "Connection error", AnswerLimitKilobytes + 8 * 1024},
    };

    auto agent = StartAgent(false);
    const std::size_t idle = IdleMemory(agent->Pid());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = Log().size();
        ResetPeakMemory(agent->Pid());
        server->AnswerOnce("RegisterOnline", c.reply());
        EXPECT_TRUE(WaitFor(
            [&]
            {
                const std::string added = Log().substr(logBefore);
                return added.find(c.logged) != std::string::npos || CutByTheTimeLimit(added);
            },
            300s))
            << Log().substr(logBefore).substr(0, 5000);
        ASSERT_TRUE(PublishesMore(2, 300s));
        ExpectMemoryNearIdle(agent->Pid(), idle, c.name, c.peakKilobytes);
        ExpectCleanRecords(Log().substr(logBefore));
    }
    StopWithSigint(*agent, "after many texts");
}

// Ten thousand commands in one answer: one full registration for all the
// GET_COMPUTER_INFORMATION, a summary for the denied and for the uploads past
// the queue, and the loop keeps its cadence. The queued uploads are all made
// before the memory is looked at: while they run, their threads' memory is
// the work's, not the answer's.
TEST_F(HostileServer, TenThousandCommandsInOneAnswer)
{
    const struct
    {
        const char* name;
        const char* command;
        const char* upload;  // the operation of the queued uploads, if any
        std::size_t uploads; // how many at least: a lane's places and its queue
    } cases[] = {
        {"computer information", "GET_COMPUTER_INFORMATION", nullptr, 0},
        {"denied shutdown", "SHUTDOWN", nullptr, 0},
        {"queued and refused uploads", "GET_SERVICES", "SetServices",
         CommandDispatcher::MaxThreads(CommandDispatcher::LaneOf(ns1__Command__GET_USCORESERVICES)) +
             CommandDispatcher::MaxQueuedCommands},
    };
    auto agent = StartAgent();
    const std::size_t idle = IdleMemory(agent->Pid());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = Log().size();
        const std::size_t fullBefore = server->Count("RegisterLinuxComputer");
        const auto caseStarted = std::chrono::steady_clock::now();
        const std::size_t uploadsBefore = c.upload ? server->Count(c.upload) : 0;
        server->AnswerOnce("RegisterOnline",
                           OnlineAnswerWith(Repeated(std::string("<ns1:Request><ns1:Command>") + c.command +
                                                         "</ns1:Command></ns1:Request>",
                                                     10000)));
        const std::size_t onlineBefore = server->Count("RegisterOnline");
        // The answer, then two more cycles. The cycle of the answer ends when
        // all of it is dispatched, which an instrumented agent on a loaded
        // machine was seen to take more than a minute for.
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= onlineBefore + 3; }, 300s))
            << Log().substr(logBefore).substr(0, 5000);
        // The records of the answer's own cycles: a long drain of the queue
        // below adds the periodic lines of the minutes it takes.
        const std::string added = Log().substr(logBefore);
        if (c.upload)
        {
            EXPECT_TRUE(WaitFor([&] { return server->Count(c.upload) >= uploadsBefore + c.uploads; }, 600s))
                << server->Count(c.upload) - uploadsBefore << " of " << c.uploads;
            ASSERT_TRUE(PublishesMore(2, 60s));
        }
        // The nested registration, and the loop's own: one, and one more for
        // each full period the case took (an address-checked agent on two
        // busy cores drained the uploads for minutes).
        const auto periodic =
            std::size_t(1 + (std::chrono::steady_clock::now() - caseStarted) / FullRegistrationPeriod);
        EXPECT_LE(server->Count("RegisterLinuxComputer"), fullBefore + 1 + periodic);
        EXPECT_LE(NonPeriodicRecords(added), 150u) << added.substr(0, 5000);
        ExpectCleanRecords(added);
        ExpectMemoryNearIdle(agent->Pid(), idle, c.name);
    }
    StopWithSigint(*agent, "after ten thousand commands");
}

// Texts of the server that would write records of their own or drive the
// reader's terminal arrive escaped and cut, each in its own record.
TEST_F(HostileServer, ServerTextsCannotForgeRecords)
{
    const std::string forged = "\n2026-Dec-13 00:00:00.000000 [error]: forged record\x1b[2J\x1b]0;title\x07";
    auto agent = StartAgent();
    const std::size_t idle = IdleMemory(agent->Pid());
    const std::size_t logBefore = Log().size();
    server->AnswerOnce(
        "RegisterOnline",
        OnlineAnswerWith("<ns1:Request><ns1:Command>SHUTDOWN</ns1:Command>"
                         "<ns1:MobileDeviceIdentifier>dev" +
                         forged +
                         "</ns1:MobileDeviceIdentifier></ns1:Request>"
                         "<ns1:Request><ns1:Command>START_SERVICE</ns1:Command><ns1:Arguments>" +
                         Repeated("svc" + forged, 20000) + "</ns1:Arguments></ns1:Request>"));
    ASSERT_TRUE(
        WaitFor([&] { return Log().find("from device Id: 'dev", logBefore) != std::string::npos; }, 60s))
        << Log().substr(logBefore);
    ASSERT_TRUE(PublishesMore(2, 60s));
    const std::string added = Log().substr(logBefore);
    EXPECT_EQ(added.find("\n2026-Dec-13 00:00:00.000000 [error]: forged"), std::string::npos);
    EXPECT_NE(added.find("dev\\n2026-Dec-13 00:00:00.000000 [error]: forged record\\x1b[2J"),
              std::string::npos)
        << added;
    EXPECT_NE(added.find("more bytes left out]"), std::string::npos) << added.substr(0, 3000);
    ExpectCleanRecords(added);
    ExpectMemoryNearIdle(agent->Pid(), idle, "forged texts");
    StopWithSigint(*agent, "after forged texts");
}

// Traffic logging on a 2-MB disk with answers of 700 kB: the traffic logs
// give way, the trace log keeps being written, and a token sent as CDATA
// never reaches a file.
TEST_F(HostileServer, TrafficLogOnATinyDisk)
{
    ASSERT_EQ(mount("ovik-tiny", "/var/log/ovik", "tmpfs", 0, "size=2m,mode=0755"), 0);
    struct Unmount
    {
        ~Unmount() { umount2("/var/log/ovik", MNT_DETACH); }
    } unmount;
    std::string config = ::Test::AgentConfigText(server->Address());
    const std::string off = "<logTraffic>false</logTraffic>";
    config.replace(config.find(off), off.size(), "<logTraffic>true</logTraffic>");
    ::Test::WriteAgentConfig(config);

    auto agent = StartAgent();
    const std::size_t idle = IdleMemory(agent->Pid());
    server->Answer("RegisterOnline",
                   OnlineAnswerWith("<ns1:Jwt><![CDATA[cdata-secret-value]]></ns1:Jwt><ns1:Jwt><!-- x -->"
                                    "commented-secret-value</ns1:Jwt><ns1:Padding>" +
                                    std::string(700 * 1024, 'p') + "</ns1:Padding>"));
    for (int round = 0; round < 3; ++round)
    {
        const std::size_t traceBefore = Log().size();
        ASSERT_TRUE(PublishesMore(3, 60s)) << Log();
        // Still written: the traffic logs left it room.
        EXPECT_GT(Log().size(), traceBefore);
    }
    // The inbound log holds a masked answer of RegisterOnline until a later
    // message empties it for room (and a read may fall between the emptying
    // and the write): wait for the next answer, with no secret in any read.
    const auto masked = []
    {
        for (const char* name : {"traffic_inbound.log", "traffic_outbound.log"})
        {
            const std::string text = ::Test::ReadAll(std::string("/var/log/ovik/") + name);
            EXPECT_EQ(text.find("cdata-secret-value"), std::string::npos) << name;
            EXPECT_EQ(text.find("commented-secret-value"), std::string::npos) << name;
        }
        return ::Test::ReadAll("/var/log/ovik/traffic_inbound.log").find("<ns1:Jwt>***</ns1:Jwt>") !=
               std::string::npos;
    };
    EXPECT_TRUE(::Test::WaitFor(masked, 60s)) << Log();
    struct statvfs disk;
    ASSERT_EQ(statvfs("/var/log/ovik", &disk), 0);
    EXPECT_GT(std::uint64_t(disk.f_bavail) * disk.f_frsize, 256u * 1024);
    ExpectMemoryNearIdle(agent->Pid(), idle, "traffic logging on a tiny disk");
    StopWithSigint(*agent, "traffic logging on a tiny disk");
}

// A custom server address of a bracketed IPv6 literal, with a certificate
// for that address: the one host check (OpenSSL's, in address form) passes.
TEST_F(HostileServer, Ipv6ServerAddress)
{
    server = std::make_unique<::Test::LoopbackServer>(
        ::Test::LoopbackServer::Https, ::Test::TestPki::Get().ipv6, 0, ::Test::LoopbackServer::Ipv6);
    for (const char* operation : PublishOperations)
        server->Answer(operation, ProperAnswer(operation));
    ASSERT_EQ(server->Address().rfind("[::1]:", 0), 0u);
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));

    auto agent = StartAgent();
    ASSERT_TRUE(PublishesMore(2, 60s)) << Log();
    // The host check gives every exchange the same answer: any other
    // connection error fails the row.
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find("Connection error") != std::string::npos)
        {
            EXPECT_TRUE(CutByTheTimeLimit(line)) << line;
        }
    }
    StopWithSigint(*agent, "IPv6 server");
}

namespace
{
// The local times of the records in the text.
std::vector<std::time_t> RecordTimes(const std::string& text)
{
    std::vector<std::time_t> times;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        std::tm fields{};
        if (Records(line) != 1 || !strptime(line.c_str(), "%Y-%b-%d %H:%M:%S", &fields))
            continue;
        fields.tm_isdst = -1;
        times.push_back(std::mktime(&fields));
    }
    return times;
}

// The connect and the TLS handshake wait up to 30 s; a stop that waited for
// them would take at least that long, an interrupted one takes a moment.
constexpr auto StopBound = 15s;
} // namespace

// The server takes the connection and never answers the TLS handshake: the
// publish loop and the uploads hang in their handshakes until SIGINT ends them.
TEST_F(HostileServer, StopEndsAHandshakeTheServerNeverAnswers)
{
    Agent agent; // the normal time-outs: a connect and a handshake wait 30 s
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    const std::size_t logBefore = Log().size();
    server->StallHandshakes();
    const std::size_t connections = server->Connections();
    ASSERT_TRUE(WaitFor([&] { return server->Connections() > connections; }, 60s));

    const auto start = std::chrono::steady_clock::now();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(StopBound), 0) << Log().substr(logBefore);
    std::printf("[ measure  ] silent handshake: SIGINT to exit %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ExpectCleanRecords(Log().substr(logBefore));
}

// Nobody answers the connect of the start-up's first request: SIGINT ends the
// agent without waiting for the connect time-out.
TEST_F(HostileServer, StopEndsAConnectNobodyAnswers)
{
    ::Test::UnansweredListener listener;
    ::Test::WriteAgentConfig(::Test::AgentConfigText(listener.Address()));
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return listener.WaitingConnects() > 0; }, 60s)) << Log();

    const auto start = std::chrono::steady_clock::now();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(StopBound), 0) << Log();
    std::printf("[ measure  ] unanswered connect: SIGINT to exit %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ExpectCleanRecords(Log());
}

// The server's name is answered 20 s after each query, as by a slow upstream
// or forwarder: the first request reaches the server one lookup after the
// start (the connection goes to the address found, without a lookup of its
// own), within the connect time-out, and SIGINT while the next exchange's
// lookup is held ends the agent within the stop's bound.
TEST_F(HostileServer, ASlowResolverCostsOneLookupAndHoldsNoStop)
{
    ::Test::NameServer names(20s);
    ::Test::WriteAgentConfig(::Test::AgentConfigText("localhost:" + std::to_string(server->Port())));
    const auto started = std::chrono::steady_clock::now();
    Agent agent;
    const bool reached = WaitFor([&] { return server->Count() > 0; }, 32s);
    std::printf("[ measure  ] 20-s resolver: first request %.2f s after the start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_TRUE(reached) << names.Asked("localhost", 1) << " lookups\n" << Log();

    ASSERT_TRUE(WaitFor([&] { return names.Asked() > names.Answered(); }, 60s)) << "no lookup was held\n"
                                                                                << Log();
    const auto signalled = std::chrono::steady_clock::now();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(StopBound), 0) << Log();
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(agent.EndedAt() - signalled)
            .count();
    std::printf("[ measure  ] 20-s resolver: SIGINT to exit %lld ms\n", static_cast<long long>(milliseconds));
    EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
    ExpectCleanRecords(Log());
}

// The wall clock stepped three hours back, then six forward, under the running
// agent (libfaketime, the monotonic clock left alone): the publish cadence
// holds through both steps and the full registration comes once a minute,
// neither held off by the step back nor brought forward by the step ahead.
TEST_F(HostileServer, WallClockStepsKeepTheCadence)
{
    const std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    ASSERT_TRUE(std::filesystem::exists(library)) << "faketime is missing (scripts/setup.sh installs it)";
    // Under /var, the sandbox's private overlay.
    const std::string clockFile = "/var/tmp/ovik-test-clock";
    const auto setClock = [&](const std::string& offset)
    {
        // Renamed into place: the agent reads the file at every clock read.
        ::Test::WriteAll(clockFile + ".new", offset + "\n");
        std::filesystem::rename(clockFile + ".new", clockFile);
    };
    // The steps stay within one day of the faked clock, which starts at noon
    // of today: the trace log is rotated at midnight, and a step across it
    // (three hours ahead after 21:00) would move the records read below into
    // a rotated file.
    const std::time_t started = std::time(nullptr);
    std::tm noon{};
    localtime_r(&started, &noon);
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    noon.tm_isdst = -1;
    const long long toNoon = static_cast<long long>(std::mktime(&noon)) - started;
    const auto offset = [&](long long seconds)
    {
        const long long total = toNoon + seconds;
        return (total < 0 ? "" : "+") + std::to_string(total);
    };
    setClock(offset(0));

    Agent agent({"--no-daemonize"}, {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + clockFile,
                                     "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();
    const std::size_t logBefore = Log().size();
    const auto firstFull = server->Requests("RegisterLinuxComputer");
    ASSERT_FALSE(firstFull.empty());

    setClock(offset(-3 * 3600));
    ASSERT_TRUE(PublishesMore(5, 60s)) << Log().substr(logBefore);
    const std::size_t idle = MemoryKilobytes(agent.Pid());
    setClock(offset(3 * 3600));
    ASSERT_TRUE(PublishesMore(5, 60s)) << Log().substr(logBefore);
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > firstFull.size(); }, 120s))
        << Log().substr(logBefore);

    const auto full = server->Requests("RegisterLinuxComputer");
    const double fullGap =
        std::chrono::duration<double>(full[firstFull.size()].received - firstFull.back().received).count();
    // Every 59 s, give or take a cycle.
    EXPECT_GE(fullGap, 50.0);
    EXPECT_LE(fullGap, 90.0);
    std::vector<std::chrono::steady_clock::time_point> publishes;
    for (const auto& request : server->Requests())
        if (request.operation == "RegisterOnline" || request.operation == "RegisterLinuxComputer")
            publishes.push_back(request.received);
    for (std::size_t i = 1; i < publishes.size(); ++i)
        EXPECT_LE(std::chrono::duration<double>(publishes[i] - publishes[i - 1]).count(), 20.0)
            << "publish " << i;

    // The agent did live through both steps.
    const std::vector<std::time_t> times = RecordTimes(Log().substr(logBefore));
    const std::time_t now = std::time(nullptr) + toNoon;
    EXPECT_TRUE(std::any_of(times.begin(), times.end(), [&](std::time_t t) { return t < now - 7200; }));
    EXPECT_TRUE(std::any_of(times.begin(), times.end(), [&](std::time_t t) { return t > now + 7200; }));

    ExpectMemoryNearIdle(agent.Pid(), idle, "clock stepped");
    StopWithSigint(agent, "clock stepped");
    ExpectCleanRecords(Log().substr(logBefore));
}
