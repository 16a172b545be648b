#include "scripts/PendingResults.h"

#include "common/LogManager.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Scripts
{
namespace
{
std::mutex g_pendingMutex;
std::condition_variable g_pendingEnded;
std::size_t g_results = 0;
std::size_t g_deliveries = 0;
bool g_refused = false;
bool g_toldCut = false;
bool g_toldUnkept = false;

// Under g_pendingMutex: the deliveries still in flight are said once.
void TellCut()
{
    if (g_deliveries == 0 || g_toldCut)
        return;
    g_toldCut = true;
    if (g_deliveries == 1)
        OVIK_LOG(warning)
            << "The stop's time is up: a delivery in flight was cut; it goes again at the next start";
    else
        OVIK_LOG(warning) << "The stop's time is up: " << g_deliveries
                          << " deliveries in flight were cut; they go again at the next start";
}
} // namespace

PendingResult::PendingResult()
{
    const std::lock_guard<std::mutex> lock(g_pendingMutex);
    ++g_results;
}

PendingResult::PendingResult(Delivery) : m_delivery(true) {}

PendingResult::~PendingResult()
{
    {
        const std::lock_guard<std::mutex> lock(g_pendingMutex);
        --(m_delivery ? g_deliveries : g_results);
    }
    g_pendingEnded.notify_all();
}

bool PendingResult::BeginDelivery(std::optional<PendingResult>& delivery)
{
    {
        const std::lock_guard<std::mutex> lock(g_pendingMutex);
        // One begun after would be cut by the process's end once the
        // server may have taken it: it goes at the next start instead.
        if (g_refused)
            return false;
        ++g_deliveries;
    }
    delivery.emplace(Delivery());
    return true;
}

void RefuseDeliveries()
{
    const std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_refused = true;
}

bool EndDeliveries(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(g_pendingMutex);
    g_refused = true;
    if (g_pendingEnded.wait_until(lock, until, [] { return g_deliveries == 0; }))
        return true;
    TellCut();
    return false;
}

bool EndPendingResults(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(g_pendingMutex);
    g_refused = true;
    if (g_pendingEnded.wait_until(lock, until, [] { return g_results == 0 && g_deliveries == 0; }))
        return true;
    TellCut();
    if (g_results > 0 && !g_toldUnkept)
    {
        g_toldUnkept = true;
        OVIK_LOG(warning) << "The stop ends the process before every ended script's result is kept";
    }
    return false;
}
} // namespace Scripts
