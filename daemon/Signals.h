#pragma once

// Signals of the daemon. Every asynchronous signal is blocked in all threads
// and received by one thread through sigwait, so the work the signals ask for
// (logging, running runlevel, notifications) never runs in signal context.
// Only the fatal signals, which the kernel delivers to the faulting thread,
// keep a handler of their own.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

// Left by a signal-driven stop for the next start to find; the start removes it.
constexpr const char* ShutdownMarker = "/var/ovik/shutdown";

namespace Util
{
class IProcessFactory;
}

// Blocks the handled signals and SIGCHLD in the calling thread (so in every
// thread it starts later), ignores SIGHUP and SIGPIPE and installs the
// fatal-signal handler. False when the mask could not be set.
bool InstallSignalHandling();
// Where the fatal-signal handler writes its line (the trace log); -1 for none.
void SetFatalSignalLogDescriptor(int descriptor);
// Takes the local time zone's current offset for the fatal-signal line; the
// signal thread calls it every minute.
void RefreshFatalSignalClock();
// The fatal-signal line in the time-stamp form of every other record, in local
// time; async-signal-safe. Returns its length.
constexpr std::size_t FatalSignalLineSize = 128;
std::size_t FormatFatalSignalLine(char (&line)[FatalSignalLineSize], long long utcSeconds, long microseconds,
                                  int signal);

// The current run level as "runlevel" reports it; -1 when the tool is missing,
// fails, or prints anything but a previous and a numeric current level.
int ReadRunLevel(const Util::IProcessFactory& processes);
// The level in the tool's output; -1 when it failed or printed anything else.
int ParseRunLevel(bool succeeded, const std::string& output);
// Whether "systemctl is-system-running" says the machine is going down (a
// poweroff, reboot or halt under way).
bool ServiceManagerStopping(const std::string& output);

// The orderly stop of SIGUSR1, SIGINT and SIGABRT.
void ShutdownSignalHandler(int signal);
// SIGTERM: optional shutdown notification, lock release, end of the process.
[[noreturn]] void TerminateSignalHandler(int signal);

// The thread that receives the signals.
class SignalThread
{
  public:
    SignalThread() = default;
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    void Start();
    void Stop();

  private:
    void Run();

    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// Detaches from the terminal: fork (the parent exits 0), new session, umask
// 022, the given working folder, descriptors 0 to 2 on /dev/null. Exits 1 on
// failure; returns only in the child.
void Daemonize(const char* folder);
// In Daemonize's parent, which ends at once: a stop signal it got before the
// fork, or gets now, is sent on to the daemon, which the parent's end would
// drop (pending signals are not inherited).
[[noreturn]] void HandOverSignalsAndEnd(pid_t child);

// Hook for the shutdown notifications of SIGTERM; returns whether one was taken.
void SetShutdownNotificationSender(std::function<bool()> sender);
