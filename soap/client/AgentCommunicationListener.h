#pragma once

#include "common/ComputerIdSource.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Util
{
class ITimer;
class IUtilFactory;
} // namespace Util

namespace Core
{
// Keeps the server address and token that the server assigns to this agent
// current: asks with GetAgentCommunicationData, applies the answer to every
// connection made afterwards and asks again when its lifetime has passed.
class AgentCommunicationListener
{
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds DefaultPeriod{3600000};
    static constexpr std::chrono::milliseconds MinimumPeriod{60000};

    AgentCommunicationListener(const Util::IUtilFactory& factory, ComputerIdSource computerIdentifier,
                               Clock clock = {});
    virtual ~AgentCommunicationListener();
    AgentCommunicationListener(const AgentCommunicationListener&) = delete;
    AgentCommunicationListener& operator=(const AgentCommunicationListener&) = delete;

    // Asks the server now (without force only while no assigned address is in
    // use). Callable from any thread.
    void Reload(bool force);
    // No further refreshes; the applied address stays applied.
    void Stop();

    bool IsCustomUrlActive() const { return customUrlActive; }

  private:
    void Arm(std::chrono::milliseconds period, std::uint64_t epoch);

    std::atomic<bool> customUrlActive{false};
    ComputerIdSource computerIdentifier;
    std::unique_ptr<Util::ITimer> timer;

    Clock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_inFlight = 0;
    bool m_destroying = false;
    // Stop bumps it, so that a refresh that was under way cannot re-arm.
    std::uint64_t m_epoch = 0;
    // When the applied assignment's lifetime ends.
    std::optional<std::chrono::steady_clock::time_point> m_assignmentExpiry;
    // Refreshes in a row that failed while an assignment was applied.
    int m_failedRefreshes = 0;
};
} // namespace Core
