#pragma once

// The commands the dispatcher hands to the command layer on the main thread:
// the executor commands (log-offs, messages to users, the workflow file and
// variable commands) and the trackable commands.

#include <string>

class CommandDispatcher;

void InstallExecutorCommandHandlers(CommandDispatcher& dispatcher);

// An allowed RESTART: the executor restarts with the request's restart
// parameters, or at once when there are none. Nothing without an executor.
void RunExecutorRestart(const std::string& arguments);
