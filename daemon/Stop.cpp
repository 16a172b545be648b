#include "daemon/Stop.h"

#include "common/LogManager.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/PublishLoop.h"
#include "data/IReporting.h"
#include "monitoring/Ping.h"
#include "monitoring/TargetWatchers.h"
#include "scripts/PendingResults.h"
#include "scripts/ScriptOutbox.h"
#include "soap/client/Connection.h"
#include "util/ProcessGroups.h"
#include "util/WorkGroup.h"

#include <boost/log/core.hpp>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

// The stop, in its order; every time counts from the first signal or request
// (Begin), whichever came first:
//   0        The hard end's thread starts. It does nothing but wait for its
//            time.
//   0        No delivery of a script's result begins (Begin).
//   0        The stop's own thread (an orderly stop) or the signal thread
//            (SIGTERM): no queued command starts, every exchange but the
//            deliveries in flight is cut (SIGTERM cuts none),
//            probes and report queries end, and the children are ended
//            (ProcessGroups::EndAll: SIGTERM, 1.5 s of grace, then the
//            work's control group killed, or, without one, SIGKILL to all
//            that descends from the agent). A second caller of EndAll (the
//            other path, EndProcessNow) joins the one under way.
//   to 3.45 s The end of the process (either path) waits for the results
//            of ended scripts to be kept and for the deliveries in flight;
//            the orderly stop's own thread cuts those left then.
//   to 3.75 s Orderly: the main thread joins the threads (Shutdown in
//            Daemon.cpp), each wait cut at 3.75 s; threads left then end the
//            process through EndProcessNow. SIGTERM: the run level and a
//            shutdown notification (Signals.cpp), then its own end.
//   to 3.85 s The script outbox's last write of what it holds in memory,
//            whatever holds its lock or the store then.
//   4 s      The hard end, if the process still runs: the work's group
//            killed, SIGKILL to every recorded group and the last kill
//            (ProcessGroups::KillAllNow, bounded within its passes, the
//            orderly end's hold not waited for); up to 20 ms to count what
//            it could not end (WorkLeftBound), 50 ms for its log line;
//            nothing of the group left frozen; _exit(0). No lock, join,
//            lookup or second signal delays it, and the process has ended
//            by 4.5 s.
namespace Stop
{
namespace
{
constexpr std::chrono::milliseconds LastLogWait{50};

std::mutex g_mutex;
std::optional<Clock::time_point> g_start;
// Set by Close: no thread of the stop is started afterwards.
bool g_closed = false;

// Held by the SIGTERM path until the process ends, and by the orderly release
// of the identity lock.
std::mutex g_identityMutex;

// The kill of everything left that descends from the agent, before the
// process ends; what it could not reach in its time is said, as the agent's
// work must not outlive it unsaid.
void LastKill()
{
    if (Util::ProcessGroups::KillDescendants(Util::ProcessGroups::LastKillBound, false))
        return;
    // A kill cut in its last look over every process may have ended it all.
    const Util::ProcessGroups::WorkCount left =
        Util::ProcessGroups::WorkLeft(false, Util::ProcessGroups::WorkLeftBound);
    if (!left.whole || left.processes > 0)
        OVIK_LOG(warning) << "The stop ends the process with " << left
                          << " processes of its work still running";
}

[[noreturn]] void EndHoldingIdentityMutex()
{
    // Whatever was started since the children were ended, the run-level tool
    // in the agent's own group included, does not outlive the agent either.
    Util::ProcessGroups::EndAll(std::chrono::milliseconds(0));
    if (::getpid() == g_mainPid)
        Util::ProcessGroups::EndAgentGroup(SIGQUIT);
    LastKill();
    // A command thread that saw its script's shell end may still be keeping
    // the result, and a delivery begun before the stop may still wait for
    // the server's answer: the process waits for them, within the stop's
    // time (what is left then is said).
    Scripts::EndPendingResults(StartTime() + PendingResultsEnd);
    // What the outbox could not take yet gets its last attempt.
    if (const auto outbox = std::atomic_load(&g_scriptOutbox))
        outbox->WriteHeldNow(StartTime() + LastWriteEnd);
    Util::WorkGroup::Remove();
    if (g_deviceIdentity)
        g_deviceIdentity->Unlock();
    boost::log::core::get()->flush();
    // The other threads still use the services: ending here, without running
    // the process-wide destructors under them, is the safe way out.
    ::_exit(0);
}

// The line that says why the process ended, given a moment: a thread that
// holds the log's lock must not hold the end.
void LogHardEnd(bool workEnded)
{
    struct Line
    {
        std::mutex mutex;
        std::condition_variable written;
        bool done = false;
    };
    try
    {
        auto line = std::make_shared<Line>();
        // Counted only when the kill was cut short, and within a bound: a
        // look over thousands of processes on a busy machine took seconds,
        // and the process's end waits for it.
        const Util::ProcessGroups::WorkCount left =
            workEnded ? Util::ProcessGroups::WorkCount{}
                      : Util::ProcessGroups::WorkLeft(false, Util::ProcessGroups::WorkLeftBound);
        std::thread(
            [line, left]
            {
                if (left.whole && left.processes == 0)
                    OVIK_LOG(warning) << "The stop did not end in time; ending the process";
                else
                    OVIK_LOG(warning) << "The stop did not end in time; ending the process with " << left
                                      << " processes of its work still running";
                boost::log::core::get()->flush();
                {
                    std::lock_guard<std::mutex> lock(line->mutex);
                    line->done = true;
                }
                line->written.notify_all();
            })
            .detach();
        std::unique_lock<std::mutex> lock(line->mutex);
        line->written.wait_for(lock, LastLogWait, [&] { return line->done; });
    }
    catch (const std::exception&)
    {
    }
}

class HardEndThread
{
  public:
    explicit HardEndThread(Clock::time_point start) : m_thread([this, start] { Run(start + HardEndBegins); })
    {
    }
    ~HardEndThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    HardEndThread(const HardEndThread&) = delete;
    HardEndThread& operator=(const HardEndThread&) = delete;

  private:
    void Run(Clock::time_point at)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_until(lock, at, [this] { return m_cancelled; }))
                return;
        }
        const bool workEnded = Util::ProcessGroups::KillAllNow();
        if (::getpid() == g_mainPid)
            Util::ProcessGroups::EndAgentGroup(SIGQUIT);
        LogHardEnd(workEnded);
        // Once more, last: a freeze of the end under way whose thread the
        // machine held past the wait for it lands before this.
        Util::WorkGroup::LeaveNothingFrozen(std::chrono::milliseconds(0));
        Util::WorkGroup::Remove();
        ::_exit(0);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    std::thread m_thread; // last: the members above are made before it starts
};

std::unique_ptr<HardEndThread> g_hardEnd;

// What the stop does first: no exchange, queued command, probe or report query
// goes on, and every child is ended before anything waits for it.
void BeginStop()
{
    Connection::interruptRetries();
    // Queued commands never start: the stop waits for none of them.
    CommandDispatcher::StopCommandQueue();
    // Probes in flight end their waits now rather than when their turn comes.
    StopTargetWatchers();
    if (const auto ping = std::atomic_load(&g_ping))
        ping->Stop();
    // A report query queued behind a slow one then starts no package manager
    // of its own; the collection is joined only once the children have ended.
    if (const auto reporting = std::atomic_load(&g_reporting))
        reporting->RequestStop();
    // The command threads, the trackable worker, the installer and the
    // reporting collection wait for theirs, and nothing started may outlive
    // the agent.
    Util::ProcessGroups::EndAll(Util::ProcessGroups::StopGrace);
}

// The orderly stop's own thread: begins the stop, whatever holds the main
// thread then (a name lookup of an exchange, a hung tool, a long inline
// command).
class StopThread
{
  public:
    StopThread() : m_thread([this] { Run(); }) {}
    ~StopThread() { m_thread.join(); }
    StopThread(const StopThread&) = delete;
    StopThread& operator=(const StopThread&) = delete;

    // False when the children are still being ended at `until`.
    bool WaitForChildren(Clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_until(lock, until, [this] { return m_childrenEnded; });
    }

  private:
    void Run()
    {
        BeginStop();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_childrenEnded = true;
        }
        m_wake.notify_all();
        // The exchanges of the deliveries in flight were left to end, as a
        // SIGTERM leaves them: cut at the bound, the server may have taken
        // what goes again at the next start (said).
        if (!Scripts::EndDeliveries(StartTime() + PendingResultsEnd))
            Connection::interruptDeliveries();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_childrenEnded = false;
    std::thread m_thread; // last: the members above are made before it starts
};

std::unique_ptr<StopThread> g_stopThread;
bool g_stopStarted = false;
} // namespace

Clock::time_point Begin(Clock::time_point requested)
{
    // No delivery begins from now on: the stop waits only for those in flight.
    Scripts::RefuseDeliveries();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_start || requested < *g_start)
        g_start = requested;
    if (!g_hardEnd && !g_closed)
    {
        try
        {
            g_hardEnd = std::make_unique<HardEndThread>(*g_start);
        }
        catch (const std::system_error& error)
        {
            OVIK_LOG(error) << "Could not start the stop's hard end: " << error.what();
        }
    }
    return *g_start;
}

Clock::time_point StartTime()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_start.value_or(Clock::now());
}

void Start()
{
    const auto requested = ShutdownRequestTime().value_or(Clock::now());
    Begin(requested);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_stopStarted || g_closed)
            return;
        g_stopStarted = true;
        try
        {
            g_stopThread = std::make_unique<StopThread>();
            return;
        }
        catch (const std::system_error& error)
        {
            OVIK_LOG(error) << "Could not start the stop's thread: " << error.what();
        }
    }
    // The main thread begins the stop itself once it gets there; the
    // exchanges at least end now.
    Connection::interruptRetries();
}

bool EndChildren(Clock::time_point until)
{
    Start();
    StopThread* stop = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        stop = g_stopThread.get();
    }
    // Only Close, on this thread, destroys it.
    if (stop)
        return stop->WaitForChildren(until);
    BeginStop();
    return true;
}

void ReleaseDeviceIdentity()
{
    std::lock_guard<std::mutex> lock(g_identityMutex);
    if (g_deviceIdentity)
        g_deviceIdentity->Unlock();
    g_deviceIdentity.reset();
}

void EndProcessNow()
{
    // Never released; a SIGTERM path that holds it ends the process itself.
    g_identityMutex.lock();
    EndHoldingIdentityMutex();
}

void HoldIdentityForGood()
{
    g_identityMutex.lock();
}

void EndHoldingIdentity()
{
    EndHoldingIdentityMutex();
}

void Close()
{
    std::unique_ptr<StopThread> stop;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_closed = true;
        stop = std::move(g_stopThread);
    }
    stop.reset();
    // Nothing the agent started runs on past its run, whatever ended it.
    Util::WorkGroup::KillAll(Util::ProcessGroups::GroupKillBound);
    LastKill();
    Util::WorkGroup::Remove();
    std::unique_ptr<HardEndThread> hardEnd;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        hardEnd = std::move(g_hardEnd);
    }
    hardEnd.reset();
}
} // namespace Stop
