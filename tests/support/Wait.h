#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace Test
{
// Looks at condition every poll until it holds or limit has passed; true
// when it held. The limits are generous: a loaded machine is slow, and only
// a failure waits them out. A look that costs more than the poll (a walk of
// every process's /proc files among thousands, a whole log read) is followed
// by a pause of twice its own time, so that looking takes a third of a
// processor at most, not all of one while the work it waits for needs it.
// That pause ends at the limit: the last look comes no later than it did.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;)
    {
        const auto looked = Clock::now();
        if (condition())
            return true;
        const auto now = Clock::now();
        if (now > deadline)
            return false;
        const Clock::duration longer = std::min<Clock::duration>(2 * (now - looked), deadline - now);
        std::this_thread::sleep_for(std::max<Clock::duration>(poll, longer));
    }
}
} // namespace Test
