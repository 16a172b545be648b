#pragma once

// The agent's stop, from the first signal or request to the end of the
// process; the order and the times of its parts are told in Stop.cpp.

#include <chrono>

namespace Stop
{
using Clock = std::chrono::steady_clock;

// The process has ended by this long after the first signal or request,
// whatever holds the stop: a service manager kills what is left 5 s after
// its signal.
constexpr std::chrono::milliseconds HardEnd{4500};
// When the hard end begins: its kill, its log line and the process's end
// took up to 490 ms on two cores running eight agents' stops at once.
constexpr std::chrono::milliseconds HardEndBegins = HardEnd - std::chrono::milliseconds(500);
// The orderly stop's waits for its threads end by this long after it, so
// that its own end of the process comes before the hard end.
constexpr std::chrono::milliseconds WaitBudget{3750};
// The script outbox's last write of what it holds in memory is done by then,
// so that its line (written, or lost) is the one the log ends with; the
// process's own end takes a few ms after it.
constexpr std::chrono::milliseconds LastWriteEnd = HardEndBegins - std::chrono::milliseconds(150);
// The results of the scripts the stop ended are kept by then, and the
// deliveries in flight have ended (or are cut); nothing of the stop's end
// waits past it but the last write, which has the rest (a busy wait of the
// store, and a few hundred records held).
constexpr std::chrono::milliseconds PendingResultsEnd = LastWriteEnd - std::chrono::milliseconds(400);

// Notes the stop's start (the earliest time given counts) and, the first
// time, starts the thread of the hard end. Returns the start. Does nothing
// but note the time once Close has run.
Clock::time_point Begin(Clock::time_point requested);
// The stop's start, or now when none has begun.
Clock::time_point StartTime();

// The orderly stop's starter (SIGINT, SIGUSR1, SIGABRT, a request): runs on
// the requesting thread, so it only begins the stop and starts the stop's own
// thread, which ends every exchange, queue and child.
void Start();
// The main thread's first step of the orderly stop: the stop is started if
// it was not, and the children's end waited for until `until` (false when it
// still runs then). Without a thread of the stop's own it is run here.
bool EndChildren(Clock::time_point until);

// The orderly stop's release of the identity lock. It and the SIGTERM path
// exclude each other: a SIGTERM that comes meanwhile waits for it, and one
// that came before ends the process while this call waits.
void ReleaseDeviceIdentity();
// Ends the process at once with status 0, for a stop that cannot wait for
// its threads any longer: the children's end (joining the one under way),
// the identity lock released, the log flushed, no process-wide destructor
// run under the threads that are left. Waits for a SIGTERM path in progress,
// which ends the process itself; the hard end bounds both.
[[noreturn]] void EndProcessNow();
// The SIGTERM path's: holds the identity lock for good, so that no orderly
// release runs beside the path's end.
void HoldIdentityForGood();
// The SIGTERM path's end, the identity lock held: as EndProcessNow.
[[noreturn]] void EndHoldingIdentity();

// Before the daemon returns from its run, orderly stop or failed start-up:
// the stop's thread is joined, the hard end's cancelled and joined, and no
// stop begins a thread afterwards (the process-wide destructors would run
// under it).
void Close();
} // namespace Stop
