#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// Long-lived children that the agent talks to over pipes (the remote
// terminal's shells), next to the run-to-completion programs of Process.
namespace Util
{
struct SessionProcess
{
    pid_t pid = -1;
    // Write end of the child's standard input: non-blocking, close-on-exec.
    int input = -1;
    // Read end of the child's standard output and standard error: non-blocking,
    // close-on-exec. The child's own ends stay blocking, so a child that writes
    // faster than the agent reads waits instead of failing with EAGAIN.
    int output = -1;
};

// Starts program (an absolute path, no search) with the arguments after it in a
// session and process group of its own, umask 022, default signal handling,
// the daemon's environment and the two pipes as its only descriptors. Throws
// std::runtime_error naming the failed step; nothing is left open then.
SessionProcess StartSessionProcess(const std::string& program, const std::vector<std::string>& arguments);

// Writes all of data to a non-blocking descriptor, waiting for room at most
// until timeout has passed. False on an error (a reader that is gone) or when
// time ran out; written tells how much went out.
bool WriteWithin(int descriptor, const std::string& data, std::chrono::milliseconds timeout,
                 std::size_t& written);

// True once the child pid has ended (or is no child any more), without
// reaping it: while it stays a zombie its number, its group's, is given to no
// other process.
bool LeaderEnded(pid_t pid);

// Ends the process group led by pid and reaps pid: SIGHUP and SIGTERM to the
// group, up to grace for the leader to end (never blocking), then SIGKILL to
// whatever of the group is left. False when the leader could not be reaped
// within a further grace (a process stuck in the kernel): it is then given up
// to the agent's reaper, which reaps it once it ends.
bool EndProcessGroup(pid_t pid, std::chrono::milliseconds grace);
} // namespace Util
