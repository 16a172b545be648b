#pragma once

#include <chrono>
#include <string>

namespace Core
{
// Server commands whose result the server follows: queued, run one at a time
// on a worker of the handler's own, reported when done and on request, and
// forgotten a day after they finished. No operation throws.
class ITrackableCommandHandler
{
  public:
    virtual ~ITrackableCommandHandler() = default;

    // Ends the worker after the command it runs (stored and reported); no
    // command runs afterwards. Waits at most timeout for the worker to end;
    // false when it still runs then: the handler must outlive it (the agent's
    // stop then ends the process instead of destroying the handler).
    virtual bool Stop(std::chrono::milliseconds timeout) = 0;
    // Registers one RUN_TRACKABLE_COMMAND argument and returns at once.
    virtual void QueueCommand(const std::string& argument) = 0;
    // Sends the state of one command to the server (GET_TRACKABLE_COMMAND_STATUS).
    virtual void ReportCommandStatus(const std::string& commandId) = 0;
    // At most once an hour: forgets commands that finished over 24 hours ago.
    virtual void PurgeExpiredCommands() = 0;
};
} // namespace Core
