#pragma once

// The power actions of the server's commands. The programs and their
// arguments are fixed texts of this file; nothing from outside reaches them.

#include <functional>
#include <string>
#include <vector>

// Runs one program (its path, or a name found on the search path, then its
// arguments) to its end and returns its exit code, or -1 when it could not be
// run.
using CommandRunner = std::function<int(const std::vector<std::string>& arguments)>;

// The agent's runner: the process layer, the outcome logged when the program
// could not be run or failed.
int RunProgram(const std::vector<std::string>& arguments);

// "SHUTDOWN", "HIBERNATE" or "SUSPEND" (exact case) runs that action's program
// and returns its exit code; any other name runs nothing and returns -1.
int run_power_command(const std::string& action, const CommandRunner& run = RunProgram);
