#pragma once

// The agent keeps itself up to date: it asks the server for a newer version,
// downloads the package over HTTPS, checks its MD5 digest, unpacks it into the
// staging folder, installs the new updater from it and hands over to that
// updater, which stops this daemon, copies the staged tree over "/" and starts
// the new agent.
//
// The running agent uses DaemonUpdateEnvironment(); tests fill an
// UpdateEnvironment of their own to point the run at their folders, their
// server's CA and a stand-in for the updater.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Connection;

namespace Util
{
class IFileDownloader;
} // namespace Util

struct UpdatePaths
{
    std::filesystem::path stagingFolder = "/var/ovik/update";
    std::filesystem::path installedUpdater = "/usr/sbin/ovik-update";

    std::filesystem::path Package() const { return stagingFolder / "lupdate.tar.gz"; }
    std::filesystem::path StagedUpdater() const { return stagingFolder / "usr/sbin/ovik-update"; }
};

// The result of starting the updater: whether its first process could be run,
// and its exit status (0 once the updater has detached).
struct UpdaterStart
{
    bool started = false;
    int exitCode = -1;
};

// What one update run needs of the daemon. Every function must be set.
struct UpdateEnvironment
{
    UpdatePaths paths;
    std::function<bool()> autoUpdateEnabled;
    std::function<std::unique_ptr<Connection>()> createConnection;
    std::function<std::unique_ptr<Util::IFileDownloader>()> createDownloader;
    // Proxy settings of the download; an empty host means none.
    std::function<void(std::string& host, std::uint16_t& port, std::string& user, std::string& password)>
        proxy;
    // Runs the updater's first process with the argument vector and waits for it.
    std::function<UpdaterStart(const std::string& program, const std::vector<std::string>& arguments)>
        startUpdater;
    // What the package may unpack to: a few bytes of gzip can claim gigabytes.
    std::uint64_t maxUnpackedBytes = 512ull * 1024 * 1024;
    // The package itself is bounded the same, so a server streaming without end
    // cannot fill the disk.
    std::uint64_t maxPackageBytes = 512ull * 1024 * 1024;
    std::string programPath;
    std::int32_t pid = 0;
    // The single-instance lock: released while the updater takes over, taken
    // again when it could not be started.
    std::function<void()> releaseLock;
    std::function<bool()> retakeLock;
    // The updater runs: stop the agent without a shutdown notification.
    std::function<void()> handOver;
    // The lock could not be taken back: stop the agent in order.
    std::function<void()> stop;
    // False once the agent is stopping: no updater is started then, and a
    // download under way is broken off.
    std::function<bool()> isRunning;
};

// One update run. `requested` is true for CHECK_FOR_UPDATES, which ignores the
// automatic-update switch. True only when nothing was done because another
// run was active; false in every other case.
bool UpdateAgent(bool requested, const UpdateEnvironment& environment);

// Whether systemd-run, asked for the updater's scope `unit`, exited with
// `exitCode` and the output `output` because the service manager refused it
// (or could not be asked), before any updater started.
bool UpdaterScopeRefused(int exitCode, const std::string& output, const std::string& unit);

// The environment of the running agent: fixed paths, the configuration, the
// process layer and the daemon's process-wide state.
UpdateEnvironment DaemonUpdateEnvironment();

// Starts the periodic run on a command thread; after a run that was not the
// first cycle's (and was not skipped), the server settings are refreshed.
// False when it could not start.
bool StartPeriodicUpdateCheck(bool firstCycle);
