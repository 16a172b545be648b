#pragma once

#include "util/IProcess.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Util
{
// Called once, on the calling thread, with the child's process identifier right
// after a successful fork and before any output is read. Callers use it to
// record the child so they can signal it when a run takes too long.
using ProcessStartCallback = std::function<void(pid_t)>;

// Extra environment entries, passed to the child after the inherited ones in
// ascending order of name.
using ProcessEnvironment = std::map<std::string, std::string>;

// Runs external programs. Every Create operation runs the program to completion
// on the calling thread and returns its result, or an empty pointer (after an
// error record in the trace log) when the run could not be carried out. A
// program that ran and failed (including one that could not be executed) still
// yields a result with its exit code. Nothing here throws.
//
// Shell forms run "/bin/sh -c command"; executable forms run the executable
// path as given (the search path is not consulted) with the arguments after it.
// Standard input of a run is /dev/null.
class IProcessFactory
{
  public:
    virtual ~IProcessFactory() = default;

    virtual std::unique_ptr<IProcess> CreateShellProcess(const std::string& command) const = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& executable,
                                                    const std::vector<std::string>& arguments) const = 0;
    virtual std::unique_ptr<IProcess>
    CreateShellProcessInDirectory(const std::string& command, const std::string& workingDirectory) const = 0;
    virtual std::unique_ptr<IProcess> CreateProcessInDirectory(const std::string& executable,
                                                               const std::vector<std::string>& arguments,
                                                               const std::string& workingDirectory) const = 0;
    virtual std::unique_ptr<IProcess>
    CreateShellProcessWithEnvironment(const std::string& command, const ProcessEnvironment& environment,
                                      ProcessStartCallback onStart) const = 0;
    virtual std::unique_ptr<IProcess> CreateProcessWithEnvironment(const std::string& executable,
                                                                   const std::vector<std::string>& arguments,
                                                                   const ProcessEnvironment& environment,
                                                                   ProcessStartCallback onStart) const = 0;

    // As CreateProcess, with input on the program's standard input instead of
    // /dev/null: the way to hand a program text that must not pass through a
    // command line (messages to users).
    virtual std::unique_ptr<IProcess> CreateProcessWithInput(const std::string& executable,
                                                             const std::vector<std::string>& arguments,
                                                             const std::string& input) const = 0;

    // As CreateProcessWithEnvironment (and CreateShellProcessWithEnvironment),
    // for a program that starts services (a service tool): what it leaves
    // running is not the agent's work and outlives the agent's stop
    // (Process::Supervision::service).
    // onStart, when given, is told the number of the program's process group.
    // A factory that knows no such start runs the program as any other.
    virtual std::unique_ptr<IProcess> CreateServiceProcess(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const ProcessEnvironment& environment,
                                                           ProcessStartCallback onStart) const
    {
        if (environment.empty() && !onStart)
            return CreateProcess(executable, arguments);
        return CreateProcessWithEnvironment(executable, arguments, environment, std::move(onStart));
    }
    virtual std::unique_ptr<IProcess> CreateServiceShellProcess(const std::string& command,
                                                                ProcessStartCallback onStart) const
    {
        if (!onStart)
            return CreateShellProcess(command);
        return CreateShellProcessWithEnvironment(command, {}, std::move(onStart));
    }

    // The full path of a program on the search path, found as "which name"
    // finds it; empty when it is not found.
    virtual std::optional<std::string> FindExecutable(const std::string& name) const = 0;

    // Starts the executable without waiting for it, with the daemon's
    // environment, in a session of its own and with /dev/null as its standard
    // streams; true when it was started.
    virtual bool RunDetached(const std::string& executable,
                             const std::vector<std::string>& arguments) const = 0;
};
} // namespace Util
