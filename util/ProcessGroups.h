#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <sys/types.h>

// Every process group of a child the agent is running, so that a stop, orderly
// or not, can end them all. The table is a fixed array of atomics: the SIGTERM
// path reads it while other threads may hold any lock, so neither reading nor
// ending takes a lock or allocates.
namespace Util::ProcessGroups
{
// Room for far more children than the command threads, scripts and terminals
// can run at once.
constexpr std::size_t Capacity = 1024;

// Records the group led by leader (a child in its own group); false when the
// table is full (logged; the child runs unrecorded). When a stop has begun the
// group is killed at once: it was started too late for the stop to see it.
bool Add(pid_t leader);
// Forgets the group of leader; called once the leader has ended and before it
// is reaped: while it runs its group is the stop's to end, whatever it did
// with its output, and an identifier freed by the reap is never signalled.
void Remove(pid_t leader);
// A child that records its own group, as the process layer's do before
// their programs run (RecordFromChild), takes its place in the table before
// it is made: the child, which may make async-signal-safe calls only, then
// needs nothing but a store. NoPlace when the table is full (logged; the
// child runs unrecorded, as Add's).
constexpr std::size_t NoPlace = Capacity;
std::size_t TakePlace();
// The child's, once it leads its own group and is in the work's control
// group, and before its program runs: records its group in its place, then
// reads whether the stop has begun; false when it has, and the program must
// not run. Either the stop signals the group or the child sees the stop, so
// a program that runs is always the stop's to end, and one refused so
// never ran, whatever the moment the stop began. The table and the mark are
// in memory shared with the agent's copies: a child made by a fork (a
// sanitizer turns vfork into one) is seen as one made by vfork, before its
// parent's fork returns. Async-signal-safe. True only once it has noted in
// its place that its program is about to run (ProgramRan).
bool RecordFromChild(std::size_t place);
// Whether the child of the place, once it has ended, got as far as its
// program: one that a signal ended before (the stop's, which signals every
// child it finds, one still being made too) never ran it. True for NoPlace,
// as nothing tells.
bool ProgramRan(std::size_t place);
// Gives the place back once its child has ended (and before it is reaped),
// or when it was never made.
void GivePlaceBack(std::size_t place);
// Once EndAll has begun. Workers read it to tell a child ended by the stop
// from one that failed.
bool Stopping();
// Ends the agent's work, in one of two ways. Where it runs in a control
// group of its own (WorkGroup): SIGTERM to each member, up to grace for the
// group to empty, then the group ends at once. Elsewhere: SIGTERM to every
// recorded group and to all that descends from the agent (the reaper of its
// work's orphans, it has all of it below itself), up to grace for that to
// end, then SIGKILL to the groups and the last kill (KillDescendants). What
// is spared (Spare, and what was handed to another control group: see
// NoteOwnControlGroups) is left alone, and the agent's own group is not
// touched: see EndAgentGroup. Marks the stop first,
// so children recorded afterwards are killed as they start. No locks, no
// allocation while it signals: kill, /proc and control-file reads and
// writes, and the clock. The way is logged once, when the first end is over.
// One end at a time: a caller that comes while one runs cuts its grace to
// its own and returns once that one has ended. Its last kill goes on while
// it finds work, up to EndKillBound: on a loaded machine a pass over
// thousands of processes takes far longer than on an idle one, and an end
// that gave up sooner left the rest of the work running. A last kill cut by
// that bound says so, with the count of what still ran (WorkLeft); one that
// leaves nothing the count finds is an end all the same.
void EndAll(std::chrono::milliseconds grace);
// The hard end's, just before the process ends: the work's group killed,
// SIGKILL to every recorded group, and the last kill, at once, without
// waiting for the end under way, which signals and freezes nothing more;
// nothing it froze is left frozen (up to FreezesOverBound for a freeze under
// way). Marks the stop. False when its last kill's bound passed with work
// still found.
bool KillAllNow();
// Whether the number names no running process: none at all, or one that has
// ended and waits to be reaped. A process whose first thread has ended reads
// as a zombie while its other threads run on: it still runs. No lock, no
// allocation.
bool ProcessEnded(pid_t pid);
// The rule of ProcessEnded for a record read by other means: the state that
// follows the command name in the stat file, and whether the task folder
// lists a thread but the first (asked only of a zombie-looking state).
template <typename OtherThreadListed> bool EndedState(char state, OtherThreadListed otherThreadListed)
{
    return (state == 'Z' || state == 'X') && !otherThreadListed();
}
// The grace of the agent's stops: short, so the whole stop ends well within
// the five seconds a service manager is given to wait.
constexpr std::chrono::milliseconds StopGrace{1500};

// Records a child started in the agent's own group (ownProcessGroup off: the
// run-level tool, which must run while the stop ends every recorded group);
// false when the table is full (logged). Removed once it has ended and before
// it is reaped, as a group is.
bool AddInAgentGroup(pid_t child);
void RemoveInAgentGroup(pid_t child);
// Sends signal to each recorded child in the agent's own group and to what
// descends from the agent there (found through /proc while a recorded child
// runs), one by one; never to the group. No locks, no allocation.
void EndInAgentGroup(int signal);
// EndInAgentGroup, or the whole group when the agent made it
// (AgentGroupMade): one it was started in (a pipeline, a supervisor) holds
// processes that are not its own, even when the agent leads it. No locks, no
// allocation.
void EndAgentGroup(int signal);
// The agent has made the group it leads (its setsid).
void AgentGroupMade();

// A program started to outlive the agent (a detached start, the updater,
// where they descend from the agent: see Process::Supervision::service):
// neither it, nor what descends from it, nor what stays in its session
// while it runs is the stop's, although the agent adopts it. Pinned by its start time; the few
// places are given again once their programs have ended.
void Spare(pid_t pid);
// Notes the agent's own control groups, before any child starts: a
// descendant that is later found in a group of a hierarchy that tracks
// owners (cgroup v2's, a named v1 one) that is neither the agent's own nor
// below it (where the work's is) has been handed to someone else (a service
// manager's scope or unit) and is spared, with what descends from it, by
// every kill of the stop: a recorded group that holds one is not signalled
// whole, its other members are, one by one. A login's session scope, which
// logind makes for a login inside the work (`su -`, `runuser -l`), is no
// hand-over: what runs there is the work's. Until it is called nothing is
// spared so.
void NoteOwnControlGroups();
// Sends signal to the process group led by `group`, as kill(-group) does,
// but for its members that were handed over (see NoteOwnControlGroups):
// they are spared, and the others signalled one by one, all that one look
// over /proc finds, however many. Whether a member
// was signalled; with signal 0, whether a member is left that is not spared
// (a zombie counts as none then). Never group 0 or 1. No lock, no
// allocation.
bool SignalGroup(pid_t group, int signal);
// SIGKILL to the process group led by `group`, as SignalGroup sends it. A
// group with a member handed over is looked at again until none is left but
// what was handed over (a look misses what forks while it runs), for up to
// `bound`; when some are left then, a warning says how many. Whether none
// is left that the signal was for. Not for the stop's signal paths: it logs.
bool KillGroup(pid_t group, std::chrono::milliseconds bound);
// The last kill: SIGKILL to everything that descends from the agent but what
// is spared (and, with sparingAgentGroup, its children in its
// own group and what descends from them), pass after pass over /proc, until a
// pass finds nothing that runs or `bound` has passed (looked at within a pass
// too). A process killed leaves its children to the agent, where the next
// pass finds them, and one found leading a group of its own has the group
// killed with it (but a group a member of which was handed over), so nothing
// can fork its way out (the look for a member handed over that comes first
// takes at most half of what is left of `bound`, so that a next pass comes);
// where no control group holds the work, a last pass over every process by
// its parent finds what a list of children skipped. A process that a
// SIGKILL has reached (pending, or a process of one thread ending), as the
// members of a group killed whole until the kernel has run each one to its
// end, is followed for its children but neither signalled again nor new
// work. Nothing is frozen. No lock, no allocation. False when the bound passed
// while a pass still found work (or before one could look at all of it).
bool KillDescendants(std::chrono::milliseconds bound, bool sparingAgentGroup);
// A count of the work's running processes, as a stop's line gives it: "N",
// or "at least N" where the look was cut short ("an uncounted number of"
// where it was cut before it found any).
struct WorkCount
{
    std::size_t processes = 0;
    // False when the bound cut the look: more may run than were counted.
    bool whole = true;
};
std::ostream& operator<<(std::ostream& out, const WorkCount& count);
// The running processes of the work (what descends from the agent but what
// is spared, and, where the look is whole, what a SIGKILL has reached; with
// sparingAgentGroup, but its children in its own group), for
// a stop's report of what it could not end. One look, for up to `bound`
// (asked after each process read, so at least one is read): on a busy
// machine a look over thousands of processes takes seconds, and the end
// waits for the count before its line. No lock, no allocation.
WorkCount WorkLeft(bool sparingAgentGroup, std::chrono::milliseconds bound);
// The bound of a stop's count of what it could not end (WorkLeft): the hard
// end counts after its kill (LastKillBound) and the wait for a freeze under
// way (FreezesOverBound), before the 50 ms of its line, all within the half
// second it has. A busy machine counts some hundreds of processes within it.
constexpr std::chrono::milliseconds WorkLeftBound{20};
// Calls visit(child, context) with each child of parent, as its threads list
// them (over every process, by its parent, where the kernel lists none). A
// list read while children end may skip one: a caller that must see every
// child reads again until a pass finds nothing new. No lock, no allocation.
void ForEachChild(pid_t parent, void (*visit)(pid_t child, void* context), void* context);
// The bound of the last kill at the stop's later ends (the hard end's, the
// end of the process), which follow EndAll's.
constexpr std::chrono::milliseconds LastKillBound{250};
// The bound of EndAll's last kill, which runs once the grace is over: with
// the grace and the look before it, the end is over well before the hard
// end's time, 4 s after the stop began.
constexpr std::chrono::milliseconds EndKillBound{1500};
// How long the hard end waits for a freeze of the end under way to be over
// before it thaws the group and ends the process.
constexpr std::chrono::milliseconds FreezesOverBound{50};
// How long an end waits for the work's control group to be empty once it has
// killed it (the kernel ends each member within milliseconds).
constexpr std::chrono::milliseconds GroupKillBound{250};

// Forgets every group, every child in the agent's group, the stop, the end's
// list, the agent's group and what is spared (tests).
void ResetForTests();
} // namespace Util::ProcessGroups
