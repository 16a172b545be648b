#pragma once

#include "util/IProcess.h"
#include "util/IProcessFactory.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace Util
{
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

    // Both throw std::runtime_error, after an error record in the trace log, when
    // the run cannot be carried out. An empty working directory keeps the daemon's.
    explicit Process(const Command& command, const std::string& workingDirectory = {});
    Process(const Command& command, const std::string& workingDirectory,
            const ProcessEnvironment& environment, ProcessStartCallback onStart);
    // Standard input is a private copy of input (at most kMaxInputSize bytes)
    // instead of /dev/null.
    Process(const Command& command, const std::string& workingDirectory, const std::string& input);

    bool Succeeded() const override;
    int GetExitCode() const override;
    std::string GetOutput() const override;

    // Start without waiting; false (after an error record) when the program could not be started.
    static bool RunDetached(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::string& workingDirectory = {});
    static bool RunDetachedCommand(const Command& command, const std::string& workingDirectory = {});

  private:
    void RunCommand(const Command& command, const std::string& workingDirectory,
                    const ProcessEnvironment& environment, const std::string* input = nullptr);
    void Run(const Command& command, const std::string& workingDirectory,
             const ProcessEnvironment& environment, const std::string* input);
    void ReadOutput(pid_t pid, int descriptor, const std::string& commandText);

    ProcessStartCallback m_onStart;
    int m_exitCode = -1;
    std::string m_output;
};
} // namespace Util
