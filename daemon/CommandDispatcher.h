#pragma once

// Runs the commands of one registration answer, on the main thread. The
// running agent has one dispatcher over its own state (daemon/DaemonCommands.h);
// tests and tools build one over an environment of their own:
//
//   CommandEnvironment environment;
//   environment.isRunning = [] { return g_running == 1; };
//   environment.stopRunning = [] { RequestShutdown(); };
//   ...
//   CommandDispatcher dispatcher(environment);
//   auto connection = CreateConnection();
//   DispatchResult result = dispatcher.DispatchCommands(connection->registerOnline(id));
//   connection.reset(); // only now: the records live in the connection
//
// DispatchResult::Stopped means a command (or a signal) cleared the running
// flag: leave the loop. DispatchResult::PowerCommand means an allowed power
// command ran and the rest of the list was passed over. Later subsystems wire
// their handlers in with SetHandler.

#include "core/InventoryQueries.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ns1__Request;

namespace Util
{
class IUtilFactory;
} // namespace Util
namespace Data
{
class IDataFactory;
} // namespace Data

// What the command handlers borrow from the daemon. Filled once by main before
// the publish loop; every member may be left empty, and a handler whose
// service is missing does nothing after its request line.
struct CommandEnvironment
{
    // Constant for the life of the process.
    const Util::IUtilFactory* utilFactory = nullptr;
    const Data::IDataFactory* dataFactory = nullptr;

    // A copy of the current computer identifier.
    std::function<std::string()> computerId;
    // The connection of one upload; empty: a Connection with the configured settings.
    Core::ConnectionMaker createConnection;
    // The daemon's running flag: read before each command; the stop commands clear it.
    std::function<bool()> isRunning;
    std::function<void()> stopRunning;
    // The debug switch of the configuration; empty: Configuration::Instance().GetDebug().
    std::function<bool()> isDebug;

    // A full registration now whose answer is dispatched (through this same
    // dispatcher) before the rest of the current list: GET_COMPUTER_INFORMATION.
    std::function<void()> registerComputerAndDispatch;
    // The next publish cycle makes a full registration: a GET_COMPUTER_INFORMATION
    // inside the answer of a nested registration goes no deeper.
    std::function<void()> requestFullRegistration;

    // Whether the group policy allows the power command (SHUTDOWN, RESTART,
    // SUSPEND, HIBERNATE, POWEROFF); empty: the general profile of
    // GroupPolicyStore::Instance() decides.
    std::function<bool(int code)> isPowerCommandAllowed;
    // Carries out an allowed power command with the request's argument (empty
    // when absent). Empty: nothing is run.
    std::function<void(int code, const std::string& arguments)> runPowerCommand;

    // The service monitor's view of the monitored services (GET_SERVICES);
    // empty, or an empty optional: no monitor, nothing is sent.
    std::function<std::optional<std::vector<Types::MonitoredServiceStatus>>()> monitoredServices;
};

enum class DispatchResult
{
    Completed,    // every entry was looked at
    PowerCommand, // an allowed power command ended the list
    Stopped,      // the running flag is cleared: the publish loop ends
};

// What a handler tells the dispatcher about the rest of the list.
enum class HandlerResult
{
    Continue,
    EndList, // an allowed power command ran
};

class CommandDispatcher
{
  public:
    using Handler = std::function<HandlerResult(const ns1__Request& request)>;

    // Command threads take a place of one of six lanes, each with its own
    // bound, so that no kind of work can hold up another: stops of scripts
    // and tasks never wait behind long work, kills, service controls or
    // acknowledgements, and scripts, tasks, the installer and the update
    // download cannot starve the short queries. A command past its lane's
    // bound waits in the lane's queue, in arrival order, and starts when a
    // place frees up; only past the queue's bound is it refused.
    enum class Lane
    {
        Control, // the acknowledgements
        Short,   // queries and uploads: one collection, one upload
        Long,    // runs for minutes or hours
        Kill,    // KILL_PROCESS
        Stop,    // STOP_AUTOMATION_TASK, STOP_AUTOMATION_AD_HOC_EXECUTION
        Service, // START_SERVICE, STOP_SERVICE, RESTART_SERVICE
    };
    // An acknowledgement is one exchange with the server.
    static constexpr std::size_t MaxControlThreads = 16;
    // A stop gives its place back before it waits out its grace (LeavePlace):
    // the places bound only the starts of a burst of stops.
    static constexpr std::size_t MaxStopThreads = 16;
    // A kill holds its place for the grace of a target that ignores SIGTERM:
    // a server's burst of them fills this lane alone, never the stops'.
    static constexpr std::size_t MaxKillThreads = 16;
    // A service control waits for the init system's tool, which waits for the
    // unit's own start or stop: minutes, or no end at all.
    static constexpr std::size_t MaxServiceThreads = 16;
    // A query ends after one upload, but some (processes, installed
    // applications) keep a core busy: 16 keep the machine usable.
    static constexpr std::size_t MaxShortThreads = 16;
    // Each holds a shell (or the download) for its whole run; 32 is the old
    // common bound, which servers were seen to fill with scripts.
    static constexpr std::size_t MaxLongThreads = 32;
    // Threads that gave their places back (LeavePlace): a stop's grace is
    // that of a running script or task, and no more of those run at once.
    // Past it a thread keeps its place, so that a body that blocks after
    // giving it back cannot make the lane start thread after thread.
    static constexpr std::size_t MaxThreadsOffPlaces = MaxLongThreads;
    // Per lane. A queued command costs its closure and its argument copy
    // (a few hundred bytes): 4096 of them in each lane are a few MB at most,
    // far beyond the hundreds that a busy server sends in one answer.
    static constexpr std::size_t MaxQueuedCommands = 4096;
    // Per lane too, in bytes of the requests' texts that the queued commands
    // copied: a text may be 4 MiB, so the count alone would let answer after
    // answer heap gigabytes up in the queue. Twice the largest text, so that
    // one queued command of any size legitimately sent always fits.
    static constexpr std::size_t MaxQueuedBytes = 8 * 1024 * 1024;

    static Lane LaneOf(int code);
    static std::size_t MaxThreads(Lane lane);

    explicit CommandDispatcher(CommandEnvironment environment);
    ~CommandDispatcher();
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    // Runs the list in order on the calling thread (the main thread). Null
    // entries are skipped; entries after a cleared running flag or an allowed
    // power command are passed over. May be called again from inside a handler
    // (GET_COMPUTER_INFORMATION), one level deep.
    DispatchResult DispatchCommands(const std::vector<ns1__Request*>& requests);

    // Replaces the handler of one code; later subsystems wire theirs in here.
    // A code without handler is ignored. Not while a dispatch runs.
    void SetHandler(int code, Handler handler);
    bool HasHandler(int code) const;
    // Codes whose handler still only writes the request line: no subsystem
    // has wired its handler in.
    std::vector<int> LogOnlyCodes() const;

    // Starts body on a thread of its own in the lane of the code, or queues it
    // when the lane is full; a command of a code that runs one at a time
    // (INSTALL_KELVO_BACKUP_AGENT, GET_REPORTS_STATISTICS, GET_ASSETS,
    // GET_ALL_STATISTICS) waits in the queue while another of its
    // code runs, so that it never holds a place waiting on the first one's
    // lock. False (after a log line naming the command) when it was refused:
    // the queue is full, the agent is stopping or the thread could not be
    // started. `refused`, when given, answers the server for a command
    // refused while the agent runs; it is called on the refusing thread and
    // must not block. Static: the agent's own background work that uses the
    // services (the start-up's group policy load, the update check) is counted
    // with the commands, so that the shutdown waits for it as well.
    static bool StartCommandThread(int code, std::function<void()> body, std::function<void()> refused = {});
    // Called on a command thread: gives its place back to the lane, and the
    // lane's next queued command starts, while the thread runs on (and still
    // counts for WaitForCommandThreads). For a wait that must hold no other
    // command back, as a stop's grace. Does nothing on any other thread, once
    // the place is given back, or with MaxThreadsOffPlaces threads off theirs.
    static void LeavePlace();
    // Command threads running now, and commands waiting for a place (tests, diagnostics).
    static std::size_t RunningCommandThreads();
    static std::size_t QueuedCommands();
    // Drops every queued command and refuses new ones: the agent is stopping,
    // and its stop must not wait for work that has not started.
    static void StopCommandQueue();
    // Whether StopCommandQueue came (and no restart since).
    static bool CommandQueueStopped();
    // Accepts commands again after StopCommandQueue (tests).
    static void RestartCommandQueue();
    // Waits until no command thread runs; false when some still run after the
    // timeout. For the shutdown, so that no upload outlives the services and
    // static objects it uses. The threads that ended have wholly ended (their
    // exit clean-up included) when it returns.
    static bool WaitForCommandThreads(std::chrono::milliseconds timeout);

    const CommandEnvironment& Environment() const { return m_environment; }

  private:
    // The handler of a code that nothing serves yet; a type of its own, so
    // that LogOnlyCodes can tell it from the handlers that replace it.
    struct LogOnlyHandler
    {
        const CommandDispatcher* dispatcher;
        HandlerResult operator()(const ns1__Request& request) const;
    };
    void InstallDefaultHandlers();
    bool IsRunning() const;
    void LogRequest(const ns1__Request& request, const char* note = nullptr) const;

    CommandEnvironment m_environment;
    std::map<int, Handler> m_handlers;
    int m_depth = 0;
    // GET_COMPUTER_INFORMATION seen in the current outermost answer.
    std::size_t m_nestedRegistrations = 0;
};

// The human-readable name of a command code; the decimal number for codes
// outside the enumeration.
std::string CommandDisplayName(std::int32_t code);

// Writes "Received request <name>..." at info level; nothing for a null request.
// The argument is shown only with the debug switch on, and never for the
// credential commands (CHANGE_PASSWORD, CHANGE_TOKEN), trackable commands and
// messages to users.
void LogCommandRequest(const ns1__Request* request, const char* note = nullptr);
// The same line as a text, for a known debug switch (without "Received ").
std::string CommandRequestLine(const ns1__Request& request, const char* note, bool debug);
