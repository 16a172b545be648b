// ovik-update: installs the agent version the daemon has staged in
// /var/ovik/update. Started by the daemon as "ovik-update <program> <pid>".
#include "updater/System.h"
#include "updater/Updater.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace
{
// Whatever the daemon's thread had blocked or ignored must not leak into the
// updater's own waiting and into the commands it runs.
void ResetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
}
} // namespace

int main(int argc, char* argv[])
{
    Updater::Arguments arguments;
    int status = Updater::ParseArguments(argc, argv, getpid(), arguments);
    if (status != 0)
    {
        std::fprintf(stderr, "usage: ovik-update <daemon program path> <daemon process id>\n");
        return status;
    }
    ResetSignals();
    // Pinned before detaching, while the daemon surely still runs.
    Updater::DaemonProcess daemon(arguments.daemonPid);

    static const std::string identity = std::string(Updater::kProductName) + "-update";
    openlog(identity.c_str(), 0, LOG_DAEMON);
    syslog(LOG_INFO, "Started Ovik Updater version %s (%d)", Updater::kVersion, Updater::kBuildNumber);

    const Updater::Paths paths;
    if (chdir(paths.stagingDir.c_str()) != 0)
    {
        syslog(LOG_ERR, "Failed to change the current update directory");
        closelog();
        return 1;
    }
    Updater::Daemonize(paths.stagingDir, Updater::SystemLog);

    Updater::Actions actions;
    actions.runCommand = Updater::SpawnAndWait;
    actions.log = Updater::SystemLog;
    actions.sleep = [](unsigned seconds) { sleep(seconds); };
    actions.daemonEnded = [&daemon] { return daemon.Ended(); };
    actions.killDaemon = [&daemon] { daemon.Kill(); };
    status = Updater::RunUpdate(paths, actions, arguments.programPath);
    closelog();
    return status;
}
