#include "monitoring/probes/PowerCommands.h"

#include <cstdlib>
#include <cstring>

namespace
{
struct PowerAction
{
    const char* name;
    const char* command;
};

constexpr PowerAction PowerActions[] = {
    {"SHUTDOWN", "shutdown -h -P now"},
    {"HIBERNATE", "/usr/sbin/pm-hibernate"},
    {"SUSPEND", "/usr/sbin/pm-suspend"},
};
} // namespace

int RunSystemCommand(const std::string& command)
{
    return std::system(command.c_str());
}

int run_power_command(const std::string& action, const ShellCommandRunner& run)
{
    for (const auto& entry : PowerActions)
        if (action == entry.name)
            return run(entry.command);
    return -1;
}

bool is_hibernate_available(const ShellCommandRunner& run)
{
    return run("which /usr/sbin/pm-hibernate > /dev/null 2>&1") == 0;
}

bool is_suspend_available(const ShellCommandRunner& run)
{
    return run("which /usr/sbin/pm-suspend > /dev/null 2>&1") == 0;
}
