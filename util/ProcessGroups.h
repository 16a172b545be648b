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
// Forgets the group of leader; called before the leader is reaped, so that an
// identifier freed by the reap is never signalled.
void Remove(pid_t leader);
// Once EndAll has begun. Workers read it to tell a child ended by the stop
// from one that failed.
bool Stopping();
// SIGTERM to every recorded group, up to grace for them to end, then SIGKILL
// to every one of them that is left, members that outlived their leader
// included. Marks the stop first, so children recorded afterwards are killed
// as they start. No locks, no allocation, nothing but kill and the clock.
void EndAll(std::chrono::milliseconds grace);
// The grace of the agent's stops: short, so the whole stop ends well within
// the five seconds a service manager is given to wait.
constexpr std::chrono::milliseconds StopGrace{1500};

// Forgets every group and the stop (tests).
void ResetForTests();
} // namespace Util::ProcessGroups
