#pragma once

// Log-on and log-off notifications. Every 10 s the open sessions are compared
// with those seen before: a new session fires USER_LOGGED_IN and a vanished
// one USER_LOGGED_OUT, once for each status profile that asks for it. The
// sessions open when the watch starts count as known and are never reported
// as log-ons; a session is its login process, so a user who logs on again is
// a new log-on.

#include "data/OsTypes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class NotificationManager;

// Held for a whole cycle of the watch, firing included, and by the command
// that reports the logged-in users, so the two never read the sessions at once.
extern std::mutex g_loggedInUsersMutex;

// Fire the notification of every status profile whose switch is on through the
// given manager; without a manager the records are only built and logged.
void NotifyUserLoggedIn(const Types::LoggedInUser& user, const std::shared_ptr<NotificationManager>& manager);
void NotifyUserLoggedOut(const Types::LoggedInUser& user,
                         const std::shared_ptr<NotificationManager>& manager);
// The same through the agent's manager.
void NotifyUserLoggedIn(const Types::LoggedInUser& user);
void NotifyUserLoggedOut(const Types::LoggedInUser& user);

// The sessions seen so far, by session identifier, each with the record seen
// when it was first noticed.
class UserSessionMap
{
  public:
    using Notify = std::function<void(const Types::LoggedInUser& user)>;

    // Takes the sessions open now as known, without reporting them.
    void Seed(const std::vector<Types::LoggedInUser>& users);
    // One comparison: each new session is reported (in list order) and kept,
    // then each vanished one is reported with its stored record (in identifier
    // order) and forgotten. A known session keeps its first record.
    void Update(const std::vector<Types::LoggedInUser>& users, const Notify& loggedIn,
                const Notify& loggedOut);
    std::size_t Size() const { return m_sessions.size(); }

  private:
    std::map<std::int32_t, Types::LoggedInUser> m_sessions;
};

// Owns the watching thread; Stop wakes it from its pause and joins it.
class UserLoginLogoutThread
{
  public:
    struct Sources
    {
        // False ends the thread: the agent stops, or its data source is gone or stopped.
        std::function<bool()> available;
        // The open sessions; empty when they could not be read (the cycle then
        // changes nothing).
        std::function<std::optional<std::vector<Types::LoggedInUser>>()> users;
        UserSessionMap::Notify loggedIn;
        UserSessionMap::Notify loggedOut;
    };
    // The agent's own: the data source's operating-system collector (the utmpx
    // database) and the process-wide notification manager.
    static Sources AgentSources();

    explicit UserLoginLogoutThread(Sources sources,
                                   std::chrono::milliseconds period = std::chrono::seconds(10));
    ~UserLoginLogoutThread();
    UserLoginLogoutThread(const UserLoginLogoutThread&) = delete;
    UserLoginLogoutThread& operator=(const UserLoginLogoutThread&) = delete;

    void Start();
    void Stop();
    // True once the thread has ended on its own or was stopped.
    bool WaitUntilEnded(std::chrono::milliseconds timeout);

  private:
    void Run();

    Sources m_sources;
    std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_ended = false;
    std::thread m_thread;
};

// The agent's thread, started once after the first collection pass and
// stopped at shutdown before the services it reads are destroyed.
void StartUserLoginLogoutThread();
void StopUserLoginLogoutThread();
