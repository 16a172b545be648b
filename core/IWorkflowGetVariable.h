#pragma once

#include "core/CommandParameters.h"

namespace Core
{
// Evaluates one workflow variable (is an application or service running, is a
// user logged in or active, does a file exist) and reports it to the server as
// the status of the workflow action.
class IWorkflowGetVariable
{
  public:
    virtual ~IWorkflowGetVariable() = default;

    // Never throws; the answer goes only to the server.
    virtual void Execute(const CommandParameters::GetVariable& parameters) = 0;
};
} // namespace Core
