#pragma once

#include "util/IProcess.h"
#include "util/IProcessFactory.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace Util
{
class IFileSystem;

// A process named by its number, pinned the moment it is named, so that no
// signal meant for it reaches whatever is given the number once it has ended:
// through a pid descriptor, or, where the kernel has none (or the caller
// holds too many), by its start time, which is read again right before each
// signal. A number that names a thread but no process is pinned the second way.
class PinnedProcess
{
  public:
    // Nothing is pinned (Pinned() false) when no process has the number.
    explicit PinnedProcess(pid_t pid, bool useDescriptor = true);
    ~PinnedProcess();
    PinnedProcess(const PinnedProcess&) = delete;
    PinnedProcess& operator=(const PinnedProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Pinned() const { return m_descriptor >= 0 || m_startTime != 0; }
    bool HoldsDescriptor() const { return m_descriptor >= 0; }
    // Whether the pinned process has ended (a zombie has): its number may be another's.
    bool Ended() const;
    // True once it has ended, within the timeout.
    bool WaitEnded(std::chrono::milliseconds timeout) const;
    // The signal to the pinned process alone: 0, or -1 with errno, ESRCH
    // when nothing was pinned or the number is no longer the pinned process's.
    int Signal(int signal);

  private:
    bool SameProcess() const;

    pid_t m_pid;
    int m_descriptor = -1;
    // In clock ticks since boot; 0 when unknown.
    unsigned long long m_startTime = 0;
};

// One completed run of an external program. The program runs inside the
// constructor, so an existing object always describes a program that has ended.
class Process : public IProcess
{
  public:
    struct ShellCommand
    {
        std::string command;
    };
    struct ExecutableCommand
    {
        std::string executable;
        std::vector<std::string> arguments;
    };
    using Command = std::variant<ShellCommand, ExecutableCommand>;

    // Output past this size is still read (so the child is never blocked on a
    // full pipe) but dropped, so a runaway program cannot exhaust the daemon.
    static constexpr std::size_t kMaxOutputSize = 32 * 1024 * 1024;
    // What a caller may feed on standard input; more is refused.
    static constexpr std::size_t kMaxInputSize = 1024 * 1024;

    // How a supervised run (server-sent scripts) differs from an ordinary one.
    struct Supervision
    {
        // The child leads a process group of its own, so a stop reaches what it
        // starts in the background too (StopProcessGroup with its pid), and
        // the agent's stop ends the group (ProcessGroups). Every run has one
        // unless a caller asks otherwise.
        bool ownProcessGroup = true;
        // The child joins the work's control group (WorkGroup), where the stop
        // ends all it leaves running; off for the updater's start only, whose
        // detached updater must outlive the stop. A child in the agent's own
        // group (ownProcessGroup off) never joins.
        bool inWorkGroup = true;
        // Output past this many bytes is read and dropped; OutputTrimmed() tells.
        std::size_t outputLimit = kMaxOutputSize;
        // What log lines call the run instead of its command line, which for a
        // script is the script's body.
        std::string logName;
        // When set, the output within the limit goes here as it is read
        // instead of into memory (TakeOutput is empty then).
        std::function<void(const char* data, std::size_t size)> outputSink;
        // A start of services (a service tool, the updater):
        // what the program leaves running is not the agent's work. The
        // program's parent is a small process that the agent's own parent
        // has as its child, in a session of its own outside the work's
        // group, and that hands the program's exit status back; neither it
        // nor anything it leaves descends from the agent or is adopted by
        // it, so no way of the stop reaches them. The start callback is
        // given that process's number, which names its process group, with
        // the program in it. Where the agent is the first process of a pid
        // namespace, everything in it ends with the agent all the same, and
        // the start is an ordinary child of the agent's (logged once).
        bool service = false;
    };

    // Each throws std::runtime_error, after an error record in the trace log, when
    // the run cannot be carried out. An empty working directory keeps the daemon's.
    explicit Process(const Command& command, const std::string& workingDirectory = {});
    Process(const Command& command, const std::string& workingDirectory,
            const ProcessEnvironment& environment, ProcessStartCallback onStart);
    // Standard input is a private copy of input (at most kMaxInputSize bytes)
    // instead of /dev/null.
    Process(const Command& command, const std::string& workingDirectory, const std::string& input);
    Process(const Command& command, const std::string& workingDirectory,
            const ProcessEnvironment& environment, ProcessStartCallback onStart, Supervision supervision);

    bool Succeeded() const override;
    int GetExitCode() const override;
    std::string GetOutput() const override;
    // The output, moved out rather than copied: a script's may be tens of MB.
    std::string TakeOutput() { return std::move(m_output); }
    // The status word exactly as the wait reported it (exit code 2 is 512,
    // SIGTERM is 15), for callers whose server wants it undecoded.
    int GetWaitStatus() const { return m_waitStatus; }
    // True when output past the limit was dropped.
    bool OutputTrimmed() const { return m_outputTrimmed; }
    // True when the program never ran: the child failed before or at its exec
    // (an argument list too long for the kernel, a missing program), as logged.
    bool StartFailed() const { return m_startFailed; }

    // Stops a process group started with ownProcessGroup: SIGTERM to the whole
    // group, SIGKILL to what is left of it after the grace period (but what
    // was handed over: ProcessGroups::KillGroup). Blocks for at most the
    // grace period and GroupKillBound; false when the group was already gone.
    static bool StopProcessGroup(pid_t groupLeader, std::chrono::milliseconds grace);

    enum class StopResult
    {
        Stopped,
        NoProcess,
        Refused,
        Failed
    };
    // Ends one process the agent did not start: SIGTERM, up to the grace period
    // for it to end, then SIGKILL. mayStop, when given, runs after the process
    // is pinned and before each signal; false leaves it alone. A failure
    // other than a missing process is logged here.
    static StopResult StopProcess(pid_t pid, std::chrono::milliseconds grace,
                                  const std::function<bool()>& mayStop = {});
    // The same for a process pinned earlier: NoProcess once it has ended,
    // whatever has the number now.
    static StopResult StopProcess(PinnedProcess& process, std::chrono::milliseconds grace,
                                  const std::function<bool()>& mayStop = {});

    // Whether the process has ended (ProcessGroups::ProcessEnded), from its
    // files under /proc as read through files; one whose stat cannot be read
    // has.
    static bool Ended(const IFileSystem& files, pid_t pid);

    // Start without waiting; false (after an error record) when the program could not be started.
    static bool RunDetached(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::string& workingDirectory = {});
    static bool RunDetachedCommand(const Command& command, const std::string& workingDirectory = {});

  private:
    void RunCommand(const Command& command, const std::string& workingDirectory,
                    const ProcessEnvironment& environment, const std::string* input = nullptr);
    void Run(const Command& command, const std::string& workingDirectory,
             const ProcessEnvironment& environment, const std::string* input);
    // Reads until every writer has closed the output, or until the program
    // has ended (its pid descriptor, or endDescriptor when that is given, is
    // readable) and nothing is left to read.
    void ReadOutput(pid_t pid, int descriptor, const std::string& commandText, int endDescriptor);

    ProcessStartCallback m_onStart;
    Supervision m_supervision;
    int m_exitCode = -1;
    int m_waitStatus = -1;
    bool m_outputTrimmed = false;
    bool m_startFailed = false;
    std::string m_output;
};
} // namespace Util
