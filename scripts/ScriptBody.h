#pragma once

#include "util/Process.h"

#include <cstddef>
#include <optional>
#include <string>

namespace Scripts
{
// How the body of a server's script reaches its shell. A body that fits in one
// argument is the shell's "-c" argument. A longer one (the kernel refuses an
// argument over 128 KiB with E2BIG) goes to a file of its own in the agent's
// folder, readable by root alone, that the shell reads and that is removed
// with this object. Not standard input: the script's own commands read that,
// and would read the rest of the script.
class ScriptBody
{
  public:
    // The longest body passed as an argument.
    static constexpr std::size_t MaxArgumentBytes = 64 * 1024;

    // `logName` names the script in log lines.
    ScriptBody(const std::string& shell, const std::string& text, const std::string& logName);
    ~ScriptBody();
    ScriptBody(const ScriptBody&) = delete;
    ScriptBody& operator=(const ScriptBody&) = delete;

    // Removes the bodies' files that a run which ended without removing them
    // (a crash, a kill) left. Only at start: no shell reads them then.
    static void RemoveLeftovers();

    // The shell's command. Throws std::runtime_error when the body could not
    // be written (logged then).
    const Util::Process::ExecutableCommand& Command() const;

  private:
    std::string m_file;
    std::optional<Util::Process::ExecutableCommand> m_command;
};
} // namespace Scripts
