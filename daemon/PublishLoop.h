#pragma once

// The publish loop of the main thread: each cycle registers the computer (in
// full, or only as online) and hands the answer's commands to the dispatcher,
// then sleeps a little longer while the server has nothing to do.

#include "config/Configuration.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Connection;
class ns1__Request;

// The sleep between cycles: the minimum interval, plus a back-off that grows
// by one second after every six cycles without commands, capped at the
// maximum interval.
class PublishSchedule
{
  public:
    // The seconds to sleep after a cycle that took `took` seconds; logs the
    // loop's timing lines.
    int Next(bool commandsArrived, int took, bool logTook, int minInterval, int maxInterval);
    int BackOff() const { return m_backOff; }

  private:
    int m_backOff = 0;
    int m_idleCountdown = 6;
};

// What the loop starts that belongs to other parts of the agent. Each may be
// empty; the loop then leaves that step out.
struct PublishHooks
{
    std::function<void(const std::vector<ns1__Request*>& commands)> Dispatch;
    // Started in the first cycle (true) and every 30 hours (false); says
    // whether it started, and one that did not is asked again next cycle.
    std::function<bool(bool firstCycle)> StartUpdateCheck;
    // More than 10 s after the start, each cycle until it says it started: the
    // syslog profile that asks for the report may arrive later than that.
    std::function<bool()> StartStatusReport;
    // Once, more than 5 s after the start, unless the agent was just updated.
    std::function<void()> SendStartupNotifications;
};
void SetPublishHooks(PublishHooks hooks);

// The loop registers in full at least this often, and sooner when what it
// registers has changed.
constexpr std::chrono::seconds FullRegistrationPeriod{59};

// Asks the server for its settings; the time of the answer, or 0.
std::time_t RefreshServerInfo(Connection& connection);
bool IsFullRegistrationNeeded();
bool RegisterComputerAndDispatch();
bool RegisterOnlineAndDispatch();
// Forgets the last full registration (tests).
void ResetRegistrationState();

// Clears the running flag and wakes every wait of the loop and of the threads
// that sleep through WaitWhileRunning. The first request runs the stop starter,
// or, without one, ends the exchanges under way itself.
void RequestShutdown();
// What the first shutdown request begins at once, whatever holds the main
// thread; run on the requesting thread (the signal's, a command's), so it
// must return at once.
void SetStopStarter(std::function<void()> starter);
// When the first shutdown request came; empty before it. The stop's time
// budget counts from here.
std::optional<std::chrono::steady_clock::time_point> ShutdownRequestTime();
// Sets the running flag unless a shutdown was requested before; the result
// says whether the agent now runs.
bool StartRunning();
// Sleeps up to the given time; false as soon as the agent stops running.
bool WaitWhileRunning(std::chrono::milliseconds duration);

// Runs until g_running is no longer 1. `reload` loads the configuration again
// (true on success) when the file changed.
void RunPublishLoop(std::time_t startTime, bool agentUpdated, std::optional<ConfigFileStamp> configStamp,
                    const std::function<bool()>& reload);
