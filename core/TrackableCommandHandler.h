#pragma once

#include "common/ComputerIdSource.h"
#include "core/CommandParameters.h"
#include "core/ITrackableCommandHandler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Core
{
class ICommandExecutor;
class ICoreFactory;
class INetwork;

// One row of the table of trackable commands.
struct TrackableCommandEntry
{
    std::string id;
    CommandType type = CommandType(0);
    std::string parameters;
    std::optional<std::chrono::system_clock::time_point> finishedAt;
    std::optional<bool> outcome;
    std::optional<std::string> output;
    bool started = false;
    bool missingCommand = false;
};

// The decoded argument of RUN_TRACKABLE_COMMAND.
struct TrackableCommand
{
    std::string id;
    CommandType type = CommandType(0); // 0: a server code this agent does not run
    std::string parameters;
};

// Three length-prefixed items: identifier, server command code, parameters.
std::optional<TrackableCommand> DecodeTrackableCommand(const std::string& argument);

class TrackableCommandHandler : public ITrackableCommandHandler
{
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // executor is the holder the daemon fills and empties; it must outlive the
    // handler. clock stands in for the system clock (tests).
    TrackableCommandHandler(const ICoreFactory& factory, const std::shared_ptr<ICommandExecutor>& executor,
                            const ComputerIdSource& computerId, Clock clock = {});
    ~TrackableCommandHandler() override;
    TrackableCommandHandler(const TrackableCommandHandler&) = delete;
    TrackableCommandHandler& operator=(const TrackableCommandHandler&) = delete;

    bool Stop(std::chrono::milliseconds timeout) override;
    // Stop without a bound (the destructor, tests).
    void Stop();
    void QueueCommand(const std::string& argument) override;
    void ReportCommandStatus(const std::string& commandId) override;
    void PurgeExpiredCommands() override;

    // A copy of one entry (tests, diagnostics).
    std::optional<TrackableCommandEntry> Entry(const std::string& id) const;
    // Stop has been asked for (it may still be waiting for the worker).
    bool IsStopping() const;

  private:
    void ProcessCommandQueue();
    void RunWorker();
    TrackableCommandEntry MakeFailedCommandEntry(const std::string& id, const std::string& message) const;
    // Never replaces an entry of the same identifier; the mutex must be held.
    void Insert(TrackableCommandEntry entry);

    std::unique_ptr<INetwork> m_network;
    const std::shared_ptr<ICommandExecutor>& m_executor;
    ComputerIdSource m_computerId;
    Clock m_clock;

    mutable std::mutex m_mutex;
    std::thread m_worker;
    bool m_running = false;
    bool m_stopping = false;
    // The worker's body has returned; it has ended or is ending.
    bool m_workerDone = false;
    std::condition_variable m_workerEnded;
    std::map<std::string, TrackableCommandEntry> m_commands;
    std::chrono::system_clock::time_point m_lastPurge;
};
} // namespace Core
