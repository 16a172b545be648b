#pragma once

// The terminal commands (RUN_COMMAND, GET_COMMANDPROMPTSTATE,
// STOP_COMMANDPROMPT) over the daemon's Terminal, g_terminal; the session key
// is the request's MobileDeviceIdentifier. Nothing happens while g_terminal
// is empty.

class CommandDispatcher;

void InstallTerminalCommandHandlers(CommandDispatcher& dispatcher);
