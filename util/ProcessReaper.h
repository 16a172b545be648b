#pragma once

#include <mutex>
#include <sys/types.h>

// The agent as the reaper of its descendants' orphans: a process that its work
// leaves behind (a script's background child whose shell ended, a helper
// started from a trap) is re-parented to the agent instead of to init, so it
// descends from the agent for as long as it runs, and the stop reaches it.
// The agent then reaps what it adopts; a child the process layer started is
// reaped by its starter only, which waits for it by number.
namespace Util::ProcessReaper
{
// Held by a start from before its fork until the child is registered: the
// reaper decides under it, so it never takes a new child's exit for an
// orphan's.
class StartHold
{
  public:
    StartHold();
    ~StartHold();
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;

    // The child its starter waits for (nothing for a failed fork).
    void Register(pid_t child);

  private:
    std::unique_lock<std::mutex> m_lock;
};

// waitpid for a registered child; the child leaves the register once it is
// reaped (or when someone else reaped it).
pid_t Reap(pid_t child, int& status, int options = 0);
// A starter that stops waiting for its registered child (it did not end in
// the starter's time) leaves it to the reaper, which reaps it once it ends.
// Its number must be in no table that signals by number by then.
void GiveUp(pid_t child);

// Makes the calling process the reaper of its descendants' orphans and starts
// the thread that reaps those it adopts. SIGCHLD must be blocked in every
// thread (the thread waits for it). False, logged, when the process attribute
// cannot be set: orphans then go to init as before.
bool Start();
// Ends the reaper's thread (the process attribute stays until the exit).
void Stop();
} // namespace Util::ProcessReaper
