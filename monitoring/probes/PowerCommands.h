#pragma once

// The power actions of the server's commands and the availability tests of the
// suspend and hibernate tools. The command lines are fixed texts of this file;
// nothing from outside reaches the shell. Reports go nowhere: callers ignore
// the status.

#include <functional>
#include <string>

// Runs one shell command line and returns what system(3) returns for it.
using ShellCommandRunner = std::function<int(const std::string& command)>;

// The agent's runner: system(3).
int RunSystemCommand(const std::string& command);

// "SHUTDOWN", "HIBERNATE" or "SUSPEND" (exact case) runs that action's command
// and returns its status; any other name runs nothing and returns -1.
int run_power_command(const std::string& action, const ShellCommandRunner& run = RunSystemCommand);

// Whether the tool exists on the search path.
bool is_hibernate_available(const ShellCommandRunner& run = RunSystemCommand);
bool is_suspend_available(const ShellCommandRunner& run = RunSystemCommand);
