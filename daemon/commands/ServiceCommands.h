#pragma once

// START_SERVICE, STOP_SERVICE and RESTART_SERVICE: each runs on a command
// thread of its own, drives the service monitor and then lets the watcher
// refresh the service states.

#include "daemon/CommandDispatcher.h"

#include <functional>
#include <memory>

namespace Monitoring
{
class Services;
}

void InstallServiceCommandHandlers(CommandDispatcher& dispatcher);
// The same over another monitor and watcher start (tests).
void InstallServiceCommandHandlers(CommandDispatcher& dispatcher,
                                   std::function<std::shared_ptr<Monitoring::Services>()> monitor,
                                   std::function<void()> startWatcher);
