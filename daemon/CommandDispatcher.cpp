#include "daemon/CommandDispatcher.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "policy/GroupPolicyStore.h"
#include "scripts/PendingResults.h"
#include "soap/client/Connection.h"
#include "util/FinishedThreads.h"
#include "util/LogText.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
// Every code the command table handles. Those whose handlers are not wired in
// yet write their request line and do nothing else.
constexpr int HandledCodes[] = {
    1,   2,   3,   4,   6,   7,   9,   10,  11,  12,  13,  14,  15,  19,  20,  21,  22,  23,  24,
    25,  26,  27,  36,  37,  38,  39,  42,  44,  45,  46,  55,  69,  70,  71,  72,  73,  78,  79,
    111, 139, 141, 142, 162, 173, 182, 183, 184, 185, 188, 189, 199, 217, 227, 293, 294, 295, 296,
    297, 298, 299, 300, 315, 316, 318, 319, 328, 333, 336, 338, 352, 353, 355, 363,
};

constexpr int PowerCodes[] = {
    ns1__Command__SHUTDOWN,  ns1__Command__RESTART,  ns1__Command__SUSPEND,
    ns1__Command__HIBERNATE, ns1__Command__POWEROFF,
};

// GET_COMPUTER_INFORMATION inside the answer of a nested registration does not
// nest again: a faulty server could otherwise recurse until the stack ends.
constexpr int MaxDispatchDepth = 2;

// Records of one kind (a code and what befell it) that one answer writes one
// by one; the rest are counted and summed up in one line at the end, so that
// an answer of ten thousand refused commands writes a dozen lines, not
// twenty thousand.
constexpr std::size_t MaxRecordsPerKind = 5;

// The records of the answer being dispatched on this thread (with the answers
// of its nested registration), while one is.
class AnswerLog
{
  public:
    // Whether a record of this kind is written; counts it either way.
    bool Allow(int code, const std::string& kind) { return ++m_counts[{code, kind}] <= MaxRecordsPerKind; }

    void Summarise() const
    {
        for (const auto& [key, count] : m_counts)
        {
            if (count <= MaxRecordsPerKind)
                continue;
            const auto& [code, kind] = key;
            const std::size_t more = count - MaxRecordsPerKind;
            const std::string what = std::to_string(more) + " more " + CommandDisplayName(code) +
                                     (more == 1 ? " command" : " commands") + " of this answer";
            if (kind == "refused")
                OVIK_LOG(warning) << "Too many commands waiting (" << CommandDispatcher::MaxQueuedCommands
                                  << "); refused " << what;
            else if (kind == "refused for bytes")
                OVIK_LOG(warning) << "Too many bytes waiting (" << CommandDispatcher::MaxQueuedBytes
                                  << "); refused " << what;
            else if (kind == "queued")
                OVIK_LOG(info) << "Too many commands running; " << what
                               << " wait in the queue; their records below warning are left out";
            else if (kind == "denied")
                OVIK_LOG(info) << "Denied " << what;
            else if (kind == "started")
                OVIK_LOG(info) << "Started " << what << "; their records below warning are left out";
            else if (kind == "error")
                OVIK_LOG(error) << "Exceptions during processing " << what;
            else
                OVIK_LOG(info) << "Received " << what << " (" << kind << ")";
        }
    }

  private:
    std::map<std::pair<int, std::string>, std::size_t> m_counts;
};

thread_local AnswerLog* t_answerLog = nullptr;

// The bytes of the texts of the request whose handler runs on this thread: a
// command it queues holds a copy of them.
thread_local std::size_t t_requestBytes = 0;

// Set while the answer on this thread is worked through after a stop came:
// its scripts are kept, none starts.
thread_local bool t_answerStopping = false;

bool RecordAllowed(int code, const std::string& kind)
{
    return !t_answerLog || t_answerLog->Allow(code, kind);
}

struct QueuedCommand
{
    int code = 0;
    std::function<void()> body;
    std::function<void()> refused;
    bool quiet = false;
    std::size_t bytes = 0;
};

// Codes of which one command runs at a time, by the kind they share: a
// repeat would only wait on the first one's lock, holding a place all the
// while (the reports wait on their package tools), and the log-offs end
// sessions in the order the server sent them, as they did on the main thread.
std::optional<int> OneAtATimeKind(int code)
{
    switch (code)
    {
    case ns1__Command__INSTALL_USCOREKELVO_USCOREBACKUP_USCOREAGENT:
    case ns1__Command__GET_USCOREREPORTS_USCORESTATISTICS:
    case ns1__Command__GET_USCOREASSETS:
    case ns1__Command__GET_USCOREALL_USCORESTATISTICS:
        return code;
    case ns1__Command__LOGOFF_USCOREUSER:
    case ns1__Command__LOGOFF_USCOREALL_USCOREUSERS:
        return ns1__Command__LOGOFF_USCOREUSER;
    default:
        return std::nullopt;
    }
}

// The commands a stop still takes from an answer: each is kept as waiting in
// the script outbox before it asks for a place, and the next start answers it
// as stopped, not run. The server waits for the end of every one it sent.
bool KeptAtStop(int code)
{
    return code == ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK ||
           code == ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT;
}

constexpr std::size_t LaneIndex(CommandDispatcher::Lane lane)
{
    return static_cast<std::size_t>(lane);
}

constexpr std::size_t LaneCount = LaneIndex(CommandDispatcher::Lane::Service) + 1;

// The place of the command that runs on this thread, while one does.
struct HeldPlace
{
    int code = 0;
    bool held = true;
};
thread_local HeldPlace* t_place = nullptr;

// The places, the queues and the end of the command threads. Never destroyed:
// a thread the shutdown gave up on may still end while the process exits.
//
// The threads are joinable and joined by the wait and by the next start, so
// that once the wait returns nothing of a finished command (the TLS library's
// per-thread state of its uploads) runs beside the process's own exit.
struct CommandThreads
{
    std::mutex mutex;
    std::condition_variable ended;
    Util::FinishedThreads finished;
    // Threads that have not counted themselves out; a thread frees its place
    // before it does, so this may exceed the places taken.
    std::atomic<std::size_t> running{0};
    std::size_t taken[LaneCount] = {};
    std::deque<std::unique_ptr<QueuedCommand>> waiting[LaneCount];
    std::size_t waitingBytes[LaneCount] = {};
    std::size_t offPlaces = 0;
    std::set<int> oneAtATimeRunning;
    bool stopping = false;
};
CommandThreads& Threads()
{
    static auto* threads = new CommandThreads;
    return *threads;
}

void* RunCommandThread(void* argument);
void JoinFinishedCommandThreads();

// Under the mutex: whether the command may take a place of its lane now.
bool MayStart(const CommandThreads& threads, const QueuedCommand& command)
{
    const auto lane = CommandDispatcher::LaneOf(command.code);
    const auto kind = OneAtATimeKind(command.code);
    return threads.taken[LaneIndex(lane)] < CommandDispatcher::MaxThreads(lane) &&
           !(kind && threads.oneAtATimeRunning.count(*kind) != 0);
}

// Under the mutex: the command takes its place.
void TakePlace(CommandThreads& threads, const QueuedCommand& command)
{
    ++threads.taken[LaneIndex(CommandDispatcher::LaneOf(command.code))];
    ++threads.running;
    if (const auto kind = OneAtATimeKind(command.code))
        threads.oneAtATimeRunning.insert(*kind);
}

// Under the mutex: the command gives its place back (its thread counts itself out later).
void FreePlace(CommandThreads& threads, int code)
{
    --threads.taken[LaneIndex(CommandDispatcher::LaneOf(code))];
    if (const auto kind = OneAtATimeKind(code))
        threads.oneAtATimeRunning.erase(*kind);
}

// Under the mutex: starts every queued command that may start now, in arrival
// order within its lane; those that could not be started are handed back.
std::vector<std::unique_ptr<QueuedCommand>> StartWaiting(CommandThreads& threads)
{
    std::vector<std::unique_ptr<QueuedCommand>> failed;
    if (threads.stopping)
        return failed;
    for (std::size_t lane = 0; lane < std::size(threads.waiting); ++lane)
    {
        auto& waiting = threads.waiting[lane];
        for (auto next = waiting.begin(); next != waiting.end();)
        {
            if (!MayStart(threads, **next))
            {
                ++next;
                continue;
            }
            std::unique_ptr<QueuedCommand> command = std::move(*next);
            next = waiting.erase(next);
            threads.waitingBytes[lane] -= command->bytes;
            TakePlace(threads, *command);
            const int code = command->code;
            if (Util::StartJoinableThread(RunCommandThread, command.get()))
            {
                command.release(); // the thread owns it now
                continue;
            }
            FreePlace(threads, code);
            --threads.running;
            failed.push_back(std::move(command));
        }
    }
    return failed;
}

// The commands whose thread could not be started: reported and answered.
void ReportNotStarted(std::vector<std::unique_ptr<QueuedCommand>> commands)
{
    for (auto& command : commands)
    {
        OVIK_LOG(error) << "Failed to start a thread for " << CommandDisplayName(command->code);
        if (command->refused)
            command->refused();
    }
}

void RunCommand(QueuedCommand& command)
{
    std::optional<QuietRecords> quiet;
    if (command.quiet)
        quiet.emplace();
    try
    {
        command.body();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Exception during processing " << CommandDisplayName(command.code) << " - "
                        << Util::LogSafeText(error.what());
    }
    catch (...)
    {
        OVIK_LOG(error) << "Exception during processing " << CommandDisplayName(command.code);
    }
}

void* RunCommandThread(void* argument)
{
    std::unique_ptr<QueuedCommand> command(static_cast<QueuedCommand*>(argument));
    const int code = command->code;
    HeldPlace place{code};
    t_place = &place;
    RunCommand(*command);
    // The body's captures (services, connections) go before the place is free.
    command.reset();
    t_place = nullptr;
    // The commands that waited in the queue start here, not through a new
    // command: the threads that ended before this one are joined here too, or
    // they would pile up, each with its stack, until the next command comes.
    JoinFinishedCommandThreads();

    auto& threads = Threads();
    std::vector<std::unique_ptr<QueuedCommand>> failed;
    {
        std::lock_guard<std::mutex> lock(threads.mutex);
        if (place.held)
        {
            FreePlace(threads, code);
            failed = StartWaiting(threads);
        }
        else
            --threads.offPlaces;
    }
    ReportNotStarted(std::move(failed));

    threads.finished.Add(pthread_self());
    {
        std::lock_guard<std::mutex> lock(threads.mutex);
        --threads.running;
    }
    threads.ended.notify_all();
    return nullptr;
}

void JoinFinishedCommandThreads()
{
    Threads().finished.JoinAll();
}

bool PowerCommandAllowedByPolicy(int code)
{
    const GeneralProfile profile = GroupPolicyStore::Instance().GetGeneralProfile();
    std::optional<bool> allowed;
    switch (code)
    {
    case ns1__Command__SHUTDOWN:
        allowed = profile.AllowShutDown;
        break;
    case ns1__Command__RESTART:
        allowed = profile.AllowRestart;
        break;
    case ns1__Command__SUSPEND:
        allowed = profile.AllowSuspend;
        break;
    case ns1__Command__HIBERNATE:
        allowed = profile.AllowHibernate;
        break;
    case ns1__Command__POWEROFF:
        allowed = profile.AllowPowerOff;
        break;
    default:
        break;
    }
    return allowed.value_or(false);
}

bool DebugSwitch(const CommandEnvironment& environment)
{
    return environment.isDebug ? environment.isDebug() : Configuration::Instance().GetDebug();
}
} // namespace

std::string CommandRequestLine(const ns1__Request& request, const char* note, bool debug)
{
    const int code = request.Command;
    std::string line = "request " + CommandDisplayName(code);
    // The credential commands carry a password or the bearer token: not even
    // their length is shown.
    const bool secret = code == ns1__Command__UNKNOWN || code == ns1__Command__CHANGE_USCOREPASSWORD ||
                        code == ns1__Command__CHANGE_USCORETOKEN;
    // Terminal input, trackable commands and the executor's parameters carry
    // scripts, paths and texts meant for users only: their size stands in.
    const bool content =
        code == ns1__Command__RUN_USCORECOMMAND || code == ns1__Command__RUN_USCORETRACKABLE_USCORECOMMAND ||
        code == ns1__Command__LOGOFF_USCOREUSER ||
        code == ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCORELOGGED_USCOREIN_USCOREUSER ||
        code == ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS ||
        code == ns1__Command__WF_USCOREUNZIP_USCOREFILE || code == ns1__Command__WF_USCOREDELETE_USCOREFILE ||
        code == ns1__Command__WF_USCOREGET_USCOREVARIABLE;
    const bool shown = debug && !secret && request.Arguments && !request.Arguments->empty();
    if (shown && content)
        line += " (" + std::to_string(request.Arguments->size()) + " bytes)";
    // The server's texts, here and below: escaped and cut, so they cannot forge records.
    else if (shown)
        line += " '" + Util::LogSafeText(*request.Arguments) + "' ";
    if (request.MobileDeviceIdentifier && !request.MobileDeviceIdentifier->empty())
        line += " from device Id: '" + Util::LogSafeText(*request.MobileDeviceIdentifier) + "'";
    if (note && *note)
        line += std::string(" - ") + note;
    return line;
}

void LogCommandRequest(const ns1__Request* request, const char* note)
{
    if (!request || !RecordAllowed(request->Command, note && *note ? note : "request"))
        return;
    OVIK_LOG(info) << "Received " << CommandRequestLine(*request, note, Configuration::Instance().GetDebug());
}

CommandDispatcher::CommandDispatcher(CommandEnvironment environment) : m_environment(std::move(environment))
{
    InstallDefaultHandlers();
}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::LogRequest(const ns1__Request& request, const char* note) const
{
    if (!RecordAllowed(request.Command, note && *note ? note : "request"))
        return;
    OVIK_LOG(info) << "Received " << CommandRequestLine(request, note, DebugSwitch(m_environment));
}

bool CommandDispatcher::IsRunning() const
{
    return !m_environment.isRunning || m_environment.isRunning();
}

void CommandDispatcher::SetHandler(int code, Handler handler)
{
    if (handler)
        m_handlers[code] = std::move(handler);
    else
        m_handlers.erase(code);
}

bool CommandDispatcher::HasHandler(int code) const
{
    return m_handlers.count(code) != 0;
}

CommandDispatcher::Lane CommandDispatcher::LaneOf(int code)
{
    switch (code)
    {
    case ns1__Command__STOP_USCOREAUTOMATION_USCORETASK:
    case ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION:
        return Lane::Stop;
    // Each waits for the unit, a restart for its stop as well.
    case ns1__Command__START_USCORESERVICE:
    case ns1__Command__STOP_USCORESERVICE:
    case ns1__Command__RESTART_USCORESERVICE:
        return Lane::Service;
    // Their threads only acknowledge the stored credential.
    case ns1__Command__CHANGE_USCOREPASSWORD:
    case ns1__Command__CHANGE_USCORETOKEN:
        return Lane::Control;
    // Behind long collections the process it names may be gone and its number
    // reused by the time it ran.
    case ns1__Command__KILL_USCOREPROCESS:
        return Lane::Kill;
    case ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK:
    case ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT:
    case ns1__Command__INSTALL_USCOREKELVO_USCOREBACKUP_USCOREAGENT:
    case ns1__Command__CHECK_USCOREFOR_USCOREUPDATES:
        return Lane::Long;
    default:
        return Lane::Short;
    }
}

std::size_t CommandDispatcher::MaxThreads(Lane lane)
{
    switch (lane)
    {
    case Lane::Control:
        return MaxControlThreads;
    case Lane::Long:
        return MaxLongThreads;
    case Lane::Kill:
        return MaxKillThreads;
    case Lane::Stop:
        return MaxStopThreads;
    case Lane::Service:
        return MaxServiceThreads;
    case Lane::Short:
        break;
    }
    return MaxShortThreads;
}

std::size_t CommandDispatcher::RunningCommandThreads()
{
    return Threads().running.load();
}

std::size_t CommandDispatcher::QueuedCommands()
{
    auto& threads = Threads();
    std::lock_guard<std::mutex> lock(threads.mutex);
    std::size_t queued = 0;
    for (const auto& waiting : threads.waiting)
        queued += waiting.size();
    return queued;
}

void CommandDispatcher::LeavePlace()
{
    HeldPlace* place = t_place;
    if (!place || !place->held)
        return;
    auto& threads = Threads();
    std::vector<std::unique_ptr<QueuedCommand>> failed;
    {
        std::lock_guard<std::mutex> lock(threads.mutex);
        if (threads.offPlaces >= MaxThreadsOffPlaces)
            return;
        ++threads.offPlaces;
        place->held = false;
        FreePlace(threads, place->code);
        failed = StartWaiting(threads);
    }
    ReportNotStarted(std::move(failed));
}

void CommandDispatcher::StopCommandQueue()
{
    auto& threads = Threads();
    std::vector<std::unique_ptr<QueuedCommand>> dropped;
    {
        std::lock_guard<std::mutex> lock(threads.mutex);
        threads.stopping = true;
        for (auto& waiting : threads.waiting)
        {
            std::move(waiting.begin(), waiting.end(), std::back_inserter(dropped));
            waiting.clear();
        }
        std::fill(std::begin(threads.waitingBytes), std::end(threads.waitingBytes), 0);
    }
    // Their answers could not be sent any more: the scripts among them are
    // kept in the script outbox from the moment they came, and the next
    // start answers them as stopped, not run.
    if (!dropped.empty())
        OVIK_LOG(warning) << "The agent is stopping; dropped " << dropped.size()
                          << " queued command(s); the scripts among them are answered as not run after the "
                             "next start";
}

bool CommandDispatcher::CommandQueueStopped()
{
    auto& threads = Threads();
    std::lock_guard<std::mutex> lock(threads.mutex);
    return threads.stopping;
}

void CommandDispatcher::RestartCommandQueue()
{
    auto& threads = Threads();
    std::lock_guard<std::mutex> lock(threads.mutex);
    threads.stopping = false;
}

bool CommandDispatcher::WaitForCommandThreads(std::chrono::milliseconds timeout)
{
    bool ended;
    {
        auto& threads = Threads();
        std::unique_lock<std::mutex> lock(threads.mutex);
        ended = threads.ended.wait_for(lock, timeout, [&] { return threads.running.load() == 0; });
    }
    JoinFinishedCommandThreads();
    return ended;
}

bool CommandDispatcher::StartCommandThread(int code, std::function<void()> body,
                                           std::function<void()> refused)
{
    JoinFinishedCommandThreads();
    auto command = std::make_unique<QueuedCommand>();
    command->code = code;
    command->body = std::move(body);
    command->refused = std::move(refused);
    command->bytes = t_requestBytes;

    auto& threads = Threads();
    enum
    {
        Queued,
        Full,
        FullBytes,
        Stopping,
        NotStarted
    } outcome;
    std::size_t queued = 0;
    {
        std::unique_lock<std::mutex> lock(threads.mutex);
        auto& waiting = threads.waiting[LaneIndex(LaneOf(code))];
        auto& waitingBytes = threads.waitingBytes[LaneIndex(LaneOf(code))];
        if (threads.stopping || t_answerStopping)
            outcome = Stopping;
        // Every queued command is one that could not start when it came or
        // when a place last freed up: one that may start now starts, and none
        // that could has been waiting longer.
        else if (MayStart(threads, *command))
        {
            TakePlace(threads, *command);
            lock.unlock();
            // Beyond the first few of one code in one answer, the threads
            // would each write their progress: as many records as threads end
            // and free a place while the answer is read, thousands on a fast
            // machine.
            command->quiet = !RecordAllowed(code, "started");
            if (Util::StartJoinableThread(RunCommandThread, command.get()))
            {
                command.release(); // the thread owns it now
                return true;
            }
            lock.lock();
            FreePlace(threads, code);
            --threads.running;
            outcome = NotStarted;
        }
        else if (waiting.size() >= MaxQueuedCommands)
            outcome = Full;
        else if (command->bytes > MaxQueuedBytes - waitingBytes)
            outcome = FullBytes;
        else
        {
            command->quiet = !RecordAllowed(code, "queued");
            const bool loud = !command->quiet;
            waitingBytes += command->bytes;
            waiting.push_back(std::move(command));
            queued = waiting.size();
            if (!loud)
                return true;
            outcome = Queued;
        }
    }
    switch (outcome)
    {
    case Queued:
        OVIK_LOG(info) << "Too many commands running; " << CommandDisplayName(code) << " waits in the queue ("
                       << queued << " waiting)";
        return true;
    case Stopping:
        if (RecordAllowed(code, "not started"))
            OVIK_LOG(info) << "The agent is stopping; " << CommandDisplayName(code) << " is not started";
        return false;
    case Full:
        if (RecordAllowed(code, "refused"))
            OVIK_LOG(warning) << "Too many commands waiting (" << MaxQueuedCommands << "); refused "
                              << CommandDisplayName(code);
        break;
    case FullBytes:
        if (RecordAllowed(code, "refused for bytes"))
            OVIK_LOG(warning) << "Too many bytes waiting (" << MaxQueuedBytes << "); refused "
                              << CommandDisplayName(code);
        break;
    case NotStarted:
        OVIK_LOG(error) << "Failed to start a thread for " << CommandDisplayName(code);
        break;
    }
    if (command && command->refused)
        command->refused();
    return false;
}

DispatchResult CommandDispatcher::DispatchCommands(const std::vector<ns1__Request*>& requests)
{
    if (requests.empty())
        OVIK_LOG(debug) << "No commands received.";
    else
        OVIK_LOG(debug) << "Received " << requests.size() << " command(s).";

    struct DepthGuard
    {
        int& depth;
        explicit DepthGuard(int& value) : depth(value) { ++depth; }
        ~DepthGuard() { --depth; }
    } depthGuard(m_depth);

    // The outermost answer owns the record counts and the one nested
    // registration that it may cause.
    struct AnswerScope
    {
        CommandDispatcher& dispatcher;
        std::optional<AnswerLog> log;
        explicit AnswerScope(CommandDispatcher& owner) : dispatcher(owner)
        {
            if (t_answerLog)
                return;
            log.emplace();
            t_answerLog = &*log;
            dispatcher.m_nestedRegistrations = 0;
        }
        ~AnswerScope()
        {
            if (!log)
                return;
            t_answerLog = nullptr;
            log->Summarise();
        }
    } answerScope(*this);

    // The process does not end before the last script of the answer is kept,
    // within the stop's time.
    const auto lastKept =
        std::find_if(requests.rbegin(), requests.rend(),
                     [](const ns1__Request* request) { return request && KeptAtStop(request->Command); });
    const ns1__Request* const last = lastKept != requests.rend() ? *lastKept : nullptr;
    std::optional<Scripts::PendingResult> keeping;
    if (last)
        keeping.emplace();
    struct StoppingScope
    {
        bool outer = t_answerStopping;
        ~StoppingScope() { t_answerStopping = outer; }
    } stoppingScope;
    bool stopping = t_answerStopping;
    std::size_t notRun = 0;
    for (const ns1__Request* request : requests)
    {
        if (!request)
            continue;
        // A SIGTERM stops the queue and leaves the loop running; a shutdown
        // request stops the loop, and the queue only once the stop's thread
        // comes to it. Either way no command of the answer starts now.
        if (!stopping && (!IsRunning() || CommandQueueStopped()))
        {
            stopping = true;
            t_answerStopping = true;
        }
        const int code = request->Command;
        if (stopping && !KeptAtStop(code))
        {
            ++notRun;
            continue;
        }
        if (DebugSwitch(m_environment) && RecordAllowed(code, "debug"))
            OVIK_LOG(info) << "Received " << CommandRequestLine(*request, "debug", true);

        const auto handler = m_handlers.find(code);
        if (handler == m_handlers.end())
            continue;
        struct RequestBytes
        {
            std::size_t outer = t_requestBytes;
            explicit RequestBytes(const ns1__Request& request)
            {
                t_requestBytes = 0;
                for (const std::string* text :
                     {request.ComputerIdentifier, request.MobileDeviceIdentifier, request.Arguments})
                    if (text)
                        t_requestBytes += text->size();
            }
            ~RequestBytes() { t_requestBytes = outer; }
        } requestBytes(*request);
        try
        {
            if (handler->second(*request) == HandlerResult::EndList)
                return DispatchResult::PowerCommand;
        }
        catch (const std::exception& error)
        {
            if (RecordAllowed(code, "error"))
                OVIK_LOG(error) << "Exception during processing " << CommandDisplayName(code) << " - "
                                << Util::LogSafeText(error.what());
        }
        if (request == last)
            keeping.reset();
    }
    if (notRun > 0)
        OVIK_LOG(warning) << "The agent is stopping; " << notRun << " command(s) of this answer are not run";
    return stopping || !IsRunning() ? DispatchResult::Stopped : DispatchResult::Completed;
}

HandlerResult CommandDispatcher::LogOnlyHandler::operator()(const ns1__Request& request) const
{
    dispatcher->LogRequest(request);
    return HandlerResult::Continue;
}

std::vector<int> CommandDispatcher::LogOnlyCodes() const
{
    std::vector<int> codes;
    for (const auto& [code, handler] : m_handlers)
        if (handler.target<LogOnlyHandler>() != nullptr)
            codes.push_back(code);
    return codes;
}

void CommandDispatcher::InstallDefaultHandlers()
{
    for (const int code : HandledCodes)
        m_handlers[code] = LogOnlyHandler{this};

    const auto computerId = [this]
    { return m_environment.computerId ? m_environment.computerId() : std::string(); };

    m_handlers[ns1__Command__GET_USCOREPROCESSES] = [this, computerId](const ns1__Request& request)
    {
        const auto* dataFactory = m_environment.dataFactory;
        const auto* utilFactory = m_environment.utilFactory;
        if (dataFactory && utilFactory)
            StartCommandThread(request.Command, [dataFactory, utilFactory, id = computerId(),
                                                 connection = m_environment.createConnection]
                               { Core::SendProcesses(*dataFactory, *utilFactory, id, connection); });
        return HandlerResult::Continue;
    };

    m_handlers[ns1__Command__GET_USCORESERVICES] = [this, computerId](const ns1__Request& request)
    {
        StartCommandThread(request.Command, [services = m_environment.monitoredServices, id = computerId(),
                                             connection = m_environment.createConnection]
                           { Core::SendServices(services ? services() : std::nullopt, id, connection); });
        return HandlerResult::Continue;
    };

    m_handlers[ns1__Command__GET_USCOREALL_USCORESERVICES] = [this, computerId](const ns1__Request& request)
    {
        const auto* dataFactory = m_environment.dataFactory;
        const auto* utilFactory = m_environment.utilFactory;
        if (dataFactory && utilFactory)
            StartCommandThread(
                request.Command,
                [dataFactory, utilFactory, id = computerId(), connection = m_environment.createConnection]
                {
                    Core::SendAllServices(*dataFactory, *utilFactory,
                                          GroupPolicyStore::Instance().GetMonitoredServicesProfiles(), id,
                                          connection);
                });
        return HandlerResult::Continue;
    };

    m_handlers[ns1__Command__STOP_USCOREMONITORING_USCORESERVICE] = [this](const ns1__Request& request)
    {
        LogRequest(request);
        if (m_environment.stopRunning)
            m_environment.stopRunning();
        return HandlerResult::Continue;
    };

    m_handlers[ns1__Command__GET_USCORECOMPUTER_USCOREINFORMATION] = [this](const ns1__Request& request)
    {
        if (m_depth < MaxDispatchDepth)
        {
            // One full registration tells the server everything; ten thousand
            // in one answer would hold the publish loop for minutes.
            if (m_nestedRegistrations++ > 0)
            {
                if (m_nestedRegistrations == 2)
                    OVIK_LOG(warning) << "Get computer information more than once in one answer; "
                                         "the repeats are dropped";
                return HandlerResult::Continue;
            }
            if (m_environment.registerComputerAndDispatch)
                m_environment.registerComputerAndDispatch();
            return HandlerResult::Continue;
        }
        if (RecordAllowed(request.Command, "nested"))
            OVIK_LOG(warning) << "Get computer information inside a nested registration; the next cycle "
                                 "registers in full";
        if (m_environment.requestFullRegistration)
            m_environment.requestFullRegistration();
        return HandlerResult::Continue;
    };

    for (const int code : PowerCodes)
        m_handlers[code] = [this](const ns1__Request& request)
        {
            const int code = request.Command;
            const bool allowed = m_environment.isPowerCommandAllowed
                                     ? m_environment.isPowerCommandAllowed(code)
                                     : PowerCommandAllowedByPolicy(code);
            if (!allowed)
            {
                LogRequest(request, "denied");
                return HandlerResult::Continue;
            }
            LogRequest(request);
            if (m_environment.runPowerCommand)
                m_environment.runPowerCommand(code, request.Arguments ? *request.Arguments : std::string());
            return HandlerResult::EndList;
        };
}
