#include "scripts/PendingResults.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Scripts
{
namespace
{
std::mutex g_pendingMutex;
std::condition_variable g_pendingEnded;
std::size_t g_pending = 0;
bool g_deliveriesEnded = false;
} // namespace

PendingResult::PendingResult()
{
    const std::lock_guard<std::mutex> lock(g_pendingMutex);
    ++g_pending;
}

PendingResult::~PendingResult()
{
    {
        const std::lock_guard<std::mutex> lock(g_pendingMutex);
        --g_pending;
    }
    g_pendingEnded.notify_all();
}

bool PendingResult::BeginDelivery(std::optional<PendingResult>& delivery)
{
    {
        const std::lock_guard<std::mutex> lock(g_pendingMutex);
        if (g_deliveriesEnded)
            return false;
        ++g_pending;
    }
    delivery.emplace(Counted());
    return true;
}

bool EndPendingResults(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(g_pendingMutex);
    const bool none = g_pendingEnded.wait_until(lock, until, [] { return g_pending == 0; });
    g_deliveriesEnded = true;
    return none;
}
} // namespace Scripts
