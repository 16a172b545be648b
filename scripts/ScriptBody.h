#pragma once

#include "util/Process.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Scripts
{
// How the body of a server's script reaches its shell, and how the values of
// its output variables come back.
//
// The body is never an argument (every local user can read a command line):
// it sits in an anonymous memory file of the agent's, which the shell reads
// through /proc/<agent>/fd/<n>, a path that only root can open; where that
// path does not lead back to the file (a /proc of another namespace), in a
// file of its own in the agent's folder, readable by root alone. Not standard
// input: the script's own commands read that, and would read the rest of the
// script. Nothing of it stays open in what the script starts.
//
// bash runs the body as -c would run it: its traps (ERR, RETURN, EXIT,
// DEBUG), set -e, -u and -E, `return` outside a function (an error), its exit
// status, $0, $LINENO, $BASH_SOURCE and its output are those of `bash -c`
// with the body. What still tells the two apart: its trace (set -x) is one
// level down ("++"), a syntax error is reported by "eval" instead of "-c",
// and in an EXIT trap $PIPESTATUS holds one status and $BASH_COMMAND names
// the eval. With output variables, also the wrapper's functions (declare -F)
// and its EXIT and DEBUG traps until the script sets its own (trap -p).
//
// The values are reported by the script's own shell, to a memory file of
// their own, not to the script's output: each declared name (a shell name)
// NUL, its value NUL, and a NUL once the report is whole (a value cannot hold
// a NUL). With bash they are reported once the body is done, and, as they
// are then, at an exit, an error that ends the shell and a signal it ends
// on, from the EXIT trap; once the script has set an EXIT trap of its own,
// which runs after the report (what it changes is not reported), an `exit`
// reports from a function of that name where the body has the words trap and
// exit (an EXIT trap of the script's then runs inside it: $FUNCNAME and
// $BASH_COMMAND show it, and the error of an exit with more than one argument
// or no number names the function's line). Before an `exec`, where the body
// has the word, a DEBUG trap reports; into functions too (set -T, $- shows
// it) unless the body names a RETURN or DEBUG trap, and not once the script
// has set its own DEBUG trap. Watching costs each command a match (a tight
// loop of the shell's own takes some eight times as long). Where the script
// itself sets -T (or extdebug), its DEBUG trap still prints as often as
// under -c: each report runs in a subshell whose output goes to /dev/null
// and whose first command takes the traps off (the DEBUG trap runs once
// there, for that command, and what it changes goes with the subshell),
// and where the body has the word DEBUG beside a way to trace functions
// (functrace, extdebug, an option word with T) but not the word EXIT, no
// `exit` function is made, whose entry the DEBUG trap would see once more
// than -c: beside an EXIT trap of the script's the function stays, as the
// values are worth more than that one line. An EXIT trap of the script's
// that an `exit` runs from the function runs without the script's DEBUG
// trap unless -T is set. The limits: a shell killed by a signal, a script
// that sets its own EXIT trap and then ends through -e or -u, or through
// `exit` beside a DEBUG trap and function tracing where the body sets it
// without the word EXIT (trap ... 0), or that closes the
// wrapper's doors on purpose (`builtin exit`, its own DEBUG trap beside an
// exec), reports nothing: the values go as lost. Other shells than bash
// source the body, report after it returns and at `exit` unless the script
// set its own EXIT trap, and every variable set, not only the exported ones.
class ScriptBody
{
  public:
    // The largest report read; past it every value goes as lost.
    static constexpr std::size_t MaxValuesBytes = Util::Process::kMaxOutputSize;

    // `logName` names the script in log lines; `outputNames` are the output
    // variables whose values are reported (a name that is no shell name
    // cannot be set by the script, and is not).
    ScriptBody(const std::string& shell, const std::string& text, const std::string& logName,
               const std::vector<std::string>& outputNames = {});
    ~ScriptBody();
    ScriptBody(const ScriptBody&) = delete;
    ScriptBody& operator=(const ScriptBody&) = delete;

    // Removes the files that a run which ended without removing them (a
    // crash, a kill) left. Only at start: no shell reads them then.
    static void RemoveLeftovers();

    // The shell's command. Throws std::runtime_error when the body could not
    // be handed over (logged then).
    const Util::Process::ExecutableCommand& Command() const;

    // Once the shell has ended: the values reported, by name (a name
    // missing: the script left it unset or not exported); none when no whole
    // report came (logged).
    std::optional<std::map<std::string, std::string>> Values() const;

    // The report's form read: none when it is cut, carries a name not asked
    // for or twice, or has anything after its end.
    static std::optional<std::map<std::string, std::string>>
    ParseValues(std::string_view report, const std::vector<std::string>& names);
    // [A-Za-z_][A-Za-z0-9_]*: what the shell can hold as a variable.
    static bool IsShellName(const std::string& name);

  private:
    // A memory file or a file of the folder that the shell opens by its path.
    struct Channel
    {
        int descriptor = -1;
        std::string path;
        // A file of the folder, removed with this object.
        bool inFolder = false;
    };
    bool Open(const char* name, std::string_view content, Channel& channel);

    std::string m_logName;
    std::vector<std::string> m_names;
    Channel m_body;
    // The names, one a line, that the report reads.
    Channel m_nameList;
    Channel m_values;
    std::optional<Util::Process::ExecutableCommand> m_command;
};
} // namespace Scripts
