#include "data/DmiDecode.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/AtomicFile.h"
#include "util/IPackageManager.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <charconv>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

namespace Data
{
namespace
{
// dmidecode prints short lines; a longer one is not its output.
bool Matchable(const std::string& line)
{
    return line.size() <= MaxLineLength;
}

using WallClock = std::chrono::system_clock;

// The record holds the try's time as seconds since the epoch, one line.
std::optional<WallClock::time_point> ReadInstallTry(const std::filesystem::path& record)
{
    std::ifstream file(record);
    if (!file)
        return std::nullopt;
    std::string text;
    std::getline(file, text, '\0');
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
    {
        OVIK_LOG(warning) << "Ignoring the unreadable record of the last dmidecode install "
                          << record.string() << " (" << text.size() << " bytes)";
        return std::nullopt;
    }
    return WallClock::time_point(std::chrono::seconds(seconds));
}
} // namespace

std::string DmiTypeToString(DmiType type)
{
    switch (type)
    {
    case DmiType::Bios:
        return "0";
    case DmiType::System:
        return "1";
    case DmiType::BaseBoard:
        return "2";
    case DmiType::Chassis:
        return "3";
    case DmiType::Processor:
        return "4";
    case DmiType::MemoryController:
        return "5";
    case DmiType::SystemBoot:
        return "32";
    }
    throw std::runtime_error("Bad dmi data type");
}

DmiDecode::DmiDecode(const Util::IUtilFactory& utilFactory, std::filesystem::path installRecord)
    : m_packageManager(utilFactory.CreatePackageManager()),
      m_processFactory(utilFactory.CreateProcessFactory()), m_installRecord(std::move(installRecord))
{
}

DmiDecode::~DmiDecode() = default;

bool DmiDecode::FindDmiDecode()
{
    if (!m_processFactory)
        return false;
    auto path = m_processFactory->FindExecutable("dmidecode");
    if (!path)
        return false;
    auto process = m_processFactory->CreateProcess(*path, {"--version"});
    if (!process || !process->Succeeded())
        return false;
    std::lock_guard<std::mutex> lock(m_toolPathMutex);
    m_toolPath = *path;
    return true;
}

bool DmiDecode::EnsureDmiDecode()
{
    {
        std::lock_guard<std::mutex> lock(m_toolPathMutex);
        if (!m_toolPath.empty())
            return true;
    }
    const bool finished = FinishCutShortInstall();
    if (FindDmiDecode())
    {
        if (finished)
        {
            std::lock_guard<std::mutex> lock(m_installMutex);
            ForgetInstallTry();
        }
        return true;
    }
    // A tool the stop ended, or did not start, is not a missing one.
    if (Util::ProcessGroups::Stopping() || !m_packageManager)
        return false;
    std::lock_guard<std::mutex> lock(m_installMutex);
    if (!InstallDue())
        return false;
    NoteInstallTry();
    if (!m_packageManager->InstallPackage("dmidecode"))
    {
        if (!Util::ProcessGroups::Stopping())
            OVIK_LOG(warning) << "Failed to install the dmidecode package; the next try comes in "
                              << InstallRetryAfter.count() << " h at the earliest";
        return false;
    }
    // An install that leaves no tool to find failed all the same.
    if (!FindDmiDecode())
        return false;
    OVIK_LOG(info) << "Installed the dmidecode package";
    ForgetInstallTry();
    return true;
}

bool DmiDecode::FinishCutShortInstall()
{
    if (Util::ProcessGroups::Stopping() || !m_packageManager)
        return false;
    std::lock_guard<std::mutex> lock(m_installMutex);
    {
        // Once per record and run of the agent, whatever the number of decoders.
        static std::mutex looked;
        static std::set<std::string> records;
        std::lock_guard<std::mutex> first(looked);
        if (!records.insert(m_installRecord.string()).second)
            return false;
    }
    std::error_code error;
    if (!std::filesystem::exists(m_installRecord, error))
        return false;
    return m_packageManager->FinishInterruptedInstall("dmidecode");
}

bool DmiDecode::InstallDue()
{
    if (!m_installTried)
        m_installTried = ReadInstallTry(m_installRecord);
    if (!m_installTried)
        return true;
    const auto since = WallClock::now() - *m_installTried;
    // A try "in the future" was made before the clock went back: it says
    // nothing of the last hour.
    return since >= InstallRetryAfter || since < WallClock::duration::zero();
}

void DmiDecode::NoteInstallTry()
{
    m_installTried = WallClock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_installTried->time_since_epoch());
    std::string error;
    if (!Util::ReplaceFile(m_installRecord, std::to_string(seconds.count()) + "\n", 0600, error))
        OVIK_LOG(warning) << "Failed to record the dmidecode install try in " << m_installRecord.string()
                          << ": " << error;
}

void DmiDecode::ForgetInstallTry()
{
    m_installTried.reset();
    std::error_code error;
    std::filesystem::remove(m_installRecord, error);
}

std::optional<std::string> DmiDecode::Run(const std::vector<std::string>& arguments)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_toolPathMutex);
        path = m_toolPath;
    }
    auto process = m_processFactory->CreateProcess(path, arguments);
    if (!process || !process->Succeeded())
        return std::nullopt;
    auto output = process->GetOutput();
    if (output.empty())
        return std::nullopt;
    return output;
}

std::optional<std::map<std::string, std::string>> DmiDecode::ParseDmiBlock(const std::string& output)
{
    try
    {
        static const Util::TextPattern keyPattern(R"(\s*(.+):\s+(.+)$)");
        std::map<std::string, std::string> block;
        bool headerSeen = false;
        for (const auto& line : Util::SplitString(output, '\n'))
        {
            if (line.empty())
            {
                if (headerSeen)
                    break;
                continue;
            }
            if (line.find("DMI type ") != std::string::npos)
            {
                headerSeen = true;
                continue;
            }
            if (!Matchable(line))
                continue;
            if (const auto match = keyPattern.Search(line))
                block[Util::ToLower((*match)[1])] = (*match)[2];
        }
        if (block.empty())
            return std::nullopt;
        return block;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to parse dmidecode output: " << e.what();
        return std::nullopt;
    }
}

std::optional<std::map<std::string, std::string>> DmiDecode::GetDmiBlock(DmiType type)
{
    if (!EnsureDmiDecode())
        return std::nullopt;
    std::string typeText;
    try
    {
        typeText = DmiTypeToString(type);
    }
    catch (const std::exception& e)
    {
        // Collectors never throw to their callers; an unknown type is no data.
        OVIK_LOG(error) << "Failed to read a DMI block: " << e.what() << " " << static_cast<int>(type);
        return std::nullopt;
    }
    auto output = Run({"-t", typeText});
    if (!output)
        return std::nullopt;
    return ParseDmiBlock(*output);
}

std::vector<std::string> DmiDecode::GetDmiHandles(DmiType type)
{
    try
    {
        if (!EnsureDmiDecode())
            return {};
        auto output = Run({"-t", DmiTypeToString(type)});
        if (!output)
            return {};
        static const Util::TextPattern handlePattern(R"(Handle ([^\s,]+), DMI type \d+)");
        std::vector<std::string> handles;
        for (const auto& line : Util::SplitString(*output, '\n'))
        {
            if (!Matchable(line))
                continue;
            if (const auto match = handlePattern.Search(line))
                handles.push_back((*match)[1]);
        }
        return handles;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to list DMI handles: " << e.what();
        return {};
    }
}

std::optional<std::map<std::string, std::string>> DmiDecode::GetDmiBlockByHandle(const std::string& handle)
{
    if (!EnsureDmiDecode())
        return std::nullopt;
    auto output = Run({"-H", handle});
    if (!output)
        return std::nullopt;
    return ParseDmiBlock(*output);
}

std::optional<std::string> DmiDecode::GetSmbiosVersion()
{
    try
    {
        if (!EnsureDmiDecode())
            return std::nullopt;
        // No ordinary machine has a type 100 record, so only the banner comes back.
        auto output = Run({"-t", "100"});
        if (!output)
            return std::nullopt;
        static const Util::TextPattern versionPattern(R"(SMBIOS\s+(\d+\.\S+))");
        for (const auto& line : Util::SplitString(*output, '\n'))
        {
            if (!Matchable(line))
                continue;
            if (const auto match = versionPattern.Search(line))
                return (*match)[1];
        }
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to read the SMBIOS version: " << e.what();
        return std::nullopt;
    }
}
} // namespace Data
