#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs body in a child process in which the given system calls fail with
// ENOSYS, as pidfd_open does on kernels before 5.3 and under filters that
// refuse it:
//
//   const int status = ::Test::RunWithout({SYS_pidfd_open}, [&] { KillProcess(pid, 300ms); });
//   EXPECT_EQ(status, 0);
//
// The result is the child's wait status: 0 when body returned, exit code 98
// when the filter could not be set up, 97 when body threw. Fork from a test
// with no other threads running.
namespace Test
{
inline int RunWithout(const std::vector<long>& calls, const std::function<void()>& body)
{
    const pid_t pid = fork();
    if (pid != 0)
    {
        int status = -1;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return status;
    }
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long call : calls)
    {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(98);
    try
    {
        body();
    }
    catch (...)
    {
        _exit(97);
    }
    _exit(0);
}
} // namespace Test
