#pragma once

// One record of the script outbox: what an ad-hoc execution or a task's
// script owes the server, in the phase it is in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Scripts
{
struct OutboxVariable
{
    std::int64_t id = 0;
    std::string name;
    std::string value;
    int dataType = 0;
    bool isOutput = false;
    bool lost = false;
};

struct OutboxRecord
{
    enum Kind
    {
        AdHoc = 0,
        Task = 1,
    };
    enum Phase
    {
        Waiting = 0,
        Running = 1,
        Ended = 2,
        // Ended and taken by the server, kept for its later requests: the
        // budget took the files that would have served them. Never offered
        // again; the first to make room.
        Delivered = 3,
    };

    std::int64_t id = 0;
    int kind = AdHoc;
    int phase = Ended;
    // An ad-hoc execution's ids; a task's script UUID in uuid.
    std::string accountId;
    std::string executionId;
    std::string uuid;
    std::int64_t startTime = 0;
    std::optional<std::int64_t> endTime;
    int state = 0;
    std::int64_t exitCode = 0;
    bool trimmed = false;
    // A task's.
    std::int64_t taskId = 0;
    std::int64_t taskExecutionId = 0;
    int sequence = 0;
    bool taskEnded = false;
    std::string output;
    std::vector<OutboxVariable> variables;
};
} // namespace Scripts
