#include "scripts/ScriptBody.h"

#include "common/LogManager.h"
#include "util/LogText.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Scripts
{
namespace
{
constexpr const char* ScriptBodyFolder = "/var/ovik";
std::atomic<unsigned long> g_scriptBodies{0};

bool WriteWhole(int descriptor, std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t written = write(descriptor, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool IsBash(const std::string& shell)
{
    return std::filesystem::path(shell).filename() == "bash";
}

// Whether the body has the word where a command or an argument could be (not
// -exec of find, not execute, not exit_code).
bool MentionsWord(const std::string& text, std::string_view word)
{
    const auto wordCharacter = [](char c)
    { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if ((at == 0 || !wordCharacter(text[at - 1])) &&
            (at + word.size() == text.size() || !wordCharacter(text[at + word.size()])))
            return true;
    return false;
}

// Whether the body may trace functions (set -T, -o functrace, extdebug): a
// word of options with T in it counts.
bool MentionsFunctionTrace(const std::string& text)
{
    if (MentionsWord(text, "functrace") || MentionsWord(text, "extdebug"))
        return true;
    for (auto at = text.find_first_of("-+"); at != std::string::npos; at = text.find_first_of("-+", at + 1))
    {
        if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1])))
            continue;
        std::size_t end = at + 1;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > at + 1 && text.find('T', at + 1) < end &&
            (end == text.size() || !std::isgraph(static_cast<unsigned char>(text[end])) || text[end] == ';'))
            return true;
    }
    return false;
}

// The paths are the agent's own (/proc/<n>/fd/<n>, the folder's numbered
// names): no quote in them.
std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Every word of what follows sits on the wrapper's first line, the line of
// the eval: the body's $LINENO counts from there, as it does under -c. The
// body is read to the NUL the agent ends it with (or to its own first NUL,
// where -c would end it too); a body the shell cannot read runs nothing.
// Run by eval, not sourced: `return` outside a function is the error it is
// under -c, and $BASH_SOURCE, $BASH_EXECUTION_STRING and the lines of error
// messages are those of -c.
std::string BashReadBody(const std::string& body)
{
    return "IFS= read -r -d '' __ovik_body < " + Quoted(body) +
           " || builtin exit 1; BASH_EXECUTION_STRING=$__ovik_body; ";
}

std::string BashRunBody(bool inverted)
{
    return std::string(inverted ? "! " : "") + "eval \"unset __ovik_body; $__ovik_body\"";
}

// The report, from a subshell of the script's shell (its variables, set
// apart from what the report changes) in POSIX mode, where the special
// builtins (unset, set, trap, exit) come before the script's functions,
// without the script's printf and mapfile, and with its output and errors
// to /dev/null. Under set -T the subshell inherits the script's DEBUG trap,
// which its first command (taking the status first, before anything changes
// it) still runs once: whatever that prints goes nowhere, and whatever it
// changes goes with the subshell. `status` is the exit status it leaves.
std::string BashReport(const std::string& status)
{
    return "( __ovik_status=" + status +
           " POSIXLY_CORRECT=1; trap - ERR DEBUG RETURN; __ovik_values \"$__ovik_status\" ) >/dev/null 2>&1";
}

// With output variables, bash. Nothing of the wrapper's reaches the script's
// traps or trace: each way out reports from a subshell (BashReport).
//
// Each way out reports: the end of the body, from a subshell after it; an
// exit, an error under -e or -u and a signal the shell ends on, from the EXIT
// trap until the script sets its own, and then an `exit` (where the body
// has both words) from a function of that name; an exec, from a DEBUG trap
// (where the body has the word) until the script sets its own.
//
// The body's eval is inverted (!): its status would otherwise be a failure
// of the wrapper's own, which -e ends the shell on before the report and an
// ERR trap set earlier would see. The status itself is PIPESTATUS, handed
// back by the subshell's exit in an && list, where neither -e nor ERR apply;
// the list's other end, for a status of 0, is a subshell that only defines
// a function, which no trap or trace sees. Nothing of the wrapper's runs as
// a simple command of the script's shell once the body has started, but
// inside functions and subshells, which the script's DEBUG, RETURN and ERR
// traps do not reach unless it asks them to (set -T, set -E); and under -T
// the report's subshells take the traps off before anything else.
std::string BashWrapper(const std::string& names, const std::string& values, const std::string& body,
                        bool watchExit, bool watchExec, bool traceFunctions)
{
    std::string wrapper =
        BashReadBody(body) +
        "__ovik_values() { set +eEuxT; unset -f printf mapfile; "
        "mapfile -t __ovik_names < " +
        Quoted(names) +
        "; { for __ovik_name in \"${__ovik_names[@]}\"; do "
        "if [[ -v $__ovik_name && ${!__ovik_name@a} == *x* && ${!__ovik_name@a} != *[aA]* ]]; then "
        "printf '%s\\0%s\\0' \"$__ovik_name\" \"${!__ovik_name}\"; fi; done; printf '\\0'; } >| " +
        Quoted(values) +
        "; exit \"$1\"; }; "
        "builtin trap -- '" +
        BashReport("0") + "' EXIT; ";
    if (watchExit)
    {
        // Reports only for the script's own shell, not for an exit of one of
        // its subshells: the caller's number comes in on the report's input,
        // expanded where the function runs. The report hands the caller's
        // status back, in an || list (where -e and ERR do not apply), and an
        // exit without a number takes it. Under -T the builtin is a command
        // of the function's that the script's DEBUG trap runs for: what that
        // prints goes to /dev/null, the builtin's own errors (and the
        // script's EXIT trap, which it runs) to the script's output and
        // errors.
        const std::string exit = "{ builtin exit \"$@\" >&$__ovik_stdout 2>&$__ovik_stderr; } "
                                 "{__ovik_stdout}>&1 {__ovik_stderr}>&2 >/dev/null 2>/dev/null";
        wrapper +=
            "exit() { { ( __ovik_status=$? POSIXLY_CORRECT=1; trap - ERR DEBUG RETURN; unset -f read; "
            "read -r __ovik_caller; [[ $__ovik_caller != \"$$\" ]] || __ovik_values \"$__ovik_status\"; "
            "exit \"$__ovik_status\" ) >/dev/null 2>&1; } <<<\"$BASHPID\" || " +
            exit + "; " + exit + "; }; ";
    }
    if (watchExec)
    {
        // One match per command, the cheapest, with its trace closed off; true
        // whatever it finds, which extdebug would take for "skip the
        // command". What an exec that did not replace the shell (a
        // redirection, a failed exec under execfail) left reported is taken
        // back at the next command: a shell that then ends without a report
        // loses the values instead of sending older ones.
        const std::string watch = "{ [[ $BASH_COMMAND != *exec* ]] || __ovik_watch; } 2>&-";
        wrapper += "__ovik_watch() { if [[ $BASHPID == \"$$\" && ( $BASH_COMMAND == exec || "
                   "$BASH_COMMAND == exec[[:space:]]* || $BASH_COMMAND == builtin[[:space:]]exec* || "
                   "$BASH_COMMAND == command[[:space:]]exec* ) ]]; then " +
                   BashReport("0") +
                   "; builtin trap -- '{ __ovik_unwatch; } 2>&-' DEBUG; fi; return 0; }; "
                   "__ovik_unwatch() { if [[ $BASHPID == \"$$\" ]]; then >| " +
                   Quoted(values) + "; builtin trap -- '" + watch +
                   "' DEBUG; __ovik_watch; fi; return 0; }; ";
        // Into functions too, where the script has no RETURN or DEBUG trap
        // that it would change.
        if (traceFunctions)
            wrapper += "set -T; ";
        wrapper += "builtin trap -- '" + watch + "' DEBUG; ";
    }
    wrapper += BashRunBody(true) + "\n{ " + BashReport("\"${PIPESTATUS[0]}\"") +
               " && ( __ovik_done() { :; } ); } 2>/dev/null\n";
    return wrapper;
}

// Another shell: POSIX alone. It sources the body and reports, in a subshell
// without the script's printf and read, what is set, exported or not, after
// the body and from the EXIT trap that the script may replace.
std::string PosixWrapper(const std::string& names, const std::string& values, const std::string& body)
{
    return "__ovik_report() {\n"
           "  (\n"
           "    set +eux\n"
           "    unset -f printf read\n"
           "    {\n"
           "      while IFS= read -r __ovik_name; do\n"
           "        eval \"if [ -n \\\"\\${$__ovik_name+x}\\\" ]; then printf '%s\\\\0%s\\\\0' $__ovik_name "
           "\\\"\\$$__ovik_name\\\"; fi\"\n"
           "      done < " +
           Quoted(names) +
           "\n"
           "      printf '\\0'\n"
           "    } >|" +
           Quoted(values) +
           "\n"
           "  ) 2>/dev/null\n"
           "}\n"
           "__ovik_return() { return \"$1\"; }\n"
           "trap '{ __ovik_report; } 2>/dev/null' EXIT\n"
           ". " +
           Quoted(body) +
           "\n"
           "{ __ovik_status=$?; __ovik_report; __ovik_return \"$__ovik_status\"; } 2>/dev/null\n";
}
} // namespace

bool ScriptBody::IsShellName(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }) &&
           std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool ScriptBody::Open(const char* name, std::string_view content, Channel& channel)
{
    // A memory file, reached through the agent's own descriptor: /proc lets
    // root alone open another process's descriptors. The path is checked to
    // lead back to the file: a /proc of another PID namespace would name
    // another process's.
    const int memory = memfd_create(name, MFD_CLOEXEC);
    if (memory >= 0)
    {
        const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(memory);
        struct stat own = {}, seen = {};
        if (WriteWhole(memory, content) && fstat(memory, &own) == 0 && stat(path.c_str(), &seen) == 0 &&
            own.st_dev == seen.st_dev && own.st_ino == seen.st_ino)
        {
            channel = {memory, path, false};
            return true;
        }
        close(memory);
    }
    const std::string file = std::string(ScriptBodyFolder) + "/script-" + std::to_string(getpid()) + "-" +
                             std::to_string(++g_scriptBodies);
    const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 || !WriteWhole(descriptor, content))
    {
        OVIK_LOG(error) << "Could not write the " << name << " of " << Util::LogSafeText(m_logName) << " ("
                        << content.size() << " bytes) to " << file << ": " << std::strerror(errno);
        if (descriptor >= 0)
        {
            close(descriptor);
            unlink(file.c_str());
        }
        return false;
    }
    OVIK_LOG(debug) << "No memory file for the " << name << " of " << Util::LogSafeText(m_logName)
                    << "; the shell reads it from " << file;
    channel = {descriptor, file, true};
    return true;
}

ScriptBody::ScriptBody(const std::string& shell, const std::string& text, const std::string& logName,
                       const std::vector<std::string>& outputNames)
    : m_logName(logName)
{
    for (const auto& name : outputNames)
        // The wrapper's own names are left to it.
        if (IsShellName(name) && name.rfind("__ovik_", 0) != 0 &&
            std::find(m_names.begin(), m_names.end(), name) == m_names.end())
            m_names.push_back(name);
    const bool bash = IsBash(shell);
    // bash reads the body to this NUL: one it did not find would mean a body
    // cut short.
    if (!Open("ovik-script", bash ? text + '\0' : text, m_body))
        return;
    // $0 is the shell, as for a script given with -c. What the shell is given
    // holds paths and a few words alone, whatever the body and the number of
    // names.
    if (outputNames.empty())
    {
        m_command = Util::Process::ExecutableCommand{
            shell,
            {"-c", bash ? BashReadBody(m_body.path) + BashRunBody(false) : ". " + Quoted(m_body.path),
             shell}};
        return;
    }
    std::string nameLines;
    for (const auto& name : m_names)
        nameLines.append(name).push_back('\n');
    if (!Open("ovik-names", nameLines, m_nameList) || !Open("ovik-values", std::string_view(), m_values))
        return;
    const std::string wrapper =
        bash ? BashWrapper(m_nameList.path, m_values.path, m_body.path,
                           MentionsWord(text, "trap") && MentionsWord(text, "exit") &&
                               !(MentionsWord(text, "DEBUG") && MentionsFunctionTrace(text) &&
                                 !MentionsWord(text, "EXIT")),
                           MentionsWord(text, "exec"),
                           !MentionsWord(text, "RETURN") && !MentionsWord(text, "DEBUG"))
             : PosixWrapper(m_nameList.path, m_values.path, m_body.path);
    m_command = Util::Process::ExecutableCommand{shell, {"-c", wrapper, shell}};
}

void ScriptBody::RemoveLeftovers()
{
    // Exactly the names given above, script-<pid>-<number>, and the temporary
    // name a kill during the write leaves: .script-<pid>-<number>.new-XXXXXX.
    const auto isBodyName = [](const std::string& name)
    {
        const auto digits = [](const std::string& text)
        { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
        const auto isFinalName = [&](const std::string& text)
        {
            constexpr std::string_view prefix = "script-";
            if (text.compare(0, prefix.size(), prefix) != 0)
                return false;
            const std::string rest = text.substr(prefix.size());
            const auto dash = rest.find('-');
            return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
        };
        if (isFinalName(name))
            return true;
        constexpr std::string_view marker = ".new-";
        constexpr std::size_t suffixLength = 6;
        const auto alphanumeric = [](const std::string& text)
        {
            return text.size() == suffixLength &&
                   text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
                       std::string::npos;
        };
        const auto at = name.rfind(marker);
        return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1 &&
               isFinalName(name.substr(1, at - 1)) && alphanumeric(name.substr(at + marker.size()));
    };
    std::error_code error;
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ScriptBodyFolder, error))
    {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored) &&
            isBodyName(entry.path().filename().string()) && std::filesystem::remove(entry.path(), ignored))
            ++removed;
    }
    if (removed > 0)
        OVIK_LOG(info) << "Removed " << removed << " script body file(s) left by an earlier run";
}

const Util::Process::ExecutableCommand& ScriptBody::Command() const
{
    if (!m_command)
        throw std::runtime_error("the script's body could not be handed to its shell");
    return *m_command;
}

std::optional<std::map<std::string, std::string>> ScriptBody::Values() const
{
    if (m_values.descriptor < 0)
        return std::nullopt;
    struct stat status = {};
    if (fstat(m_values.descriptor, &status) != 0)
    {
        OVIK_LOG(error) << "Could not read the variable values of " << Util::LogSafeText(m_logName) << ": "
                        << std::strerror(errno);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > MaxValuesBytes)
    {
        OVIK_LOG(warning) << "The variable values of " << Util::LogSafeText(m_logName) << " (" << size
                          << " bytes) are past " << MaxValuesBytes << " bytes; they are not read";
        return std::nullopt;
    }
    std::string report(size, '\0');
    std::size_t read = 0;
    while (read < size)
    {
        const ssize_t count =
            pread(m_values.descriptor, report.data() + read, size - read, static_cast<off_t>(read));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        read += static_cast<std::size_t>(count);
    }
    report.resize(read);
    auto values = ParseValues(report, m_names);
    if (!values)
        OVIK_LOG(warning) << "The shell of " << Util::LogSafeText(m_logName)
                          << " left no whole report of its " << m_names.size() << " output variable(s) ("
                          << read << " bytes)";
    return values;
}

std::optional<std::map<std::string, std::string>>
ScriptBody::ParseValues(std::string_view report, const std::vector<std::string>& names)
{
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    for (;;)
    {
        const std::size_t nameEnd = report.find('\0', at);
        if (nameEnd == std::string_view::npos)
            return std::nullopt;
        const std::string name(report.substr(at, nameEnd - at));
        if (name.empty())
            return nameEnd + 1 == report.size() ? std::make_optional(std::move(values)) : std::nullopt;
        const std::size_t valueEnd = report.find('\0', nameEnd + 1);
        if (valueEnd == std::string_view::npos ||
            std::find(names.begin(), names.end(), name) == names.end() || values.count(name) > 0)
            return std::nullopt;
        values.emplace(name, report.substr(nameEnd + 1, valueEnd - nameEnd - 1));
        at = valueEnd + 1;
    }
}

ScriptBody::~ScriptBody()
{
    for (const Channel* channel : {&m_body, &m_nameList, &m_values})
    {
        if (channel->descriptor >= 0)
            close(channel->descriptor);
        if (channel->inFolder)
            unlink(channel->path.c_str());
    }
}
} // namespace Scripts
