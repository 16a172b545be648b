#include "util/Process.h"

#include "common/LogManager.h"
#include "util/IFileSystem.h"
#include "util/ProcessGroups.h"
#include "util/ProcessReaper.h"
#include "util/ScopeGuard.h"
#include "util/ServiceStartWait.h"
#include "util/WorkGroup.h"

#include <algorithm>
#include <atomic>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Util
{
namespace
{
// Output beyond this size reserves the whole output limit (see ReadOutput).
constexpr std::size_t OutputReserveThreshold = 1024 * 1024;

// What a child that could not start its program reports through the error pipe.
enum class ChildStage : int
{
    AttachStdin = 1,
    AttachStdout,
    AttachStderr,
    ChangeDirectory,
    Execute,
    Fork,
    // The agent's stop had begun as the child was made: its program never ran.
    Stopping,
};

struct ChildFailure
{
    int stage;
    int error;
};

// The program, the text used in messages and the argument vector of one command.
struct CommandLine
{
    std::string program;
    std::string text;
    std::vector<std::string> arguments;
};

// Everything the child needs, prepared before it starts: the child runs in the
// daemon's memory (or a copy of it) and may only make async-signal-safe calls,
// so it must not allocate or log.
struct ChildSetup
{
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr; // null: inherit the daemon's environment (detached starts)
    const char* workingDirectory = nullptr;
    int input = -1;
    int output = -1;
    int errorPipe = -1;
    // Detached starts: where the intermediate child writes the program's number.
    int pidPipe = -1;
    // Service starts: where the intermediate says that its group is made
    // and then writes the program's wait status, and where it waits for the
    // agent to let it go.
    int statusPipe = -1;
    int releasePipe = -1;
    // Service starts: the program the intermediate becomes for its wait
    // (ovik-start), with its arguments; none, and it waits as it is.
    const char* waitProgram = nullptr;
    char* const* waitArgv = nullptr;
    bool ownProcessGroup = false;
    bool joinWorkGroup = false;
    // With ownProcessGroup: the child's place in the stop's table
    // (ProcessGroups::TakePlace).
    std::size_t groupPlace = ProcessGroups::NoPlace;
};

template <typename T> std::string Show(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

template <typename T> void CheckEqual(const T& expected, const T& actual, const std::string& message)
{
    if (!(expected == actual))
        throw std::runtime_error(message + " (" + Show(expected) + "!=" + Show(actual) + ")");
}

template <typename T> void CheckNotEqual(const T& forbidden, const T& actual, const std::string& message)
{
    if (forbidden == actual)
        throw std::runtime_error(message + " (" + Show(forbidden) + "==" + Show(actual) + ")");
}

[[noreturn]] void ThrowSystemError(const std::string& message, int error)
{
    throw std::runtime_error(message + " with errno: " + std::to_string(error));
}

std::string CommandText(const Process::Command& command)
{
    if (const auto* shell = std::get_if<Process::ShellCommand>(&command))
        return shell->command;
    if (const auto* executable = std::get_if<Process::ExecutableCommand>(&command))
        return executable->executable;
    return {};
}

CommandLine MakeCommandLine(const Process::Command& command)
{
    CommandLine line;
    if (const auto* shell = std::get_if<Process::ShellCommand>(&command))
    {
        line.program = "/bin/sh";
        line.text = shell->command;
        line.arguments = {"/bin/sh", "-c", shell->command};
    }
    else if (const auto* executable = std::get_if<Process::ExecutableCommand>(&command))
    {
        line.program = executable->executable;
        line.text = executable->executable;
        line.arguments.reserve(executable->arguments.size() + 1);
        line.arguments.push_back(executable->executable);
        line.arguments.insert(line.arguments.end(), executable->arguments.begin(),
                              executable->arguments.end());
    }
    else
    {
        throw std::runtime_error("Unexpected index");
    }
    CheckEqual(false, line.text.empty(), "Command to run is empty");
    // The program would see the text cut at the NUL: a different command than asked for.
    for (const std::string& argument : line.arguments)
        if (argument.find('\0') != std::string::npos)
            throw std::runtime_error("Command argument holds a NUL byte");
    return line;
}

// Pointers into the strings, ending in a null entry; valid while the strings live.
std::vector<char*> PointerVector(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> ChildEnvironment(const ProcessEnvironment& extra, const std::string& commandText)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (const auto& [name, value] : extra)
    {
        // A name with "=" would set a different variable than the caller named.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        {
            OVIK_LOG(warning) << "Ignoring invalid environment variable name \"" << name << "\" for program "
                              << commandText;
            continue;
        }
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::string DescribeChildFailure(const ChildFailure& failure, const char* execName)
{
    std::string message;
    switch (static_cast<ChildStage>(failure.stage))
    {
    case ChildStage::AttachStdin:
        message = "Failed to attach stdin";
        break;
    case ChildStage::AttachStdout:
        message = "Failed to attach stdout";
        break;
    case ChildStage::AttachStderr:
        message = "Failed to attach stderr";
        break;
    case ChildStage::ChangeDirectory:
        message = "chdir failed";
        break;
    case ChildStage::Execute:
        message = std::string(execName) + " failed";
        break;
    case ChildStage::Fork:
        message = "Fork failed";
        break;
    case ChildStage::Stopping:
        message = "The agent's stop had begun";
        break;
    default:
        message = "Unknown failure " + std::to_string(failure.stage);
        break;
    }
    return message + " with errno: " + std::to_string(failure.error);
}

void LogChildFailure(const std::string& commandText, const ChildFailure& failure, const char* execName)
{
    // Tagged so the record can never reach a console that a child's output is captured from.
    OVIK_LOG(error) << boost::log::add_value("ConsoleLogDisable", true)
                    << "Error in child process while running program " << commandText << ": "
                    << DescribeChildFailure(failure, execName);
}

// A start the agent's stop refused: its program never ran.
void NoteRefusedByStop(const std::string& commandText)
{
    OVIK_LOG(info) << "The agent is stopping; not starting " << commandText;
}

// The child's standard input: /dev/null, or an anonymous in-memory file that
// holds the caller's text. A file rather than a pipe, so a child that does not
// read its input (or writes a lot before reading) can never block the daemon.
int OpenInput(const std::string* text)
{
    if (!text)
    {
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0)
            ThrowSystemError("Could not open /dev/null for standard input", errno);
        return input;
    }
    if (text->size() > Process::kMaxInputSize)
        throw std::runtime_error("Standard input of " + std::to_string(text->size()) +
                                 " bytes is over the limit");
    const int input = memfd_create("ovik-input", MFD_CLOEXEC);
    if (input < 0)
        ThrowSystemError("Could not create standard input", errno);
    auto closeOnFailure = MakeScopeGuard([&] { close(input); });
    std::size_t written = 0;
    while (written < text->size())
    {
        const ssize_t count = write(input, text->data() + written, text->size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            ThrowSystemError("Could not write standard input", errno);
        written += static_cast<std::size_t>(count);
    }
    if (lseek(input, 0, SEEK_SET) != 0)
        ThrowSystemError("Could not rewind standard input", errno);
    closeOnFailure.Dismiss();
    return input;
}

// --- Child side: async-signal-safe calls only. ---

[[noreturn]] void FailChild(int errorPipe, ChildStage stage, int error)
{
    const ChildFailure failure{static_cast<int>(stage), error};
    // A lost report still leaves exit status 1, so the result is ignored.
    ::syscall(SYS_write, errorPipe, &failure, sizeof failure);
    ::syscall(SYS_exit_group, 1);
    __builtin_unreachable();
}

// Moves a descriptor out of the standard range so the dup2 calls below cannot
// overwrite one source with another (after daemonising, 0 to 2 are free and the
// pipes may have landed there).
int AboveStandardDescriptors(int descriptor)
{
    if (descriptor > STDERR_FILENO)
        return descriptor;
    return static_cast<int>(::syscall(SYS_fcntl, descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The kernel's form of a signal action, for the raw call below.
struct KernelSignalAction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

void PrepareChildEnvironment()
{
    // Descriptors that other code opened without close-on-exec must not leak
    // into the program; failure (old kernel) leaves them as they are.
#ifdef SYS_close_range
    constexpr unsigned int closeRangeCloexec = 1U << 2;
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, closeRangeCloexec);
#endif
    // The program starts with default signal handling and nothing blocked,
    // whatever the daemon's threads ignore or block. Signals stay blocked (from
    // the start of the child on) until the handling is back to default. Raw
    // calls: the child of Run still shares the daemon's memory, which the C
    // library's wrappers or a sanitizer's interceptors could write to.
    const KernelSignalAction action{SIG_DFL, 0, nullptr, 0};
    for (int signalNumber = 1; signalNumber <= 64; ++signalNumber)
        syscall(SYS_rt_sigaction, signalNumber, &action, nullptr, sizeof action.mask);
    const std::uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

// Raw calls throughout: the child of Run shares the daemon's memory, and that
// of a service start is a copy of it made by a raw clone (see CopyProcess),
// where a C library's or a sanitizer's wrapper could wait forever on a lock
// that another thread held at the copy.
[[noreturn]] void RunChild(const ChildSetup& setup)
{
    const int errorPipe = AboveStandardDescriptors(setup.errorPipe);
    if (errorPipe < 0)
        ::syscall(SYS_exit_group, 1);
    const int input = AboveStandardDescriptors(setup.input);
    if (input < 0)
        FailChild(errorPipe, ChildStage::AttachStdin, errno);
    const int output = AboveStandardDescriptors(setup.output);
    if (output < 0)
        FailChild(errorPipe, ChildStage::AttachStdout, errno);
    if (::syscall(SYS_dup2, input, STDIN_FILENO) < 0)
        FailChild(errorPipe, ChildStage::AttachStdin, errno);
    if (::syscall(SYS_dup2, output, STDOUT_FILENO) < 0)
        FailChild(errorPipe, ChildStage::AttachStdout, errno);
    if (::syscall(SYS_dup2, output, STDERR_FILENO) < 0)
        FailChild(errorPipe, ChildStage::AttachStderr, errno);
    PrepareChildEnvironment();
    // Files a program creates are not writable by others, whatever the daemon's mask.
    ::syscall(SYS_umask, 022);
    // Also done by the parent: whichever runs first, the group exists before
    // anyone signals it.
    if (setup.ownProcessGroup)
        ::syscall(SYS_setpgid, 0, 0);
    // Before the program runs: nothing it starts is outside the group.
    if (setup.joinWorkGroup)
        WorkGroup::JoinFromChild();
    if (setup.workingDirectory != nullptr && ::syscall(SYS_chdir, setup.workingDirectory) != 0)
        FailChild(errorPipe, ChildStage::ChangeDirectory, errno);
    // Last, once the stop's every way can reach it (its group, the work's
    // control group): a stop that began before this look refuses the
    // program, and one that begins after it ends the program it finds.
    if (setup.ownProcessGroup && !ProcessGroups::RecordFromChild(setup.groupPlace))
        FailChild(errorPipe, ChildStage::Stopping, 0);
    ::syscall(SYS_execve, setup.program, setup.argv, setup.envp);
    FailChild(errorPipe, ChildStage::Execute, errno);
}

// A copy of the calling process, as fork makes one but without the C
// library's work around it: the copy of a process made by a raw clone may
// only make raw calls (another thread may have held any lock at the clone).
pid_t CopyProcess(unsigned long flags)
{
    return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

[[noreturn]] void RunDetachedChild(const ChildSetup& setup)
{
    // The intermediate child ends at once, so the program is an orphan from
    // its start. The intermediate is the agent's parent's child (see
    // StartBesideAgent): the orphan goes to the reaper above the agent, and
    // only where the agent is that reaper does the agent adopt it and the
    // stop spare it by the number sent back.
    const pid_t grandchild = CopyProcess(0);
    if (grandchild < 0)
        FailChild(setup.errorPipe, ChildStage::Fork, errno);
    if (grandchild > 0)
    {
        ::syscall(SYS_write, setup.pidPipe, &grandchild, sizeof grandchild);
        ::syscall(SYS_exit_group, 0);
    }
    // Nothing ties the program to the daemon: a session of its own, and
    // /dev/null for the standard streams instead of the daemon's.
    // Raw calls: a copy made by a raw clone (see CopyProcess).
    ::syscall(SYS_setsid);
    const int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
    if (null >= 0)
    {
        for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor)
            ::syscall(SYS_dup2, null, descriptor); // the copies are not close-on-exec
        if (null > STDERR_FILENO)
            ::syscall(SYS_close, null);
    }
    PrepareChildEnvironment();
    if (setup.workingDirectory != nullptr && ::syscall(SYS_chdir, setup.workingDirectory) != 0)
        FailChild(setup.errorPipe, ChildStage::ChangeDirectory, errno);
    ::syscall(SYS_execve, setup.program, setup.argv, environ);
    FailChild(setup.errorPipe, ChildStage::Execute, errno);
}

// Closes every descriptor from 3 on but those kept (at most 8).
void CloseAllBut(const int* kept, std::size_t count)
{
    int sorted[8];
    std::size_t size = 0;
    for (std::size_t index = 0; index < count && size < 8; ++index)
        if (kept[index] > STDERR_FILENO)
            sorted[size++] = kept[index];
    std::sort(sorted, sorted + size);
    const auto closeRange = [](unsigned int first, unsigned int last)
    {
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, first, last, 0) == 0)
            return;
#endif
        for (unsigned int descriptor = first; descriptor <= last && descriptor < 65536; ++descriptor)
            ::syscall(SYS_close, descriptor);
    };
    unsigned int from = STDERR_FILENO + 1;
    for (std::size_t index = 0; index < size; ++index)
    {
        const auto descriptor = static_cast<unsigned int>(sorted[index]);
        if (descriptor > from)
            closeRange(from, descriptor - 1);
        from = std::max(from, descriptor + 1);
    }
    closeRange(from, ~0U);
}

// The intermediate of a service start: the agent's parent's child, in a
// session of its own, with every signal blocked (so that a stop or a
// terminal's signal to its group leaves it to report; the mask outlives an
// exec). It starts the program, then becomes ovik-start for the wait
// (EndServiceStart): a copy of the agent would hold the agent's memory for
// as long as the program runs, and its executable and command line would
// be the agent's to every tool that looks for the agent. Without the helper
// it waits as it is. A copy made by a raw clone: raw calls only, and
// nothing of the agent's but the run's own descriptors is kept (an
// inherited lock or connection would outlive the agent).
[[noreturn]] void RunServiceIntermediate(const ChildSetup& setup)
{
    ::syscall(SYS_setsid);
    // Its parent is the agent's: under a service manager it sits beside the
    // agent, and a name of its own tells the two apart in a process listing.
    ::syscall(SYS_prctl, PR_SET_NAME, "ovik-start", 0, 0, 0);
    const int kept[] = {setup.input, setup.output, setup.errorPipe, setup.statusPipe, setup.releasePipe};
    CloseAllBut(kept, sizeof kept / sizeof kept[0]);
    const pid_t program = CopyProcess(0);
    if (program == 0)
        RunChild(setup);
    if (program < 0)
    {
        const ChildFailure failure{static_cast<int>(ChildStage::Fork), errno};
        ::syscall(SYS_write, setup.errorPipe, &failure, sizeof failure);
        ::syscall(SYS_exit_group, 1);
    }
    // The group is made, with the program in it: the agent may signal it.
    const char ready = 'r';
    ::syscall(SYS_write, setup.statusPipe, &ready, 1);
    // The program's output and failure report are its own to close now.
    for (const int descriptor : {setup.input, setup.output, setup.errorPipe})
        ::syscall(SYS_close, descriptor);
    if (setup.waitProgram != nullptr && ::syscall(SYS_fcntl, setup.statusPipe, F_SETFD, 0) == 0 &&
        ::syscall(SYS_fcntl, setup.releasePipe, F_SETFD, 0) == 0)
    {
        static char* const noEnvironment[] = {nullptr};
        ::syscall(SYS_execve, setup.waitProgram, setup.waitArgv, noEnvironment);
    }
    EndServiceStart(program, setup.statusPipe, setup.releasePipe);
}

// Where ovik-start is: beside the agent in a build tree, else where the
// install puts it (libexec/ovik beside the agent's sbin); empty without one.
const std::string& ServiceWaitProgram()
{
    static const std::string found = []
    {
        std::error_code error;
        const std::filesystem::path folder =
            std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        for (const auto& candidate :
             {folder / "ovik-start", folder.parent_path() / "libexec/ovik/ovik-start"})
            if (!error && access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        return std::string();
    }();
    return found;
}

// --- Parent side. ---

// Both starts block every signal first: the child then runs none of the
// daemon's handlers before its image is replaced, and a signal sent to it
// right away (from the start callback) stays pending until the child has
// restored the default handling, instead of being lost to a disposition the
// daemon set.
class SignalsBlocked
{
  public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_previous);
    }
    ~SignalsBlocked()
    {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = error;
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t m_previous;
};

// The child borrows the daemon's memory until its exec, and this thread waits
// until then: a fork would copy the page tables and leave the daemon to copy
// every page it writes afterwards, which costs more than the program run.
// Returns the child's id, -1 with errno on failure.
pid_t StartChild(const ChildSetup& setup)
{
    const SignalsBlocked blocked;
    ProcessReaper::StartHold hold;
    const pid_t pid = vfork();
    if (pid == 0)
        RunChild(setup);
    hold.Register(pid);
    return pid;
}

// A start of something the agent's stop is not to reach: a copy of the
// agent whose parent is the agent's own parent (CLONE_PARENT), so that
// neither it nor what it leaves descends from the agent. The first process
// of a pid namespace cannot give its copy a parent there: its copy is its
// own child then (ownChild), registered for its starter to reap; all of the
// namespace ends with it anyway. The copy runs `child`, which never returns,
// with every signal blocked: it leaves before the hold and the mask are
// undone here.
template <typename Child> pid_t StartBesideAgent(bool& ownChild, Child&& child)
{
    const SignalsBlocked blocked;
    ProcessReaper::StartHold hold;
    ownChild = false;
    pid_t pid = CopyProcess(CLONE_PARENT);
    if (pid < 0 && errno == EINVAL)
    {
        ownChild = true;
        pid = CopyProcess(0);
    }
    if (pid == 0)
        child();
    if (pid > 0 && ownChild)
        hold.Register(pid);
    return pid;
}

// Said once: where the agent is the first process of its pid namespace,
// what it starts as a service ends with it.
void NoteOwnChildStart(bool ownChild)
{
    static std::atomic<bool> said{false};
    if (ownChild && !said.exchange(true))
        OVIK_LOG(info) << "The agent is the first process of its process namespace: the services it starts"
                          " end with it";
}

void CloseDescriptor(int& descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
}

// Closes a descriptor the run no longer needs; a failure is a failure of the run.
void CloseChecked(int& descriptor, const char* message)
{
    const int result = close(descriptor);
    const int error = errno;
    descriptor = -1;
    if (result != 0 && error != EINTR)
        ThrowSystemError(message, error);
}

// Reads the child's failure report. End of file without a report means the
// program image was replaced (the write end is close-on-exec).
std::optional<ChildFailure> ReadChildFailure(int descriptor)
{
    ChildFailure failure{};
    auto* bytes = reinterpret_cast<char*>(&failure);
    std::size_t received = 0;
    while (received < sizeof failure)
    {
        const ssize_t count = read(descriptor, bytes + received, sizeof failure - received);
        if (count > 0)
            received += static_cast<std::size_t>(count);
        else if (count < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (received != sizeof failure)
        return std::nullopt;
    return failure;
}

pid_t WaitForChild(pid_t pid, int& status)
{
    return ProcessReaper::Reap(pid, status);
}

// Waits for the child to end without reaping it: until the reap, no other
// process can be given its identifier, nor a group of that identifier.
void WaitUntilChildEnded(pid_t pid)
{
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
}

int OpenPidDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int SendPidDescriptorSignal(int pidDescriptor, int signal)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidDescriptor, signal, nullptr, 0));
#else
    (void)pidDescriptor;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
}

// True when the descriptor reports the end of its process within the timeout.
// The timeout is a grace period, the least the process is given: the time
// left is rounded up to poll's milliseconds, and a poll that still ends early
// waits again. Rounded down, the SIGKILL came up to a millisecond early.
bool PidDescriptorEnded(int pidDescriptor, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        pollfd entry{pidDescriptor, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 && std::chrono::steady_clock::now() >= end)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The start time of the process with the number, in clock ticks since boot,
// from its stat file: 0 when it has none. The command name may hold blanks
// and parentheses: the fields are counted after its last ')'.
unsigned long long StartTime(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    char text[1024];
    ssize_t size;
    do
        size = read(descriptor, text, sizeof text - 1);
    while (size < 0 && errno == EINTR);
    close(descriptor);
    if (size <= 0)
        return 0;
    text[size] = '\0';
    const char* field = std::strrchr(text, ')');
    // The state is the first field after the name, the start time the 20th after it.
    for (int count = 0; field && count < 20; ++count)
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

// True when the child has ended (without reaping it).
bool ChildHasEnded(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Waits until the output pipe has something to read or the child ends; true
// when the child has ended. pidDescriptor tells the end: the child's pid
// descriptor, or a service start's status pipe. Without either (old kernels)
// the child is looked at every 100 ms.
bool WaitForOutputOrExit(int output, int pidDescriptor, pid_t pid)
{
    pollfd descriptors[2] = {{output, POLLIN, 0}, {pidDescriptor, POLLIN, 0}};
    const nfds_t count = pidDescriptor >= 0 ? 2 : 1;
    const int ready = poll(descriptors, count, pidDescriptor >= 0 ? -1 : 100);
    if (ready < 0)
    {
        if (errno == EINTR)
            return false;
        ThrowSystemError("Failed to wait for output", errno);
    }
    if (pidDescriptor >= 0)
        return descriptors[1].revents != 0;
    return ready == 0 && ChildHasEnded(pid);
}
} // namespace

Process::Process(const Command& command, const std::string& workingDirectory)
{
    RunCommand(command, workingDirectory, {});
}

Process::Process(const Command& command, const std::string& workingDirectory,
                 const ProcessEnvironment& environment, ProcessStartCallback onStart)
    : m_onStart(std::move(onStart))
{
    RunCommand(command, workingDirectory, environment);
}

Process::Process(const Command& command, const std::string& workingDirectory, const std::string& input)
{
    RunCommand(command, workingDirectory, {}, &input);
}

Process::Process(const Command& command, const std::string& workingDirectory,
                 const ProcessEnvironment& environment, ProcessStartCallback onStart, Supervision supervision)
    : m_onStart(std::move(onStart)), m_supervision(supervision)
{
    RunCommand(command, workingDirectory, environment);
}

bool Process::StopProcessGroup(pid_t groupLeader, std::chrono::milliseconds grace)
{
    // What the script handed to the service manager is not the script's to
    // end (ProcessGroups::SignalGroup).
    if (!ProcessGroups::SignalGroup(groupLeader, SIGTERM))
        return false;
    const auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end)
    {
        if (!ProcessGroups::SignalGroup(groupLeader, 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ProcessGroups::KillGroup(groupLeader, ProcessGroups::GroupKillBound);
    return true;
}

PinnedProcess::PinnedProcess(pid_t pid, bool useDescriptor) : m_pid(pid)
{
    // Never 0, 1 or a group: those reach far more than one process.
    if (pid <= 1)
        return;
    if (useDescriptor)
    {
        m_descriptor = OpenPidDescriptor(pid);
        if (m_descriptor < 0 && errno == ESRCH)
            return;
        if (m_descriptor < 0)
            OVIK_LOG(debug) << "No pid descriptor for process " << pid << " (" << std::strerror(errno)
                            << "), pinned by its start time";
    }
    // Also kept beside a descriptor: a filter may allow the descriptor and
    // refuse its signal call.
    m_startTime = StartTime(pid);
}

PinnedProcess::~PinnedProcess()
{
    if (m_descriptor >= 0)
        close(m_descriptor);
}

bool PinnedProcess::SameProcess() const
{
    return m_startTime != 0 && StartTime(m_pid) == m_startTime;
}

bool PinnedProcess::Ended() const
{
    if (m_descriptor >= 0)
        return PidDescriptorEnded(m_descriptor, std::chrono::milliseconds(0));
    return !SameProcess() || ProcessGroups::ProcessEnded(m_pid);
}

bool PinnedProcess::WaitEnded(std::chrono::milliseconds timeout) const
{
    if (m_descriptor >= 0)
        return PidDescriptorEnded(m_descriptor, timeout);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!Ended())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int PinnedProcess::Signal(int signal)
{
    if (m_descriptor >= 0)
    {
        if (SendPidDescriptorSignal(m_descriptor, signal) == 0)
            return 0;
        if (errno != ENOSYS)
            return -1;
        close(m_descriptor);
        m_descriptor = -1;
    }
    // By number, just after looking: the number could still pass to another
    // process between the look and the signal, a risk only a descriptor removes.
    if (!SameProcess())
    {
        errno = ESRCH;
        return -1;
    }
    return kill(m_pid, signal);
}

Process::StopResult Process::StopProcess(pid_t pid, std::chrono::milliseconds grace,
                                         const std::function<bool()>& mayStop)
{
    PinnedProcess process(pid);
    return StopProcess(process, grace, mayStop);
}

Process::StopResult Process::StopProcess(PinnedProcess& process, std::chrono::milliseconds grace,
                                         const std::function<bool()>& mayStop)
{
    if (process.Pid() <= 1)
        return StopResult::Refused;
    if (!process.Pinned() || process.Ended())
        return StopResult::NoProcess;
    if (mayStop && !mayStop())
        return StopResult::Refused;
    if (process.Signal(SIGTERM) != 0)
    {
        if (errno == ESRCH)
            return StopResult::NoProcess;
        OVIK_LOG(error) << "Could not signal process " << process.Pid() << ": " << std::strerror(errno);
        return StopResult::Failed;
    }
    if (process.WaitEnded(grace))
        return StopResult::Stopped;
    if (mayStop && !mayStop())
        return StopResult::Refused;
    process.Signal(SIGKILL);
    return StopResult::Stopped;
}

bool Process::Ended(const IFileSystem& files, pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::optional<std::string> stat = files.ReadFile(folder + "/stat");
    if (!stat)
        return true;
    // The state follows the last ')': the command name may hold one itself.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size())
        return false;
    return ProcessGroups::EndedState((*stat)[close + 2],
                                     [&]
                                     {
                                         const auto threads = files.ListDirectory(folder + "/task");
                                         const std::string first = std::to_string(pid);
                                         if (threads)
                                             for (const auto& thread : *threads)
                                                 if (thread.filename() != first)
                                                     return true;
                                         return false;
                                     });
}

bool Process::Succeeded() const
{
    return m_exitCode == 0;
}

int Process::GetExitCode() const
{
    return m_exitCode;
}

std::string Process::GetOutput() const
{
    return m_output;
}

void Process::RunCommand(const Command& command, const std::string& workingDirectory,
                         const ProcessEnvironment& environment, const std::string* input)
{
    try
    {
        Run(command, workingDirectory, environment, input);
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Error while running program "
                        << (m_supervision.logName.empty() ? CommandText(command) : m_supervision.logName)
                        << ": " << error.what();
        throw;
    }
}

void Process::Run(const Command& command, const std::string& workingDirectory,
                  const ProcessEnvironment& environment, const std::string* inputText)
{
    CommandLine line = MakeCommandLine(command);
    if (!m_supervision.logName.empty())
        line.text = m_supervision.logName;
    // Once the stop has begun the agent starts no new work (and the child
    // looks again, at the last moment: see RunChild). The run-level tool, in
    // the agent's own group, still runs.
    if (m_supervision.ownProcessGroup && ProcessGroups::Stopping())
    {
        NoteRefusedByStop(line.text);
        m_startFailed = true;
        return;
    }
    std::vector<char*> argv = PointerVector(line.arguments);
    std::vector<std::string> environmentEntries = ChildEnvironment(environment, line.text);
    std::vector<char*> envp = PointerVector(environmentEntries);

    // Every descriptor is close-on-exec, so a child that another thread starts
    // meanwhile never keeps this run's pipes open.
    int input = OpenInput(inputText);
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    auto closeAll = MakeScopeGuard(
        [&]
        {
            CloseDescriptor(input);
            for (int* descriptor : {&output[0], &output[1], &errors[0], &errors[1]})
                CloseDescriptor(*descriptor);
        });
    CheckEqual(0, pipe2(output, O_CLOEXEC), "Could not create child pipe");
    CheckEqual(0, pipe2(errors, O_CLOEXEC), "Could not create error pipe");
    // A service start's: the program's status from the intermediate, and
    // the intermediate's hold, let go once the run is over.
    const bool service = m_supervision.service;
    int statuses[2] = {-1, -1};
    int release[2] = {-1, -1};
    auto closeService = MakeScopeGuard(
        [&]
        {
            for (int* descriptor : {&statuses[0], &statuses[1], &release[0], &release[1]})
                CloseDescriptor(*descriptor);
        });
    if (service)
    {
        CheckEqual(0, pipe2(statuses, O_CLOEXEC), "Could not create status pipe");
        CheckEqual(0, pipe2(release, O_CLOEXEC), "Could not create pipe");
    }

    ChildSetup setup;
    setup.program = line.program.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.workingDirectory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    setup.input = input;
    setup.output = output[1];
    setup.errorPipe = errors[1];
    setup.ownProcessGroup = m_supervision.ownProcessGroup && !service;
    setup.joinWorkGroup = setup.ownProcessGroup && m_supervision.inWorkGroup;
    setup.statusPipe = statuses[1];
    setup.releasePipe = release[0];
    const std::string& waitProgram = ServiceWaitProgram();
    std::vector<std::string> waitArguments{"ovik-start", std::to_string(statuses[1]),
                                           std::to_string(release[0])};
    std::vector<char*> waitArgv = PointerVector(waitArguments);
    if (service && !waitProgram.empty())
    {
        setup.waitProgram = waitProgram.c_str();
        setup.waitArgv = waitArgv.data();
    }

    // The intermediate of a service start is the agent's own child only
    // where the agent is the first process of its pid namespace.
    bool ownChild = true;
    pid_t pid = -1;
    // The child records its own group (see RunChild), in the place taken here.
    if (setup.ownProcessGroup)
        setup.groupPlace = ProcessGroups::TakePlace();
    if (service)
    {
        pid = StartBesideAgent(ownChild, [&setup] { RunServiceIntermediate(setup); });
        NoteOwnChildStart(ownChild);
    }
    else
        pid = StartChild(setup);
    if (pid < 0)
        ProcessGroups::GivePlaceBack(setup.groupPlace);
    CheckNotEqual(static_cast<pid_t>(-1), pid, "Fork failed");
    bool recorded = false;
    bool inAgentGroup = false;
    if (service)
    {
        // Not the stop's: neither recorded nor in the agent's group.
    }
    else if (setup.ownProcessGroup)
    {
        setpgid(pid, pid); // fails harmlessly once the child has exec'd
        recorded = true;
    }
    else
    {
        // The agent's group may be its launcher's: the stop ends this child by itself.
        inAgentGroup = ProcessGroups::AddInAgentGroup(pid);
    }
    const auto forget = [&]
    {
        if (recorded)
            ProcessGroups::GivePlaceBack(setup.groupPlace);
        if (inAgentGroup)
            ProcessGroups::RemoveInAgentGroup(pid);
        recorded = false;
        inAgentGroup = false;
    };

    // Should the run fail from here on, the child is not left behind. Its
    // group stays recorded until it has ended, so a stop meanwhile reaches it.
    bool reaped = false;
    auto reap = MakeScopeGuard(
        [&]
        {
            if (reaped)
                return;
            if (service)
            {
                // The program is not the agent's to end: the intermediate
                // reports to a closed pipe and ends once let go.
                CloseDescriptor(release[1]);
                int status = 0;
                if (ownChild)
                    WaitForChild(pid, status);
                return;
            }
            kill(pid, SIGKILL);
            WaitUntilChildEnded(pid);
            forget();
            int status = 0;
            WaitForChild(pid, status);
        });

    CloseChecked(input, "Failed to close parent pipe");
    CloseChecked(output[1], "Failed to close child pipe");
    CloseChecked(errors[1], "Failed to close error pipe");
    if (service)
    {
        CloseChecked(statuses[1], "Failed to close status pipe");
        CloseChecked(release[0], "Failed to close pipe");
        // Until the intermediate has made its group, the start callback's
        // number would name none (nothing, when it could not start one).
        char ready = 0;
        while (read(statuses[0], &ready, 1) < 0 && errno == EINTR)
        {
        }
    }

    if (m_onStart)
        m_onStart(pid);

    ReadOutput(pid, output[0], line.text, statuses[0]);

    if (const auto failure = ReadChildFailure(errors[0]))
    {
        if (static_cast<ChildStage>(failure->stage) == ChildStage::Stopping)
            NoteRefusedByStop(line.text);
        else
            LogChildFailure(line.text, *failure, "execve");
        m_startFailed = true;
    }

    if (service)
    {
        // An intermediate that ended without a word was killed (the time
        // bound of a package tool ends its group), and the program with it.
        int status = 0;
        std::size_t received = 0;
        while (received < sizeof status)
        {
            const ssize_t count =
                read(statuses[0], reinterpret_cast<char*>(&status) + received, sizeof status - received);
            if (count > 0)
                received += static_cast<std::size_t>(count);
            else if (!(count < 0 && errno == EINTR))
                break;
        }
        if (received != sizeof status)
            status = SIGKILL;
        CloseDescriptor(release[1]);
        int ended = 0;
        if (ownChild)
            WaitForChild(pid, ended);
        reaped = true;
        m_waitStatus = status;
        m_exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        return;
    }

    // The end of its output is not the end of the child: one that sent its
    // output elsewhere runs on, and stays the stop's to end. Out of the table
    // once it has ended, before the reap frees the identifier.
    WaitUntilChildEnded(pid);
    const bool programRan = ProcessGroups::ProgramRan(setup.groupPlace);
    forget();
    int status = 0;
    const pid_t waited = WaitForChild(pid, status);
    reaped = waited == pid || (waited < 0 && errno == ECHILD);
    CheckEqual(pid, waited, "Failed to get exit code by pid");
    m_waitStatus = status;
    m_exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    // The child ended before its program ran, by a signal (the stop's, most
    // often: it signals what it finds, a child still being made too) or with
    // no report: the program never ran, whatever the status says.
    if (!m_startFailed && !programRan)
    {
        if (ProcessGroups::Stopping())
            NoteRefusedByStop(line.text);
        else
            OVIK_LOG(error) << boost::log::add_value("ConsoleLogDisable", true)
                            << "Error in child process while running program " << line.text
                            << ": it ended before the program ran (wait status " << status << ")";
        m_startFailed = true;
    }
}

void Process::ReadOutput(pid_t pid, int descriptor, const std::string& commandText, int endDescriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        ThrowSystemError("Failed to read", errno);
    int pidDescriptor = endDescriptor >= 0 ? -1 : OpenPidDescriptor(pid);
    auto closePid = MakeScopeGuard([&] { CloseDescriptor(pidDescriptor); });
    const int ends = endDescriptor >= 0 ? endDescriptor : pidDescriptor;

    bool childEnded = false;
    bool truncated = false;
    std::size_t sunk = 0;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count == 0)
            return; // every writer has closed the pipe
        if (count > 0)
        {
            const std::size_t limit = std::min(m_supervision.outputLimit, kMaxOutputSize);
            const std::size_t room = limit - std::min(limit, sunk + m_output.size());
            if (m_supervision.outputSink)
            {
                const std::size_t taken = std::min(room, static_cast<std::size_t>(count));
                if (taken > 0)
                    m_supervision.outputSink(buffer, taken);
                sunk += taken;
            }
            else
            {
                // Past the first MiB the buffer takes the whole limit at once: its
                // pages count only once written, while growing by doubling would
                // hold the old copy beside the new one (48 MiB for 32).
                if (m_output.size() >= OutputReserveThreshold && m_output.capacity() < limit &&
                    static_cast<std::size_t>(count) > m_output.capacity() - m_output.size())
                    m_output.reserve(limit);
                m_output.append(buffer, std::min(room, static_cast<std::size_t>(count)));
            }
            if (static_cast<std::size_t>(count) > room && !truncated)
            {
                truncated = true;
                m_outputTrimmed = true;
                OVIK_LOG(warning) << "Output of program " << commandText << " exceeded " << limit
                                  << " bytes; the rest is discarded";
            }
            continue;
        }
        if (errno == EINTR)
        {
            errno = 0;
            continue;
        }
        if (errno != EAGAIN)
            ThrowSystemError("Failed to read", errno);
        errno = 0;
        if (childEnded)
        {
            // The program has ended and everything it wrote has been read, but a
            // process it left behind still holds the output open. Waiting for
            // that one could take forever.
            OVIK_LOG(warning) << "Program " << commandText
                              << " has ended but its output is still held open by another process;"
                                 " not waiting for it";
            return;
        }
        childEnded = WaitForOutputOrExit(descriptor, ends, pid);
    }
}

bool Process::RunDetached(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::string& workingDirectory)
{
    return RunDetachedCommand(ExecutableCommand{executable, arguments}, workingDirectory);
}

bool Process::RunDetachedCommand(const Command& command, const std::string& workingDirectory)
{
    try
    {
        CommandLine line = MakeCommandLine(command);
        std::vector<char*> argv = PointerVector(line.arguments);
        int errors[2] = {-1, -1};
        int pids[2] = {-1, -1};
        auto closeAll = MakeScopeGuard(
            [&]
            {
                for (int* descriptor : {&errors[0], &errors[1], &pids[0], &pids[1]})
                    CloseDescriptor(*descriptor);
            });
        CheckEqual(0, pipe2(errors, O_CLOEXEC), "Could not create error pipe");
        CheckEqual(0, pipe2(pids, O_CLOEXEC), "Could not create pipe");

        ChildSetup setup;
        setup.program = line.program.c_str();
        setup.argv = argv.data();
        setup.workingDirectory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
        setup.errorPipe = errors[1];
        setup.pidPipe = pids[1];

        bool ownChild = true;
        const pid_t pid = StartBesideAgent(ownChild, [&setup] { RunDetachedChild(setup); });
        CheckNotEqual(static_cast<pid_t>(-1), pid, "Fork failed");
        NoteOwnChildStart(ownChild);

        CloseDescriptor(errors[1]);
        CloseDescriptor(pids[1]);
        int status = 0;
        if (ownChild)
            WaitForChild(pid, status);
        // Not the agent's work: it runs on past the stop, as it would have
        // without the agent. Written before the intermediate child ended;
        // sparing it matters only where it is the agent's own descendant.
        pid_t program = 0;
        if (read(pids[0], &program, sizeof program) == static_cast<ssize_t>(sizeof program) && ownChild)
            ProcessGroups::Spare(program);
        // Returns as soon as the program image is replaced or the start failed.
        if (const auto failure = ReadChildFailure(errors[0]))
        {
            LogChildFailure(line.text, *failure, "execv");
            return false;
        }
        return true;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Error while running program " << CommandText(command) << ": " << error.what();
        return false;
    }
}
} // namespace Util
