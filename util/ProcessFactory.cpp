#include "util/ProcessFactory.h"

#include "util/Process.h"
#include "util/StringUtils.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Util
{
namespace
{
// The process has already logged why a run could not be carried out; the
// factory only turns that into an empty result.
template <typename... Arguments> std::unique_ptr<IProcess> Run(Arguments&&... arguments) noexcept
{
    try
    {
        return std::make_unique<Process>(std::forward<Arguments>(arguments)...);
    }
    catch (...)
    {
        return nullptr;
    }
}
} // namespace

std::unique_ptr<IProcess> ProcessFactory::CreateShellProcess(const std::string& command) const
{
    return Run(Process::ShellCommand{command});
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& executable,
                                                        const std::vector<std::string>& arguments) const
{
    return Run(Process::ExecutableCommand{executable, arguments});
}

std::unique_ptr<IProcess>
ProcessFactory::CreateShellProcessInDirectory(const std::string& command,
                                              const std::string& workingDirectory) const
{
    return Run(Process::ShellCommand{command}, workingDirectory);
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcessInDirectory(const std::string& executable,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::string& workingDirectory) const
{
    return Run(Process::ExecutableCommand{executable, arguments}, workingDirectory);
}

std::unique_ptr<IProcess> ProcessFactory::CreateShellProcessWithEnvironment(
    const std::string& command, const ProcessEnvironment& environment, ProcessStartCallback onStart) const
{
    return Run(Process::ShellCommand{command}, std::string(), environment, std::move(onStart));
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcessWithEnvironment(
    const std::string& executable, const std::vector<std::string>& arguments,
    const ProcessEnvironment& environment, ProcessStartCallback onStart) const
{
    return Run(Process::ExecutableCommand{executable, arguments}, std::string(), environment,
               std::move(onStart));
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcessWithInput(const std::string& executable,
                                                                 const std::vector<std::string>& arguments,
                                                                 const std::string& input) const
{
    return Run(Process::ExecutableCommand{executable, arguments}, std::string(), input);
}

std::optional<std::string> ProcessFactory::FindExecutable(const std::string& name) const
{
    // The search "which" makes, without its two processes: the agent looks for
    // a dozen tools at start-up alone. The first executable regular file along
    // the search path wins, an empty entry standing for the current folder; a
    // name with a slash is a path of its own.
    if (name.empty())
        return std::nullopt;
    const auto executable = [](const std::string& path)
    {
        struct stat info
        {
        };
        return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return executable(name) ? std::optional<std::string>(name) : std::nullopt;
    const char* searchPath = std::getenv("PATH");
    if (!searchPath)
        return std::nullopt;
    const std::string entries = searchPath;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = entries.find(':', start);
        std::string folder =
            entries.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty())
            folder = ".";
        const std::string candidate = folder + "/" + name;
        if (executable(candidate))
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

std::unique_ptr<IProcess> ProcessFactory::CreateServiceProcess(const std::string& executable,
                                                               const std::vector<std::string>& arguments,
                                                               const ProcessEnvironment& environment,
                                                               ProcessStartCallback onStart) const
{
    Process::Supervision supervision;
    supervision.service = true;
    return Run(Process::ExecutableCommand{executable, arguments}, std::string(), environment,
               std::move(onStart), std::move(supervision));
}

std::unique_ptr<IProcess> ProcessFactory::CreateServiceShellProcess(const std::string& command,
                                                                    ProcessStartCallback onStart) const
{
    Process::Supervision supervision;
    supervision.service = true;
    return Run(Process::ShellCommand{command}, std::string(), ProcessEnvironment(), std::move(onStart),
               std::move(supervision));
}

bool ProcessFactory::RunDetached(const std::string& executable,
                                 const std::vector<std::string>& arguments) const
{
    return Process::RunDetached(executable, arguments);
}
} // namespace Util
