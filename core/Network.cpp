#include "core/Network.h"

#include "soap/client/Connection.h"

#include <cstdio>
#include <stdexcept>

namespace Core
{
namespace
{
[[noreturn]] void ThrowCallFailure(const char* operation, const Connection& connection)
{
    char code[16];
    std::snprintf(code, sizeof code, "%d", connection.getErrorCode());
    throw std::runtime_error(std::string(operation) + " failed: status " + code + ": " +
                             connection.getLastError());
}
} // namespace

Network::Network(std::function<std::unique_ptr<Connection>()> makeConnection)
    : m_makeConnection(std::move(makeConnection))
{
}

std::unique_ptr<Connection> Network::CreateConnection() const
{
    return m_makeConnection ? m_makeConnection() : std::make_unique<Connection>();
}

bool Network::SendTrackableCommandOutcome(const std::string& computerId, const TrackableCommandReport& report)
{
    bool outcome = report.outcome.value_or(false);
    std::string output = report.output.value_or(std::string());
    ns1__TrackableCommandOutcome record;
    record.Id = report.id;
    record.Outcome = report.outcome ? &outcome : nullptr;
    record.Output = report.output ? &output : nullptr;
    record.IsMissingCommand = report.missingCommand;

    const auto connection = CreateConnection();
    const bool sent = connection->setTrackableCommandOutcome(computerId, &record);
    if (connection->hasError())
        ThrowCallFailure("SetTrackableCommandOutcome", *connection);
    return sent;
}

bool Network::SendWorkflowActionStatus(const std::string& computerId, const WorkflowActionStatus& status)
{
    std::string identifier = status.identifier;
    bool outcome = status.outcome;
    std::string result = status.result;
    ns1__SetAgentActionStatusParameters record;
    record.Identifier = &identifier;
    record.ActionType = ns1__SetAgentActionStatusType__GetVariable;
    record.Outcome = &outcome;
    record.Result = &result;

    const auto connection = CreateConnection();
    const bool sent = connection->setAutomationWorkflowActionStatus(computerId, &record);
    if (connection->hasError())
        ThrowCallFailure("SetAutomationWorkflowActionStatus", *connection);
    return sent;
}
} // namespace Core
