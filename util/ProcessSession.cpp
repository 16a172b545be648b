#include "util/ProcessSession.h"

#include "util/ProcessGroups.h"
#include "util/ProcessReaper.h"
#include "util/WorkGroup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Util
{
namespace
{
enum class SessionChildStage : int
{
    NewSession = 1,
    AttachStdin,
    AttachStdout,
    AttachStderr,
    Execute,
};

struct SessionChildFailure
{
    int stage;
    int error;
};

const char* StageText(int stage)
{
    switch (static_cast<SessionChildStage>(stage))
    {
    case SessionChildStage::NewSession:
        return "setsid failed";
    case SessionChildStage::AttachStdin:
        return "Failed to attach stdin";
    case SessionChildStage::AttachStdout:
        return "Failed to attach stdout";
    case SessionChildStage::AttachStderr:
        return "Failed to attach stderr";
    case SessionChildStage::Execute:
        return "execv failed";
    }
    return "Unknown failure";
}

[[noreturn]] void Fail(const std::string& message, int error)
{
    throw std::runtime_error(message + " with errno: " + std::to_string(error));
}

void CloseIfOpen(int& descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

// --- Child side: async-signal-safe calls only. ---

[[noreturn]] void FailSessionChild(int errorPipe, SessionChildStage stage, int error)
{
    const SessionChildFailure failure{static_cast<int>(stage), error};
    ssize_t written = ::write(errorPipe, &failure, sizeof failure);
    (void)written;
    _exit(1);
}

// Out of 0 to 2, so that one dup2 below cannot overwrite the source of another.
int AboveStandard(int descriptor)
{
    return descriptor > STDERR_FILENO ? descriptor : ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

[[noreturn]] void RunChild(const char* program, char* const* argv, int input, int output, int errorPipe)
{
    errorPipe = AboveStandard(errorPipe);
    if (errorPipe < 0)
        _exit(1);
    if (::setsid() < 0)
        FailSessionChild(errorPipe, SessionChildStage::NewSession, errno);
    input = AboveStandard(input);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0)
        FailSessionChild(errorPipe, SessionChildStage::AttachStdin, errno);
    output = AboveStandard(output);
    if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0)
        FailSessionChild(errorPipe, SessionChildStage::AttachStdout, errno);
    if (::dup2(output, STDERR_FILENO) < 0)
        FailSessionChild(errorPipe, SessionChildStage::AttachStderr, errno);
        // Whatever other code opened without close-on-exec stays with the agent.
#ifdef SYS_close_range
    constexpr unsigned int closeRangeCloexec = 1U << 2;
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, closeRangeCloexec);
#endif
    ::umask(022);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        ::sigaction(signalNumber, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    WorkGroup::JoinFromChild();
    ::execv(program, argv);
    FailSessionChild(errorPipe, SessionChildStage::Execute, errno);
}

bool Reap(pid_t pid)
{
    int status = 0;
    const pid_t result = ProcessReaper::Reap(pid, status, WNOHANG);
    // ECHILD: someone else reaped it already; nothing is left to wait for.
    return result == pid || (result < 0 && errno == ECHILD);
}

template <typename Predicate> bool PollFor(std::chrono::milliseconds limit, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
} // namespace

SessionProcess StartSessionProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(program);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    auto closeAll = [&]
    {
        for (int* pair : {input, output, errorPipe})
        {
            CloseIfOpen(pair[0]);
            CloseIfOpen(pair[1]);
        }
    };
    if (::pipe2(input, O_CLOEXEC) != 0)
        Fail("Could not create parent pipe", errno);
    if (::pipe2(output, O_CLOEXEC) != 0)
    {
        const int error = errno;
        closeAll();
        Fail("Could not create child pipe", error);
    }
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
    {
        const int error = errno;
        closeAll();
        Fail("Could not create error pipe", error);
    }
    // Only the agent's ends: the child keeps blocking pipes.
    if (::fcntl(input[1], F_SETFL, O_NONBLOCK) != 0 || ::fcntl(output[0], F_SETFL, O_NONBLOCK) != 0)
    {
        const int error = errno;
        closeAll();
        Fail("Could not make the pipes non-blocking", error);
    }

    // With every signal blocked the child runs none of the daemon's handlers
    // before it has set the default ones.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::optional<ProcessReaper::StartHold> hold(std::in_place);
    const pid_t pid = ::fork();
    const int forkError = errno;
    if (pid == 0)
        RunChild(strings[0].c_str(), argv.data(), input[0], output[1], errorPipe[1]);
    hold->Register(pid);
    hold.reset();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
    {
        closeAll();
        Fail("Fork failed", forkError);
    }
    CloseIfOpen(input[0]);
    CloseIfOpen(output[1]);
    CloseIfOpen(errorPipe[1]);

    // End of file without a report: the program image was replaced.
    SessionChildFailure failure{};
    ssize_t received;
    do
        received = ::read(errorPipe[0], &failure, sizeof failure);
    while (received < 0 && errno == EINTR);
    CloseIfOpen(errorPipe[0]);
    if (received == static_cast<ssize_t>(sizeof failure))
    {
        closeAll();
        int status = 0;
        ProcessReaper::Reap(pid, status);
        Fail(std::string("Error in child process: ") + StageText(failure.stage), failure.error);
    }

    // Recorded only now that its program runs, so after its setsid: the group
    // that a stop signals exists from the moment it is in the table. A stop
    // that began meanwhile is seen by the record, which then kills it.
    ProcessGroups::Add(pid);

    SessionProcess process;
    process.pid = pid;
    process.input = input[1];
    process.output = output[0];
    return process;
}

bool WriteWithin(int descriptor, const std::string& data, std::chrono::milliseconds timeout,
                 std::size_t& written)
{
    written = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (written < data.size())
    {
        const ssize_t count = ::write(descriptor, data.data() + written, data.size() - written);
        if (count > 0)
        {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wait{descriptor, POLLOUT, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool LeaderEnded(pid_t pid)
{
    siginfo_t info = {};
    const int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (result == 0 && info.si_pid == pid) || (result < 0 && errno == ECHILD);
}

bool EndProcessGroup(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return false;
    // A shell that waits for input ends on the hang-up; an interactive one
    // ignores SIGTERM, hence SIGKILL at the end.
    // What the shell handed to the service manager is not the terminal's to
    // end (ProcessGroups::SignalGroup).
    ProcessGroups::SignalGroup(pid, SIGHUP);
    ProcessGroups::SignalGroup(pid, SIGTERM);
    PollFor(grace, [pid] { return LeaderEnded(pid); });
    // Also for children left behind by a leader that did end.
    ProcessGroups::KillGroup(pid, ProcessGroups::GroupKillBound);
    const bool ended = PollFor(grace, [pid] { return LeaderEnded(pid); });
    // Out of the table before the reap can free the identifier.
    ProcessGroups::Remove(pid);
    if (ended && PollFor(grace, [pid] { return Reap(pid); }))
        return true;
    // Killed, and dying where nothing here waits for it (stuck in the kernel):
    // the agent's reaper takes it once it ends, and until then the stop
    // reaches it as the agent's child.
    ProcessReaper::GiveUp(pid);
    return false;
}
} // namespace Util
