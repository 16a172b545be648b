// The fatal-signal line and the SIGTERM path, each run in a forked child: the
// one ends with a signal, the other with _exit.

#include "daemon/Signals.h"

#include "config/DeviceIdentity.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/Stop.h"
#include "tests/support/Sandbox.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
int WaitForChild(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The record form of the log: local time, English month, six fraction digits
// only when there is a fraction.
std::string LocalStamp(std::time_t seconds)
{
    struct tm local
    {
    };
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S", &local);
    return text;
}

class ZoneGuard
{
  public:
    explicit ZoneGuard(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> m_old;
};
} // namespace

TEST(Signals, FatalSignalLineHasTheRecordsFormAndLocalTime)
{
    // Half an hour off UTC, so neither UTC nor a whole-hour error passes.
    const ZoneGuard zone("XST-05:30");
    RefreshFatalSignalClock();
    const std::time_t seconds = 1765616701; // 2025-12-13 09:05:01 UTC
    char line[FatalSignalLineSize];
    struct Case
    {
        long microseconds;
        int signal;
        std::string expected;
    };
    const Case cases[] = {
        {250, SIGSEGV, "2025-Dec-13 14:35:01.000250 [error]: Signal handled: 11\n"},
        {0, SIGFPE, "2025-Dec-13 14:35:01 [error]: Signal handled: 8\n"},
        {999999, SIGILL, "2025-Dec-13 14:35:01.999999 [error]: Signal handled: 4\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(line, FormatFatalSignalLine(line, seconds, c.microseconds, c.signal)),
                  c.expected);
    EXPECT_EQ(LocalStamp(seconds), "2025-Dec-13 14:35:01");
    EXPECT_EQ(std::string(line, FormatFatalSignalLine(line, 951782400 - 19800, 0, 11)),
              "2000-Feb-29 00:00:00 [error]: Signal handled: 11\n")
        << "a leap day";

    // A real fault in a child writes the line to the descriptor it was given.
    char path[] = "/tmp/ovik-fatal-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // time() reads the kernel's coarse clock, which may lag the handler's
    // own clock by a tick across a second's turn.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (!InstallSignalHandling())
            ::_exit(2);
        SetFatalSignalLogDescriptor(fd);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        ::_exit(3);
    }
    EXPECT_EQ(WaitForChild(child), 128 + SIGSEGV);
    const std::time_t after = now();
    std::string text(256, '\0');
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, text.data(), text.size(), 0))));
    ::close(fd);
    ::unlink(path);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match,
                                 std::regex(R"((\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})(\.\d{6})? )"
                                            R"(\[error\]: Signal handled: 11\n)")))
        << text;
    bool inTime = false;
    for (std::time_t t = before; t <= after; ++t)
        inTime = inTime || match[1] == LocalStamp(t);
    EXPECT_TRUE(inTime) << text;
}

// A SIGTERM while the main thread releases the identity lock: the two must
// not run together. The notification step of the SIGTERM path starts the
// orderly release and gives it two seconds, which it must not be able to use.
TEST(Signals, TerminationAndTheOrderlyReleaseExcludeEachOther)
{
    OVIK_REQUIRE_SANDBOX();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A marker of a system shutdown makes the path take the notification step.
        const int marker = ::open("/var/ovik/shutdown", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (marker < 0)
            ::_exit(2);
        ::close(marker);
        g_deviceIdentity = std::make_unique<DeviceIdentity>(g_utilFactory, "/var/ovik");
        if (!g_deviceIdentity->Lock())
            ::_exit(3);
        std::atomic<bool> released{false};
        SetShutdownNotificationSender(
            [&]
            {
                std::thread(
                    [&]
                    {
                        Stop::ReleaseDeviceIdentity();
                        released = true;
                    })
                    .detach();
                for (int i = 0; i < 40 && !released; ++i)
                    ::usleep(50000);
                if (released)
                    ::_exit(4);
                return false;
            });
        TerminateSignalHandler(SIGTERM);
    }
    EXPECT_EQ(WaitForChild(child), 0);
    ::unlink("/var/ovik/shutdown");
}

namespace
{
// A stop signal that reached the starting agent before its daemonizing fork
// waits, blocked, in the parent, which then ends: it must reach the daemon.
TEST(Signals, AStopSignalToTheParentBeforeTheForkReachesTheDaemon)
{
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0)
        {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, signal);
            ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            ::kill(::getpid(), signal); // pending: the stop came before the fork
            const pid_t daemon = ::fork();
            if (daemon == 0)
            {
                const struct timespec bound = {10, 0};
                const int got = ::sigtimedwait(&blocked, nullptr, &bound);
                const char mark = got == signal ? 'y' : 'n';
                (void)!::write(report[1], &mark, 1);
                ::_exit(0);
            }
            HandOverSignalsAndEnd(daemon);
        }
        ::close(report[1]);
        EXPECT_EQ(WaitForChild(parent), 0);
        char mark = 0;
        EXPECT_EQ(::read(report[0], &mark, 1), 1);
        EXPECT_EQ(mark, 'y') << "the daemon never got the signal";
        ::close(report[0]);
    }
}
} // namespace
