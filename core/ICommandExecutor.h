#pragma once

#include "core/CommandParameters.h"

#include <cstdint>
#include <optional>
#include <string>

enum class CommandExecutionStatus : std::int32_t
{
    Unsupported = 1,       // the command type is none the executor knows
    Success = 2,           // a message only where the operation says so
    Failure = 3,           // with or without a message
    InvalidParameters = 4, // the parameters text did not parse (the parser logged why)
    Delegated = 5,         // the workflow action evaluated and reported the variable itself
};

struct CommandExecutionResult
{
    CommandExecutionStatus status = CommandExecutionStatus::Failure;
    std::optional<std::string> message;
};

namespace Core
{
// Carries out one small system action the server asked for, on the calling
// thread, and writes one log line about its outcome.
class ICommandExecutor
{
  public:
    virtual ~ICommandExecutor() = default;

    // Never throws.
    virtual CommandExecutionResult Execute(CommandType type, const std::string& parameters) = 0;
};
} // namespace Core
