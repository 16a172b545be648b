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
// The kernel takes 128 KiB in one argument.
constexpr std::size_t MaxWrapperArgumentBytes = 64 * 1024;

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

// Whether the body has the word exec where a command could be (not -exec of
// find, not execute): only then is each command of the shell watched for it.
bool MentionsExec(const std::string& text)
{
    const auto wordCharacter = [](char c)
    { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    for (auto at = text.find("exec"); at != std::string::npos; at = text.find("exec", at + 1))
        if ((at == 0 || !wordCharacter(text[at - 1])) &&
            (at + 4 == text.size() || !wordCharacter(text[at + 4])))
            return true;
    return false;
}

// The paths are the agent's own (/proc/<n>/fd/<n>, the folder's numbered
// names): no quote in them.
std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The names listed for the shell's `for`.
std::string NameList(const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list.append(list.empty() ? "" : " ").append(name);
    return list;
}

// What the wrapper runs of its own goes with its trace (set -x) to /dev/null:
// the script's trace shows the script.
constexpr const char* QuietExit = "{ __ovik_exit; } 2>/dev/null";

// The script's shell, bash: it sources the body; then, and from the EXIT trap,
// the values go to the report in a subshell of the script's shell (its
// variables, set apart from what the report changes) in POSIX mode, where
// the special builtins (unset, set, trap) come before the script's functions,
// and without the script's printf. `trap` chains a trap the script sets on
// EXIT after the report; a DEBUG trap reports before an exec.
std::string BashWrapper(const std::vector<std::string>& names, const std::string& values,
                        const std::string& body, bool watchExec)
{
    const std::string quietExit = QuietExit;
    std::string wrapper =
        "__ovik_report() {\n"
        "  [[ $BASHPID == \"$$\" ]] || return 0\n"
        "  (\n"
        "    POSIXLY_CORRECT=1\n"
        "    set +eux\n"
        "    trap - DEBUG\n"
        "    unset -f printf\n"
        "    {\n"
        "      for __ovik_name in " +
        NameList(names) +
        "; do\n"
        "        if [[ -v $__ovik_name && ${!__ovik_name@a} == *x* && ${!__ovik_name@a} != *[aA]* ]]; then\n"
        "          printf '%s\\0%s\\0' \"$__ovik_name\" \"${!__ovik_name}\"\n"
        "        fi\n"
        "      done\n"
        "      printf '\\0'\n"
        "    } >|" +
        Quoted(values) +
        "\n"
        "  ) 2>/dev/null\n"
        "  return 0\n"
        "}\n"
        "__ovik_return() { return \"$1\"; }\n"
        "__ovik_exit() { local __ovik_status=$?; __ovik_report; return \"$__ovik_status\"; }\n"
        "__ovik_chain() {\n"
        "  local __ovik_trap\n"
        "  __ovik_trap=$(builtin trap -p EXIT)\n"
        "  if [[ $__ovik_trap == \"trap -- \"*\" EXIT\" ]]; then\n"
        "    __ovik_trap=${__ovik_trap#trap -- }\n"
        "    eval \"__ovik_trap=${__ovik_trap% EXIT}\"\n"
        "  fi\n"
        "  if [[ $__ovik_trap == '" +
        quietExit + "' || $__ovik_trap == '" + quietExit +
        "'$'\\n'* ]]; then return 0; fi\n"
        "  if [[ -n $__ovik_trap ]]; then builtin trap -- '" +
        quietExit +
        "'$'\\n'\"$__ovik_trap\" EXIT\n"
        "  else builtin trap -- '" +
        quietExit +
        "' EXIT; fi\n"
        "}\n"
        "trap() {\n"
        "  builtin trap \"$@\"\n"
        "  local __ovik_status=$?\n"
        "  { __ovik_chain; } 2>/dev/null\n"
        "  return \"$__ovik_status\"\n"
        "}\n"
        "builtin trap -- '" +
        quietExit + "' EXIT\n";
    if (watchExec)
        wrapper +=
            "__ovik_watch() {\n"
            "  if [[ $BASHPID == \"$$\" && ( $BASH_COMMAND == exec || $BASH_COMMAND == exec[[:space:]]* ||\n"
            "        $BASH_COMMAND == builtin[[:space:]]exec* || $BASH_COMMAND == command[[:space:]]exec* ) "
            "]]; then\n"
            "    __ovik_report\n"
            "  fi\n"
            "  return 0\n"
            "}\n"
            "set -T\n"
            // One match per command, the cheapest (a tight loop takes some
            // seven times as long); true whatever it finds, which extdebug
            // would take for "skip the command".
            "builtin trap -- '[[ $BASH_COMMAND != *exec* ]] || { __ovik_watch; } 2>/dev/null' DEBUG\n";
    wrapper += ". " + Quoted(body) +
               "\n"
               "{ __ovik_status=$?; __ovik_report; __ovik_return \"$__ovik_status\"; } 2>/dev/null\n";
    return wrapper;
}

// Another shell: POSIX alone. It reports, in a subshell without the
// script's printf, what is set, exported or not, after the body and from the
// EXIT trap that the script may replace.
std::string PosixWrapper(const std::vector<std::string>& names, const std::string& values,
                         const std::string& body)
{
    return "__ovik_report() {\n"
           "  (\n"
           "    set +eux\n"
           "    unset -f printf\n"
           "    {\n"
           "      for __ovik_name in " +
           NameList(names) +
           "; do\n"
           "        eval \"if [ -n \\\"\\${$__ovik_name+x}\\\" ]; then printf '%s\\\\0%s\\\\0' $__ovik_name "
           "\\\"\\$$__ovik_name\\\"; fi\"\n"
           "      done\n"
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
    if (!Open("ovik-script", text, m_body))
        return;
    // A script without output variables has no wrapper: the body is all
    // there is to run.
    if (outputNames.empty())
    {
        m_command = Util::Process::ExecutableCommand{shell, {"-c", ". " + Quoted(m_body.path), shell}};
        return;
    }
    if (!Open("ovik-values", std::string_view(), m_values))
        return;
    const std::string wrapper = IsBash(shell)
                                    ? BashWrapper(m_names, m_values.path, m_body.path, MentionsExec(text))
                                    : PosixWrapper(m_names, m_values.path, m_body.path);
    // $0 is the shell, as for a script given with -c. The wrapper holds
    // paths and names alone; past what an argument takes (thousands of
    // names) it is sourced from a file of its own.
    if (wrapper.size() <= MaxWrapperArgumentBytes)
        m_command = Util::Process::ExecutableCommand{shell, {"-c", wrapper, shell}};
    else if (Open("ovik-wrapper", wrapper, m_wrapper))
        m_command = Util::Process::ExecutableCommand{shell, {"-c", ". " + Quoted(m_wrapper.path), shell}};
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
    for (const Channel* channel : {&m_body, &m_wrapper, &m_values})
    {
        if (channel->descriptor >= 0)
            close(channel->descriptor);
        if (channel->inFolder)
            unlink(channel->path.c_str());
    }
}
} // namespace Scripts
