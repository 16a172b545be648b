#include "data/Processes.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace Data
{
namespace
{
const char* const kListCommand = "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command";

// A process list is made for each question and dropped after it, so the spells
// of failure belong to the process.
std::atomic<bool> g_listFailureLogged{false};
std::atomic<bool> g_unreadableLinesLogged{false};

bool AllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// Splits one ps line into its seven leading columns and the command, which
// keeps its inner blanks. Hand-written rather than a regular expression: a
// backtracking matcher recurses once per character and a command line can be
// hundreds of kilobytes long.
struct Columns
{
    std::string_view field[7];
    std::string_view command;
};

std::optional<Columns> SplitLine(std::string_view line)
{
    Columns columns;
    std::size_t position = 0;
    while (position < line.size() && IsSpace(line[position]))
        ++position;
    for (auto& field : columns.field)
    {
        const std::size_t start = position;
        while (position < line.size() && !IsSpace(line[position]))
            ++position;
        if (position == start)
            return std::nullopt;
        field = line.substr(start, position - start);
        const std::size_t blanks = position;
        while (position < line.size() && IsSpace(line[position]))
            ++position;
        if (position == blanks)
            return std::nullopt;
    }
    if (position == line.size())
    {
        // Nothing but blanks after the user: the command is the last blank.
        if (line.size() < 2 || !IsSpace(line[line.size() - 2]))
            return std::nullopt;
        position = line.size() - 1;
    }
    columns.command = line.substr(position);
    // A carriage return (or a line feed) cannot be part of the command.
    if (columns.command.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    if (!AllDigits(columns.field[0]) || !AllDigits(columns.field[3]) || !AllDigits(columns.field[5]))
        return std::nullopt;
    return columns;
}

std::optional<double> ParsePercent(std::string_view text)
{
    auto value = Util::ParseDouble(std::string(text));
    // A NaN would break the ordering that sorting relies on.
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ParseDigits(std::string_view text)
{
    if (!AllDigits(text))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text)
    {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
} // namespace

Processes::Processes(const Util::IUtilFactory& utilFactory)
    : m_processFactory(utilFactory.CreateProcessFactory())
{
}

Processes::~Processes() = default;

std::optional<std::uint64_t> Processes::ParseCpuTime(const std::string& text)
{
    // "HH:MM:SS", "DD:HH:MM:SS", or the "D-HH:MM:SS" that ps prints once a
    // process has used a day of processor time.
    std::string_view rest(text);
    std::uint64_t days = 0;
    const auto dash = rest.find('-');
    if (dash != std::string_view::npos)
    {
        auto parsed = ParseDigits(rest.substr(0, dash));
        if (!parsed || *parsed > 1000000)
            return std::nullopt;
        days = *parsed;
        rest.remove_prefix(dash + 1);
    }
    std::uint64_t parts[4] = {};
    std::size_t count = 0;
    while (true)
    {
        const auto colon = rest.find(':');
        const auto part = rest.substr(0, colon);
        if (count == 4 || part.size() != 2 || !IsDigit(part[0]) || !IsDigit(part[1]))
            return std::nullopt;
        parts[count++] = static_cast<std::uint64_t>((part[0] - '0') * 10 + (part[1] - '0'));
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    if (count == 4 && dash == std::string_view::npos)
    {
        days = parts[0];
        std::rotate(parts, parts + 1, parts + 4);
        count = 3;
    }
    if (count != 3)
        return std::nullopt;
    return (parts[0] + 24 * days) * 3600 + parts[1] * 60 + parts[2];
}

std::vector<Types::ProcessInfo> Processes::ParseListing(const std::string& output)
{
    std::vector<Types::ProcessInfo> processes;
    std::size_t unusable = 0;
    bool first = true;
    std::size_t start = 0;
    while (start <= output.size())
    {
        auto end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string_view line(output.data() + start, end - start);
        start = end + 1;
        const bool header = first;
        first = false;

        auto columns = SplitLine(line);
        if (!columns)
        {
            // The header never parses; blank lines are not worth a word.
            if (!header && line.find_first_not_of(" \t\r") != std::string_view::npos)
                ++unusable;
            continue;
        }
        if (columns->command.substr(0, 3) == "ps ")
            continue;

        auto pid = Util::ParseInt(std::string(columns->field[0]));
        auto cpu = ParsePercent(columns->field[1]);
        auto memory = ParsePercent(columns->field[2]);
        auto rss = ParseDigits(columns->field[3]);
        auto threads = Util::ParseUInt(std::string(columns->field[5]));
        if (!pid || !cpu || !memory || !rss || !threads ||
            *rss > std::numeric_limits<std::uint64_t>::max() / 1024)
        {
            ++unusable;
            continue;
        }
        Types::ProcessInfo info;
        info.pid = *pid;
        info.cpuPercent = *cpu;
        info.memoryPercent = *memory;
        info.residentSize = *rss * 1024;
        info.threadCount = *threads;
        info.cpuTime = ParseCpuTime(std::string(columns->field[4])).value_or(0);
        info.user = std::string(columns->field[6]);
        info.command = std::string(columns->command);
        processes.push_back(std::move(info));
    }
    if (unusable > 0)
        ReportOnce(g_unreadableLinesLogged,
                   "Skipped " + std::to_string(unusable) + " unreadable line(s) of the process list");
    else
        ReportEnd(g_unreadableLinesLogged, "Every line of the process list is readable again");
    return processes;
}

std::vector<Types::ProcessInfo> Processes::GetProcesses() const
{
    if (!m_processFactory)
        return {};
    auto process = m_processFactory->CreateShellProcess(kListCommand);
    if (!process)
    {
        ReportOnce(g_listFailureLogged, "Failed to list processes: ps could not be started");
        return {};
    }
    if (!process->Succeeded())
    {
        // 127 is the shell's answer when ps is not installed.
        ReportOnce(g_listFailureLogged,
                   "Failed to list processes: ps exited with code " + std::to_string(process->GetExitCode()));
        return {};
    }
    ReportEnd(g_listFailureLogged, "Listed processes again");
    return ParseListing(process->GetOutput());
}

std::vector<Types::ProcessInfo> Processes::GetProcessesSortedBy(SortOrder order) const
{
    bool (*greater)(const Types::ProcessInfo&, const Types::ProcessInfo&) = nullptr;
    switch (order)
    {
    case SortOrder::Cpu:
        greater = [](const Types::ProcessInfo& a, const Types::ProcessInfo& b)
        { return a.cpuPercent > b.cpuPercent; };
        break;
    case SortOrder::Memory:
        greater = [](const Types::ProcessInfo& a, const Types::ProcessInfo& b)
        { return a.memoryPercent > b.memoryPercent; };
        break;
    case SortOrder::ResidentSize:
        greater = [](const Types::ProcessInfo& a, const Types::ProcessInfo& b)
        { return a.residentSize > b.residentSize; };
        break;
    }
    if (!greater)
        return {};
    auto processes = GetProcesses();
    std::sort(processes.begin(), processes.end(), greater);
    return processes;
}
} // namespace Data
