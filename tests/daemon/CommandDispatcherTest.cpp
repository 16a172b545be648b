// The command dispatcher: order, skipping and ending of a command list, the
// request lines, power permissions, nesting, the bound on command threads, and
// one real command on its way to the loopback server.

#include "daemon/CommandDispatcher.h"

#include "common/LogManager.h"
#include "data/DataFactory.h"
#include "soap/client/Connection.h"
#include "tests/daemon/RequestRecords.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SlowThreadExit.h"
#include "util/UtilFactory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Sev = boost::log::trivial::severity_level;

namespace
{
using namespace std::chrono_literals;

using Test::Requests;

struct Agent
{
    Agent()
    {
        environment.isRunning = [this] { return running; };
        environment.stopRunning = [this] { running = false; };
        environment.isDebug = [this] { return debug; };
        environment.isPowerCommandAllowed = [this](int) { return powerAllowed; };
        environment.runPowerCommand = [this](int code, const std::string& arguments)
        { ran.push_back("power " + std::to_string(code) + " " + arguments); };
    }

    // Replaces the handler of each code with one that notes the code.
    void Record(std::initializer_list<int> codes, CommandDispatcher& dispatcher)
    {
        for (const int code : codes)
            dispatcher.SetHandler(code,
                                  [this](const ns1__Request& request)
                                  {
                                      ran.push_back(std::to_string(request.Command));
                                      return HandlerResult::Continue;
                                  });
    }

    bool running = true;
    bool debug = false;
    bool powerAllowed = false;
    std::vector<std::string> ran;
    CommandEnvironment environment;
};

std::vector<std::string> InfoLines(const ::Test::LogCapture& log)
{
    return log.Messages(Sev::info);
}
} // namespace

TEST(CommandDispatcher, EveryCommandReachesItsHandlerOnceInOrder)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    agent.Record({2, 11, 328}, dispatcher);
    Requests requests;
    ::Test::LogCapture log;

    const auto result = dispatcher.DispatchCommands(
        {requests.Add(11), nullptr, requests.Add(2), requests.Add(328), requests.Add(11), requests.Add(5)});

    EXPECT_EQ(result, DispatchResult::Completed);
    EXPECT_THAT(agent.ran, ElementsAre("11", "2", "328", "11"));
    // Null entries count; unhandled codes say nothing without the debug switch.
    EXPECT_THAT(log.Messages(Sev::debug), ElementsAre("Received 6 command(s)."));
    EXPECT_THAT(InfoLines(log), IsEmpty());
}

TEST(CommandDispatcher, EmptyListSaysSoAtDebugLevelOnly)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    ::Test::LogCapture log;

    EXPECT_EQ(dispatcher.DispatchCommands({}), DispatchResult::Completed);

    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].severity, Sev::debug);
    EXPECT_EQ(log.Lines()[0].message, "No commands received.");
}

TEST(CommandDispatcher, TableHandlesItsCodesAndNamesEveryCode)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    int handled = 0;
    for (int code = -2; code < 400; ++code)
        handled += dispatcher.HasHandler(code) ? 1 : 0;
    EXPECT_EQ(handled, 73);
    for (const int code : {1, 2, 11, 21, 36, 69, 315, 328, 363})
        EXPECT_TRUE(dispatcher.HasHandler(code)) << code;
    for (const int code : {0, 5, 8, 29, 364})
        EXPECT_FALSE(dispatcher.HasHandler(code)) << code;

    const std::pair<int, const char*> names[] = {
        {0, "Idle"},
        {11, "Get processes"},
        {110, "Get performanca counters category"},
        {328, "Get all services"},
        {364, "Get all eventlog sources"},
        {365, "365"},
        {-1, "-1"},
    };
    for (const auto& [code, name] : names)
        EXPECT_EQ(CommandDisplayName(code), name);
}

TEST(CommandDispatcher, RequestLines)
{
    struct Case
    {
        const char* name;
        int code;
        std::optional<std::string> arguments, device;
        bool debug;
        const char* note;
        std::string line;
    };
    const Case cases[] = {
        {"plain", 3, "nginx", std::nullopt, false, nullptr, "request Start service"},
        {"argument with debug", 3, "nginx", std::nullopt, true, nullptr, "request Start service 'nginx' "},
        {"empty argument", 3, "", std::nullopt, true, nullptr, "request Start service"},
        {"device and note", 6, std::nullopt, "console-7", false, "denied",
         "request Shutdown from device Id: 'console-7' - denied"},
        {"empty device", 6, std::nullopt, "", false, "denied", "request Shutdown - denied"},
        {"password never", 36, "17[>x1x2x3x4x5<]secret", std::nullopt, true, nullptr,
         "request Change password"},
        {"token never", 315, "17[>x1x2x3x4x5<]hdr.pay.sig", std::nullopt, true, nullptr,
         "request Change token"},
        {"unknown code", 400, "x", std::nullopt, true, "debug", "request 400 'x'  - debug"},
        // Terminal input and the executor's texts: their length only.
        {"terminal input as its length", 23, "cat /etc/shadow", "T1", true, nullptr,
         "request Run command (15 bytes) from device Id: 'T1'"},
        {"message as its length", 71, "meet at 5", std::nullopt, true, "debug",
         "request Send message to all logged in users (9 bytes) - debug"},
        {"executor path as its length", 353, "/srv/secret.txt", std::nullopt, true, nullptr,
         "request WF Delete file (15 bytes)"},
        {"trackable command as its length", 318, "2.ab7.echo hi", std::nullopt, true, nullptr,
         "request Run trackable command (13 bytes)"},
        {"no length without debug", 23, "ls", "T1", false, nullptr,
         "request Run command from device Id: 'T1'"},
        {"forged records escaped", 3, "a\n2026-Dec-13 [error]: x", "d\r\x1b[2J", true, nullptr,
         "request Start service 'a\\n2026-Dec-13 [error]: x'  from device Id: 'd\\r\\x1b[2J'"},
        {"long argument cut", 3, std::string(1 << 20, 'a'), std::nullopt, true, nullptr,
         "request Start service '" + std::string(256, 'a') + " [" + std::to_string((1 << 20) - 256) +
             " more bytes left out]' "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Requests requests;
        EXPECT_EQ(CommandRequestLine(*requests.Add(c.code, c.arguments, c.device), c.note, c.debug), c.line);
    }
}

TEST(CommandDispatcher, DebugSwitchWritesOneLinePerCommandFirst)
{
    Agent agent;
    agent.debug = true;
    CommandDispatcher dispatcher(agent.environment);
    Requests requests;
    ::Test::LogCapture log;

    dispatcher.DispatchCommands({requests.Add(5), requests.Add(12, "4711"), requests.Add(315, "tok.en.sig")});

    EXPECT_THAT(InfoLines(log),
                ElementsAre("Received request Pause service - debug",
                            "Received request Kill process '4711'  - debug",
                            "Received request Kill process '4711' ", "Received request Change token - debug",
                            "Received request Change token"));
}

TEST(CommandDispatcher, PowerCommandsNeedPermissionAndEndTheList)
{
    for (const bool allowed : {false, true})
    {
        SCOPED_TRACE(allowed ? "allowed" : "denied");
        Agent agent;
        agent.powerAllowed = allowed;
        CommandDispatcher dispatcher(agent.environment);
        agent.Record({2}, dispatcher);
        Requests requests;
        ::Test::LogCapture log;

        const auto result = dispatcher.DispatchCommands({requests.Add(7, "{\"Delay\":5}"), requests.Add(2)});

        if (allowed)
        {
            EXPECT_EQ(result, DispatchResult::PowerCommand);
            EXPECT_THAT(agent.ran, ElementsAre("power 7 {\"Delay\":5}"));
            EXPECT_THAT(InfoLines(log), ElementsAre("Received request Restart"));
        }
        else
        {
            EXPECT_EQ(result, DispatchResult::Completed);
            EXPECT_THAT(agent.ran, ElementsAre("2"));
            EXPECT_THAT(InfoLines(log), ElementsAre("Received request Restart - denied"));
        }
    }
}

// Without a policy that says so, no power command runs.
TEST(CommandDispatcher, PolicyWithoutPermissionDeniesEveryPowerCommand)
{
    Agent agent;
    agent.environment.isPowerCommandAllowed = nullptr;
    CommandDispatcher dispatcher(agent.environment);
    Requests requests;

    EXPECT_EQ(dispatcher.DispatchCommands(
                  {requests.Add(6), requests.Add(7), requests.Add(13), requests.Add(14), requests.Add(15)}),
              DispatchResult::Completed);
    EXPECT_THAT(agent.ran, IsEmpty());
}

TEST(CommandDispatcher, StopMonitoringPassesOverTheRestSilently)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    agent.Record({11}, dispatcher);
    Requests requests;
    ::Test::LogCapture log;

    const auto result = dispatcher.DispatchCommands({requests.Add(21), requests.Add(11), requests.Add(11)});

    EXPECT_EQ(result, DispatchResult::Stopped);
    EXPECT_FALSE(agent.running);
    EXPECT_THAT(agent.ran, IsEmpty());
    EXPECT_THAT(InfoLines(log), ElementsAre("Received request Stop monitoring service"));
}

TEST(CommandDispatcher, ExceptionEndsOnlyItsCommand)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    agent.Record({2}, dispatcher);
    dispatcher.SetHandler(
        27, [](const ns1__Request&) -> HandlerResult { throw std::out_of_range("basic_string"); });
    Requests requests;
    ::Test::LogCapture log;

    dispatcher.DispatchCommands({requests.Add(27, "zz"), requests.Add(2)});

    EXPECT_THAT(agent.ran, ElementsAre("2"));
    EXPECT_THAT(log.Messages(Sev::error),
                ElementsAre("Exception during processing Send wake on lan - basic_string"));
}

TEST(CommandDispatcher, ComputerInformationNestsOneLevel)
{
    Agent agent;
    Requests requests;
    int registrations = 0, fullRegistrationsAsked = 0;
    CommandDispatcher* self = nullptr;
    agent.environment.registerComputerAndDispatch = [&]
    {
        ++registrations;
        // A faulty server answers every registration with the same command.
        self->DispatchCommands({requests.Add(11), requests.Add(69)});
    };
    agent.environment.requestFullRegistration = [&] { ++fullRegistrationsAsked; };
    CommandDispatcher dispatcher(agent.environment);
    self = &dispatcher;
    agent.Record({2, 11}, dispatcher);

    dispatcher.DispatchCommands({requests.Add(69), requests.Add(2)});

    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(fullRegistrationsAsked, 1);
    // The nested answer's command runs before the rest of the outer list.
    EXPECT_THAT(agent.ran, ElementsAre("11", "2"));
}

// A faulty or hostile server repeats a command thousands of times in one
// answer: one full registration, a bounded number of log records, and the
// next answer is counted afresh.
TEST(CommandDispatcher, RepeatsInOneAnswerRegisterOnceAndLogBriefly)
{
    Agent agent;
    agent.debug = true;
    int registrations = 0;
    agent.environment.registerComputerAndDispatch = [&] { ++registrations; };
    CommandDispatcher dispatcher(agent.environment);
    Requests requests;
    std::vector<ns1__Request*> list;
    for (int i = 0; i < 10000; ++i)
    {
        list.push_back(requests.Add(69));
        list.push_back(requests.Add(6, std::nullopt, "console"));
    }
    ::Test::LogCapture log;

    EXPECT_EQ(dispatcher.DispatchCommands(list), DispatchResult::Completed);
    EXPECT_EQ(registrations, 1);
    EXPECT_LE(log.Lines().size(), 40u);
    EXPECT_THAT(
        log.Messages(Sev::warning),
        ElementsAre("Get computer information more than once in one answer; the repeats are dropped"));
    EXPECT_THAT(InfoLines(log), ::testing::Contains("Denied 9995 more Shutdown commands of this answer"));

    dispatcher.DispatchCommands({requests.Add(69), requests.Add(69)});
    EXPECT_EQ(registrations, 2);
}

namespace
{
// Command bodies that hold their place until released.
class Gate
{
  public:
    // A body that notes its name on entry and then waits for the release.
    std::function<void()> Body(std::string name)
    {
        return [this, name]
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered.push_back(name);
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        };
    }
    bool WaitForEntered(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_entered.size() >= count; });
    }
    std::vector<std::string> Entered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_entered;
    bool m_released = false;
};

constexpr int GetServices = 2, StopService = 4, KillProcess = 12, StopAdHoc = 299, ExecuteAdHoc = 300,
              ChangeToken = 315, InstallBackupAgent = 338, ExecuteTask = 294, StopMonitoring = 21;
} // namespace

// A stop that comes while an answer is worked through, by the server's own
// stop command or by a stopped queue (SIGTERM): the answer's scripts still
// reach their handlers, which keep them, and none of them starts; nothing
// else of the answer runs. A later answer of a running agent starts again.
TEST(CommandDispatcher, StopWithinAnAnswerKeepsItsScriptsAndStartsNothing)
{
    for (const bool byQueue : {false, true})
    {
        SCOPED_TRACE(byQueue ? "queue stopped" : "stop command");
        Agent agent;
        CommandDispatcher dispatcher(agent.environment);
        std::atomic<int> started{0};
        for (const int code : {ExecuteAdHoc, ExecuteTask, GetServices})
            dispatcher.SetHandler(
                code,
                [&agent, &started, code](const ns1__Request&)
                {
                    const bool queued =
                        CommandDispatcher::StartCommandThread(code, [&started] { ++started; });
                    agent.ran.push_back(std::to_string(code) + (queued ? " started" : " kept"));
                    return HandlerResult::Continue;
                });
        dispatcher.SetHandler(StopMonitoring,
                              [&agent, byQueue](const ns1__Request&)
                              {
                                  if (byQueue)
                                      CommandDispatcher::StopCommandQueue();
                                  else
                                      agent.running = false;
                                  return HandlerResult::Continue;
                              });
        Requests requests;
        ::Test::LogCapture log;

        EXPECT_EQ(dispatcher.DispatchCommands({requests.Add(ExecuteAdHoc), requests.Add(StopMonitoring),
                                               requests.Add(ExecuteAdHoc), requests.Add(GetServices),
                                               requests.Add(ExecuteTask)}),
                  DispatchResult::Stopped);
        EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));

        EXPECT_THAT(agent.ran, ElementsAre("300 started", "300 kept", "294 kept"));
        EXPECT_EQ(started.load(), 1);
        EXPECT_THAT(log.Messages(Sev::warning),
                    ::testing::Contains("The agent is stopping; 1 command(s) of this answer are not run"));
        CommandDispatcher::RestartCommandQueue();
        agent.running = true;
        agent.ran.clear();
        EXPECT_EQ(dispatcher.DispatchCommands({requests.Add(ExecuteTask)}), DispatchResult::Completed);
        EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
        EXPECT_THAT(agent.ran, ElementsAre("294 started"));
        EXPECT_EQ(started.load(), 2);
    }
}

// Each lane fills to its own bound and queues the rest, while the other
// lanes still start their commands at once: long scripts never hold up a stop
// or a query, nor queries, kills, service controls or acknowledgements a stop.
TEST(CommandDispatcher, ConcurrentFullLaneQueuesItsCommandsAndLeavesTheOtherLanesFree)
{
    using Lane = CommandDispatcher::Lane;
    const struct
    {
        Lane lane;
        int code;
        std::size_t bound;
    } lanes[] = {
        {Lane::Control, ChangeToken, CommandDispatcher::MaxControlThreads},
        {Lane::Short, GetServices, CommandDispatcher::MaxShortThreads},
        {Lane::Long, ExecuteAdHoc, CommandDispatcher::MaxLongThreads},
        {Lane::Kill, KillProcess, CommandDispatcher::MaxKillThreads},
        {Lane::Stop, StopAdHoc, CommandDispatcher::MaxStopThreads},
        {Lane::Service, StopService, CommandDispatcher::MaxServiceThreads},
    };
    for (const auto& full : lanes)
    {
        SCOPED_TRACE(CommandDisplayName(full.code));
        ASSERT_EQ(CommandDispatcher::LaneOf(full.code), full.lane);
        ASSERT_EQ(CommandDispatcher::MaxThreads(full.lane), full.bound);
        Gate gate;
        for (std::size_t i = 0; i < full.bound + 5; ++i)
            ASSERT_TRUE(CommandDispatcher::StartCommandThread(full.code, gate.Body("full")));
        ASSERT_TRUE(gate.WaitForEntered(full.bound));
        EXPECT_EQ(CommandDispatcher::QueuedCommands(), 5u);

        std::size_t others = 0;
        for (const auto& other : lanes)
            if (other.lane != full.lane)
            {
                ASSERT_TRUE(CommandDispatcher::StartCommandThread(other.code, gate.Body("other")));
                ++others;
            }
        ASSERT_TRUE(gate.WaitForEntered(full.bound + others));
        const auto entered = gate.Entered();
        EXPECT_EQ(std::count(entered.begin(), entered.end(), "full"), static_cast<long>(full.bound));
        EXPECT_EQ(CommandDispatcher::QueuedCommands(), 5u);

        // Released, the queued ones take the places that free up.
        gate.Release();
        EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
        EXPECT_EQ(gate.Entered().size(), full.bound + 5 + others);
        EXPECT_EQ(CommandDispatcher::QueuedCommands(), 0u);
    }
}

// Stops that gave their places back before their graces hold no later stop
// back, up to one for each script or task that may run; past that a stop
// keeps its place. A place is given back once however often a body asks, and
// asking off a command thread gives nothing back.
TEST(CommandDispatcher, ConcurrentStopsInTheirGracesLeaveTheirPlacesToLaterStops)
{
    const std::size_t places = CommandDispatcher::MaxStopThreads;
    const std::size_t offPlaces = CommandDispatcher::MaxThreadsOffPlaces;
    CommandDispatcher::LeavePlace();
    Gate gate;
    // The last two find no more room off the places and keep theirs.
    for (std::size_t i = 0; i < offPlaces + 2; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(StopAdHoc,
                                                          [body = gate.Body("grace")]
                                                          {
                                                              CommandDispatcher::LeavePlace();
                                                              CommandDispatcher::LeavePlace();
                                                              body();
                                                          }));
    ASSERT_TRUE(gate.WaitForEntered(offPlaces + 2));
    // Later stops that keep their places fill the lane to its bound.
    for (std::size_t i = 0; i < places - 2 + 1; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(StopAdHoc, gate.Body("held")));
    ASSERT_TRUE(gate.WaitForEntered(offPlaces + places));
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 1u);
    EXPECT_EQ(CommandDispatcher::RunningCommandThreads(), offPlaces + places);

    gate.Release();
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_EQ(gate.Entered().size(), offPlaces + places + 1);
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 0u);

    // The count of threads off their places came back down: the same again.
    Gate again;
    for (std::size_t i = 0; i < offPlaces; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(StopAdHoc,
                                                          [body = again.Body("grace")]
                                                          {
                                                              CommandDispatcher::LeavePlace();
                                                              body();
                                                          }));
    for (std::size_t i = 0; i < places; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(StopAdHoc, again.Body("held")));
    ASSERT_TRUE(again.WaitForEntered(offPlaces + places));
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 0u);
    again.Release();
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
}

// A thousand queries in one answer: a bounded number of threads at a time,
// none refused, all run; the log stays short.
TEST(CommandDispatcher, ConcurrentThousandCommandsAllRunWithABoundedNumberOfThreads)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int entered = 0, inside = 0, mostInside = 0;

    Agent agent;
    agent.environment.monitoredServices = [&]() -> std::optional<std::vector<Types::MonitoredServiceStatus>>
    {
        OVIK_LOG(info) << "collecting";
        OVIK_LOG(warning) << "collecting with a warning";
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        mostInside = std::max(mostInside, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --inside;
        return std::nullopt; // no monitor: nothing is uploaded
    };
    CommandDispatcher dispatcher(agent.environment);
    Requests requests;
    std::vector<ns1__Request*> list;
    for (int i = 0; i < 1000; ++i)
        list.push_back(requests.Add(GetServices));
    ::Test::LogCapture log;

    dispatcher.DispatchCommands(list);
    const auto bound = static_cast<int>(CommandDispatcher::MaxShortThreads);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return entered == bound; }));
    }
    EXPECT_EQ(CommandDispatcher::RunningCommandThreads(), CommandDispatcher::MaxShortThreads);
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 1000u - CommandDispatcher::MaxShortThreads);
    EXPECT_FALSE(CommandDispatcher::WaitForCommandThreads(10ms));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_EQ(entered, 1000);
    EXPECT_EQ(mostInside, bound);
    EXPECT_EQ(CommandDispatcher::RunningCommandThreads(), 0u);

    // The first few started and queued ones write everything, then one line
    // each for the rest, which write their warnings only.
    const auto infos = InfoLines(log);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "collecting"), 10);
    EXPECT_THAT(infos, ::testing::Contains("Too many commands running; Get services waits in the queue (1 "
                                           "waiting)"));
    EXPECT_THAT(infos, ::testing::Contains("Started 11 more Get services commands of this answer; their "
                                           "records below warning are left out"));
    EXPECT_THAT(infos,
                ::testing::Contains("Too many commands running; 979 more Get services commands of this "
                                    "answer wait in the queue; their records below warning are left "
                                    "out"));
    const auto warnings = log.Messages(Sev::warning);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "collecting with a warning"), 1000);
    EXPECT_EQ(warnings.size(), 1000u);

    // A thread started outside an answer writes all its records.
    log.Clear();
    EXPECT_TRUE(dispatcher.StartCommandThread(GetServices, [] { OVIK_LOG(info) << "alone"; }));
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_THAT(InfoLines(log), ElementsAre("alone"));
}

// Past the queue's bound a command is refused: its answer is given, and the
// log sums the refusals of one answer up.
TEST(CommandDispatcher, ConcurrentCommandPastTheQueueIsRefusedAndAnswered)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    Gate gate;
    int refused = 0;
    dispatcher.SetHandler(ExecuteAdHoc,
                          [&](const ns1__Request& request)
                          {
                              CommandDispatcher::StartCommandThread(request.Command, gate.Body("script"),
                                                                    [&] { ++refused; });
                              return HandlerResult::Continue;
                          });
    Requests requests;
    std::vector<ns1__Request*> list;
    const std::size_t accepted = CommandDispatcher::MaxLongThreads + CommandDispatcher::MaxQueuedCommands;
    for (std::size_t i = 0; i < accepted + 7; ++i)
        list.push_back(requests.Add(ExecuteAdHoc));
    ::Test::LogCapture log;

    dispatcher.DispatchCommands(list);

    EXPECT_EQ(refused, 7);
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), CommandDispatcher::MaxQueuedCommands);
    auto warnings = log.Messages(Sev::warning);
    ASSERT_EQ(warnings.size(), 6u);
    EXPECT_EQ(warnings.front(), "Too many commands waiting (4096); refused Execute Automation ad-hoc script");
    EXPECT_EQ(warnings.back(), "Too many commands waiting (4096); refused 2 more Execute Automation ad-hoc "
                               "script commands of this answer");
    // Other lanes are not full.
    EXPECT_TRUE(CommandDispatcher::StartCommandThread(
        GetServices, [] {}, [&] { ++refused; }));
    gate.Release();
    // 4,096 threads drain slowly under the thread checker on a loaded two-core machine.
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(300s));
    EXPECT_EQ(gate.Entered().size(), accepted);
    EXPECT_EQ(refused, 7);
}

// The queue holds commands up to a budget of their texts' bytes as well: past
// it a command is refused and answered as past the count, and a command
// without texts still waits. The bytes come back as the queue drains.
TEST(CommandDispatcher, ConcurrentCommandPastTheQueuedBytesIsRefusedAndAnswered)
{
    Agent agent;
    CommandDispatcher dispatcher(agent.environment);
    int refused = 0;
    Gate* gate = nullptr;
    dispatcher.SetHandler(ExecuteAdHoc,
                          [&](const ns1__Request& request)
                          {
                              CommandDispatcher::StartCommandThread(request.Command, gate->Body("script"),
                                                                    [&] { ++refused; });
                              return HandlerResult::Continue;
                          });
    constexpr std::size_t Megabyte = 1024 * 1024;
    const std::size_t fitting = CommandDispatcher::MaxQueuedBytes / Megabyte;
    Requests requests;
    std::vector<ns1__Request*> list;
    for (std::size_t i = 0; i < CommandDispatcher::MaxLongThreads + fitting + 3; ++i)
        list.push_back(requests.Add(ExecuteAdHoc, std::string(Megabyte, 'a')));
    list.push_back(requests.Add(ExecuteAdHoc));

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        Gate roundGate;
        gate = &roundGate;
        refused = 0;
        ::Test::LogCapture log;
        dispatcher.DispatchCommands(list);

        EXPECT_EQ(refused, 3);
        EXPECT_EQ(CommandDispatcher::QueuedCommands(), fitting + 1);
        const auto warnings = log.Messages(Sev::warning);
        EXPECT_THAT(warnings, ElementsAre("Too many bytes waiting (8388608); refused Execute Automation "
                                          "ad-hoc script",
                                          "Too many bytes waiting (8388608); refused Execute Automation "
                                          "ad-hoc script",
                                          "Too many bytes waiting (8388608); refused Execute Automation "
                                          "ad-hoc script"));
        roundGate.Release();
        EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
        EXPECT_EQ(roundGate.Entered().size(), CommandDispatcher::MaxLongThreads + fitting + 1);
        EXPECT_EQ(refused, 3);
    }
}

// A repeat of a command that runs one at a time waits in the queue, not on
// the first one's lock: it holds no place, and the long work behind it still
// starts. The repeats then run one after the other, in arrival order.
TEST(CommandDispatcher, ConcurrentRepeatOfAOneAtATimeCommandWaitsInTheQueue)
{
    Gate first;
    ASSERT_TRUE(CommandDispatcher::StartCommandThread(InstallBackupAgent, first.Body("install 0")));
    ASSERT_TRUE(first.WaitForEntered(1));

    std::mutex mutex;
    std::vector<std::string> order;
    int inside = 0, mostInside = 0;
    for (int i = 1; i <= 33; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(InstallBackupAgent,
                                                          [&, i]
                                                          {
                                                              {
                                                                  std::lock_guard<std::mutex> lock(mutex);
                                                                  order.push_back(std::to_string(i));
                                                                  mostInside = std::max(mostInside, ++inside);
                                                              }
                                                              std::this_thread::sleep_for(1ms);
                                                              std::lock_guard<std::mutex> lock(mutex);
                                                              --inside;
                                                          }));
    EXPECT_EQ(CommandDispatcher::RunningCommandThreads(), 1u);
    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 33u);

    Gate scripts;
    for (std::size_t i = 0; i + 1 < CommandDispatcher::MaxLongThreads; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(ExecuteAdHoc, scripts.Body("script")));
    EXPECT_TRUE(scripts.WaitForEntered(CommandDispatcher::MaxLongThreads - 1));
    scripts.Release();

    first.Release();
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    std::vector<std::string> expected;
    for (int i = 1; i <= 33; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(order, expected);
    EXPECT_EQ(mostInside, 1);
}

// The stop drops what waits and refuses what comes, without an answer (none
// could be sent any more); it does not wait for queued work.
TEST(CommandDispatcher, ConcurrentStopDropsTheQueueAndRefusesNewCommands)
{
    Gate gate;
    std::atomic<int> queuedRan{0}, refused{0};
    for (std::size_t i = 0; i < CommandDispatcher::MaxLongThreads; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(ExecuteAdHoc, gate.Body("script")));
    ASSERT_TRUE(gate.WaitForEntered(CommandDispatcher::MaxLongThreads));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(
            ExecuteAdHoc, [&] { ++queuedRan; }, [&] { ++refused; }));
    ::Test::LogCapture log;

    CommandDispatcher::StopCommandQueue();

    EXPECT_EQ(CommandDispatcher::QueuedCommands(), 0u);
    EXPECT_THAT(log.Messages(Sev::warning),
                ElementsAre("The agent is stopping; dropped 10 queued command(s); the scripts among them are "
                            "answered as not run after the next start"));
    EXPECT_FALSE(CommandDispatcher::StartCommandThread(
        StopAdHoc, [&] { ++queuedRan; }, [&] { ++refused; }));
    gate.Release();
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_EQ(queuedRan.load(), 0);
    EXPECT_EQ(refused.load(), 0);

    CommandDispatcher::RestartCommandQueue();
    EXPECT_TRUE(CommandDispatcher::StartCommandThread(StopAdHoc, [&] { ++queuedRan; }));
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_EQ(queuedRan.load(), 1);
}

// Once the wait (the shutdown's) returns, the threads that ended have ended
// altogether: nothing of them runs beside the process's own exit clean-up.
// So does a start, for the threads that ended before it.
TEST(CommandDispatcher, ConcurrentThreadsHaveWhollyEndedWhenTheWaitReturns)
{
    ::Test::SlowThreadExit::Reset();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(
            2, [] { static thread_local ::Test::SlowThreadExit mark; }));
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(30s));
    EXPECT_EQ(::Test::SlowThreadExit::Done().load(), 3);

    std::atomic<bool> bodyDone{false};
    ASSERT_TRUE(CommandDispatcher::StartCommandThread(2,
                                                      [&]
                                                      {
                                                          static thread_local ::Test::SlowThreadExit mark;
                                                          bodyDone = true;
                                                      }));
    while (!bodyDone || CommandDispatcher::RunningCommandThreads() != 0)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(CommandDispatcher::StartCommandThread(2, [] {}));
    EXPECT_EQ(::Test::SlowThreadExit::Done().load(), 4);
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(30s));
}

// GET_PROCESSES on its real road: ps on this machine, SetProcesses on the wire
// with this very process in the list.
using CommandDispatcherLiveTest = LiveClientTest;

TEST_F(CommandDispatcherLiveTest, GetProcessesUploadsThisMachinesProcesses)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    const Util::UtilFactory utilFactory;
    Agent agent;
    agent.environment.utilFactory = &utilFactory;
    agent.environment.dataFactory = &Data::DataFactory::Instance();
    agent.environment.computerId = [] { return std::string("comp-id-12"); };
    agent.environment.createConnection = [&server]
    { return std::make_unique<Connection>(::Test::LocalSettings(server.Address())); };
    CommandDispatcher dispatcher(agent.environment);
    Requests requests;

    dispatcher.DispatchCommands({requests.Add(11)});

    // Under AddressSanitizer on two loaded cores, listing a busy machine's
    // processes and uploading them over TLS has taken more than 30 s.
    ASSERT_TRUE(server.WaitForRequests(1, 60s));
    const auto uploads = server.Requests("SetProcesses");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_THAT(uploads[0].body, HasSubstr("<ns1:computerIdentifier>comp-id-12</ns1:computerIdentifier>"));
    EXPECT_THAT(uploads[0].body, HasSubstr("<ns1:Id>" + std::to_string(getpid()) + "</ns1:Id>"));
    EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
}
