#pragma once

#include "daemon/CommandDispatcher.h"

// GET_FILE_CONTENT, GET_FILE_TAIL and GET_FOLDER_CONTENT: one command thread
// each, refused with a log line while the configuration's file browsing is off.
void InstallFileCommandHandlers(CommandDispatcher& dispatcher);
