#include "updater/System.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char** environ;

namespace Updater
{
const std::vector<std::string> kCommandSearchPath = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                     "/usr/bin",        "/sbin",          "/bin"};

std::string ResolveCommand(const std::string& name, const std::vector<std::string>& searchPath)
{
    if (name.empty())
        return std::string();
    if (name.find('/') != std::string::npos)
        return name;
    for (const std::string& folder : searchPath)
    {
        std::string candidate = folder + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

int SpawnAndWait(const std::vector<std::string>& argv)
{
    const int notStarted = 127 << 8;
    if (argv.empty())
        return notStarted;
    std::string program = ResolveCommand(argv[0], kCommandSearchPath);
    if (program.empty())
        return notStarted;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The daemon may have blocked signals in the thread that started us, or
    // ignored SIGCHLD; neither must reach the commands.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return notStarted;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

DaemonProcess::DaemonProcess(pid_t pid) : m_pid(pid)
{
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        m_pidfd = static_cast<int>(fd);
    else if (errno == ESRCH)
        m_goneAtStart = true;
#endif
}

DaemonProcess::~DaemonProcess()
{
    if (m_pidfd >= 0)
        close(m_pidfd);
}

bool DaemonProcess::Ended() const
{
    if (m_goneAtStart)
        return true;
    if (m_pidfd >= 0)
    {
        // Readable once the process has exited, even while nobody reaped it.
        struct pollfd item = {m_pidfd, POLLIN, 0};
        return poll(&item, 1, 0) > 0;
    }
    return kill(m_pid, 0) != 0 && errno == ESRCH;
}

void DaemonProcess::Kill() const
{
    if (m_goneAtStart)
        return;
#ifdef SYS_pidfd_send_signal
    if (m_pidfd >= 0)
    {
        syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
        return;
    }
#endif
    kill(m_pid, SIGKILL);
}

void Daemonize(const std::string& folder, const std::function<void(int, const std::string&)>& log)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
    {
        log(LOG_ERR, "Failed to detach: no pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid < 0)
    {
        log(LOG_ERR, "Failed to detach: fork failed");
        std::exit(1);
    }
    if (pid > 0)
    {
        // The daemon stops itself once we exit with 0, so that must mean the
        // detached process is really on its way.
        close(ready[1]);
        char byte = 0;
        ssize_t got;
        do
            got = read(ready[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        // The daemon adopts the detached process, and leaves it running at
        // its stop by this number.
        if (got == 1)
            std::printf("%d\n", static_cast<int>(pid));
        std::exit(got == 1 ? 0 : 1);
    }
    close(ready[0]);
    umask(022);
    if (setsid() < 0)
    {
        log(LOG_ERR, "Failed to create a new sid");
        std::exit(1);
    }
    if (chdir(folder.c_str()) != 0)
    {
        log(LOG_ERR, "Failed to change the current working directory");
        std::exit(1);
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
    {
        log(LOG_ERR, "Failed to open /dev/null");
        std::exit(1);
    }
    // dup2 clears close-on-exec on the copies: the commands get /dev/null.
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (null != fd)
            dup2(null, fd);
    }
    if (null > 2)
        close(null);
    ssize_t sent;
    do
        sent = write(ready[1], "1", 1);
    while (sent < 0 && errno == EINTR);
    close(ready[1]);
}

void SystemLog(int priority, const std::string& message)
{
    syslog(priority, "%s", message.c_str());
}
} // namespace Updater
