#pragma once

// A PID namespace of the test's own: the processes the test starts from here
// on (the agent included) live in it, and its first process mounts its /proc
// over the sandbox's, so the agent and the real tools see that namespace
// alone. All of it ends with the object, whoever started what is in it: the
// test's own children there are reaped too, those its helpers started and
// those a process in it made its sibling (a service start of the agent's).
// Numbers are the namespace's own ("inside") for what the agent sees and the
// test's ("outside") for waiting.
//
//   ::Test::PidNamespace space;
//   const auto leader = space.StartSessionLeader(4242, 4242);
//   Agent agent;

#include "tests/support/Processes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Test
{
class PidNamespace
{
  public:
    PidNamespace()
    {
        int ready[2];
        if (unshare(CLONE_NEWPID) != 0 || pipe2(ready, O_CLOEXEC) != 0 ||
            stat("/proc/self/ns/pid_for_children", &m_namespace) != 0)
            throw std::runtime_error("cannot make a PID namespace");
        m_init = fork();
        if (m_init == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char mounted =
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
            if (write(ready[1], &mounted, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char mounted = 0;
        const bool told = read(ready[0], &mounted, 1) == 1;
        close(ready[0]);
        if (m_init < 0 || !told || !mounted)
            throw std::runtime_error("cannot mount the PID namespace's /proc");
    }
    ~PidNamespace()
    {
        // Its first process takes every other one with it, but ends only
        // once each of them is reaped. Its own children it reaps itself; the
        // test's children in it are the test's to reap, and not only those
        // started here: the agent's service starts make the agent's parent,
        // the test, theirs. The machine's /proc again first: the look for
        // them reads the test's numbers.
        kill(m_init, SIGKILL);
        for (const pid_t child : m_children)
            waitpid(child, nullptr, 0);
        umount2("/proc", MNT_DETACH);
        for (;;)
        {
            const pid_t ended = waitpid(m_init, nullptr, WNOHANG);
            if (ended == m_init || (ended < 0 && errno != EINTR))
                break;
            // Children of the test outside the namespace are left to
            // whatever waits for them.
            for (const pid_t child : ChildrenOf(getpid()))
                if (Inside(child))
                    waitpid(child, nullptr, WNOHANG);
            usleep(10 * 1000);
        }
    }
    PidNamespace(const PidNamespace&) = delete;
    PidNamespace& operator=(const PidNamespace&) = delete;

    struct Leader
    {
        pid_t outside = -1;
        pid_t inside = -1;
    };

    // A process that runs "sleep 600" as the user, leading a session of its
    // own as a service or a log-in does when `session`; it ignores SIGTERM
    // when `stubborn`.
    Leader StartSessionLeader(uid_t uid, gid_t gid, bool session = true, bool stubborn = false)
    {
        return Start(
            [=]
            {
                if ((session && setsid() < 0) || setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
                    setuid(uid) != 0)
                    _exit(126);
                if (stubborn)
                    signal(SIGTERM, SIG_IGN);
            });
    }

    // A process of the user that runs "sleep 600" in a session of its own
    // whose controlling terminal is the one at `terminal` ("/dev/pts/3"), as
    // a log-in on it does.
    Leader StartOnTerminal(const std::string& terminal, uid_t uid, gid_t gid)
    {
        const char* path = terminal.c_str();
        return Start(
            [=]
            {
                if (setsid() < 0 || open(path, O_RDWR) < 0 || setgroups(0, nullptr) != 0 ||
                    setgid(gid) != 0 || setuid(uid) != 0)
                    _exit(126);
            });
    }

    // A process of the user that runs "sleep 600" under the number `inside`,
    // which no process may hold: the namespace's next number is set through
    // ns_last_pid by a helper inside it, again while another process takes
    // it first. Its outside number is the helper's, which ends when the
    // placed process does; -1 when it could not be placed.
    Leader StartAt(pid_t inside, uid_t uid, gid_t gid)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        // The helper is the test's child (so that it can be reaped) and the
        // placed process's parent; it writes the placed number, then waits.
        // Made before the fork: the test has threads, and its child may not allocate.
        const std::string last = std::to_string(inside - 1);
        const pid_t helper = fork();
        if (helper == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int attempt = 0; attempt < 1000; ++attempt)
            {
                const int file = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
                if (file < 0 || write(file, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
                    _exit(125);
                close(file);
                const pid_t placed = fork();
                if (placed == 0)
                {
                    if (getpid() != inside)
                        _exit(0);
                    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                        _exit(126);
                    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                    _exit(127);
                }
                if (placed == inside)
                {
                    if (write(report[1], &placed, sizeof placed) != sizeof placed)
                        _exit(125);
                    int status = 0;
                    while (waitpid(placed, &status, 0) < 0 && errno == EINTR)
                    {
                    }
                    _exit(0);
                }
                if (placed > 0)
                    waitpid(placed, nullptr, 0);
            }
            _exit(124);
        }
        close(report[1]);
        Leader leader;
        if (helper > 0)
            m_children.push_back(helper);
        pid_t placed = -1;
        if (read(report[0], &placed, sizeof placed) == sizeof placed && placed == inside)
        {
            leader.outside = helper;
            leader.inside = placed;
        }
        close(report[0]);
        return leader;
    }

  private:
    // A process not reaped yet still tells its namespace.
    bool Inside(pid_t pid) const
    {
        struct stat found = {};
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
        return stat(path.c_str(), &found) == 0 && found.st_dev == m_namespace.st_dev &&
               found.st_ino == m_namespace.st_ino;
    }

    template <typename Prepare> Leader Start(Prepare prepare)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        Leader leader;
        leader.outside = fork();
        if (leader.outside == 0)
        {
            prepare();
            const pid_t own = getpid();
            if (write(report[1], &own, sizeof own) != sizeof own)
                _exit(126);
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(report[1]);
        if (leader.outside > 0)
            m_children.push_back(leader.outside);
        if (read(report[0], &leader.inside, sizeof leader.inside) != sizeof leader.inside)
            leader.inside = -1;
        close(report[0]);
        return leader;
    }

    struct stat m_namespace = {};
    pid_t m_init = -1;
    std::vector<pid_t> m_children;
};
} // namespace Test
