#include "updater/Updater.h"

#include "updater/AgentUnitPatch.h"
#include "updater/TreeCopy.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>

namespace Updater
{
namespace
{
std::string JoinCommand(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& arg : argv)
    {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

// Exit code of a wait status for the log; a signal shows as 128 + its number,
// as a shell reports it.
int ExitCode(int status)
{
    if (status == -1)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xff;
}

void StopDaemon(const Paths& paths, const Actions& actions, bool systemd)
{
    if (systemd)
    {
        PatchAgentServiceFile(paths, actions);
        actions.log(LOG_INFO, "Stopping systemd service");
        RunCommand(actions, {"systemctl", "stop", kDaemonUnit});
    }
    else
    {
        actions.log(LOG_INFO, "Killing daemon");
    }
}
} // namespace

std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        return std::string();
    if (static_cast<size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    return text;
}

int ParseArguments(int argc, const char* const argv[], pid_t ownPid, Arguments& out)
{
    if (argc != 3)
        return kExitWrongArgumentCount;
    const char* text = argv[2];
    if (text[0] == '\0')
        return kExitBadProcessId;
    for (const char* p = text; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9')
            return kExitBadProcessId;
    }
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // 0, 1 (init) and our own identifier would send the stop signals to the wrong
    // process, or to a whole process group.
    if (errno == ERANGE || *end != '\0' || value <= 1 || value > INT_MAX || value == ownPid)
        return kExitBadProcessId;
    out.programPath = argv[1];
    out.daemonPid = static_cast<pid_t>(value);
    return 0;
}

int RunCommand(const Actions& actions, const std::vector<std::string>& argv)
{
    int status = actions.runCommand(argv);
    if (status != 0)
        actions.log(LOG_ERR, Format("Failed to execute '%s': error code %d", JoinCommand(argv).c_str(),
                                    ExitCode(status)));
    return status;
}

bool IsSystemdInstalled(const Paths& paths)
{
    struct stat st;
    return stat(paths.systemdRuntimeDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WaitForDaemonToEnd(const Actions& actions)
{
    for (int probe = 0; probe < kStopProbes; ++probe)
    {
        if (actions.daemonEnded())
            return true;
        actions.sleep(1);
    }
    actions.log(LOG_WARNING, "The daemon did not stop; killing it");
    actions.killDaemon();
    for (int probe = 0; probe < kStopProbes; ++probe)
    {
        if (actions.daemonEnded())
            return true;
        actions.sleep(1);
    }
    return actions.daemonEnded();
}

bool StartServices(const Paths& paths, const Actions& actions, const std::string& programPath)
{
    const std::string fallbackText = std::string("/usr/sbin/") + kProductName + "d";
    int status = 0;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        if (IsSystemdInstalled(paths))
        {
            actions.log(LOG_INFO, "Enabling services and reloading systemd");
            RunCommand(actions, {"chmod", "644", paths.watcherUnitFile});
            RunCommand(actions, {"chmod", "644", paths.daemonUnitFile});
            RunCommand(actions, {"systemctl", "enable", kWatcherUnit});
            RunCommand(actions, {"systemctl", "enable", kDaemonUnit});
            RunCommand(actions, {"systemctl", "daemon-reload"});
            actions.log(LOG_INFO, "Restart the daemons via systemd");
            RunCommand(actions, {"systemctl", "restart", kWatcherUnit});
            if ((status = RunCommand(actions, {"systemctl", "restart", kDaemonUnit})) == 0)
                return true;
            actions.log(LOG_ERR, "Could not start the daemon via systemd");
            actions.log(LOG_ERR, "Start the daemon via 'service' command");
            if ((status = RunCommand(actions, {"service", kDaemonUnit, "start"})) == 0)
                return true;
            actions.log(LOG_ERR, "Could not start the daemon via 'service' command");
            actions.log(LOG_ERR, "Start the daemon service via " + fallbackText);
        }
        else
        {
            actions.log(LOG_INFO, "Start the daemon via 'service' command");
            if ((status = RunCommand(actions, {"service", kDaemonUnit, "start"})) == 0)
                return true;
            actions.log(LOG_ERR, "Could not start the daemon via 'service' command");
            actions.log(LOG_ERR, "Start the daemon via " + fallbackText);
        }
        if ((status = RunCommand(actions, {programPath})) == 0)
            return true;
        if (attempt == kStartAttempts - 1)
        {
            actions.log(LOG_ERR, Format("Could not start the daemon after %d retries. Error code %d",
                                        kStartAttempts - 1, ExitCode(status)));
            break;
        }
        actions.log(LOG_ERR, Format("Could not start the daemon. Retry %d", attempt + 1));
        actions.sleep(1);
    }
    return false;
}

int RunUpdate(const Paths& paths, const Actions& actions, const std::string& programPath)
{
    StopDaemon(paths, actions, IsSystemdInstalled(paths));

    int exitStatus = 0;
    // Copying over a daemon that still runs could mix old and new files in its
    // view, so nothing is copied unless its process is gone.
    if (!WaitForDaemonToEnd(actions))
    {
        actions.log(LOG_ERR, "The daemon's process did not end; the update is not copied");
        exitStatus = 1;
    }
    else
    {
        int result = CopyTree(paths, actions);
        if (result != kCopyOk)
        {
            actions.log(LOG_ERR, Format("Error while copying update %d", result));
            exitStatus = 1;
        }
    }
    // Even after a failed copy, so the agent is never left stopped.
    StartServices(paths, actions, programPath);
    return exitStatus;
}
} // namespace Updater
