#include "daemon/monitoring/UserSessions.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "daemon/DaemonGlobals.h"
#include "monitoring/NotificationManager.h"
#include "monitoring/NotificationRecord.h"
#include "monitoring/NotificationTemplates.h"
#include "policy/GroupPolicyStore.h"
#include "util/LogText.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <algorithm>
#include <exception>
#include <set>

std::mutex g_loggedInUsersMutex;

namespace
{
constexpr const char* ThreadName = "## user_login_logout_notification_thread() ##";
// A user or host name comes from the session database, where local programs
// write it; it travels in the server's XML and the syslog copy, so it is kept
// to one bounded line of printable text. Real names are far shorter.
constexpr std::size_t MaxSessionTextBytes = 256;

std::string SessionText(const std::string& text)
{
    std::string cleaned = Util::RemoveControlCharacters(text);
    cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\n'), cleaned.end());
    return Util::TruncateUtf8(cleaned, MaxSessionTextBytes);
}

void FireSessionNotifications(bool logOn, const Types::LoggedInUser& user,
                              const std::shared_ptr<NotificationManager>& manager)
{
    for (const StatusProfile& profile : GroupPolicyStore::Instance().GetStatusProfiles())
    {
        const std::optional<bool>& wanted =
            logOn ? profile.SendNotificationOnUserLogin : profile.SendNotificationOnUserLogout;
        if (!wanted.value_or(false))
            continue;
        const std::optional<NotificationPriority>& priority =
            logOn ? profile.PrioritySendNotificationOnUserLogin
                  : profile.PrioritySendNotificationOnUserLogout;

        const Configuration& config = Configuration::Instance();
        const std::string userName = SessionText(user.userName);
        NotificationMessagePart part;
        part.messageTemplate = static_cast<std::int32_t>(logOn ? NotificationTemplate::UserLoggedIn
                                                               : NotificationTemplate::UserLoggedOut);
        part.controlValue = 0;
        part.newLine = true;
        part.parameters = {userName, config.GetComputerName(), config.GetComputerGroup(),
                           SessionText(user.clientName)};

        NotificationRecord record(
            logOn ? NotificationType::USER_LOGGED_IN : NotificationType::USER_LOGGED_OUT, profile.ProfileId,
            priority.value_or(NotificationPriority::Normal), ComputerId());
        // Names are under local users' control: the text stays valid JSON.
        if (logOn)
            record.SetParametersString(MakeNotificationParameters({{"userName", userName}}));
        record.AddTitle(part);
        record.AddMessage(part);
        if (manager)
            manager->Fire(record);

        if (logOn)
            OVIK_LOG(debug) << ThreadName << " - User " << Util::LogSafeText(user.userName) << " login on "
                            << Util::LogSafeText(user.terminal) << " from "
                            << Util::LogSafeText(user.clientName);
        else
            OVIK_LOG(debug) << ThreadName << " - User: " << Util::LogSafeText(user.userName)
                            << " logout from " << Util::LogSafeText(user.clientName);
    }
}

std::mutex g_sessionsThreadMutex;
std::unique_ptr<UserLoginLogoutThread> g_sessionsThread;
} // namespace

void NotifyUserLoggedIn(const Types::LoggedInUser& user, const std::shared_ptr<NotificationManager>& manager)
{
    FireSessionNotifications(true, user, manager);
}

void NotifyUserLoggedOut(const Types::LoggedInUser& user, const std::shared_ptr<NotificationManager>& manager)
{
    FireSessionNotifications(false, user, manager);
}

void NotifyUserLoggedIn(const Types::LoggedInUser& user)
{
    NotifyUserLoggedIn(user, std::atomic_load(&g_notificationManager));
}

void NotifyUserLoggedOut(const Types::LoggedInUser& user)
{
    NotifyUserLoggedOut(user, std::atomic_load(&g_notificationManager));
}

void UserSessionMap::Seed(const std::vector<Types::LoggedInUser>& users)
{
    for (const Types::LoggedInUser& user : users)
        m_sessions[user.sessionId] = user;
}

void UserSessionMap::Update(const std::vector<Types::LoggedInUser>& users, const Notify& loggedIn,
                            const Notify& loggedOut)
{
    std::set<std::int32_t> present;
    for (const Types::LoggedInUser& user : users)
    {
        present.insert(user.sessionId);
        if (m_sessions.count(user.sessionId) != 0)
            continue;
        if (loggedIn)
            loggedIn(user);
        m_sessions.emplace(user.sessionId, user);
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
    {
        if (present.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        if (loggedOut)
            loggedOut(it->second);
        it = m_sessions.erase(it);
    }
}

UserLoginLogoutThread::Sources UserLoginLogoutThread::AgentSources()
{
    Sources sources;
    sources.available = []
    {
        const auto dataSource = std::atomic_load(&g_dataSource);
        return g_running == 1 && dataSource && dataSource->IsRunning();
    };
    sources.users = []() -> std::optional<std::vector<Types::LoggedInUser>>
    {
        const auto dataSource = std::atomic_load(&g_dataSource);
        if (!dataSource)
            return std::nullopt;
        const auto& os = dataSource->GetOsCollector();
        return os ? os->GetLoggedInUsers() : std::nullopt;
    };
    sources.loggedIn = [](const Types::LoggedInUser& user) { NotifyUserLoggedIn(user); };
    sources.loggedOut = [](const Types::LoggedInUser& user) { NotifyUserLoggedOut(user); };
    return sources;
}

UserLoginLogoutThread::UserLoginLogoutThread(Sources sources, std::chrono::milliseconds period)
    : m_sources(std::move(sources)), m_period(period)
{
}

UserLoginLogoutThread::~UserLoginLogoutThread()
{
    Stop();
}

void UserLoginLogoutThread::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_ended = false;
    m_thread = std::thread(&UserLoginLogoutThread::Run, this);
}

void UserLoginLogoutThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool UserLoginLogoutThread::WaitUntilEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [this] { return m_ended; });
}

void UserLoginLogoutThread::Run()
{
    const auto ended = [this]
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_all();
    };
    if (Configuration::Instance().GetDebug())
        OVIK_LOG(error) << ThreadName;

    const auto available = [this] { return !m_sources.available || m_sources.available(); };
    const auto read = [this] { return m_sources.users ? m_sources.users() : std::nullopt; };
    if (!available())
        return ended();

    UserSessionMap sessions;
    try
    {
        if (const auto users = read())
            sessions.Seed(*users);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << ThreadName << " - could not read the open sessions: " << e.what();
    }
    // Sessions open now are known from here on; the end-to-end tests wait for this line.
    OVIK_LOG(debug) << ThreadName << " - " << sessions.Size() << " session(s) open at start";

    for (;;)
    {
        {
            std::lock_guard<std::mutex> cycle(g_loggedInUsersMutex);
            if (!available())
                return ended();
            // A failed cycle changes what it got to; the next one compares again.
            try
            {
                if (const auto users = read())
                    sessions.Update(*users, m_sources.loggedIn, m_sources.loggedOut);
            }
            catch (const std::exception& e)
            {
                OVIK_LOG(error) << ThreadName << " - a cycle failed: " << e.what();
            }
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, m_period, [this] { return m_stopping; }))
        {
            m_ended = true;
            return;
        }
    }
}

void StartUserLoginLogoutThread()
{
    std::lock_guard<std::mutex> lock(g_sessionsThreadMutex);
    if (g_sessionsThread)
        return;
    try
    {
        g_sessionsThread = std::make_unique<UserLoginLogoutThread>(UserLoginLogoutThread::AgentSources());
        g_sessionsThread->Start();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Could not start the user log-on thread: " << e.what();
        g_sessionsThread.reset();
    }
}

void StopUserLoginLogoutThread()
{
    std::unique_ptr<UserLoginLogoutThread> thread;
    {
        std::lock_guard<std::mutex> lock(g_sessionsThreadMutex);
        thread = std::move(g_sessionsThread);
    }
    if (thread)
        thread->Stop();
}
