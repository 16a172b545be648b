#pragma once

#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Test
{
// A file of /proc read with plain calls: its process may go while it is read,
// which a stream reports by throwing from its buffer. Empty when it cannot be
// opened.
std::string ReadProcFile(const std::string& path);
// Processes of this test (its mount namespace) whose command line holds the
// marker (a zombie has none), or only those whose command line starts with it.
std::vector<pid_t> ProcessesWith(const std::string& marker, bool atStart = false);
// The processes whose parent is `parent`; the numbers hold only while the
// parent neither runs nor has ended, as no one else can reap them.
std::vector<pid_t> ChildrenOf(pid_t parent);
// Puts each thread of `child`, a child of the caller not yet reaped, ahead
// of the machine's other work at nice level -10 (the threads it starts later
// inherit it from theirs): for a case about what its agent does, not about
// its share of processors busy with the suite's other cases. False when a
// thread could not be.
bool PutFirst(pid_t child);

// For a test that starts thousands of processes: they would slow every
// other test's looks through /proc on a shared machine. The first call runs
// the current test again, alone, in a process namespace of its own (with a
// /proc of its own) whose first process is a shell that reaps what is left
// to it, and returns true once that run has ended, with a failure when the
// run failed; in that run it returns false, and the test goes on.
bool RanInOwnPidNamespace();

// The machine's turn for a crowd of thousands of processes: each look
// through /proc of every other test's agent walks them, and making and
// ending them takes the processors from the stops that other tests time.
// One crowd at a time on the machine, in whatever namespace and whichever
// pass of the suite it runs (a lock file in /tmp, waited for), so that
// several at once on a small machine do not slow those looks and stops past
// their bounds.
class CrowdTurn
{
  public:
    CrowdTurn();
    ~CrowdTurn();
    CrowdTurn(const CrowdTurn&) = delete;
    CrowdTurn& operator=(const CrowdTurn&) = delete;

  private:
    int m_lock = -1;
};

// Idle processes that are none of the agent's: one process and its sleeping
// children, in a group of their own, made by a test that runs no other thread
// yet, in the machine's crowd turn.
class IdleCrowd
{
  public:
    explicit IdleCrowd(int count);
    ~IdleCrowd();
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;

    bool Ready() const { return m_ready; }

  private:
    CrowdTurn m_turn;
    pid_t m_leader = -1;
    bool m_ready = false;
};

// A two-core machine whose processors are busy: the calling thread is bound
// to two of the processors it may use, so that what it starts from then on
// (an agent and its work) runs on those two, until Release gives the caller
// back its own; Spin then starts two processes that spin there for as long
// as this lives.
class BusyProcessors
{
  public:
    BusyProcessors();
    ~BusyProcessors();
    BusyProcessors(const BusyProcessors&) = delete;
    BusyProcessors& operator=(const BusyProcessors&) = delete;

    bool Bound() const { return m_bound; }
    void Release();
    bool Spin();

  private:
    cpu_set_t m_before{};
    cpu_set_t m_two{};
    std::vector<pid_t> m_spinners;
    bool m_bound = false;
};

// Each test runs in a mount namespace of its own, and so does all it starts,
// the agent and the agent's children included. A process number that a test
// read (from a file, a body, the agent's group) may name another test's
// process by the time it is used, or a thread of one, and the kernel takes a
// thread's number for its whole process. These act only on the test's own
// processes, each pinned by a pid descriptor from the look to the signal.

// True when the signal was sent: `pid` named a process of this test.
bool SignalOwnProcess(pid_t pid, int signal);
// SignalOwnProcess to each member of the process group `group`.
void SignalOwnGroup(pid_t group, int signal);
// No process of this test has the number. One that ended and is not reaped
// yet is still there, whoever's it is: its namespace is gone with it.
bool OwnProcessGone(pid_t pid);
// No process of this test is in the group, reaped or not (as above).
bool OwnGroupGone(pid_t group);
} // namespace Test
