#pragma once

#include <optional>
#include <string>

namespace Core
{
// The state of one trackable command as the server is told it.
struct TrackableCommandReport
{
    std::string id;
    std::optional<bool> outcome; // absent while queued or running
    std::optional<std::string> output;
    bool missingCommand = false; // this agent does not implement the command
};

// The answer to one workflow variable request.
struct WorkflowActionStatus
{
    std::string identifier;
    bool outcome = false; // the variable could be evaluated
    std::string result;   // the result JSON, or the error text
};

// Reports of the command layer to the server. Each call opens a connection of
// its own from the current configuration, so one object serves any thread.
class INetwork
{
  public:
    virtual ~INetwork() = default;

    // True when the server accepted the call. Throws std::runtime_error (naming
    // the operation, the error code and text) when the call failed with an
    // error on the connection; false for a failure that left none.
    virtual bool SendTrackableCommandOutcome(const std::string& computerId,
                                             const TrackableCommandReport& report) = 0;
    virtual bool SendWorkflowActionStatus(const std::string& computerId,
                                          const WorkflowActionStatus& status) = 0;
};
} // namespace Core
