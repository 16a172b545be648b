#include "data/HardwareCollector.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/IFileSystem.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"

#include <cctype>
#include <limits>
#include <string_view>

namespace Data
{
namespace
{
const char* const kProcStat = "/proc/stat";
const char* const kProcMeminfo = "/proc/meminfo";

std::string_view TrimView(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    if (text.size() != lowerCase.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lowerCase[i])
            return false;
    return true;
}

// Reads a run of digits at position; absent when there is none. overflow is
// set when the run does not fit in 64 bits.
std::optional<std::uint64_t> ReadNumber(std::string_view text, std::size_t& position, bool& overflow)
{
    const std::size_t start = position;
    std::uint64_t value = 0;
    while (position < text.size() && IsDigit(text[position]))
    {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[position] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            overflow = true;
        value = value * 10 + digit;
        ++position;
    }
    if (position == start)
        return std::nullopt;
    return value;
}

std::size_t SkipSpace(std::string_view text, std::size_t position)
{
    while (position < text.size() && IsSpace(text[position]))
        ++position;
    return position;
}

template <typename LineHandler> void ForEachLine(const std::string& text, LineHandler handler)
{
    std::size_t start = 0;
    while (start <= text.size())
    {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (!handler(TrimView(std::string_view(text.data() + start, end - start))))
            return;
        start = end + 1;
    }
}

// A counter that moved backwards (the kernel's iowait may) counts as no time.
double Difference(std::uint64_t previous, std::uint64_t current)
{
    return current >= previous ? static_cast<double>(current - previous) : 0.0;
}
} // namespace

HardwareCollector::HardwareCollector(const Util::IUtilFactory& utilFactory,
                                     std::chrono::seconds samplingPeriod)
    : m_fileSystem(utilFactory.CreateFileSystem()), m_timer(utilFactory.CreateTimer()),
      m_samplingPeriod(samplingPeriod)
{
    m_previousSample = ReadCpuSample();
    if (m_timer)
        m_timer->FireRepeatedly(std::chrono::duration_cast<std::chrono::milliseconds>(m_samplingPeriod),
                                [this] { UpdateCpuUsage(); });
}

HardwareCollector::~HardwareCollector()
{
    Stop();
}

void HardwareCollector::Stop()
{
    if (m_timer)
        m_timer->Stop();
}

std::optional<Types::CpuUsage> HardwareCollector::GetCpuUsage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cpuUsage;
}

std::optional<Types::MemoryData> HardwareCollector::GetMemoryData()
{
    if (!m_fileSystem)
        return std::nullopt;
    auto content = m_fileSystem->ReadFile(kProcMeminfo);
    if (!content)
    {
        ReportOnce(m_memoryFailureLogged,
                   std::string("Failed to read memory figures: ") + kProcMeminfo + " cannot be read");
        return std::nullopt;
    }
    auto memory = ParseMemoryData(*content);
    if (!memory)
        ReportOnce(m_memoryFailureLogged,
                   std::string("Failed to read memory figures: no usable MemTotal line in ") + kProcMeminfo);
    else
        ReportEnd(m_memoryFailureLogged, std::string("Read memory figures from ") + kProcMeminfo + " again");
    return memory;
}

std::optional<Types::CpuSample> HardwareCollector::ParseCpuSample(const std::string& procStat)
{
    std::optional<Types::CpuSample> sample;
    ForEachLine(procStat,
                [&sample](std::string_view line)
                {
                    // Only the aggregate line: "cpu" followed by blanks, not "cpu0".
                    if (line.size() < 4 || !EqualsIgnoringCase(line.substr(0, 3), "cpu") || !IsSpace(line[3]))
                        return true;
                    std::uint64_t counters[5] = {};
                    std::size_t position = 3;
                    bool overflow = false;
                    for (std::size_t i = 0; i < 5; ++i)
                    {
                        const std::size_t before = position;
                        position = SkipSpace(line, position);
                        if (position == before)
                            return true;
                        auto number = ReadNumber(line, position, overflow);
                        if (!number)
                            return true;
                        counters[i] = *number;
                    }
                    // A sum that wraps would give nonsense shares, so such a line does not count.
                    std::uint64_t total = 0;
                    for (auto counter : counters)
                        overflow = overflow || __builtin_add_overflow(total, counter, &total);
                    if (overflow)
                        return true;
                    Types::CpuSample result;
                    result.total = total;
                    result.user = counters[0] + counters[1];
                    result.system = counters[2];
                    result.idle = counters[3];
                    result.ioWait = counters[4];
                    sample = result;
                    return false;
                });
    return sample;
}

std::optional<Types::MemoryData> HardwareCollector::ParseMemoryData(const std::string& procMeminfo)
{
    Types::MemoryData memory;
    ForEachLine(procMeminfo,
                [&memory](std::string_view line)
                {
                    // "Key:   1234 kB"; lines in other units are not ours.
                    const auto colon = line.find(':');
                    if (colon == 0 || colon == std::string_view::npos)
                        return true;
                    std::size_t position = SkipSpace(line, colon + 1);
                    if (position == colon + 1)
                        return true;
                    bool overflow = false;
                    auto number = ReadNumber(line, position, overflow);
                    if (!number || overflow)
                        return true;
                    const std::size_t unit = SkipSpace(line, position);
                    if (unit == position || line.size() < unit + 2 ||
                        !EqualsIgnoringCase(line.substr(unit, 2), "kb"))
                        return true;
                    if (*number > std::numeric_limits<std::uint64_t>::max() / 1024)
                        return true;
                    const std::uint64_t bytes = *number * 1024;
                    const auto key = line.substr(0, colon);
                    if (EqualsIgnoringCase(key, "memtotal"))
                        memory.totalBytes = bytes;
                    else if (EqualsIgnoringCase(key, "memavailable"))
                        memory.availableBytes = bytes;
                    else if (EqualsIgnoringCase(key, "buffers"))
                        memory.buffersBytes = bytes;
                    else if (EqualsIgnoringCase(key, "cached"))
                        memory.cachedBytes = bytes;
                    return true;
                });
    if (memory.totalBytes == 0)
        return std::nullopt;
    return memory;
}

Types::CpuUsage HardwareCollector::ComputeUsage(const Types::CpuSample& previous,
                                                const Types::CpuSample& current)
{
    // A part whose counter went back counts as 0, so the total is the sum of the
    // parts as counted: the shares then never add up to more than 100 %.
    const double user = Difference(previous.user, current.user);
    const double system = Difference(previous.system, current.system);
    const double ioWait = Difference(previous.ioWait, current.ioWait);
    const double idle = Difference(previous.idle, current.idle);
    const double total = user + system + ioWait + idle;
    Types::CpuUsage usage;
    if (total <= 0.0)
        return usage;
    // The fraction first: part / total is at most 1 whenever part <= total, so a
    // share never exceeds 100. part * 100 / total can round to 100.00000000000001
    // when one part is the whole of a large total.
    usage.user = user / total * 100.0;
    usage.system = system / total * 100.0;
    usage.ioWait = ioWait / total * 100.0;
    usage.idle = idle / total * 100.0;
    return usage;
}

std::optional<Types::CpuSample> HardwareCollector::ReadCpuSample()
{
    std::optional<std::string> content;
    if (m_fileSystem)
        content = m_fileSystem->ReadFile(kProcStat);
    auto sample = content ? ParseCpuSample(*content) : std::nullopt;
    if (!sample && !m_readFailureLogged)
    {
        OVIK_LOG(warning) << "Failed to read the processor load: " << kProcStat
                          << (content ? " has no aggregate cpu line" : " cannot be read");
        m_readFailureLogged = true;
    }
    else if (sample)
    {
        m_readFailureLogged = false;
    }
    return sample;
}

void HardwareCollector::UpdateCpuUsage()
{
    auto sample = ReadCpuSample();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!sample)
    {
        m_cpuUsage.reset();
        m_previousSample.reset();
        return;
    }
    if (!m_previousSample)
    {
        m_cpuUsage.reset();
        m_previousSample = sample;
        return;
    }
    if (sample->total == m_previousSample->total)
        return;
    // A total below the previous one (counters reset or wrapped) gives no
    // meaningful rate: start again from the new sample and keep the last load.
    if (sample->total > m_previousSample->total)
        m_cpuUsage = ComputeUsage(*m_previousSample, *sample);
    m_previousSample = sample;
}
} // namespace Data
