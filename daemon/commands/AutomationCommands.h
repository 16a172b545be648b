#pragma once

#include "daemon/CommandDispatcher.h"
#include "scripts/AutomationTasks.h"

#include <chrono>
#include <optional>

// EXECUTE_AUTOMATION_TASK (a command thread fetches the task and runs it),
// STOP_AUTOMATION_TASK (on the dispatcher's thread; the shells' process groups
// are ended on a command thread) and GET_RUNNING_AUTOMATION_TASKS. The task
// runner and its progress queue live as long as the handlers and the command
// threads that use them.
// The ad-hoc commands (EXECUTE_AUTOMATION_AD_HOC_SCRIPT,
// STOP_AUTOMATION_AD_HOC_EXECUTION, GET_AUTOMATION_AD_HOC_EXECUTIONS,
// GET_AUTOMATION_AD_HOC_EXECUTION_RESULT) each run on a command thread over
// g_automationAdHoc; nothing happens while it is empty.
void InstallAutomationCommandHandlers(CommandDispatcher& dispatcher);
// The same with the progress queue's pauses shortened (tests).
void InstallAutomationCommandHandlers(CommandDispatcher& dispatcher,
                                      Scripts::AutomationProgressQueue::Timing progressTiming);

// Ends the progress senders of every installed task runner (at shutdown,
// while the logger still exists); records still queued stay in the outbox for the next start.
void StopAutomationProgressQueues();

// An exchange with the server succeeded: the scripts' results and progress
// that ran out of attempts go again, by their senders.
void ScriptResultsServerReached();

// The pace of the scripts' results as tests shorten it ("OVIK_TEST_RESULT_PAUSE_MS",
// below a second); none: the agent's own. Nothing can lengthen it.
std::optional<std::chrono::milliseconds> TestResultPause();

// How long a stopped script's process group has between SIGTERM and SIGKILL.
constexpr std::chrono::seconds AutomationStopGrace{5};
