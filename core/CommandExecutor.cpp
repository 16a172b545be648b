#include "core/CommandExecutor.h"

#include "common/LogManager.h"
#include "core/ICoreFactory.h"
#include "core/IWorkflowGetVariable.h"
#include "data/IDataSource.h"
#include "util/CharacterClasses.h"
#include "util/Encoding.h"
#include "util/IFileDownloader.h"
#include "util/IFileSystem.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/LogText.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace Core
{
namespace
{
constexpr const char* WorkingFolder = "/tmp";
constexpr const char* Env = "/usr/bin/env";
constexpr const char* Shell = "/bin/sh";
constexpr long DownloadTimeLimit = 240;
constexpr int DownloadAttempts = 3;

CommandExecutionResult Result(CommandExecutionStatus status,
                              std::optional<std::string> message = std::nullopt)
{
    return CommandExecutionResult{status, std::move(message)};
}

CommandExecutionResult Failure(std::optional<std::string> message = std::nullopt)
{
    return Result(CommandExecutionStatus::Failure, std::move(message));
}

bool Succeeded(const std::unique_ptr<Util::IProcess>& process)
{
    return process && process->Succeeded();
}

// The outcome of a program the server asked for: its output on request, or its exit code.
CommandExecutionResult ProgramResult(const std::unique_ptr<Util::IProcess>& process, bool returnOutput)
{
    if (process->Succeeded())
        return Result(CommandExecutionStatus::Success,
                      returnOutput ? std::optional<std::string>(Util::Trim(process->GetOutput()))
                                   : std::nullopt);
    return Failure("Process exited with code " + std::to_string(process->GetExitCode()));
}

template <typename Predicate> std::size_t Skip(const std::string& text, std::size_t pos, Predicate predicate)
{
    while (pos < text.size() && predicate(text[pos]))
        ++pos;
    return pos;
}

// A URL as the log may show it: scheme, host and path; the user part, the
// query and the fragment can carry credentials and are left out.
std::string UrlForLog(const std::string& url)
{
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = shown.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = shown.find('/', hostStart);
    const std::size_t at = shown.rfind('@', hostEnd == std::string::npos ? shown.size() : hostEnd);
    if (at != std::string::npos && at >= hostStart)
        shown.erase(hostStart, at + 1 - hostStart);
    return Util::LogSafeText(shown);
}

std::string Quoted(const std::string& path)
{
    std::ostringstream out;
    out << std::quoted(path);
    return out.str();
}
} // namespace

std::string EscapeExtendedRegex(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
    {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::optional<int> LoginctlSessionNumber(const std::string& line)
{
    std::size_t pos = Skip(line, 0, Util::IsSpace);
    const std::size_t numberStart = pos;
    pos = Skip(line, pos, Util::IsDigit);
    const std::size_t numberEnd = pos;
    if (numberEnd == numberStart)
        return std::nullopt;
    for (const auto& part : {Util::IsSpace, Util::IsDigit, Util::IsSpace})
    {
        const std::size_t next = Skip(line, pos, part);
        if (next == pos)
            return std::nullopt;
        pos = next;
    }
    if (pos >= line.size() || Util::IsSpace(line[pos]))
        return std::nullopt;
    return Util::ParseInt(line.substr(numberStart, numberEnd - numberStart));
}

namespace
{
// Whether a loginctl listing line is a session of the user on the terminal: the
// user name field is exactly the user's, and a field after it exactly the
// terminal ("pts/1" must not pick "pts/10", and the terminal column moves
// between systemd versions).
bool ListsSession(const std::string& line, const std::string& user, const std::string& terminal)
{
    std::size_t field = 0;
    for (std::size_t pos = Skip(line, 0, Util::IsSpace); pos < line.size();
         pos = Skip(line, pos, Util::IsSpace), ++field)
    {
        const std::size_t end = Skip(line, pos, [](char c) { return !Util::IsSpace(c); });
        const bool same = line.compare(pos, end - pos, field == 2 ? user : terminal) == 0;
        if (field == 2 && !same)
            return false;
        if (field >= 3 && same)
            return true;
        pos = end;
    }
    return false;
}

// Whether a session's terminal line names a terminal device (pts/3, tty1,
// ttyS0, console, hvc0). Sessions without one show "-", "?", ":0" or nothing,
// texts that "pkill -t" and the terminal column of loginctl take for every
// process or session without a terminal.
bool IsTerminalName(const std::string& line)
{
    const auto restIs = [&line](std::size_t from, auto predicate)
    { return line.size() > from && std::all_of(line.begin() + from, line.end(), predicate); };
    const auto alphanumeric = [](char c)
    { return Util::IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
    if (line.rfind("pts/", 0) == 0)
        return restIs(4, Util::IsDigit);
    if (line.rfind("hvc", 0) == 0)
        return restIs(3, Util::IsDigit);
    if (line.rfind("tty", 0) == 0)
        return restIs(3, alphanumeric);
    return line == "console";
}

std::optional<uid_t> UserId(const std::string& name)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

// The fields of "/proc/<pid>/stat" after the command name, which may hold
// blanks and parentheses itself: the state is the first.
std::vector<std::string> StatFields(const std::string& stat)
{
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::vector<std::string> fields;
    std::istringstream in(stat.substr(close + 1));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// A log-on is written by its session's first process once that runs; the
// start time is read back from the boot time, which is kept in whole seconds.
constexpr std::chrono::seconds StartTimeMargin{5};

// Why the process a session record names no longer stands for that session,
// or nothing when it does: the number must be alive, lead a session of its
// own, belong to the record's user and have started no later than the log-on.
// A display manager or session that crashed leaves its record behind, and its
// number may since have gone to anything, a service of another user included.
std::optional<std::string> StaleSession(const Util::IFileSystem& files, const Types::LoggedInUser& user,
                                        uid_t uid)
{
    const std::string folder = "/proc/" + std::to_string(user.sessionId);
    const auto stat = files.ReadFile(folder + "/stat");
    const auto status = files.ReadFile(folder + "/status");
    if (!stat || !status)
        return "no such process";
    const auto fields = StatFields(*stat);
    // State, parent, group, session, ..., start time (the 20th after the name).
    if (fields.size() < 20 || Util::Process::Ended(files, user.sessionId))
        return "no such process";
    if (Util::ParseInt(fields[3]) != user.sessionId)
        return "the process leads no session";
    std::optional<std::uint64_t> owner;
    for (const auto& line : Util::SplitString(*status, '\n'))
        if (line.rfind("Uid:", 0) == 0)
            owner = Util::ParseUInt64(line.substr(4));
    if (owner != uid)
        return "the process belongs to another user";
    std::optional<std::uint64_t> boot;
    if (const auto system = files.ReadFile("/proc/stat"))
        for (const auto& line : Util::SplitString(*system, '\n'))
            if (line.rfind("btime ", 0) == 0)
                boot = Util::ParseUInt64(line.substr(6));
    const auto ticks = Util::ParseUInt64(fields[19]);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!boot || !ticks || ticksPerSecond <= 0 || !user.logonTime)
        return "its start time is unknown";
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
                       std::chrono::milliseconds(*ticks * 1000 / static_cast<std::uint64_t>(ticksPerSecond));
    if (start > *user.logonTime + StartTimeMargin)
        return "the process started after the log-on";
    return std::nullopt;
}
} // namespace

namespace
{
// pkill takes a list of terminals or sessions as one argument; the kernel
// refuses one longer than 128 KiB.
constexpr std::size_t MaxHangUpList = 32 * 1024;
// A failure or a skip names this many of a list's items, then counts the rest.
constexpr std::size_t ShownHangUpItems = 5;

struct HangUpList
{
    std::string list;  // the items joined by commas, for pkill
    std::string shown; // the first few, for the log and the answer
    std::size_t count = 0;
};

std::vector<HangUpList> HangUpLists(const std::vector<std::string>& items)
{
    std::vector<HangUpList> lists;
    for (const auto& item : items)
    {
        if (lists.empty() || lists.back().list.size() + 1 + item.size() > MaxHangUpList)
            lists.emplace_back();
        HangUpList& last = lists.back();
        last.list += (last.count == 0 ? "" : ",") + item;
        if (last.count < ShownHangUpItems)
            last.shown += (last.count == 0 ? "" : ", ") + item;
        ++last.count;
    }
    for (HangUpList& list : lists)
        if (list.count > ShownHangUpItems)
            list.shown += " and " + std::to_string(list.count - ShownHangUpItems) + " more";
    return lists;
}

// The numbers of the users loginctl lists ("UID USER" and, in newer versions,
// more columns): empty when the listing failed.
std::optional<std::set<uid_t>> ListedUsers(const Util::IProcessFactory& processes,
                                           const std::string& loginctl)
{
    const auto listing = processes.CreateProcess(loginctl, {"--no-legend", "list-users"});
    if (!Succeeded(listing))
        return std::nullopt;
    std::set<uid_t> users;
    for (const auto& line : Util::SplitString(listing->GetOutput(), '\n'))
    {
        std::istringstream fields(line);
        std::string number;
        std::string name;
        if (!(fields >> number >> name) || !std::all_of(number.begin(), number.end(), Util::IsDigit))
            continue;
        if (const auto uid = Util::ParseUInt64(number); uid && *uid <= UINT32_MAX)
            users.insert(static_cast<uid_t>(*uid));
    }
    return users;
}
} // namespace

CommandExecutor::CommandExecutor(const ICoreFactory& coreFactory, const Util::IUtilFactory& utilFactory,
                                 Data::IDataSource& dataSource, const ComputerIdSource& computerId,
                                 std::optional<std::int64_t> killDelay)
    : m_killDelay(killDelay.value_or(DefaultKillDelay)), m_fileDownloader(utilFactory.CreateFileDownloader()),
      m_fileSystem(utilFactory.CreateFileSystem()), m_processFactory(utilFactory.CreateProcessFactory()),
      m_driveCollector(dataSource.GetDriveCollector()), m_osCollector(dataSource.GetOsCollector()),
      m_workflowGetVariable(coreFactory.CreateWorkflowGetVariable(utilFactory, dataSource, computerId))
{
}

CommandExecutor::~CommandExecutor()
{
    // The order the members were made in is not the order they go in.
    m_workflowGetVariable.reset();
    m_processFactory.reset();
    m_fileSystem.reset();
    m_fileDownloader.reset();
}

CommandExecutionResult CommandExecutor::Execute(CommandType type, const std::string& parameters)
{
    CommandExecutionResult result;
    try
    {
        result = Dispatch(type, parameters);
    }
    catch (const std::exception& error)
    {
        result = Failure(std::string(error.what()));
    }
    const std::string name = CommandTypeName(type);
    switch (result.status)
    {
    case CommandExecutionStatus::Unsupported:
        OVIK_LOG(error) << "Unsupported trackable command " << name;
        break;
    case CommandExecutionStatus::Success:
        OVIK_LOG(debug) << "Trackable command " << name << " finished with success";
        break;
    case CommandExecutionStatus::Failure:
        if (result.message)
            OVIK_LOG(error) << "Trackable command " << name
                            << " finished with failure: " << Util::LogSafeText(*result.message);
        else
            OVIK_LOG(error) << "Trackable command " << name << " finished with failure.";
        break;
    case CommandExecutionStatus::InvalidParameters:
        OVIK_LOG(error) << "Failed to start trackable command " << name;
        break;
    case CommandExecutionStatus::Delegated:
        break;
    }
    return result;
}

CommandExecutionResult CommandExecutor::Dispatch(CommandType type, const std::string& parameters)
{
    const auto run = [](const auto& parsed, auto operation) -> CommandExecutionResult
    {
        if (!parsed)
            return Result(CommandExecutionStatus::InvalidParameters);
        return operation(*parsed);
    };
    switch (type)
    {
    case CommandType::ExecuteShell:
        return run(CommandParameters::ParseExecuteShell(parameters),
                   [this](const auto& p) { return ExecuteShell(p); });
    case CommandType::ExecuteFile:
        return run(CommandParameters::ParseExecuteFile(parameters),
                   [this](const auto& p) { return ExecuteFile(p); });
    case CommandType::CloseApplication:
        return run(CommandParameters::ParseCloseApplication(parameters),
                   [this](const auto& p) { return CloseApplication(p); });
    case CommandType::DeleteFile:
        return run(CommandParameters::ParseDeleteFile(parameters),
                   [this](const auto& p) { return DeleteFile(p); });
    case CommandType::UnzipFile:
        return run(CommandParameters::ParseUnzipFile(parameters),
                   [this](const auto& p) { return UnzipFile(p); });
    case CommandType::GetUrl:
        return run(CommandParameters::ParseGetUrl(parameters), [this](const auto& p) { return GetUrl(p); });
    case CommandType::LogOffUser:
        return run(CommandParameters::ParseLogOff(parameters), [this](const auto& p) { return LogOff(p); });
    case CommandType::LogOffAllUsers:
        return LogOff(CommandParameters::LogOff{});
    case CommandType::SendMessageToUser:
        return run(CommandParameters::ParseSendMessage(parameters),
                   [this](const auto& p) { return SendMessage(p); });
    case CommandType::SendMessageToAllUsers:
        return SendMessage(CommandParameters::ParseSendMessageToAll(parameters));
    case CommandType::Restart:
        return run(CommandParameters::ParseRestart(parameters), [this](const auto& p) { return Restart(p); });
    case CommandType::RestartNow:
        return Restart(CommandParameters::Restart{});
    case CommandType::GetVariable:
    {
        const auto parsed = CommandParameters::ParseGetVariable(parameters);
        if (!parsed)
            return Result(CommandExecutionStatus::InvalidParameters);
        if (m_workflowGetVariable)
            m_workflowGetVariable->Execute(*parsed);
        else
            OVIK_LOG(error) << "Can't execute GetVariable: Internal Agent failure";
        return Result(CommandExecutionStatus::Delegated);
    }
    }
    return Result(CommandExecutionStatus::Unsupported);
}

CommandExecutionResult CommandExecutor::ExecuteShell(const CommandParameters::ExecuteShell& parameters)
{
    if (!parameters.runAsSystem)
    {
        OVIK_LOG(error) << "Can't execute shell as user - unsupported";
        return Failure("Can't execute shell as user - unsupported");
    }
    // The shell as a program of its own: the process layer names the program
    // in its log lines, and the command line is the server's script, which
    // stays out of the log.
    const auto process =
        m_processFactory
            ? m_processFactory->CreateProcessInDirectory(Shell, {"-c", parameters.commandLine}, WorkingFolder)
            : nullptr;
    if (!process)
        return Failure("Failed to launch commandline");
    return ProgramResult(process, parameters.returnOutput);
}

CommandExecutionResult CommandExecutor::ExecuteFile(const CommandParameters::ExecuteFile& parameters)
{
    if (!parameters.runAsSystem)
    {
        OVIK_LOG(error) << "Can't execute file as user - unsupported";
        return Failure("Can't execute file as user - unsupported");
    }
    const auto arguments = Util::SplitString(parameters.arguments, ' ');
    const auto process =
        m_processFactory
            ? m_processFactory->CreateProcessInDirectory(parameters.filePath, arguments, WorkingFolder)
            : nullptr;
    if (!process)
        return Failure("Failed to launch " + parameters.filePath);
    return ProgramResult(process, parameters.returnOutput);
}

CommandExecutionResult
CommandExecutor::CloseApplication(const CommandParameters::CloseApplication& parameters)
{
    if (!parameters.runAsSystem)
    {
        OVIK_LOG(error) << "Can't close application as user - unsupported";
        return Failure("Can't close application as user - unsupported");
    }
    if (!m_processFactory)
        return Failure();
    // The name is a program name, not a pattern: "." must match only a
    // program called ".", not every name with a dot or every name at all, and
    // "-1" must not be read as an option.
    const std::string pattern = "^" + EscapeExtendedRegex(parameters.applicationName) + "$";
    if (!Succeeded(m_processFactory->CreateProcess(Env, {"pkill", "-SIGTERM", "--", pattern})))
        return Failure();
    if (m_killDelay > 0)
        std::this_thread::sleep_for(std::chrono::seconds(m_killDelay));
    m_processFactory->CreateProcess(Env, {"pkill", "-SIGKILL", "--", pattern});
    return Result(CommandExecutionStatus::Success);
}

CommandExecutionResult CommandExecutor::DeleteFile(const CommandParameters::DeleteFile& parameters)
{
    const std::string path = Util::ResolvePath(parameters.filePath, WorkingFolder);
    // A relative ".." or a bare "/" would empty the whole file system.
    if (std::filesystem::path(path).lexically_normal() == "/")
    {
        OVIK_LOG(error) << "Refusing to delete the root folder";
        return Failure("Refusing to delete the root folder");
    }
    if (!m_fileSystem || !m_fileSystem->Remove(path, true))
        return Failure();
    return Result(CommandExecutionStatus::Success);
}

CommandExecutionResult CommandExecutor::UnzipFile(const CommandParameters::UnzipFile& parameters)
{
    const std::string archive = Util::ResolvePath(parameters.archivePath, WorkingFolder);
    const std::string destination = Util::ResolvePath(parameters.destinationPath, WorkingFolder);
    if (!m_fileSystem)
        return Failure();
    if (!m_fileSystem->CreateParentDirectories(destination))
        return Failure("Failed to create subdirectories for " + destination);
    // The archive layer refuses entries that would land outside the destination.
    if (!m_fileSystem->DecompressFile(archive, destination))
        return Failure();
    return Result(CommandExecutionStatus::Success);
}

CommandExecutionResult CommandExecutor::GetUrl(const CommandParameters::GetUrl& parameters)
{
    const std::string destination = Util::ResolvePath(parameters.destinationPath, WorkingFolder);
    const std::string& url = parameters.url;
    if (!m_fileDownloader || !m_fileSystem)
        return Failure("Internal Agent failure");
    try
    {
        const std::uint64_t contentLength = m_fileDownloader->GetContentLength(url);
        auto& drives = m_driveCollector;
        const auto space = drives ? drives->GetDiskSpace(destination) : std::nullopt;
        if (!space)
            throw std::runtime_error("Failed to get disk space information for " + destination);
        if (contentLength >= space->free)
        {
            OVIK_LOG(warning)
                << "Not enough available space to execute CommandExecutor::GetUrl contentLength="
                << contentLength << " available=" << space->free;
            return Failure("Not enough available space");
        }
        OVIK_LOG(debug) << "Content length: " << contentLength << " Bytes for " << UrlForLog(url);
        OVIK_LOG(debug) << "Free space: " << Util::FormatByteSize(space->free, true) << " for "
                        << Util::LogSafeText(Quoted(destination));
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "CommandExecutor::GetUrl: Failed to detect if there's enough available space: "
                          << Util::LogSafeText(error.what());
    }
    try
    {
        if (!m_fileSystem->CreateParentDirectories(destination))
            throw std::runtime_error("Failed to create subdirectories for " + destination);
        DownloadWithRetries(url, destination);
        return Result(CommandExecutionStatus::Success);
    }
    catch (const std::exception& error)
    {
        return Failure(std::string(error.what()));
    }
}

void CommandExecutor::DownloadWithRetries(const std::string& url, const std::string& destination)
{
    for (int attempt = 1;; ++attempt)
    {
        try
        {
            // The downloader removes what a failed attempt wrote; an error page
            // (status 400 and up) is a failed attempt.
            // A stopping agent does not wait out a slow server.
            Util::DownloadLimits limits;
            limits.stopRequested = [] { return Util::ProcessGroups::Stopping(); };
            m_fileDownloader->Download(url, destination, DownloadTimeLimit, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, Util::DownloadProtocols::HttpOrHttps,
                                       limits);
            return;
        }
        catch (const std::exception& error)
        {
            if (attempt >= DownloadAttempts || Util::ProcessGroups::Stopping())
                throw;
            OVIK_LOG(warning) << "Failure downloading " << UrlForLog(url) << " : "
                              << Util::LogSafeText(error.what()) << " - Retrying...";
        }
    }
}

CommandExecutionResult CommandExecutor::SendMessage(const CommandParameters::SendMessage& parameters)
{
    try
    {
        if (!m_processFactory)
            throw std::runtime_error("Internal Agent failure");
        // The texts travel on standard input, never through a command line.
        std::string text = parameters.title ? *parameters.title + "\n" : std::string();
        text += parameters.message + "\n";
        if (parameters.sessionId)
        {
            auto& os = m_osCollector;
            const auto users = os ? os->GetLoggedInUsers() : std::nullopt;
            if (!users)
                return Failure("Failed to get user information");
            const auto user = std::find_if(users->begin(), users->end(),
                                           [&](const Types::LoggedInUser& u)
                                           { return u.sessionId == *parameters.sessionId; });
            if (user == users->end())
                return Failure("Requested user was not found");
            if (!Succeeded(m_processFactory->CreateProcessWithInput(
                    Env, {"write", user->userName, user->terminal}, text)))
                return Failure("Failed to send message to user " + std::to_string(*parameters.sessionId));
            return Result(CommandExecutionStatus::Success);
        }
        if (!Succeeded(m_processFactory->CreateProcessWithInput(Env, {"wall"}, text)))
            return Failure("Failed to send message to all users");
        return Result(CommandExecutionStatus::Success);
    }
    catch (const std::exception& error)
    {
        return Failure(std::string(error.what()));
    }
}

CommandExecutionResult CommandExecutor::LogOff(const CommandParameters::LogOff& parameters)
{
    try
    {
        if (!m_processFactory)
            throw std::runtime_error("Internal Agent failure");
        auto& os = m_osCollector;
        const auto users = os ? os->GetLoggedInUsers() : std::nullopt;
        if (!users)
            return Failure("Failed to get user information");
        if (users->empty())
            return Result(CommandExecutionStatus::Success);

        // Every tool is given the user's number, looked up here once: pkill and
        // loginctl read a name made of digits as a number first, and the login
        // "1234" is seldom the user whose number is 1234.
        std::map<std::string, std::optional<uid_t>> numbers;
        const auto numberOf = [&numbers](const std::string& name)
        {
            const auto known = numbers.find(name);
            return known != numbers.end() ? known->second : numbers.emplace(name, UserId(name)).first->second;
        };
        // Each hang-up is limited to the record's user: a record can outlive
        // its session, and its terminal or number pass to somebody else.
        std::set<std::tuple<std::string, std::string, uid_t>> terminals;
        std::set<std::pair<std::int32_t, uid_t>> sessionsWithoutTerminal;
        std::map<uid_t, std::string> uids;
        // Records that name no live session, with why: logged, and named
        // beside the sessions that were not ended.
        std::string missed;
        const auto skip = [&missed](const Types::LoggedInUser& user, const std::string& why)
        {
            OVIK_LOG(warning) << "Skipped the stale session record " << user.sessionId << " of the user "
                              << Util::LogSafeText(user.userName) << ": " << why;
            missed += " session: " + std::to_string(user.sessionId) + " (" + why + ")";
        };
        // Never 0 (pkill's own session), 1 (init's) or the agent's own.
        const std::int32_t ownSession = static_cast<std::int32_t>(getsid(0));
        for (const auto& user : *users)
        {
            const auto uid = numberOf(user.userName);
            if (uid)
                uids.emplace(*uid, user.userName);
            if (parameters.sessionId && user.sessionId != *parameters.sessionId)
                continue;
            if (!uid)
            {
                skip(user, "no such user");
                continue;
            }
            if (IsTerminalName(user.terminal))
            {
                terminals.emplace(user.terminal, user.userName, *uid);
                continue;
            }
            // A session without a terminal is ended by the session its login
            // process leads, which is its session identifier, while it still does.
            if (user.sessionId <= 1 || user.sessionId == ownSession)
            {
                skip(user, "not a session of its own");
                continue;
            }
            if (const auto stale = m_fileSystem ? StaleSession(*m_fileSystem, user, *uid)
                                                : std::optional<std::string>("/proc is not readable"))
                skip(user, *stale);
            else
                sessionsWithoutTerminal.emplace(user.sessionId, *uid);
        }
        // Live sessions that were not ended, with why: the only failures.
        std::string errors;
        const auto run = [this](const std::string& program, const std::vector<std::string>& arguments)
        {
            const auto process = m_processFactory->CreateProcess(program, arguments);
            return process ? process->GetExitCode() : -1;
        };
        const auto why = [](const char* tool, int code)
        {
            return " (" +
                   (code < 0 ? std::string(tool) + " did not start"
                             : std::string(tool) + " exited with code " + std::to_string(code)) +
                   ")";
        };
        // What loginctl ended: the hang-up after it finds nothing there, as it should.
        std::set<uid_t> endedUsers;
        std::set<std::pair<std::string, uid_t>> endedTerminals;
        // What loginctl could not end (it cannot reach its bus, or it is
        // denied): the hang-ups answer for it, as where loginctl is missing. It
        // fails only where loginctl lists it and no hang-up reached a process
        // of its user.
        struct Refusal
        {
            std::string what;
            std::set<uid_t> users;
            bool listed = true;
        };
        std::vector<Refusal> refusals;
        const auto refused = [&refusals](const std::string& what, const std::string& shown,
                                         std::set<uid_t> users, bool listed, const std::string& reason)
        {
            OVIK_LOG(warning) << "loginctl did not end " << shown << reason
                              << "; the hang-ups of its sessions answer for it";
            refusals.push_back({what + reason, std::move(users), listed});
        };
        const auto loginctl = m_processFactory->FindExecutable("loginctl");
        if (loginctl && parameters.sessionId)
        {
            std::map<int, std::set<std::pair<std::string, uid_t>>> sessions;
            const auto listing = m_processFactory->CreateProcess(*loginctl, {"list-sessions"});
            if (Succeeded(listing) && !listing->GetOutput().empty())
                for (const auto& line : Util::SplitString(listing->GetOutput(), '\n'))
                    for (const auto& [terminal, name, uid] : terminals)
                        if (ListsSession(line, name, terminal))
                            if (const auto number = LoginctlSessionNumber(line))
                                sessions[*number].emplace(terminal, uid);
            for (const auto& [session, ends] : sessions)
            {
                const int code = run(*loginctl, {"terminate-session", std::to_string(session)});
                if (code == 0)
                {
                    endedTerminals.insert(ends.begin(), ends.end());
                    continue;
                }
                std::set<uid_t> users;
                for (const auto& end : ends)
                    users.insert(end.second);
                refused(" session: " + std::to_string(session), "the session " + std::to_string(session),
                        users, true, why("loginctl", code));
            }
        }
        else if (loginctl)
        {
            // A user loginctl refuses to end is a failure only while it lists
            // the user: a record outlives its session, and its user may have
            // no session left at all. The listing is read once, at the first
            // refusal.
            bool listingRead = false;
            std::optional<std::set<uid_t>> listed;
            for (const auto& [uid, name] : uids)
            {
                const int code = run(*loginctl, {"terminate-user", std::to_string(uid)});
                if (code == 0)
                {
                    endedUsers.insert(uid);
                    continue;
                }
                if (!std::exchange(listingRead, true))
                    listed = ListedUsers(*m_processFactory, *loginctl);
                if (listed && listed->count(uid) == 0)
                {
                    OVIK_LOG(warning) << "Skipped the user " << Util::LogSafeText(name)
                                      << ": loginctl lists no session of it";
                    missed += " " + name + " (not logged in)";
                }
                else
                    refused(" " + name, "the user " + Util::LogSafeText(name), {uid}, listed.has_value(),
                            why("loginctl", code));
            }
        }

        // One hang-up per user for all its terminals, and one for all its
        // sessions without a terminal, their names joined by commas: ten
        // thousand records that crashed sessions left behind cost a few runs,
        // not one each. pkill's 1 means that no process of the user was on
        // any of them.
        std::set<uid_t> reached;
        const auto hangUp = [&](uid_t uid, const char* option, const std::vector<std::string>& items,
                                const auto& ended, const auto& stale)
        {
            for (const auto& [list, shown, count] : HangUpLists(items))
            {
                const int code = run(Env, {"pkill", "-SIGHUP", "-u", std::to_string(uid), option, list});
                if (code == 0)
                    reached.insert(uid);
                if (code == 0 || endedUsers.count(uid) || ended(list))
                    continue;
                if (code == 1)
                    stale(shown, count);
                else
                    errors += " " + shown + why("pkill", code);
            }
        };
        std::map<uid_t, std::pair<std::string, std::vector<std::string>>> terminalsOf;
        for (const auto& [terminal, name, uid] : terminals)
        {
            auto& entry = terminalsOf[uid];
            if (entry.first.empty())
                entry.first = name;
            entry.second.push_back(terminal);
        }
        for (const auto& [uid, entry] : terminalsOf)
        {
            const auto& [name, userTerminals] = entry;
            const auto endedByLoginctl = [&, uid = uid](const std::string& list)
            {
                for (const auto& terminal : Util::SplitString(list, ','))
                    if (endedTerminals.count({terminal, uid}) == 0)
                        return false;
                return true;
            };
            const auto stale = [&, name = name](const std::string& shown, std::size_t count)
            {
                OVIK_LOG(warning) << "Skipped the stale record" << (count == 1 ? "" : "s") << " of the user "
                                  << Util::LogSafeText(name) << " on " << shown
                                  << ": no process of the user is on " << (count == 1 ? "it" : "them");
                missed += " " + shown + " (no process of the user on " + (count == 1 ? "it" : "them") + ")";
            };
            hangUp(uid, "-t", userTerminals, endedByLoginctl, stale);
        }
        std::map<uid_t, std::vector<std::string>> sessionsOf;
        for (const auto& [session, uid] : sessionsWithoutTerminal)
            sessionsOf[uid].push_back(std::to_string(session));
        for (const auto& [uid, sessions] : sessionsOf)
        {
            const auto never = [](const std::string&) { return false; };
            const auto stale = [&](const std::string& shown, std::size_t count)
            {
                OVIK_LOG(warning) << "Skipped the session" << (count == 1 ? " " : "s ") << shown
                                  << ": no process of its user is in " << (count == 1 ? "it" : "them");
                missed += " session: " + shown + " (no process of the user in " +
                          (count == 1 ? "it" : "them") + ")";
            };
            hangUp(uid, "-s", sessions, never, stale);
        }
        for (const auto& refusal : refusals)
            if (refusal.listed && std::none_of(refusal.users.begin(), refusal.users.end(),
                                               [&](uid_t uid) { return reached.count(uid) != 0; }))
                errors += refusal.what;
        // A record that names no live session is no failure: there was nothing to end.
        if (!errors.empty())
            return Failure("Failed to log out:" + errors + (missed.empty() ? "" : "; missed:" + missed));
        return Result(CommandExecutionStatus::Success);
    }
    catch (const std::exception& error)
    {
        return Failure(std::string(error.what()));
    }
}

CommandExecutionResult CommandExecutor::Restart(const CommandParameters::Restart& parameters)
{
    std::int32_t delay = 0;
    if (parameters.delayType == 1)
        delay = parameters.delay.value_or(1);
    else if (parameters.delayType != 0)
        return Failure("Unsupported Restart configuration");
    if (!m_processFactory ||
        !Succeeded(m_processFactory->CreateProcess(Env, {"shutdown", "-r", "+" + std::to_string(delay)})))
        return Failure();
    return Result(CommandExecutionStatus::Success);
}
} // namespace Core
