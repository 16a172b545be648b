#include "monitoring/probes/PowerCommands.h"

#include "common/LogManager.h"
#include "util/Process.h"
#include "util/ProcessFactory.h"

#include <exception>

namespace
{
struct PowerAction
{
    const char* name;
    std::vector<std::string> arguments;
};

const PowerAction PowerActions[] = {
    // Found on the search path, as the restart finds it: where it lives
    // differs between systems (/sbin, /usr/sbin, a merged /usr).
    {"SHUTDOWN", {"shutdown", "-h", "-P", "now"}},
    {"HIBERNATE", {"/usr/sbin/pm-hibernate"}},
    {"SUSPEND", {"/usr/sbin/pm-suspend"}},
};
} // namespace

int RunProgram(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return -1;
    const auto program = Util::ProcessFactory().FindExecutable(arguments.front());
    if (!program)
    {
        OVIK_LOG(error) << "Could not run " << arguments.front() << ": no such program";
        return -1;
    }
    try
    {
        const Util::Process process(
            Util::Process::ExecutableCommand{*program, {arguments.begin() + 1, arguments.end()}});
        const int code = process.GetExitCode();
        if (process.StartFailed())
            OVIK_LOG(error) << "Could not run " << arguments.front();
        else if (code != 0)
            OVIK_LOG(warning) << arguments.front() << " ended with exit code " << code;
        return process.StartFailed() ? -1 : code;
    }
    catch (const std::exception&)
    {
        // The process layer has logged why.
        return -1;
    }
}

int run_power_command(const std::string& action, const CommandRunner& run)
{
    for (const auto& entry : PowerActions)
        if (action == entry.name)
            return run(entry.arguments);
    return -1;
}
