#pragma once

#include "daemon/CommandDispatcher.h"

#include <functional>
#include <memory>

class InstallKelvoBackupAgentTask;

// The task that INSTALL_KELVO_BACKUP_AGENT hands its argument to; an empty
// pointer makes the command do nothing after its request line.
using InstallTaskSource = std::function<std::shared_ptr<InstallKelvoBackupAgentTask>()>;

// INSTALL_KELVO_BACKUP_AGENT on the daemon's own installer task.
void InstallBackupCommandHandlers(CommandDispatcher& dispatcher);
void InstallBackupCommandHandlers(CommandDispatcher& dispatcher, InstallTaskSource task);
