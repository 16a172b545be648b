#pragma once

// Rounds of script starts made back to back on several threads as the
// agent's stop begins, so that some shells are starting at that moment, and
// what tells which of them had started: the debug line of each shell whose
// pid the runner recorded ("... shell PID: N"). The stop's grace is long, so
// a shell that started before the stop ends by its SIGTERM.

#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "util/ProcessGroups.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Test
{
// Calls `start(round, thread, k, refused)` for each start, the k-th of that
// thread in that round; `refused` tells a start made once the stop had
// begun, which the stop refuses by construction (each thread makes one, its
// last). The number of starts made.
inline std::size_t
StartAsTheStopBegins(const std::function<void(int round, int thread, std::int64_t k, bool refused)>& start)
{
    std::size_t starts = 0;
    for (int round = 0; round < 10; ++round)
    {
        std::atomic<std::size_t> made{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back(
                [&, round, t]
                {
                    for (std::int64_t k = 1;; ++k)
                    {
                        const bool refused = Util::ProcessGroups::Stopping();
                        start(round, t, k, refused);
                        ++made;
                        if (refused)
                            break;
                    }
                });
        EXPECT_TRUE(::Test::WaitUntil([&] { return made >= 16; }));
        Util::ProcessGroups::EndAll(std::chrono::seconds(30));
        for (auto& thread : threads)
            thread.join();
        starts += made;
        Util::ProcessGroups::ResetForTests();
    }
    return starts;
}

// What the shells whose pid was recorded were, each as the text its line has
// before " shell PID: ".
inline std::set<std::string> ShellsStarted(const LogCapture& log)
{
    std::set<std::string> started;
    for (const auto& message : log.Messages(boost::log::trivial::debug))
        if (const auto at = message.find(" shell PID: "); at != std::string::npos)
            started.insert(message.substr(0, at));
    return started;
}

// The failure of a case whose rounds caught no shell as it started.
inline void ExpectCaughtStarting(std::size_t caught)
{
    EXPECT_GE(caught, 1u)
        << "no shell whose pid was recorded ended as not run over the rounds: the window "
           "in which the stop ends a starting shell was missed, and the case showed nothing";
}
} // namespace Test
