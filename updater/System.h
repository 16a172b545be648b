#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Updater
{
// Folders searched for a command given by name. Fixed, so the updater never runs
// a program found through an inherited PATH.
extern const std::vector<std::string> kCommandSearchPath;

// The program a command name stands for: a name with a slash as it is, otherwise
// the first executable file of that name in `searchPath`; "" when none.
std::string ResolveCommand(const std::string& name, const std::vector<std::string>& searchPath);

// Starts argv without a shell and waits for it. Returns the wait status; a program
// that cannot be found or started gives exit status 127 (as a shell would).
int SpawnAndWait(const std::vector<std::string>& argv);

// The daemon's process, pinned by a pidfd where the kernel has one, so a probe or
// SIGKILL can never reach a process that later reuses the identifier.
class DaemonProcess
{
  public:
    explicit DaemonProcess(pid_t pid);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool Ended() const;
    void Kill() const;

  private:
    pid_t m_pid;
    int m_pidfd = -1;
    bool m_goneAtStart = false;
};

// Detaches from the caller: forks, and the first process exits with 0 once the
// child has its own session, umask 022, `folder` as working directory and
// /dev/null as standard streams; with 1 when the child failed to get there.
// Returns only in the child. Failures go to `log`.
void Daemonize(const std::string& folder, const std::function<void(int, const std::string&)>& log);

// Writes one record to the system log (already opened with openlog).
void SystemLog(int priority, const std::string& message);
} // namespace Updater
