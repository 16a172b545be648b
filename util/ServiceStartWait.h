#pragma once

// The end of a service start's intermediate: it waits for the program it
// started, writes the program's wait status, and ends once the agent lets it
// go (or has ended); until then its number, which names the program's group,
// is no other process's. Raw calls alone: the agent's intermediate is a copy
// made by a raw clone (util/Process.cpp), and ovik-start (daemon/start) runs
// the same end after its exec.

#include <cerrno>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace Util
{
[[noreturn]] inline void EndServiceStart(pid_t program, int statusPipe, int releasePipe)
{
    int status = 0;
    while (::syscall(SYS_wait4, program, &status, 0, nullptr) < 0 && errno == EINTR)
    {
    }
    ::syscall(SYS_write, statusPipe, &status, sizeof status);
    ::syscall(SYS_close, statusPipe);
    char byte = 0;
    while (::syscall(SYS_read, releasePipe, &byte, 1) != 0 && errno == EINTR)
    {
    }
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}
} // namespace Util
