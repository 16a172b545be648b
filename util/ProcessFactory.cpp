#include "util/ProcessFactory.h"

#include "util/Process.h"
#include "util/StringUtils.h"

#include <filesystem>
#include <system_error>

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
    const auto process = CreateProcess("/usr/bin/env", {"which", name});
    if (!process || !process->Succeeded())
        return std::nullopt;
    const std::string path = Trim(process->GetOutput());
    if (path.empty())
        return std::nullopt;
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return std::nullopt;
    return path;
}

bool ProcessFactory::RunDetached(const std::string& executable,
                                 const std::vector<std::string>& arguments) const
{
    return Process::RunDetached(executable, arguments);
}
} // namespace Util
