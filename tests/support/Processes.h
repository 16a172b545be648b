#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Test
{
// A file of /proc read with plain calls: its process may go while it is read,
// which a stream reports by throwing from its buffer. Empty when it cannot be
// opened.
std::string ReadProcFile(const std::string& path);
// Processes whose command line holds the marker (a zombie has none), or only
// those whose command line starts with it.
std::vector<pid_t> ProcessesWith(const std::string& marker, bool atStart = false);
} // namespace Test
