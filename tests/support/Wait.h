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
// by a pause of four times its own time, so that looking takes a fifth of a
// processor at most, not all of one while the work it waits for needs it.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const auto looked = std::chrono::steady_clock::now();
        if (condition())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline)
            return false;
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(poll, 4 * (now - looked)));
    }
}
} // namespace Test
