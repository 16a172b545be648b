#pragma once

// The command dispatcher of the running agent, over the daemon's process-wide
// state. The publish loop's dispatch hook is DispatchDaemonCommands:
//
//   PublishHooks hooks;
//   hooks.Dispatch = DispatchDaemonCommands;
//   SetPublishHooks(hooks);

#include "daemon/CommandDispatcher.h"
#include "monitoring/probes/PowerCommands.h"

#include <string>
#include <vector>

class ns1__Request;

// The environment of the daemon: its factories, computer identifier, running
// flag, connections and full registration.
CommandEnvironment DaemonCommandEnvironment();
// The process-wide dispatcher, made on first use on the main thread.
CommandDispatcher& DaemonCommandDispatcher();
// Runs one answer's commands; the publish loop notices a stop through g_running.
void DispatchDaemonCommands(const std::vector<ns1__Request*>& commands);

// Carries out an allowed power command: SHUTDOWN and POWEROFF shut the
// computer down, SUSPEND and HIBERNATE suspend and hibernate it, RESTART has
// the command executor restart it with the request's restart parameters
// (empty: at once). Every other code runs nothing. run stands in for the shell
// in tests.
void RunDaemonPowerCommand(int code, const CommandRunner& run = RunProgram);
void RunDaemonPowerCommand(int code, const std::string& arguments,
                           const CommandRunner& run = RunProgram);
