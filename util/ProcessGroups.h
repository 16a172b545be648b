#pragma once

#include <chrono>
#include <cstddef>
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
// Once EndAll has begun. Workers read it to tell a child ended by the stop
// from one that failed.
bool Stopping();
// SIGTERM to every recorded group and to every descendant of its members that
// left it (a group or session of its own: setsid, job control), up to grace
// for them to end, then SIGKILL to every one of them that is left, members
// that outlived their leader included. Descendants are found by reading
// /proc before each signal, a process pinned by its start time so that a
// reused number is never signalled. Marks the stop first, so children
// recorded afterwards are killed as they start. No locks, no allocation:
// kill, /proc reads and the clock. The two looks through /proc add a few
// milliseconds per hundred processes to the grace, at most 250 ms each.
void EndAll(std::chrono::milliseconds grace);
// The grace of the agent's stops: short, so the whole stop ends well within
// the five seconds a service manager is given to wait.
constexpr std::chrono::milliseconds StopGrace{1500};

// Forgets every group and the stop (tests).
void ResetForTests();
} // namespace Util::ProcessGroups
