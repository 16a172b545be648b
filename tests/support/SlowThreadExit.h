#pragma once

// Stands for a thread's exit clean-up (the TLS library's per-thread state, for
// one): a thread-local object whose destructor runs after the thread's body,
// when the thread ends, and takes its time. A test marks a thread with
//
//   static thread_local ::Test::SlowThreadExit mark;
//
// and, once a wait for the thread has returned, checks that the clean-up ran.

#include <atomic>
#include <chrono>
#include <thread>

namespace Test
{
struct SlowThreadExit
{
    // Clean-ups of marked threads that have run to their end.
    static std::atomic<int>& Done()
    {
        static std::atomic<int> done{0};
        return done;
    }

    ~SlowThreadExit()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++Done();
    }
};
} // namespace Test
