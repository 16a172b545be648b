#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

// The control group of the agent's work, where the kernel can make one: every
// child the process layer starts joins it between its fork and its exec, and
// all that descends from it stays there, whatever it does with its parents,
// groups and sessions, so that the stop ends it at once, as the service
// manager ends a unit. A child of the agent's own group (the run-level tool),
// the updater and the detached starts stay outside it. Where no group can be
// made (a read-only cgroup file system, as in many containers) the stop looks
// for the work through /proc instead (ProcessGroups).
namespace Util::WorkGroup
{
enum class Way
{
    // No group: the work found through /proc, and the last kill.
    Looks,
    // A cgroup v1 freezer group: frozen, each member killed, thawed.
    Freezer,
    // A cgroup v2 group: cgroup.kill.
    Version2,
};

// The folders of the agent's own group in each hierarchy that can hold the
// work's (empty where there is none), from the texts of /proc/self/mountinfo
// and /proc/self/cgroup.
struct Places
{
    std::string version2;
    std::string freezer;
};
Places FindPlaces(const std::string& mountInfo, const std::string& ownGroups);

// Makes the work's group under the agent's own, in the first hierarchy where
// one can be made and a child can join it, after ending what a group left by
// an earlier run of the agent still holds; logs the way. Once, before any
// child starts.
Way Make();
// The way Make took (Looks before it).
Way TheWay();
// How the log names a way.
const char* WayText(Way way);

// In the child, between its fork and its exec: joins the group, if there is
// one. Async-signal-safe; a failure leaves the child in the agent's group,
// where the last kill at the stop still reaches it.
void JoinFromChild();

// Sends signal to each member, the group frozen while they are listed, so
// that none starts another unseen. No lock, no allocation.
void SignalEach(int signal);
// Whether any member still runs. No lock, no allocation.
bool Populated();
// Ends every member at once, and waits up to bound for them to be gone; true
// when none is left. No lock, no allocation.
bool KillAll(std::chrono::milliseconds bound);
// The freezer way's, before the group is ended: each member that handedOver
// names (one a service manager took into a group of its own: see
// ProcessGroups::NoteOwnControlGroups) leaves the work's group for the
// agent's own, where the group's end does not reach it. In cgroup v2 such a
// move has already taken it out. No lock, no allocation.
void LetGo(bool (*handedOver)(pid_t));
// The hard end's: every member gets SIGKILL at once, without a wait, and no
// other end freezes the group from here on (their signals and kills stop).
// No lock, no allocation.
void KillAllFinal();
// The hard end's last step before the process ends: waits up to bound for
// the freezes under way to be over, then thaws the group, so that no member
// is left frozen, to die only once thawed. No lock, no allocation.
void LeaveNothingFrozen(std::chrono::milliseconds bound);
// Removes the group once it is empty, at the agent's end. No allocation.
void Remove();
// Forgets the group, removed first (tests).
void ResetForTests();
} // namespace Util::WorkGroup
