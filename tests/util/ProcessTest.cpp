#include "util/Process.h"

#include "common/LogManager.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/ProcessFactory.h"
#include "util/ScopeGuard.h"

#include <atomic>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using namespace std::chrono_literals;

namespace
{
const Util::ProcessFactory factory;

std::vector<std::string> Errors(const ::Test::LogCapture& log)
{
    return log.Messages(boost::log::trivial::error);
}

std::vector<std::string> Warnings(const ::Test::LogCapture& log)
{
    return log.Messages(boost::log::trivial::warning);
}

// Waits (bounded) until the predicate holds; false when it never did.
template <typename Predicate> bool Eventually(Predicate predicate, std::chrono::seconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// Records which records carried the "ConsoleLogDisable" tag.
class TagBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
{
  public:
    void consume(const boost::log::record_view& record)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto message = record[boost::log::expressions::smessage];
        if (message && record.attribute_values().count("ConsoleLogDisable") != 0)
            tagged.push_back(*message);
    }
    std::mutex mutex;
    std::vector<std::string> tagged;
};
} // namespace

TEST(ProcessTest, ShellRunsGiveCombinedOutputAndExitCode)
{
    struct Case
    {
        const char* command;
        std::string output;
        int exitCode;
    };
    const Case cases[] = {
        {"echo a; echo b >&2; exit 3", "a\nb\n", 3},
        {"echo b >&2; echo a", "b\na\n", 0},
        {"printf 'no newline'", "no newline", 0},
        {"true", "", 0},
        {"exit 256", "", 0}, // only the low 8 bits of the status survive
        {"exit 255", "", 255},
        {"printf 'x\\000y'", std::string("x\0y", 3), 0},
        {"kill -9 $$", "", 137},
        {"kill -TERM $$", "", 143},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        auto process = factory.CreateShellProcess(c.command);
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->GetOutput(), c.output);
        EXPECT_EQ(process->GetExitCode(), c.exitCode);
        EXPECT_EQ(process->Succeeded(), c.exitCode == 0);
    }
}

TEST(ProcessTest, ExecutableFormPassesArgumentsUntouched)
{
    // Each argument reaches the program as it is: no shell splits or expands it.
    auto process = factory.CreateProcess("/bin/echo", {"a  b", "$HOME", "'q'", "; echo injected"});
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->GetOutput(), "a  b $HOME 'q' ; echo injected\n");
    EXPECT_TRUE(process->Succeeded());

    // The search path is not consulted for the executable.
    ::Test::LogCapture log;
    auto unqualified = factory.CreateProcess("echo", {"x"});
    ASSERT_NE(unqualified, nullptr);
    EXPECT_EQ(unqualified->GetExitCode(), 1);
}

TEST(ProcessTest, StartCallbackGetsTheChildAndCanEndIt)
{
    std::vector<pid_t> started;
    auto record =
        factory.CreateShellProcessWithEnvironment("echo $$", {}, [&](pid_t pid) { started.push_back(pid); });
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(record->GetOutput(), std::to_string(started[0]) + "\n");

    auto killed =
        factory.CreateShellProcessWithEnvironment("exec sleep 30", {}, [](pid_t pid) { kill(pid, SIGKILL); });
    ASSERT_NE(killed, nullptr);
    EXPECT_EQ(killed->GetExitCode(), 137);
    EXPECT_FALSE(killed->Succeeded());

    auto killedDirect =
        factory.CreateProcessWithEnvironment("/bin/sleep", {"30"}, {}, [](pid_t pid) { kill(pid, SIGKILL); });
    ASSERT_NE(killedDirect, nullptr);
    EXPECT_EQ(killedDirect->GetExitCode(), 137);
}

TEST(ProcessTest, ProgramThatNeverEndsIsEndedByTheCallersLimit)
{
    // The caller's own time limit: a thread that signals the recorded child
    // once the child has written (the marker follows its first tick), so that a
    // slow start under load cannot leave the output empty.
    ::Test::TempDir dir;
    const auto marker = dir / "ticked";
    std::thread limit;
    auto process = factory.CreateShellProcessWithEnvironment(
        "echo tick; : > '" + marker.string() + "'; while :; do echo tick; sleep 0.01; done", {},
        [&](pid_t pid)
        {
            limit = std::thread(
                [pid, marker]
                {
                    const auto deadline = std::chrono::steady_clock::now() + 60s;
                    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(10ms);
                    std::this_thread::sleep_for(50ms);
                    kill(pid, SIGTERM);
                });
        });
    limit.join();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->GetExitCode(), 143);
    EXPECT_THAT(process->GetOutput(), HasSubstr("tick\n"));
}

TEST(ProcessTest, EmptyCommandGivesNoProcessAndALogLine)
{
    ::Test::LogCapture log;
    EXPECT_EQ(factory.CreateShellProcess(""), nullptr);
    EXPECT_EQ(factory.CreateProcess("", {"x"}), nullptr);
    EXPECT_EQ(factory.CreateShellProcessWithEnvironment("", {}, [](pid_t) { FAIL() << "nothing may start"; }),
              nullptr);
    EXPECT_THAT(Errors(log), ElementsAre("Error while running program : Command to run is empty (0!=1)",
                                         "Error while running program : Command to run is empty (0!=1)",
                                         "Error while running program : Command to run is empty (0!=1)"));
}

TEST(ProcessTest, ProgramThatCannotStartGivesExitOneAndTheChildRecord)
{
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "not-executable", "#!/bin/sh\necho ran\n");
    const std::string notExecutable = (dir / "not-executable").string();
    struct Case
    {
        std::function<std::unique_ptr<Util::IProcess>()> run;
        std::string record;
    };
    const Case cases[] = {
        {[] { return factory.CreateProcess("/nonexistent/program", {"a"}); },
         "Error in child process while running program /nonexistent/program: execve failed with errno: 2"},
        {[&] { return factory.CreateProcess(notExecutable, {}); },
         "Error in child process while running program " + notExecutable + ": execve failed with errno: 13"},
        {[] { return factory.CreateShellProcessInDirectory("echo ran", "/nonexistent/folder"); },
         "Error in child process while running program echo ran: chdir failed with errno: 2"},
        {[] { return factory.CreateProcessInDirectory("/bin/echo", {"ran"}, "/nonexistent/folder"); },
         "Error in child process while running program /bin/echo: chdir failed with errno: 2"},
    };

    auto backend = boost::make_shared<TagBackend>();
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<TagBackend>>(backend);
    boost::log::core::get()->add_sink(sink);
    auto removeSink = Util::MakeScopeGuard([&] { boost::log::core::get()->remove_sink(sink); });

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.record);
        ::Test::LogCapture log;
        auto process = c.run();
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->GetExitCode(), 1);
        EXPECT_FALSE(process->Succeeded());
        EXPECT_EQ(process->GetOutput(), "");
        EXPECT_THAT(Errors(log), ElementsAre(c.record));
    }
    // The record must never reach a console whose output a child's run captures.
    std::lock_guard<std::mutex> lock(backend->mutex);
    EXPECT_EQ(backend->tagged.size(), std::size(cases));
}

TEST(ProcessTest, WorkingDirectoryReachesTheChild)
{
    ::Test::TempDir dir;
    const std::string path = std::filesystem::canonical(dir.Path()).string();
    auto shell = factory.CreateShellProcessInDirectory("pwd", path);
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->GetOutput(), path + "\n");

    auto direct = factory.CreateProcessInDirectory("/bin/pwd", {}, path);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->GetOutput(), path + "\n");

    // Without a folder the child runs where the daemon runs.
    auto here = factory.CreateShellProcess("pwd");
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(here->GetOutput(), std::filesystem::current_path().string() + "\n");
}

TEST(ProcessTest, ExtraEnvironmentFollowsTheInheritedOne)
{
    ASSERT_EQ(setenv("OVIK_TEST_INHERITED", "inherited", 1), 0);
    auto unset = Util::MakeScopeGuard([] { unsetenv("OVIK_TEST_INHERITED"); });

    auto shell = factory.CreateShellProcessWithEnvironment(
        "printf '%s|%s|%s' \"$OVIK_TEST_A\" \"$OVIK_TEST_B\" \"$OVIK_TEST_INHERITED\"",
        {{"OVIK_TEST_B", "two words; $HOME"}, {"OVIK_TEST_A", "1"}}, {});
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->GetOutput(), "1|two words; $HOME|inherited");

    // The extra entries come after every inherited one, in order of name; an
    // inherited entry of the same name stays and stands first. A name with "="
    // would set another variable and is left out.
    ::Test::LogCapture log;
    auto env = factory.CreateProcessWithEnvironment(
        "/usr/bin/env", {},
        {{"OVIK_TEST_Z", "z"}, {"OVIK_TEST_INHERITED", "extra"}, {"OVIK_TEST_X=Y", "bad"}, {"", "bad"}}, {});
    ASSERT_NE(env, nullptr);
    const std::string output = env->GetOutput();
    const auto inherited = output.find("OVIK_TEST_INHERITED=inherited\n");
    const auto extra = output.find("OVIK_TEST_INHERITED=extra\n");
    const auto z = output.find("OVIK_TEST_Z=z\n");
    ASSERT_NE(inherited, std::string::npos);
    ASSERT_NE(extra, std::string::npos);
    ASSERT_NE(z, std::string::npos);
    EXPECT_LT(inherited, extra);
    EXPECT_LT(extra, z);
    EXPECT_EQ(output.substr(z), "OVIK_TEST_Z=z\n");
    EXPECT_EQ(output.find("bad"), std::string::npos);
    EXPECT_EQ(Warnings(log).size(), 2u);
}

TEST(ProcessTest, ChildGetsOnlyStandardDescriptorsAndEmptyInput)
{
    // A descriptor the daemon opened without close-on-exec must not leak.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    auto closeLeaky = Util::MakeScopeGuard([&] { close(leaky); });

    // "ls" itself holds the folder open while it lists it, so 3 may show up.
    auto listing = factory.CreateShellProcess("ls /proc/self/fd");
    ASSERT_NE(listing, nullptr);
    EXPECT_THAT(listing->GetOutput(), testing::AnyOf("0\n1\n2\n", "0\n1\n2\n3\n"));

    // Standard input is empty, so a program that reads it cannot hold the run.
    auto reader = factory.CreateShellProcess("cat; echo done");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetOutput(), "done\n");
}

// Input fed from memory: the program reads it whole, binary bytes included,
// and a program that never reads it cannot hold the run; nothing of it leaks
// to later runs.
TEST(ProcessTest, StandardInputFromMemory)
{
    const std::string text = std::string("line one\n\0two\xff", 14) + std::string(200000, 'x');
    auto copy = factory.CreateProcessWithInput("/bin/cat", {}, text);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->Succeeded());
    EXPECT_EQ(copy->GetOutput(), text);

    auto ignoring = factory.CreateProcessWithInput("/bin/echo", {"ok"}, text);
    ASSERT_NE(ignoring, nullptr);
    EXPECT_EQ(ignoring->GetOutput(), "ok\n");

    auto descriptors = factory.CreateProcessWithInput("/bin/ls", {"/proc/self/fd"}, "x");
    ASSERT_NE(descriptors, nullptr);
    EXPECT_THAT(descriptors->GetOutput(), testing::AnyOf("0\n1\n2\n", "0\n1\n2\n3\n"));

    ::Test::LogCapture log;
    EXPECT_EQ(
        factory.CreateProcessWithInput("/bin/cat", {}, std::string(Util::Process::kMaxInputSize + 1, 'x')),
        nullptr);
    EXPECT_THAT(Errors(log), ElementsAre(HasSubstr("over the limit")));
}

// A NUL would cut the argument short, so the program would run with another
// argument than asked for: the run is refused.
TEST(ProcessTest, ArgumentsWithNulBytesAreRefused)
{
    ::Test::TempDir dir;
    const std::string victim = (dir / "victim").string();
    ::Test::WriteAll(victim, "keep");
    ::Test::LogCapture log;
    EXPECT_EQ(factory.CreateProcess("/bin/rm", {"-f", victim + std::string(1, '\0') + ".bak"}), nullptr);
    EXPECT_EQ(factory.CreateShellProcess("true" + std::string(1, '\0') + "; rm -f " + victim), nullptr);
    EXPECT_EQ(factory.CreateProcessWithInput("/bin/cat", {std::string(1, '\0')}, ""), nullptr);
    EXPECT_EQ(::Test::ReadAll(victim), "keep");
    EXPECT_EQ(Errors(log).size(), 3u);
    for (const auto& line : Errors(log))
        EXPECT_THAT(line, HasSubstr("Command argument holds a NUL byte"));
}

TEST(ProcessTest, RunsAfterTheDaemonClosedItsStandardDescriptors)
{
    // A daemonised process has 0 to 2 closed, so the run's own descriptors land
    // there and must not overwrite one another in the child.
    std::unique_ptr<Util::IProcess> process, missing;
    {
        int saved[3];
        for (int i = 0; i < 3; ++i)
            saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 10);
        auto restore = Util::MakeScopeGuard(
            [&]
            {
                for (int i = 0; i < 3; ++i)
                {
                    dup2(saved[i], i);
                    close(saved[i]);
                }
            });
        for (int i = 0; i < 3; ++i)
            close(i);
        process = factory.CreateShellProcess("cat; echo out; echo err >&2; exit 2");
        missing = factory.CreateProcess("/nonexistent/program", {});
    }

    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->GetOutput(), "out\nerr\n");
    EXPECT_EQ(process->GetExitCode(), 2);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->GetExitCode(), 1);
}

TEST(ProcessTest, SignalsIgnoredOrBlockedByTheDaemonAreDefaultInTheChild)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &previous), 0);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    auto restore = Util::MakeScopeGuard(
        [&]
        {
            sigaction(SIGTERM, &previous, nullptr);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        });

    auto terminated =
        factory.CreateShellProcessWithEnvironment("exec sleep 30", {}, [](pid_t pid) { kill(pid, SIGTERM); });
    ASSERT_NE(terminated, nullptr);
    EXPECT_EQ(terminated->GetExitCode(), 143);
    auto interrupted =
        factory.CreateShellProcessWithEnvironment("exec sleep 30", {}, [](pid_t pid) { kill(pid, SIGINT); });
    ASSERT_NE(interrupted, nullptr);
    EXPECT_EQ(interrupted->GetExitCode(), 130);
}

// The child runs in the daemon's memory until its exec: what it changes on its
// way there (signal handling and mask, umask, folder, descriptors), also when
// it fails, stays its own.
TEST(ProcessTest, WhatTheChildChangesBeforeItsProgramStaysItsOwn)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
    const mode_t oldUmask = umask(077);
    auto restore = Util::MakeScopeGuard(
        [&]
        {
            sigaction(SIGPIPE, &previous, nullptr);
            pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
            umask(oldUmask);
        });
    const std::filesystem::path folder = std::filesystem::current_path();
    const int descriptors = static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));

    ::Test::LogCapture log;
    auto ran = factory.CreateShellProcessInDirectory("exit 3", "/");
    ASSERT_NE(ran, nullptr);
    EXPECT_EQ(ran->GetExitCode(), 3);
    auto failed = factory.CreateShellProcessInDirectory("true", "/no/such/folder");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->GetExitCode(), 1);
    EXPECT_THAT(Errors(log), ElementsAre(HasSubstr("chdir failed")));

    struct sigaction now = {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&mask, SIGTERM), sigismember(&oldMask, SIGTERM));
    EXPECT_EQ(umask(077), 077);
    EXPECT_EQ(std::filesystem::current_path(), folder);
    EXPECT_EQ(static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator())),
              descriptors);
}

TEST(ProcessTest, LongRunInOneThreadDoesNotDelayShortRunsInAnother)
{
    // Long runs start in other threads while short runs go on here; no short
    // run may wait for a long one (a pipe end inherited by the long child
    // would hold the short run's output open).
    std::mutex mutex;
    std::vector<pid_t> longPids;
    std::atomic<int> longRunsEnded{0};
    std::vector<std::thread> longRuns;
    for (int i = 0; i < 4; ++i)
        longRuns.emplace_back(
            [&]
            {
                auto process =
                    factory.CreateShellProcessWithEnvironment("exec sleep 60", {},
                                                              [&](pid_t pid)
                                                              {
                                                                  std::lock_guard<std::mutex> lock(mutex);
                                                                  longPids.push_back(pid);
                                                              });
                ++longRunsEnded;
            });
    for (int i = 0; i < 40; ++i)
    {
        auto process = factory.CreateShellProcess("echo short");
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->GetOutput(), "short\n");
    }
    EXPECT_EQ(longRunsEnded.load(), 0);

    ASSERT_TRUE(Eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return longPids.size() == longRuns.size();
        }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (pid_t pid : longPids)
            ::Test::SignalOwnProcess(pid, SIGKILL);
    }
    for (auto& thread : longRuns)
        thread.join();
}

TEST(ProcessTest, HugeOutputIsCappedWithAWarning)
{
    // A few megabytes come through whole.
    auto moderate = factory.CreateShellProcess("yes 0123456789 | head -c 3000000");
    ASSERT_NE(moderate, nullptr);
    ASSERT_EQ(moderate->GetOutput().size(), 3000000u);
    EXPECT_EQ(moderate->GetOutput().substr(0, 22), "0123456789\n0123456789\n");
    EXPECT_TRUE(moderate->Succeeded());

    // Past the cap the rest is read and dropped; the program still ends normally.
    ::Test::LogCapture log;
    auto huge = factory.CreateShellProcess("head -c 40000000 /dev/zero; echo end >&2; exit 5");
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->GetOutput().size(), Util::Process::kMaxOutputSize);
    EXPECT_EQ(huge->GetExitCode(), 5);
    EXPECT_THAT(Warnings(log),
                ElementsAre("Output of program head -c 40000000 /dev/zero; echo end >&2; exit 5 "
                            "exceeded 33554432 bytes; the rest is discarded"));
}

TEST(ProcessTest, OutputClosedEarlyOrHeldByAnotherProcess)
{
    // The program closes its output and goes on: the run waits for the program, not for the output.
    auto closed = factory.CreateShellProcess("echo before; exec >&- 2>&-; sleep 0.2; exit 4");
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->GetOutput(), "before\n");
    EXPECT_EQ(closed->GetExitCode(), 4);

    // The program leaves a background process holding its output: the run ends
    // with the program, keeping everything the program wrote.
    ::Test::LogCapture log;
    auto held = factory.CreateShellProcess("sleep 60 & echo $!; echo done");
    ASSERT_NE(held, nullptr);
    const std::string output = held->GetOutput();
    ASSERT_THAT(output, testing::EndsWith("\ndone\n"));
    EXPECT_TRUE(held->Succeeded());
    ::Test::SignalOwnProcess(static_cast<pid_t>(std::stol(output)), SIGKILL);
    EXPECT_THAT(Warnings(log),
                ElementsAre("Program sleep 60 & echo $!; echo done has ended but its output is "
                            "still held open by another process; not waiting for it"));
}

TEST(ProcessTest, ThrowingStartCallbackFailsTheRunWithoutLeavingTheChild)
{
    ::Test::LogCapture log;
    pid_t child = 0;
    auto process = factory.CreateShellProcessWithEnvironment("exec sleep 60", {},
                                                             [&](pid_t pid)
                                                             {
                                                                 child = pid;
                                                                 throw std::runtime_error("caller failed");
                                                             });
    EXPECT_EQ(process, nullptr);
    ASSERT_GT(child, 0);
    // Reaped: the identifier no longer names a child of ours.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_THAT(Errors(log), ElementsAre("Error while running program exec sleep 60: caller failed"));
}

TEST(ProcessTest, FindExecutable)
{
    const auto shell = factory.FindExecutable("sh");
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(shell->front(), '/');
    EXPECT_EQ(shell->find('\n'), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(*shell));

    EXPECT_FALSE(factory.FindExecutable("ovik-no-such-program").has_value());
    EXPECT_FALSE(factory.FindExecutable("").has_value());
}

// The search path in order: a file that cannot be run, or a folder of the same
// name, is passed over for a later program; a name with a slash stands alone.
TEST(ProcessTest, FindExecutableFollowsTheSearchPath)
{
    ::Test::TempDir dir;
    for (const char* folder : {"a", "b", "c"})
        std::filesystem::create_directory(dir / folder);
    const auto program = [](const std::filesystem::path& path, bool runnable)
    {
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, runnable ? std::filesystem::perms::owner_all
                                                    : std::filesystem::perms::owner_read);
    };
    program(dir / "a" / "tool", false);
    std::filesystem::create_directory(dir / "b" / "tool");
    program(dir / "c" / "tool", true);
    program(dir / "c" / "other", true);

    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string searchPath =
        (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
    setenv("PATH", searchPath.c_str(), 1);
    const auto tool = factory.FindExecutable("tool");
    const auto missing = factory.FindExecutable("sh");
    const auto byPath = factory.FindExecutable((dir / "c" / "other").string());
    const auto notRunnable = factory.FindExecutable((dir / "a" / "tool").string());
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(tool, (dir / "c" / "tool").string());
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(byPath, (dir / "c" / "other").string());
    EXPECT_FALSE(notRunnable.has_value());
}

TEST(ProcessTest, RunDetachedStartsAProgramThatIsNotOurChild)
{
    ::Test::TempDir dir;
    const auto marker = dir / "parent";
    EXPECT_TRUE(factory.RunDetached("/bin/sh", {"-c", "echo $PPID > " + (dir / "tmp").string() + " && mv " +
                                                          (dir / "tmp").string() + " " + marker.string()}));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
    // Adopted by init (or a subreaper), so the daemon never has to reap it.
    EXPECT_NE(::Test::ReadAll(marker), std::to_string(getpid()) + "\n");

    ::Test::LogCapture log;
    EXPECT_FALSE(factory.RunDetached("/nonexistent/program", {}));
    EXPECT_FALSE(factory.RunDetached("", {}));
    EXPECT_THAT(Errors(log),
                ElementsAre("Error in child process while running program /nonexistent/program: execv failed "
                            "with errno: 2",
                            "Error while running program : Command to run is empty (0!=1)"));

    EXPECT_TRUE(
        Util::Process::RunDetached("/bin/sh", {"-c", "pwd > " + (dir / "where").string()}, dir.Path()));
    ASSERT_TRUE(Eventually([&] { return ::Test::ReadAll(dir / "where").size() > 1; }));
    EXPECT_EQ(::Test::ReadAll(dir / "where"), std::filesystem::canonical(dir.Path()).string() + "\n");
}

TEST(ProcessTest, RunDetachedProgramHasItsOwnSessionAndNoStreamsOfOurs)
{
    ::Test::TempDir dir;
    const auto result = dir / "result";
    const std::string tmp = (dir / "tmp").string();
    EXPECT_TRUE(factory.RunDetached(
        "/bin/sh",
        {"-c", "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) "
               "$(cut -d' ' -f6 /proc/$$/stat) $$\" > " +
                   tmp + " && mv " + tmp + " " + result.string()}));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(result); }));
    std::istringstream fields(::Test::ReadAll(result));
    std::string in, out, err, session, pid;
    fields >> in >> out >> err >> session >> pid;
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(session, pid);
}

TEST(ScopeGuardTest, RunsOnceOnEveryExitUnlessDismissed)
{
    int runs = 0;
    {
        auto guard = Util::MakeScopeGuard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);

    try
    {
        auto guard = Util::MakeScopeGuard([&] { ++runs; });
        throw std::runtime_error("leave");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ(runs, 2);

    {
        auto guard = Util::MakeScopeGuard([&] { ++runs; });
        auto moved = std::move(guard);
    }
    EXPECT_EQ(runs, 3);

    {
        auto guard = Util::MakeScopeGuard([&] { ++runs; });
        guard.Dismiss();
    }
    EXPECT_EQ(runs, 3);
}

// Whether a process has ended, read from its files under /proc: its state,
// and for a zombie-looking one whether a thread but the first still runs
// (its first thread ended with pthread_exit).
TEST(ProcessTest, AProcessHasEndedOnlyWhenNoThreadOfItRuns)
{
    const struct
    {
        const char* name;
        std::optional<std::string> state;
        std::vector<std::string> threads;
        bool ended;
    } cases[] = {
        {"sleeping", "S", {"7"}, false},
        {"stopped", "T", {"7"}, false},
        {"a zombie", "Z", {}, true},
        {"dead", "X", {}, true},
        {"a zombie-looking one with a live thread", "Z", {"7", "9"}, false},
        {"a zombie listing its first thread alone", "Z", {"7"}, true},
        {"no stat", std::nullopt, {}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto system = std::make_shared<::Test::FakeSystem>();
        if (c.state)
            system->AddFile("/proc/7/stat", "7 (a) b) " + *c.state +
                                                " 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                                                "1000 0 0\n");
        for (const auto& thread : c.threads)
            system->AddDirectory("/proc/7/task/" + thread);
        const ::Test::FakeFileSystem files(system);
        EXPECT_EQ(Util::Process::Ended(files, 7), c.ended);
    }
}

// A service start runs its program beside the agent, not below it, and still
// gives its caller what any run gives: the output, the exit status, a start
// failure's record, and a number to end the run by (its group's).
TEST(ProcessTest, AServiceStartKeepsItsOutputStatusAndGroup)
{
    const auto ok = factory.CreateServiceProcess("/bin/sh", {"-c", "echo out; echo \"$X\" >&2; exit 7"},
                                                 {{"X", "y"}}, nullptr);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetExitCode(), 7);
    EXPECT_EQ(ok->GetOutput(), "out\ny\n");

    const auto signalled = factory.CreateServiceShellProcess("kill -TERM $$", nullptr);
    ASSERT_NE(signalled, nullptr);
    EXPECT_EQ(signalled->GetExitCode(), 143);

    {
        ::Test::LogCapture log;
        const auto missing = factory.CreateServiceProcess("/nonexistent/program", {}, {}, nullptr);
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->GetExitCode(), 1);
        EXPECT_THAT(Errors(log),
                    ElementsAre("Error in child process while running program /nonexistent/program: "
                                "execve failed with errno: 2"));
    }

    // The number given leads the program's group, from the call on, and is
    // not this program's child: its parent is this program's parent.
    const auto killed =
        factory.CreateServiceShellProcess("exec sleep 30", [](pid_t pid) { kill(-pid, SIGKILL); });
    ASSERT_NE(killed, nullptr);
    EXPECT_EQ(killed->GetExitCode(), 137);
    ::Test::TempDir dir;
    const auto marker = dir / "said";
    pid_t started = 0;
    std::thread limit;
    const auto ended = factory.CreateServiceShellProcess(
        "echo $(cut -d' ' -f4 /proc/$PPID/stat) $(cut -d' ' -f5 /proc/$$/stat); : > '" + marker.string() +
            "'; exec sleep 30",
        [&](pid_t pid)
        {
            started = pid;
            limit = std::thread(
                [pid, marker]
                {
                    Eventually([&] { return std::filesystem::exists(marker); }, 60s);
                    Util::Process::StopProcessGroup(pid, 5s);
                });
        });
    limit.join();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->GetExitCode(), 143);
    EXPECT_EQ(ended->GetOutput(), std::to_string(getppid()) + " " + std::to_string(started) + "\n");
}

// The process between the agent and a service's program is a copy of the
// agent: it keeps none of the agent's descriptors (an identity lock, a
// connection), which would outlive the agent with it.
TEST(ProcessTest, AServiceStartsIntermediateHoldsNoDescriptorOfOurs)
{
    ::Test::TempDir dir;
    const auto held = dir / "held-by-the-agent";
    const int descriptor = ::open(held.c_str(), O_RDWR | O_CREAT, 0600); // inheritable on purpose
    ASSERT_GE(descriptor, 0);
    const auto listing = factory.CreateServiceShellProcess("ls -l /proc/$PPID/fd/", nullptr);
    ::close(descriptor);
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->GetExitCode(), 0) << listing->GetOutput();
    EXPECT_THAT(listing->GetOutput(), testing::Not(HasSubstr(held.filename().string())));
    EXPECT_THAT(listing->GetOutput(), HasSubstr("pipe:"));
}
