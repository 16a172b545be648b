#pragma once

#include "daemon/CommandDispatcher.h"

#include <chrono>

// EXECUTE_AUTOMATION_TASK (a command thread fetches the task and runs it),
// STOP_AUTOMATION_TASK (on the dispatcher's thread; the shells' process groups
// are ended on a command thread) and GET_RUNNING_AUTOMATION_TASKS. The task
// runner and its progress queue live as long as the handlers and the command
// threads that use them.
void InstallAutomationCommandHandlers(CommandDispatcher& dispatcher);

// How long a stopped script's process group has between SIGTERM and SIGKILL.
constexpr std::chrono::seconds AutomationStopGrace{5};
