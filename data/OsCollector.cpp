#include "data/OsCollector.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/IFileSystem.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/ISystemApiWrapper.h"
#include "util/IUtilFactory.h"
#include "util/ScopeGuard.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <utmpx.h>

namespace Data
{
namespace
{
using Clock = std::chrono::system_clock;

// The utmpx read position belongs to the whole process, and five threads walk
// the database; interleaved walks would skip or repeat sessions.
std::mutex& UtmpxMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string> Lines(const std::string& text)
{
    return Util::SplitString(text, '\n');
}

// Counts the lines too long to be examined; a text that has some opens a spell
// of failure (one warning), the next text without any closes it.
class LongLineCounter
{
  public:
    LongLineCounter(const char* source, std::atomic<bool>& logged) : m_source(source), m_logged(logged) {}
    ~LongLineCounter()
    {
        if (m_count != 0)
            ReportOnce(m_logged, "Skipped " + std::to_string(m_count) + " overlong line(s) of " + m_source);
        else
            ReportEnd(m_logged, std::string("No overlong line in ") + m_source + " any more");
    }
    bool Skip(const std::string& line)
    {
        if (line.size() <= MaxLineLength)
            return false;
        ++m_count;
        return true;
    }

  private:
    const char* m_source;
    std::atomic<bool>& m_logged;
    std::size_t m_count = 0;
};

// A fixed-size utmpx text up to its first zero byte, never beyond the field.
template <std::size_t N> std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// What the accounts need of one /etc/shadow line. The password hash itself is
// reduced to two flags here and never kept.
struct ShadowEntry
{
    bool locked = false;
    bool passwordRequired = false;
    std::optional<std::uint64_t> lastChange;
    std::optional<std::uint64_t> maximumAge;
    std::optional<std::uint64_t> expiry;
};

std::optional<std::uint64_t> Days(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return Util::ParseUInt64(text);
}

// The first qualifying line of each name.
std::map<std::string, ShadowEntry> ParseShadow(std::string& text, std::atomic<bool>& longLinesLogged)
{
    std::map<std::string, ShadowEntry> entries;
    try
    {
        static const Util::TextPattern pattern(R"(^([^:]+):([^:]*):(\d*):\d*:(\d*):\d*:\d*:(\d*):)");
        LongLineCounter longLines("/etc/shadow", longLinesLogged);
        for (auto& line : Lines(text))
        {
            auto match = longLines.Skip(line) ? std::nullopt : pattern.Search(line);
            if (match)
            {
                const auto& password = (*match)[2];
                ShadowEntry entry;
                entry.locked = Util::StartsWith(password, "!");
                entry.passwordRequired = !password.empty();
                entry.lastChange = Days((*match)[3]);
                entry.maximumAge = Days((*match)[4]);
                entry.expiry = Days((*match)[5]);
                entries.emplace((*match)[1], entry);
                // The groups hold copies of the hash.
                for (auto& group : *match)
                    std::fill(group.begin(), group.end(), '\0');
            }
            std::fill(line.begin(), line.end(), '\0');
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to parse /etc/shadow: " << e.what();
    }
    std::fill(text.begin(), text.end(), '\0');
    return entries;
}

void ApplyShadow(Types::UserAccount& account, const ShadowEntry& entry, std::uint64_t today)
{
    account.isLocked = entry.locked;
    account.isPasswordRequired = entry.passwordRequired;
    if (entry.lastChange)
    {
        // Bounded by the last day the time point can hold, so that a garbage
        // day count cannot overflow it into a date before the epoch.
        constexpr auto lastDay = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 86400);
        const auto day = std::min<std::uint64_t>(*entry.lastChange, lastDay);
        account.passwordLastChanged = Clock::time_point(std::chrono::seconds(day * 86400));
        if (entry.maximumAge)
            account.isPasswordExpired = *entry.lastChange + *entry.maximumAge < today &&
                                        *entry.lastChange + *entry.maximumAge >= *entry.lastChange;
    }
    if (entry.expiry)
        account.isAccountExpired = *entry.expiry < today;
}
} // namespace

OsCollector::OsCollector(const Util::IUtilFactory& utilFactory)
    : m_fileSystem(utilFactory.CreateFileSystem()), m_processFactory(utilFactory.CreateProcessFactory()),
      m_systemApi(utilFactory.CreateSystemApiWrapper())
{
}

OsCollector::~OsCollector()
{
    m_systemApi.reset();
    m_processFactory.reset();
    m_fileSystem.reset();
}

std::optional<std::string> OsCollector::ReadFile(const std::string& path) const
{
    if (!m_fileSystem)
        return std::nullopt;
    return m_fileSystem->ReadFile(path);
}

std::optional<std::string> OsCollector::FindFirstMatch(const std::vector<std::string>& lines,
                                                       const std::string& pattern)
{
    try
    {
        const Util::TextPattern expression(pattern);
        if (expression.GroupCount() != 1)
            return std::nullopt;
        for (const auto& line : lines)
        {
            if (line.size() > MaxLineLength)
                continue;
            if (const auto match = expression.Match(line))
                return (*match)[1];
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to match " << pattern << ": " << e.what();
    }
    return std::nullopt;
}

std::optional<Types::OsData> OsCollector::GetOsData()
{
    Types::OsData data;
    if (m_fileSystem)
    {
        auto changed = m_fileSystem->GetChangeTime("/");
        if (changed && *changed > Clock::time_point())
            data.installDate = changed;
    }
    if (auto osRelease = ReadFile("/etc/os-release"))
    {
        auto lines = Lines(*osRelease);
        if (auto name = FindFirstMatch(lines, R"re(^PRETTY_NAME="(.+)"$)re"))
            data.name = *name;
        if (auto version = FindFirstMatch(lines, R"re(^VERSION="(.+)"$)re"))
            data.version = *version;
        return data;
    }
    if (auto systemRelease = ReadFile("/etc/system-release"))
    {
        data.name = Util::Trim(*systemRelease);
        return data;
    }
    if (auto platform = ReadFile("/etc/platform"))
    {
        data.name = Util::Trim(*platform);
        if (auto version = ReadFile("/etc/version"))
        {
            data.version = Util::Trim(*version);
            data.name += " " + data.version;
        }
    }
    return data;
}

std::optional<std::chrono::system_clock::time_point> OsCollector::GetBootTime()
{
    auto stat = ReadFile("/proc/stat");
    if (!stat)
        return std::nullopt;
    auto btime = FindFirstMatch(Lines(*stat), R"(^btime\s(\d+)$)");
    if (!btime)
        return std::nullopt;
    auto seconds = Util::ParseInt(*btime);
    if (!seconds)
        return std::nullopt;
    return Clock::time_point(std::chrono::seconds(*seconds));
}

std::optional<std::string> OsCollector::GetSystemDrive()
{
    if (!m_processFactory)
        return std::nullopt;
    auto process = m_processFactory->CreateShellProcess("df /");
    if (!process || !process->Succeeded())
        return std::nullopt;
    auto output = process->GetOutput();
    if (output.empty())
        return std::nullopt;
    try
    {
        static const Util::TextPattern pattern(R"(^(\S+)\s+.+\/$)");
        for (const auto& line : Lines(output))
        {
            if (line.size() > MaxLineLength)
                continue;
            if (const auto match = pattern.Search(line))
                return (*match)[1];
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to parse the output of df: " << e.what();
    }
    return std::nullopt;
}

std::optional<std::vector<Types::UserAccount>> OsCollector::GetUserAccounts()
{
    auto passwd = ReadFile("/etc/passwd");
    if (!passwd)
    {
        ReportOnce(m_passwdFailureLogged, "Failed to read /etc/passwd");
        return std::nullopt;
    }
    ReportEnd(m_passwdFailureLogged, "Read /etc/passwd again");
    std::optional<std::map<std::string, ShadowEntry>> shadow; // read on the first qualifying account
    const auto today = static_cast<std::uint64_t>(std::time(nullptr)) / 86400;
    std::vector<Types::UserAccount> accounts;
    try
    {
        static const Util::TextPattern pattern(R"(^([^:]+):[^:]+:(\d+):(\d+):([^:]*):([^:]*))");
        LongLineCounter longLines("/etc/passwd", m_passwdLongLinesLogged);
        for (const auto& line : Lines(*passwd))
        {
            const auto match = longLines.Skip(line) ? std::nullopt : pattern.Search(line);
            if (!match)
                continue;
            auto userId = Util::ParseInt((*match)[2]);
            auto groupId = Util::ParseInt((*match)[3]);
            if (!userId || *userId < 1000 || *userId > 60000 || !groupId)
                continue;
            Types::UserAccount account;
            account.name = (*match)[1];
            account.comment = (*match)[4];
            account.homeDirectory = (*match)[5];
            if (!shadow)
            {
                auto text = ReadFile("/etc/shadow");
                shadow =
                    text ? ParseShadow(*text, m_shadowLongLinesLogged) : std::map<std::string, ShadowEntry>();
            }
            auto entry = shadow->find(account.name);
            if (entry != shadow->end())
                ApplyShadow(account, entry->second, today);
            accounts.push_back(std::move(account));
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to read the user accounts: " << e.what();
    }
    return accounts;
}

std::optional<std::vector<Types::LoggedInUser>> OsCollector::GetLoggedInUsers() const
{
    if (!m_systemApi)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(UtmpxMutex());
    try
    {
        m_systemApi->SetUtxEnt();
        auto closeWalk = Util::MakeScopeGuard([this] { m_systemApi->EndUtxEnt(); });
        std::vector<Types::LoggedInUser> sessions;
        while (const struct utmpx* record = m_systemApi->GetUtxEnt())
        {
            auto user = FieldText(record->ut_user);
            auto line = FieldText(record->ut_line);
            if (user.empty() || record->ut_type != USER_PROCESS || line == "~")
                continue;
            auto host = FieldText(record->ut_host);
            Types::LoggedInUser session;
            session.sessionId = record->ut_pid;
            session.userName = user;
            session.terminal = line;
            if (host == ":0" || Util::StartsWith(host, "tty"))
            {
                session.displayName = user + " - Current Display";
                session.clientName = "Local";
            }
            else
            {
                session.displayName = user + " - " + line;
                session.clientName = host.empty() ? "Local" : host;
            }
            const std::int64_t logon = record->ut_tv.tv_sec;
            if (logon > 0)
                session.logonTime = Clock::time_point(std::chrono::seconds(logon));
            // The line names a device under /dev; one that climbs out of it, or
            // none at all, has no terminal whose access time means anything.
            if (m_fileSystem && !line.empty() && line.find("..") == std::string::npos)
                session.lastInputTime = m_fileSystem->GetAccessTime("/dev/" + line);
            session.connectionState = "Active";
            sessions.push_back(std::move(session));
        }
        return sessions;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to read the open sessions: " << e.what();
    }
    catch (...)
    {
        OVIK_LOG(warning) << "Failed to read the open sessions";
    }
    return std::nullopt;
}

std::optional<std::vector<Types::UserGroup>> OsCollector::GetGroups()
{
    auto group = ReadFile("/etc/group");
    if (!group)
    {
        ReportOnce(m_groupFailureLogged, "Failed to read /etc/group");
        return std::nullopt;
    }
    ReportEnd(m_groupFailureLogged, "Read /etc/group again");
    std::vector<Types::UserGroup> groups;
    try
    {
        static const Util::TextPattern pattern(R"(^([^:]+):[^:]+:(\d+):(.+)$)");
        LongLineCounter longLines("/etc/group", m_groupLongLinesLogged);
        for (const auto& line : Lines(*group))
        {
            const auto match = longLines.Skip(line) ? std::nullopt : pattern.Search(line);
            if (!match || (*match)[3].empty())
                continue;
            groups.push_back({(*match)[2], (*match)[1], (*match)[3]});
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to read the user groups: " << e.what();
    }
    return groups;
}

std::optional<std::string> OsCollector::GetLastLoggedInUser()
{
    if (!m_processFactory)
        return std::nullopt;
    // Asked at every full registration: run directly, without a shell.
    const auto last = m_processFactory->FindExecutable("last");
    if (!last)
        return std::nullopt;
    auto process = m_processFactory->CreateProcess(*last, {"-n", "1"});
    if (!process || !process->Succeeded())
        return std::nullopt;
    auto output = process->GetOutput();
    if (output.empty())
        return std::nullopt;
    // The first three words are all that is looked at.
    auto text = Util::Trim(output.substr(0, MaxLineLength));
    // Without login records the tool prints only its summary line.
    if (Util::StartsWith(text, "wtmp begins") || Util::StartsWith(text, "btmp begins"))
        return std::nullopt;
    try
    {
        static const Util::TextPattern pattern(R"(^(\S+)\s+\S+\s+\S+)");
        // The boot record of the pseudo-user "reboot" is listed like a log-in,
        // and is the newest one after a start without log-ins since.
        static const Util::TextPattern bootRecord(R"(^reboot\s+system boot)");
        if (bootRecord.Search(text))
            return std::nullopt;
        if (const auto match = pattern.Search(text))
            return (*match)[1];
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to parse the output of last: " << e.what();
    }
    return std::nullopt;
}
} // namespace Data
