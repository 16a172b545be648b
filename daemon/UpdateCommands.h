#pragma once

// CHECK_FOR_UPDATES: an update run on demand, on a command thread; it ignores
// the automatic-update switch and does nothing while another run is active.

#include "daemon/CommandDispatcher.h"
#include "daemon/SelfUpdate.h"

#include <functional>

void InstallUpdateCommandHandlers(CommandDispatcher& dispatcher);
// The same with the environment of the run given (tests).
void InstallUpdateCommandHandlers(CommandDispatcher& dispatcher,
                                  std::function<UpdateEnvironment()> makeEnvironment);
