#include "daemon/Signals.h"

#include "common/LogManager.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/PublishLoop.h"
#include "daemon/Stop.h"
#include "soap/client/Connection.h"
#include "util/IFileSystem.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"

#include <algorithm>
#include <boost/log/core.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{
const int ReceivedSignals[] = {SIGUSR1, SIGINT, SIGABRT, SIGTERM, SIGQUIT, SIGHUP};

std::atomic<int> g_fatalLogDescriptor{-1};
std::mutex g_senderMutex;
std::function<bool()> g_shutdownNotificationSender;

sigset_t ReceivedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : ReceivedSignals)
        sigaddset(&set, signal);
    return set;
}

// Only async-signal-safe calls: the fault may have hit inside the logger.
void AppendDecimal(char*& out, long value, int width)
{
    char digits[24];
    int count = 0;
    bool negative = value < 0;
    unsigned long magnitude =
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do
    {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count < width)
        digits[count++] = '0';
    if (negative)
        *out++ = '-';
    while (count > 0)
        *out++ = digits[--count];
}

void AppendText(char*& out, const char* text)
{
    while (*text)
        *out++ = *text++;
}

// The local time's offset from UTC, kept fresh by the signal thread: the fatal
// handler cannot ask the C library, whose time-zone code takes locks.
std::atomic<long> g_utcOffsetSeconds{0};

const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void FatalSignalHandler(int signal)
{
    const int fd = g_fatalLogDescriptor.load();
    if (fd >= 0)
    {
        char line[FatalSignalLineSize];
        struct timespec now
        {
        };
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::size_t length = FormatFatalSignalLine(line, now.tv_sec, now.tv_nsec / 1000, signal);
        const ssize_t ignored = ::write(fd, line, length);
        (void)ignored;
    }
    // Returning re-runs the faulting instruction under the default action that
    // SA_RESETHAND restored; the kernel releases the identifier lock with the process.
}

bool MarkerExists();

// One reading of the run level, shared with the thread that runs the tools:
// that thread may outlive the wait for it.
struct RunLevelReading
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int level = -1;
    bool managerStopping = false;
    // The running tool's: a signal through it can reach no other process.
    int pidDescriptor = -1;
};

// The tool's run, or nothing when it is not on the search path or could not
// be run.
std::optional<Util::Process> RunTool(const std::shared_ptr<RunLevelReading>& reading, const std::string& name,
                                     const std::vector<std::string>& arguments)
{
    auto factory = g_utilFactory.CreateProcessFactory();
    const std::optional<std::string> program = factory ? factory->FindExecutable(name) : std::nullopt;
    if (!program)
        return std::nullopt;
    // In the agent's own group, not in one of its own: the stop, which may
    // have begun (a SIGTERM during an orderly stop) or begin beside it, kills
    // every recorded group, and this one must run.
    Util::Process::Supervision supervision;
    supervision.ownProcessGroup = false;
    std::optional<Util::Process> run;
    run.emplace(
        Util::Process::ExecutableCommand{*program, arguments}, std::string(), Util::ProcessEnvironment{},
        [reading](pid_t pid)
        {
            std::lock_guard<std::mutex> lock(reading->mutex);
            reading->pidDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        },
        supervision);
    std::lock_guard<std::mutex> lock(reading->mutex);
    if (reading->pidDescriptor >= 0)
        ::close(reading->pidDescriptor);
    reading->pidDescriptor = -1;
    return run;
}

void ReadRunLevelInto(const std::shared_ptr<RunLevelReading>& reading)
{
    int level = -1;
    bool managerStopping = false;
    try
    {
        if (auto run = RunTool(reading, "runlevel", {}))
            level = ParseRunLevel(run->Succeeded(), run->GetOutput());
        // Under systemd nothing writes the marker, and the run level stays
        // where it was while the machine goes down; the service manager's own
        // state says it.
        if (level != 0 && level != 6 && !MarkerExists())
            if (auto run = RunTool(reading, "systemctl", {"is-system-running"}))
                managerStopping = ServiceManagerStopping(run->GetOutput());
    }
    catch (const std::exception&)
    {
    }
    {
        std::lock_guard<std::mutex> lock(reading->mutex);
        reading->level = level;
        reading->managerStopping = managerStopping;
        reading->finished = true;
    }
    reading->done.notify_all();
}

// Starts the tool on a thread of its own; empty when no thread could be made.
std::shared_ptr<RunLevelReading> StartRunLevelReading()
{
    auto reading = std::make_shared<RunLevelReading>();
    try
    {
        std::thread([reading] { ReadRunLevelInto(reading); }).detach();
    }
    catch (const std::system_error&)
    {
        return nullptr;
    }
    return reading;
}

struct SystemState
{
    int runLevel = -1;
    bool managerStopping = false;
};

// What the tools said, or a run level of -1 when they have not answered by
// the deadline (the one running is killed then).
SystemState SystemStateBy(const std::shared_ptr<RunLevelReading>& reading,
                          std::chrono::steady_clock::time_point deadline)
{
    if (!reading)
        return {};
    std::unique_lock<std::mutex> lock(reading->mutex);
    if (reading->done.wait_until(lock, deadline, [&] { return reading->finished; }))
        return {reading->level, reading->managerStopping};
    OVIK_LOG(warning) << "runlevel did not answer in time; taken as no system shutdown";
    // With what it started: in the agent's group, they are no recorded group's.
    Util::ProcessGroups::EndInAgentGroup(SIGKILL);
    if (reading->pidDescriptor >= 0)
        ::syscall(SYS_pidfd_send_signal, reading->pidDescriptor, SIGKILL, nullptr, 0);
    return {};
}

bool MarkerExists()
{
    struct stat status;
    return ::stat(ShutdownMarker, &status) == 0;
}
} // namespace

int ReadRunLevel(const Util::IProcessFactory& processes)
{
    try
    {
        const std::optional<std::string> program = processes.FindExecutable("runlevel");
        if (!program)
            return -1;
        auto process = processes.CreateProcess(*program, {});
        return process ? ParseRunLevel(process->Succeeded(), process->GetOutput()) : -1;
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

bool ServiceManagerStopping(const std::string& output)
{
    // "systemctl is-system-running" prints the state and fails for any but
    // "running"; where systemd is not the init system it prints "offline" or
    // nothing.
    const std::size_t end = output.find('\n');
    return output.substr(0, end) == "stopping";
}

int ParseRunLevel(bool succeeded, const std::string& output)
{
    try
    {
        // "runlevel" prints the previous and the current level ("N 5"); on a
        // host without run levels it prints "unknown" and fails.
        if (!succeeded)
            return -1;
        std::istringstream fields(output);
        std::string previous;
        std::string current;
        std::string rest;
        if (!(fields >> previous >> current) || (fields >> rest) || current.size() > 9 ||
            current.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(current);
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

bool InstallSignalHandling()
{
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);

    sigset_t blocked = ReceivedSet();
    sigaddset(&blocked, SIGPIPE);
    // Taken by the reaper of adopted orphans (Util::ProcessReaper).
    sigaddset(&blocked, SIGCHLD);
    const int result = pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (result != 0)
    {
        errno = result;
        perror("pthread_sigmask");
        return false;
    }

    struct sigaction fatal
    {
    };
    fatal.sa_handler = FatalSignalHandler;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND;
    for (int signal : {SIGSEGV, SIGILL, SIGFPE})
        sigaction(signal, &fatal, nullptr);
    return true;
}

void SetFatalSignalLogDescriptor(int descriptor)
{
    RefreshFatalSignalClock();
    g_fatalLogDescriptor = descriptor;
}

void RefreshFatalSignalClock()
{
    const std::time_t now = std::time(nullptr);
    struct tm local
    {
    };
    if (::localtime_r(&now, &local) != nullptr)
        g_utcOffsetSeconds = local.tm_gmtoff;
}

// Only async-signal-safe work: the fault may have hit inside the logger.
std::size_t FormatFatalSignalLine(char (&line)[FatalSignalLineSize], long long utcSeconds, long microseconds,
                                  int signal)
{
    char* out = line;
    // Civil date of the local time, without the C library's locks.
    const long long now = utcSeconds + g_utcOffsetSeconds.load();
    long long days = now / 86400;
    long long secondsOfDay = now % 86400;
    if (secondsOfDay < 0)
    {
        secondsOfDay += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // The form of every other record: "2026-Dec-13 09:05:01.000250 [error]: ",
    // the fraction left out when it is zero.
    AppendDecimal(out, static_cast<long>(year), 4);
    *out++ = '-';
    AppendText(out, MonthNames[month - 1]);
    *out++ = '-';
    AppendDecimal(out, static_cast<long>(day), 2);
    *out++ = ' ';
    AppendDecimal(out, static_cast<long>(secondsOfDay / 3600), 2);
    *out++ = ':';
    AppendDecimal(out, static_cast<long>(secondsOfDay % 3600 / 60), 2);
    *out++ = ':';
    AppendDecimal(out, static_cast<long>(secondsOfDay % 60), 2);
    if (microseconds > 0 && microseconds < 1000000)
    {
        *out++ = '.';
        AppendDecimal(out, microseconds, 6);
    }
    AppendText(out, " [error]: Signal handled: ");
    AppendDecimal(out, signal, 1);
    *out++ = '\n';
    return static_cast<std::size_t>(out - line);
}

void SetShutdownNotificationSender(std::function<bool()> sender)
{
    std::lock_guard<std::mutex> lock(g_senderMutex);
    g_shutdownNotificationSender = std::move(sender);
}

void ShutdownSignalHandler(int signal)
{
    if (g_running == 1)
        OVIK_LOG(warning) << "Got shutdown signal: " << signal;
    RequestShutdown();
}

// The SIGTERM path, in the stop's times (Stop.cpp), from the first signal or
// request: the run-level tool runs beside the ending of the children, each
// bounded by the process layer's grace (1.5 s, plus the kill that follows
// it); a notification then gets 3 s to leave, cut where the results' wait
// ends, so that the outbox's last write keeps its time before the hard
// end. The handler's start is the signal's time:
// this thread does nothing that waits before it (a shutdown request only
// starts the stop's own thread).
constexpr std::chrono::milliseconds RunLevelWait = Util::ProcessGroups::StopGrace;
constexpr std::chrono::seconds NotificationWait{3};
constexpr std::chrono::milliseconds NotificationEnd = Stop::PendingResultsEnd;

void TerminateSignalHandler(int)
{
    const auto signalled = std::chrono::steady_clock::now();
    const auto start = Stop::Begin(signalled);
    // Never released: the process ends below.
    Stop::HoldIdentityForGood();
    // First, so that no queued script starts, or fetches its body, while the
    // children end.
    CommandDispatcher::StopCommandQueue();
    if (::getpid() == g_mainPid)
        Util::ProcessGroups::EndAgentGroup(SIGQUIT);
    // Beside the ending of the children, not before it.
    const auto reading = StartRunLevelReading();
    Util::ProcessGroups::EndAll(Util::ProcessGroups::StopGrace);
    const SystemState state =
        SystemStateBy(reading, std::min(signalled + RunLevelWait, start + NotificationEnd));
    const int runLevel = state.runLevel;
    const bool marker = MarkerExists();
    OVIK_LOG(debug) << "Runlevel: " << runLevel << ", SystemD event caught: " << (marker ? "true" : "false")
                    << ", skip shutdown notification: " << (g_shutdownNotificationDone ? "true" : "false")
                    << ", service manager stopping: " << (state.managerStopping ? "true" : "false");
    const bool systemShutdown = runLevel == 0 || runLevel == 6 || marker || state.managerStopping;
    if (systemShutdown && !g_shutdownNotificationDone.exchange(true))
    {
        std::function<bool()> sender;
        {
            std::lock_guard<std::mutex> lock(g_senderMutex);
            sender = g_shutdownNotificationSender;
        }
        // An orderly stop that came first has closed the connections; this
        // one notification may still leave.
        Connection::allowRetries();
        // Time for a notification that was taken to leave before the process ends.
        if (sender && sender())
            std::this_thread::sleep_until(
                std::min(std::chrono::steady_clock::now() + NotificationWait, start + NotificationEnd));
    }
    Stop::EndHoldingIdentity();
}

SignalThread::~SignalThread()
{
    Stop();
}

void SignalThread::Start()
{
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread(&SignalThread::Run, this);
}

void SignalThread::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    // Blocked everywhere, so sigwait of this thread takes it.
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
}

void SignalThread::Run()
{
    const sigset_t set = ReceivedSet();
    while (true)
    {
        // Waking once a minute keeps the fatal line's zone offset current
        // across a change to or from summer time.
        const struct timespec minute = {60, 0};
        const int signal = sigtimedwait(&set, nullptr, &minute);
        if (signal < 0)
        {
            RefreshFatalSignalClock();
            continue;
        }
        if (m_stopping)
            return;
        switch (signal)
        {
        case SIGUSR1:
        case SIGINT:
        case SIGABRT:
            ShutdownSignalHandler(signal);
            break;
        case SIGTERM:
            TerminateSignalHandler(signal);
        case SIGQUIT:
            // Sent by the daemon itself to end its forked children; the daemon stays.
        case SIGHUP:
        default:
            break;
        }
    }
}

namespace
{
volatile pid_t g_daemonChild = 0;

void ForwardToDaemonChild(int signal)
{
    ::kill(g_daemonChild, signal);
}

} // namespace

void HandOverSignalsAndEnd(pid_t child)
{
    g_daemonChild = child;
    struct sigaction forward
    {
    };
    forward.sa_handler = ForwardToDaemonChild;
    sigemptyset(&forward.sa_mask);
    const sigset_t received = ReceivedSet();
    for (int signal : ReceivedSignals)
        ::sigaction(signal, &forward, nullptr);
    // What is pending is delivered, and so forwarded, here.
    ::pthread_sigmask(SIG_UNBLOCK, &received, nullptr);
    ::_exit(0);
}

void Daemonize(const char* folder)
{
    const pid_t child = ::fork();
    if (child < 0)
        std::exit(1);
    if (child > 0)
        HandOverSignalsAndEnd(child); // the child owns everything from here on
    ::umask(022);
    if (::setsid() < 0)
    {
        OVIK_LOG(error) << "Failed to create a new sid";
        std::exit(1);
    }
    Util::ProcessGroups::AgentGroupMade();
    if (::chdir(folder) < 0)
    {
        OVIK_LOG(error) << "Failed to change the current working directory";
        std::exit(1);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
    {
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd); // dup2 clears close-on-exec on the copies
        if (null > 2)
            ::close(null);
    }
}
