#include "monitoring/NotificationManager.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "monitoring/NotificationTemplates.h"
#include "monitoring/SyslogSender.h"
#include "policy/GroupPolicyStore.h"
#include "soap/client/Connection.h"
#include "util/LogText.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

// The server must read each template as its enumerator of the same name.
static_assert(ns1__NotificationTemplate__ErrorMessage == 77);
static_assert(ns1__NotificationTemplate__LowStorageSpace == 83);
static_assert(ns1__NotificationTemplate__LowStorageSpaceSystem == 280);
static_assert(ns1__NotificationTemplate__HighCPUUsage == 132);
static_assert(ns1__NotificationTemplate__HighPing == 114);
static_assert(ns1__NotificationTemplate__HighPingNote == 116);
static_assert(ns1__NotificationTemplate__LastPingTime == 115);
static_assert(ns1__NotificationTemplate__LowCPUUsage == 17);
static_assert(ns1__NotificationTemplate__LowMemory == 128);
static_assert(ns1__NotificationTemplate__PingError == 118);
static_assert(ns1__NotificationTemplate__PingSuccess == 117);
static_assert(ns1__NotificationTemplate__PortClosed == 51);
static_assert(ns1__NotificationTemplate__ProcessUsage == 127);
static_assert(ns1__NotificationTemplate__ProcessUsagePercentage == 133);
static_assert(ns1__NotificationTemplate__ServiceNotStarted == 37);
static_assert(ns1__NotificationTemplate__ServiceStopped == 39);
static_assert(ns1__NotificationTemplate__ServiceMissed == 304);
static_assert(ns1__NotificationTemplate__Shutdown == 6);
static_assert(ns1__NotificationTemplate__Startup == 18);
static_assert(ns1__NotificationTemplate__SSLExpired == 7);
static_assert(ns1__NotificationTemplate__SSLExpiredToday == 8);
static_assert(ns1__NotificationTemplate__SSLExpiredYesterday == 9);
static_assert(ns1__NotificationTemplate__SSLExpires == 12);
static_assert(ns1__NotificationTemplate__SSLExpiresTomorrow == 11);
static_assert(ns1__NotificationTemplate__TopProcesses == 129);
static_assert(ns1__NotificationTemplate__UserLoggedIn == 21);
static_assert(ns1__NotificationTemplate__UserLoggedOut == 32);
static_assert(ns1__NotificationTemplate__WebsiteUnavailable == 13);
static_assert(ns1__NotificationTemplate__Empty == 25);
static_assert(ns1__NotificationPriority__CRITICAL == 0 && ns1__NotificationPriority__LOW == 3);

struct NotificationManager::Shared
{
    std::atomic<bool> allowed{true};
    std::atomic<bool> blocked{false};
    std::atomic<std::int64_t> blockStart{0};
    std::atomic<std::int64_t> blockSeconds{0};
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::set<std::string> activeIdentifiers;
    std::deque<NotificationRecord> pending;
    std::size_t threads = 0;
    // The senders are joined, not detached: a thread counted out still frees
    // what it captured and runs its thread-exit clean-up (the TLS library's
    // among it), which must not overlap the process's exit. A sender lists
    // itself in ended as it finishes; its handle is joined after that.
    std::vector<std::thread> handles;
    std::vector<std::thread::id> ended;

    // Moves out the handles of the threads that have finished (under mutex).
    std::vector<std::thread> TakeEnded()
    {
        std::vector<std::thread> done;
        for (auto it = handles.begin(); it != handles.end();)
        {
            const auto listed = std::find(ended.begin(), ended.end(), it->get_id());
            if (listed == ended.end())
            {
                ++it;
                continue;
            }
            ended.erase(listed);
            done.push_back(std::move(*it));
            it = handles.erase(it);
        }
        return done;
    }
};

namespace
{
constexpr std::int64_t NanosecondsPerSecond = 1000000000;
std::atomic<std::size_t> g_liveThreads{0};

// Each has finished its body and counted itself out: the joins are short.
void JoinAll(std::vector<std::thread>& threads)
{
    for (auto& thread : threads)
    {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
}
// A rendered message is longer than most outside texts; its line breaks are
// escaped like the rest, so that it stays one record.
constexpr std::size_t LogTextLimit = 4096;

std::string ForLog(const std::string& text)
{
    return Util::LogSafeText(text, LogTextLimit);
}

std::int64_t SystemNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ns1__NotificationPriority ServerPriority(NotificationPriority priority)
{
    const auto value = static_cast<std::int32_t>(priority);
    if (value < 0 || value > 3)
        return ns1__NotificationPriority__NORMAL;
    return static_cast<ns1__NotificationPriority>(3 - value);
}

void SendNotificationRecord(NotificationManager::Shared& shared, const NotificationRecord& record)
{
    ns1__Notification notification;
    notification.Id = 0;
    std::string identifier = record.identifier;
    std::string computerIdentifier = record.computerIdentifier;
    std::string parameters = record.parametersText;
    notification.Identifier = &identifier;
    notification.Priority = ServerPriority(record.priority);
    notification.DateTime = static_cast<time_t>(record.time / NanosecondsPerSecond);
    notification.ComputerIdentifier = &computerIdentifier;
    notification.Read = false;
    notification.NotificationParametersString = &parameters;
    notification.Active = false;
    notification.WorkflowExecutionId = 0;

    // Owned here; the SOAP objects only point at them.
    std::deque<ns1__ArrayOfString> parameterLists;
    std::deque<ns1__NotificationMessage> messages;
    ns1__ArrayOfNotificationMessage messageList;
    for (const NotificationMessagePart& part : record.parts)
    {
        parameterLists.emplace_back();
        parameterLists.back().string = part.parameters;
        messages.emplace_back();
        ns1__NotificationMessage& message = messages.back();
        message.MessageType = part.messageType == NotificationMessagePart::Message ? ns1__MessageType__Message
                                                                                   : ns1__MessageType__Title;
        message.NotificationTemplate =
            static_cast<ns1__NotificationTemplate>(NotificationTemplateServerValue(part.messageTemplate));
        message.ControlValue = part.controlValue;
        message.Parameters = &parameterLists.back();
        message.NewLine = part.newLine;
        messageList.NotificationMessage.push_back(&message);
    }
    if (!record.parts.empty())
        notification.NotificationMessages = &messageList;

    bool sent = false;
    std::string error;
    try
    {
        auto connection = std::make_unique<Connection>();
        sent = connection->sendNotification(&notification);
        if (!sent)
            error = connection->getLastError();
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    if (!sent)
    {
        // Not retried: the next firing of the condition sends it again.
        OVIK_LOG(error) << "Error sending notification: " << ForLog(error);
        return;
    }
    OVIK_LOG(debug) << "Notification sent with id: " << ForLog(record.identifier) << ": "
                    << ForLog(FormatNotificationMessage(record));
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.activeIdentifiers.insert(record.identifier);
}

void SenderThread(const std::shared_ptr<NotificationManager::Shared>& shared)
{
    std::optional<NotificationRecord> record;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->stopping || shared->pending.empty())
            return;
        record.emplace(std::move(shared->pending.front()));
        shared->pending.pop_front();
    }
    SendNotificationRecord(*shared, *record);
}

void ExistingNotificationsThread(const std::shared_ptr<NotificationManager::Shared>& shared,
                                 const std::string& computerId)
{
    if (shared->stopping)
        return;
    std::vector<std::string> identifiers;
    std::size_t count = 0;
    try
    {
        auto connection = std::make_unique<Connection>();
        const std::vector<ns1__Notification*> list =
            connection->getCurrentNotificationsForComputer(computerId);
        if (list.empty())
        {
            if (!connection->getLastError().empty())
                OVIK_LOG(error) << "Could not get existing notifications: "
                                << ForLog(connection->getLastError());
            return;
        }
        count = list.size();
        for (const ns1__Notification* notification : list)
            if (notification && notification->Identifier)
                identifiers.push_back(*notification->Identifier);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Could not get existing notifications: " << ForLog(e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->stopping)
            return;
        shared->activeIdentifiers.insert(identifiers.begin(), identifiers.end());
    }
    OVIK_LOG(debug) << "Got " << count << " existing notification(s).";
}
} // namespace

NotificationManager::NotificationManager(Clock clock)
    : m_shared(std::make_shared<Shared>()), m_clock(clock ? std::move(clock) : Clock(SystemNanoseconds))
{
}

NotificationManager::~NotificationManager()
{
    std::vector<std::thread> ended;
    std::vector<std::thread> running;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->pending.clear();
        if (!m_shared->idle.wait_for(lock, m_shutdownWait, [this] { return m_shared->threads == 0; }))
            OVIK_LOG(warning) << "Notification senders still running at shutdown: " << m_shared->threads;
        ended = m_shared->TakeEnded();
        running = std::move(m_shared->handles);
        m_shared->handles.clear();
    }
    JoinAll(ended);
    // Those that outlasted the wait go on alone on the state they share.
    for (auto& thread : running)
        thread.detach();
}

void NotificationManager::SetShutdownWait(std::chrono::milliseconds wait)
{
    m_shutdownWait = wait;
}

void NotificationManager::SetAllowed(bool allowed)
{
    m_shared->allowed = allowed;
}

void NotificationManager::BlockFor(std::int64_t seconds)
{
    m_shared->blockSeconds = seconds;
    m_shared->blockStart = m_clock();
    m_shared->blocked = true;
}

void NotificationManager::Allow()
{
    m_shared->allowed = true;
    m_shared->blocked = false;
}

void NotificationManager::ResumeNotification(const std::string& identifier)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->activeIdentifiers.erase(identifier);
}

void NotificationManager::ResumeAllNotifications()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->activeIdentifiers.clear();
}

void NotificationManager::MarkActive(const std::vector<std::string>& identifiers)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->activeIdentifiers.insert(identifiers.begin(), identifiers.end());
}

bool NotificationManager::IsActive(const std::string& identifier) const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    const bool active = m_shared->activeIdentifiers.count(identifier) != 0;
    OVIK_LOG(debug) << "Notification id: " << ForLog(identifier)
                    << " is active: " << (active ? "true" : "false");
    return active;
}

std::size_t NotificationManager::ActiveCount() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->activeIdentifiers.size();
}

bool NotificationManager::QueuesForServer() const
{
    if (!m_shared->allowed)
        return false;
    if (!m_shared->blocked)
        return true;
    // In 128 bits: a block of many years in nanoseconds does not fit 64.
    const __int128 elapsed = static_cast<__int128>(m_clock()) - m_shared->blockStart.load();
    return elapsed > static_cast<__int128>(m_shared->blockSeconds.load()) * NanosecondsPerSecond;
}

bool NotificationManager::StartThread(std::function<void(const std::shared_ptr<Shared>&)> body)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->stopping)
            return false;
        ++m_shared->threads;
    }
    std::shared_ptr<Shared> shared = m_shared;
    ++g_liveThreads;
    try
    {
        std::thread thread(
            [shared, body = std::move(body)]() mutable
            {
                try
                {
                    body(shared);
                }
                catch (const std::exception& e)
                {
                    OVIK_LOG(error) << "Notification thread failed: " << e.what();
                }
                body = nullptr;
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    --shared->threads;
                    shared->ended.push_back(std::this_thread::get_id());
                    shared->idle.notify_all();
                }
                --g_liveThreads;
            });
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->handles.push_back(std::move(thread));
            ended = m_shared->TakeEnded();
        }
        JoinAll(ended);
        return true;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Could not start a notification thread: " << e.what();
        --g_liveThreads;
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        --m_shared->threads;
        m_shared->idle.notify_all();
        return false;
    }
}

void NotificationManager::Queue(const NotificationRecord& record)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->stopping)
            return;
        m_shared->pending.push_back(record);
    }
    // When no thread can be made the copy stays queued for the next sender.
    StartThread(SenderThread);
}

bool NotificationManager::Fire(const NotificationRecord& record)
{
    OVIK_LOG(debug) << "About to fire notification " << ForLog(record.identifier) << " with priority "
                    << NotificationPriorityName(record.priority);
    if (Configuration::Instance().GetMaintenanceMode())
        return false;
    if (IsActive(record.identifier) && !IsEventNotificationType(record.type))
    {
        OVIK_LOG(debug) << "Delete notification: " << ForLog(record.identifier);
        return false;
    }
    if (QueuesForServer())
        Queue(record);

    const SyslogProfile syslog = GroupPolicyStore::Instance().GetSyslogProfile();
    if (syslog.EnableSyslog.value_or(false))
    {
        const int port = syslog.SyslogPort ? *syslog.SyslogPort : 514;
        OVIK_LOG(debug) << "Trying to send notification with id: " << ForLog(record.identifier)
                        << " to syslog (server: " << ForLog(syslog.SyslogServer) << ", port: " << port << ")";
        send_syslog(syslog.SyslogServer, port, syslog_message{true, FormatNotificationMessage(record)});
    }
    return true;
}

void NotificationManager::FetchExistingNotifications(const std::string& computerId)
{
    StartThread([computerId](const std::shared_ptr<Shared>& shared)
                { ExistingNotificationsThread(shared, computerId); });
}

bool NotificationManager::WaitForIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->idle.wait_for(lock, timeout, [this] { return m_shared->threads == 0; });
}

std::size_t NotificationManager::LiveThreads()
{
    return g_liveThreads;
}
