#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Updater
{
// Where the updater reads and writes. The installed program uses the defaults;
// tests point every path into a temporary folder.
struct Paths
{
    std::string stagingDir = "/var/ovik/update";
    // Prefix put before every copied path; empty means the root file system.
    std::string destinationRoot;
    // Present only while systemd runs as the init system.
    std::string systemdRuntimeDir = "/run/systemd/system";
    std::string daemonUnitFile = "/etc/systemd/system/ovik.service";
    std::string watcherUnitFile = "/etc/systemd/system/ovik-watcher.service";
};

// Everything the update does to the machine besides reading and writing files.
// main() wires the real ones; tests record calls and drive a fake clock.
struct Actions
{
    // Runs an argument vector (argv[0] is a program name or path) and returns its
    // wait status, or -1 when no process could be started.
    std::function<int(const std::vector<std::string>& argv)> runCommand;
    // One system-log record at a syslog priority (LOG_INFO, LOG_ERR, ...).
    std::function<void(int priority, const std::string& message)> log;
    std::function<void(unsigned seconds)> sleep;
    // True once the daemon's process has ended (a zombie counts as ended).
    std::function<bool()> daemonEnded;
    // Sends SIGKILL to the daemon's process, and only to it.
    std::function<void()> killDaemon;
};

inline constexpr const char* kProductName = "ovik";
inline constexpr const char* kDaemonUnit = "ovik";
inline constexpr const char* kWatcherUnit = "ovik-watcher";
inline constexpr const char* kPackageFileName = "lupdate.tar.gz";
inline constexpr const char* kVersion = "10.15";
inline constexpr int kBuildNumber = 2025011521;
inline constexpr int kStopProbes = 10;
inline constexpr int kStartAttempts = 5;

// Exit statuses of main() for bad arguments.
inline constexpr int kExitWrongArgumentCount = -2;
inline constexpr int kExitBadProcessId = -3;

struct Arguments
{
    std::string programPath;
    pid_t daemonPid = 0;
};

// Checks the command line: exactly the daemon's program path and its process
// identifier, a plain decimal number above 1 that is not ownPid. Returns 0 and
// fills `out`, or kExitWrongArgumentCount / kExitBadProcessId.
int ParseArguments(int argc, const char* const argv[], pid_t ownPid, Arguments& out);

// printf-style formatting for log records.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs the command and logs a failure with its exit code. Returns the wait status.
int RunCommand(const Actions& actions, const std::vector<std::string>& argv);

bool IsSystemdInstalled(const Paths& paths);

// Waits for the daemon to end: kStopProbes probes a second apart, then SIGKILL
// and as many probes again. False when the process outlived all of that.
bool WaitForDaemonToEnd(const Actions& actions);

// The start attempts: true when one of the start commands succeeded.
bool StartServices(const Paths& paths, const Actions& actions, const std::string& programPath);

// Everything after detaching: stop the daemon, copy the staged tree, start the
// services again. Returns the exit status of the detached process.
int RunUpdate(const Paths& paths, const Actions& actions, const std::string& programPath);
} // namespace Updater
