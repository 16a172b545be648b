#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Test
{
// Looks at condition every poll until it holds or limit has passed; true
// when it held. The limits are generous: a loaded machine is slow, and only
// a failure waits them out.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
} // namespace Test
