#pragma once

// The real ovik program run by end-to-end tests inside the sandbox, and the
// small waits and log reads those tests share.

#include "tests/support/Sandbox.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Test
{
inline const std::filesystem::path AgentTraceLog = "/var/log/ovik/trace.log";
inline const std::filesystem::path AgentConfigFile = "/etc/ovik/config.xml";

// The test configuration, registered with the loopback server at this address.
inline std::string AgentConfigText(const std::string& serverAddress)
{
    const std::string text = ReadAll(SourceDir() / "tests/fixtures/daemon/config.xml");
    return std::regex_replace(text, std::regex("@SERVER@"), serverAddress);
}

// Written beside and renamed, as an editor would, so a running agent never
// reads half a file.
inline void WriteAgentConfig(const std::string& text)
{
    const std::string beside = AgentConfigFile.string() + ".new";
    WriteAll(beside, text);
    std::filesystem::rename(beside, AgentConfigFile);
}

inline std::string Log()
{
    std::ifstream in(AgentTraceLog);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
    explicit Agent(std::vector<std::string> arguments = {"--no-daemonize"},
                   std::vector<std::string> environment = {})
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
            // Its own process group: SIGTERM makes the agent signal its whole group.
            setpgid(0, 0);
            // A test that dies by a signal must not leave the agent running (it
            // would hold the test runner's output pipe open).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Agent()
    {
        if (m_pid > 0 && !m_status)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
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
                break;
            }
            if (std::chrono::steady_clock::now() > end)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_status;
    }

  private:
    std::string m_program;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
} // namespace Test
