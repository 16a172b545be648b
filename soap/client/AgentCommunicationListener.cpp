#include "soap/client/AgentCommunicationListener.h"

#include "common/LogManager.h"
#include "soap/client/Connection.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"

#include <algorithm>

namespace Core
{
namespace
{
// The lifetime in minutes as a period, computed wide enough for any int.
constexpr std::chrono::milliseconds LongestLifetime = std::chrono::hours(24 * 365 * 100);

std::chrono::milliseconds PeriodOf(int ttlMinutes)
{
    if (ttlMinutes < 1)
        return AgentCommunicationListener::DefaultPeriod;
    const std::chrono::milliseconds period(static_cast<std::int64_t>(ttlMinutes) * 60000);
    return std::max(period, AgentCommunicationListener::MinimumPeriod);
}
} // namespace

constexpr std::chrono::milliseconds AgentCommunicationListener::DefaultPeriod;
constexpr std::chrono::milliseconds AgentCommunicationListener::MinimumPeriod;

AgentCommunicationListener::AgentCommunicationListener(const Util::IUtilFactory& factory,
                                                       ComputerIdSource computerIdentifier, Clock clock)
    : computerIdentifier(std::move(computerIdentifier)), timer(factory.CreateTimer()),
      m_clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now))
{
}

AgentCommunicationListener::~AgentCommunicationListener()
{
    Stop();
    {
        // Refreshes already under way (on command threads or the timer's own)
        // finish before the members they use go away.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_destroying = true;
        m_idle.wait(lock, [this] { return m_inFlight == 0; });
    }
    if (timer)
        timer->Stop();
}

void AgentCommunicationListener::Stop()
{
    customUrlActive = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_epoch;
    }
    if (timer)
        timer->Stop();
}

void AgentCommunicationListener::Arm(std::chrono::milliseconds period, std::uint64_t epoch)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_destroying || epoch != m_epoch)
            return;
    }
    if (timer)
        timer->FireOnce(period, [this] { Reload(true); });
}

void AgentCommunicationListener::Reload(bool force)
{
    if (customUrlActive && !force)
        return;
    std::uint64_t epoch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_destroying)
            return;
        ++m_inFlight;
        epoch = m_epoch;
    }
    std::chrono::milliseconds period = DefaultPeriod;
    bool arm = true;
    try
    {
        auto connection = std::make_unique<Connection>();
        try
        {
            const ns1__AgentCommunicationData* answer =
                connection->getAgentCommunicationData(computerIdentifier());
            if (answer && answer->Url)
            {
                AgentCommunicationOverride assigned;
                assigned.url = *answer->Url;
                if (answer->Jwt)
                    assigned.jwt = *answer->Jwt;
                Connection::applyAgentCommunicationData(assigned);
                customUrlActive = true;
                period = PeriodOf(answer->Ttl);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_failedRefreshes = 0;
                // A lifetime past the clock's range would wrap the expiry into the past.
                m_assignmentExpiry = m_clock() + std::min(period, LongestLifetime);
            }
            else
            {
                OVIK_LOG(debug) << "Custom URL is supported, but not available";
                // An assigned server that stays unreachable past its lifetime
                // would otherwise hold the agent forever: go back to the
                // configured one and ask there soon.
                std::optional<std::chrono::steady_clock::time_point> expiry;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    expiry = m_assignmentExpiry;
                }
                const auto now = m_clock();
                if (!answer && connection->hasError() && customUrlActive && expiry && now < *expiry)
                {
                    // Asked again soon, and at the latest when the lifetime
                    // ends, so that the fall-back below comes on time.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    const int doublings = std::min(m_failedRefreshes++, 6);
                    const std::chrono::milliseconds backoff =
                        std::min(MinimumPeriod * (1 << doublings), DefaultPeriod);
                    period = std::min(backoff,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(*expiry - now));
                    period = std::max(period, std::chrono::milliseconds(1000));
                }
                else if (!answer && connection->hasError() && customUrlActive && expiry)
                {
                    OVIK_LOG(warning) << "Assigned agent communication URL unreachable past its lifetime, "
                                         "falling back to the configured server";
                    Connection::applyAgentCommunicationData({});
                    customUrlActive = false;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_assignmentExpiry.reset();
                        m_failedRefreshes = 0;
                    }
                    period = MinimumPeriod;
                }
            }
        }
        catch (const Types::EndpointNotFoundException&)
        {
            OVIK_LOG(warning) << "Custom URL is not supported";
            customUrlActive = false;
            Connection::applyAgentCommunicationData({});
            std::lock_guard<std::mutex> lock(m_mutex);
            m_assignmentExpiry.reset();
            arm = false;
        }
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Failed to update custom URL";
        OVIK_LOG(debug) << "Custom URL refresh failed: " << error.what();
        period = DefaultPeriod;
    }
    if (arm)
        Arm(period, epoch);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inFlight;
    m_idle.notify_all();
}
} // namespace Core
