#pragma once

// The single gate through which every notification leaves the computer.
// Fire drops a record in maintenance mode or while its identifier is active
// on the server (events excepted), queues it for the server unless the server
// path is switched off or blocked, and copies its text to the syslog server
// when the group policy asks for one. Each queued record is sent by a thread
// of its own; a successful send makes its identifier active until the server
// resumes it.
//
//   auto manager = std::make_shared<NotificationManager>();
//   manager->FetchExistingNotifications(computerId);
//   manager->Fire(record);

#include "monitoring/NotificationRecord.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NotificationManager
{
  public:
    // Nanoseconds since the epoch on the wall clock; tests pass their own.
    using Clock = std::function<std::int64_t()>;

    explicit NotificationManager(Clock clock = {});
    // Discards what is still queued, waits a little for the sends in flight
    // and joins their threads; a sender that outlasts the wait is left to go
    // on alone: it keeps the shared state alive and touches nothing else of
    // the manager.
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // False switches the server path off until Allow.
    void SetAllowed(bool allowed);
    // Nothing is queued for this many seconds from now (the syslog copy goes on).
    void BlockFor(std::int64_t seconds);
    // Server path open again, any block lifted.
    void Allow();

    // Whether a record fired now would be queued for the server.
    bool QueuesForServer() const;

    void ResumeNotification(const std::string& identifier);
    void ResumeAllNotifications();
    void MarkActive(const std::vector<std::string>& identifiers);
    bool IsActive(const std::string& identifier) const;
    std::size_t ActiveCount() const;

    // False when the record was dropped (maintenance mode, or an active
    // condition); true otherwise, also when the server path did not take it.
    bool Fire(const NotificationRecord& record);

    // Asks the server once, on a thread of the manager, which notifications it
    // already holds for this computer, and marks them active.
    void FetchExistingNotifications(const std::string& computerId);

    // Waits until no thread of the manager runs; false on time-out.
    bool WaitForIdle(std::chrono::milliseconds timeout) const;
    // Threads of every manager still running, those that outlived theirs included (tests).
    static std::size_t LiveThreads();
    // How long the destructor waits for sends in flight.
    void SetShutdownWait(std::chrono::milliseconds wait);

    struct Shared;

  private:
    void Queue(const NotificationRecord& record);
    bool StartThread(std::function<void(const std::shared_ptr<Shared>&)> body);

    std::shared_ptr<Shared> m_shared;
    Clock m_clock;
    std::chrono::milliseconds m_shutdownWait{10000};
};
