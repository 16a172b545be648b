#pragma once

// The real ovik program run by end-to-end tests inside the sandbox, and the
// small waits and log reads those tests share.

#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"
#include "util/Archive.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Test
{
inline const std::filesystem::path AgentTraceLog = "/var/log/ovik/trace.log";
inline const std::filesystem::path AgentConfigFile = "/etc/ovik/config.xml";

// The test configuration, registered with the loopback server at this address.
inline std::string AgentConfigText(const std::string& serverAddress)
{
    const std::filesystem::path fixture = SourceDir() / "tests/fixtures/daemon/config.xml";
    std::string text = ReadAll(fixture);
    // An unreadable fixture would leave the agent an empty file, which it
    // refuses as it should; the test would only see an agent that never registers.
    if (text.find("<config>") == std::string::npos)
        throw std::runtime_error("cannot read the test configuration " + fixture.string());
    // Not with std::regex: this header's thirty-odd programs compiled it each.
    const std::string placeholder = "@SERVER@";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + serverAddress.size()))
        text.replace(at, placeholder.size(), serverAddress);
    return text;
}

// Written beside and renamed, as an editor would, so a running agent never
// reads half a file.
inline void WriteAgentConfig(const std::string& text)
{
    const std::string beside = AgentConfigFile.string() + ".new";
    WriteAll(beside, text);
    std::filesystem::rename(beside, AgentConfigFile);
}

// The trace log as the agent wrote it: the files rotated away (at midnight,
// or past their size) first, oldest first, then the one being written. A test
// running across midnight would otherwise wait for a line that went with the
// rotated file, and an offset taken before the rotation would point past the end.
inline std::string Log()
{
    namespace fs = std::filesystem;
    // Rotation renames trace.log to trace.log.N, compresses it to trace.log.N.gz
    // and removes trace.log.N: for a moment both are there, the archive unfinished.
    const std::string rotatedPrefix = AgentTraceLog.filename().string() + ".";
    std::vector<std::pair<fs::file_time_type, fs::path>> rotated;
    std::error_code error;
    for (fs::directory_iterator entry(AgentTraceLog.parent_path(), error), end; !error && entry != end;
         entry.increment(error))
    {
        const fs::path& path = entry->path();
        if (path.filename().string().rfind(rotatedPrefix, 0) != 0)
            continue;
        if (path.extension() == ".gz" && fs::exists(path.parent_path() / path.stem()))
            continue;
        std::error_code timeError;
        rotated.emplace_back(fs::last_write_time(path, timeError), path);
    }
    std::sort(rotated.begin(), rotated.end());
    std::string log;
    for (const auto& file : rotated)
    {
        const fs::path& path = file.second;
        std::ifstream in(path, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        if (path.extension() == ".gz")
        {
            std::string plain;
            try
            {
                Util::GzipDecompress(plain, bytes);
            }
            catch (const std::exception&)
            {
                // Removed or replaced while read: its text is in the next one.
            }
            bytes = std::move(plain);
        }
        log += bytes;
    }
    std::ifstream in(AgentTraceLog);
    log.append(std::istreambuf_iterator<char>(in), {});
    return log;
}

// A fresh trace log for the next agent, what was rotated away included.
inline void RemoveLog()
{
    namespace fs = std::filesystem;
    const std::string name = AgentTraceLog.filename().string();
    std::error_code error;
    for (fs::directory_iterator entry(AgentTraceLog.parent_path(), error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().string().rfind(name, 0) == 0)
            fs::remove(entry->path(), error);
}

inline bool LogHas(const std::string& text)
{
    return Log().find(text) != std::string::npos;
}

// A started agent; killed if the test leaves it running.
class Agent
{
  public:
    // `environment` ("NAME=value") is added to the test's own for the agent alone.
    // `group`, when given, is a process group the agent joins instead of
    // leading one of its own, as under a launcher that gives it none.
    explicit Agent(std::vector<std::string> arguments = {"--no-daemonize"},
                   std::vector<std::string> environment = {}, pid_t group = 0)
        : m_program(AgentProgram().string())
    {
        const std::string& program = m_program;
        // Built before the fork: the child of a threaded test may not allocate.
        std::vector<char*> envp;
        for (char** variable = environ; *variable; ++variable)
            envp.push_back(*variable);
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            // Its own process group unless told otherwise, as a shell with job
            // control would start it.
            setpgid(0, group);
            // A test that dies by a signal must not leave the agent running (it
            // would hold the test runner's output pipe open).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    // A SIGKILL leaves the agent no stop of its own, so its children in
    // process groups of their own (scripts, sessions, package tools) would
    // outlive the test. The agent is held first, so that it forks no child
    // after the look, and ended last: until then no child can be reaped, and
    // a child's number, and so its group's, names no other process.
    ~Agent()
    {
        End();
        ReapServiceStarts();
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    pid_t Pid() const { return m_pid; }
    const std::string& Program() const { return m_program; }
    void Signal(int signal) const { kill(m_pid, signal); }
    // The exit code, or empty while it still runs after the wait.
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!m_status)
        {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                m_endedAt = std::chrono::steady_clock::now();
                ReapServiceStarts();
                break;
            }
            if (std::chrono::steady_clock::now() > end)
            {
                // A wait this long is for an exit the test expects; shorter
                // ones check that the agent is still running.
                if (timeout >= std::chrono::seconds(10))
                    PrintThreads(m_pid);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_status;
    }

    // When Wait saw the agent's end (now while it still runs). What Wait does
    // after it, a look over every process for service starts to reap, is the
    // test's own time: with a crowd of thousands on two busy processors it
    // has taken over a second, so a stop is timed up to this moment.
    std::chrono::steady_clock::time_point EndedAt() const
    {
        return m_status ? m_endedAt : std::chrono::steady_clock::now();
    }

    // What an agent that did not end is doing: each thread's state and kernel
    // wait, then its stacks if gdb is installed. Printed at once, so that it
    // leads the failed test's output, the part a CI log keeps.
    static void PrintThreads(pid_t pid)
    try
    {
        const std::string folder = "/proc/" + std::to_string(pid) + "/task";
        std::ostringstream out;
        out << "The agent (process " << pid << ") did not end; its threads:\n";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(folder, error))
        {
            const auto read = [&](const char* name)
            {
                std::ifstream in(task.path() / name);
                std::string text((std::istreambuf_iterator<char>(in)), {});
                while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
                    text.pop_back();
                return text;
            };
            const std::string stat = read("stat");
            const auto close = stat.rfind(')');
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            out << "  " << task.path().filename().string() << " " << read("comm") << " " << state << " "
                << read("wchan") << "\n";
        }
        // A child it waits for.
        for (const pid_t child : ChildrenOf(pid))
        {
            const std::string folder = "/proc/" + std::to_string(child);
            const std::string stat = ReadProcFile(folder + "/stat");
            const auto close = stat.rfind(')');
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            std::string command = ReadProcFile(folder + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            out << "  child " << child << " " << state << ": " << command << "\n";
        }
        std::cerr << out.str() << std::flush;
        const std::string gdb = "command -v gdb >/dev/null && gdb -batch -nx -p " + std::to_string(pid) +
                                " -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(Thread|#)' >&2";
        if (std::system(gdb.c_str()) != 0)
            std::cerr << "(no stacks: gdb is not installed or could not attach)\n";
    }
    catch (const std::exception& e)
    {
        std::cerr << "(could not read the agent's threads: " << e.what() << ")\n";
    }

  private:
    void End()
    {
        if (m_pid <= 0 || m_status)
            return;
        int status = 0;
        const bool waited = kill(m_pid, SIGSTOP) == 0 && waitpid(m_pid, &status, WUNTRACED) == m_pid;
        if (waited && !WIFSTOPPED(status))
            return; // it had ended, and the wait reaped it
        if (waited)
            for (const pid_t child : ChildrenOf(m_pid))
            {
                killpg(child, SIGKILL);
                kill(child, SIGKILL);
            }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

    // The agent starts a service through a process of its own whose parent
    // is the agent's, this test: each one that has ended is the test's to
    // reap (one still waiting for its program is reaped by the end of the
    // test's pid namespace, or goes to init with the test). Told apart by
    // their name: the test's other children are its helpers' to wait for.
    static void ReapServiceStarts()
    {
        // A pid namespace's /proc, where the test is not, has other numbers;
        // the namespace's end reaps them there.
        if (access("/proc/self", F_OK) != 0)
            return;
        for (const pid_t child : ChildrenOf(getpid()))
            if (ReadProcFile("/proc/" + std::to_string(child) + "/comm") == "ovik-start\n")
                waitpid(child, nullptr, WNOHANG);
    }

    std::string m_program;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::chrono::steady_clock::time_point m_endedAt;
};

// The bounds of the waits for the agent's events are sized for the plain
// agent. An instrumented one does the same work several times slower, and on
// a small machine running many cases at once its first registration alone
// has taken over a minute: its waits are three times as long (ten minutes at
// most, never shorter than asked).
inline std::chrono::milliseconds AgentWait(std::chrono::milliseconds plain)
{
    if (!AgentIsInstrumented())
        return plain;
    const std::chrono::milliseconds longest = std::chrono::minutes(10);
    return std::max(plain, std::min(plain * 3, longest));
}

// The bound a stop promises: the agent has ended within 5 s of the first
// signal, when a service manager kills what is left (4.5 s where nothing
// but its hard end can end it); an instrumented agent is given what its
// other waits are.
inline ::testing::AssertionResult StoppedInTime(long long milliseconds,
                                                std::chrono::milliseconds plain = std::chrono::seconds(5))
{
    const auto bound = AgentWait(plain);
    if (milliseconds <= bound.count())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the stop took " << milliseconds << " ms, past its bound of " << bound.count() << " ms";
}

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return WaitUntil(condition, AgentWait(timeout), std::chrono::milliseconds(50));
}
} // namespace Test
