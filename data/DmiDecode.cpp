#include "data/DmiDecode.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/IPackageManager.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <stdexcept>

namespace Data
{
namespace
{
// dmidecode prints short lines; a longer one is not its output.
bool Matchable(const std::string& line)
{
    return line.size() <= MaxLineLength;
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

DmiDecode::DmiDecode(const Util::IUtilFactory& utilFactory)
    : m_packageManager(utilFactory.CreatePackageManager()),
      m_processFactory(utilFactory.CreateProcessFactory())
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
    if (FindDmiDecode())
        return true;
    // A tool the stop ended, or did not start, is not a missing one.
    if (Util::ProcessGroups::Stopping())
        return false;
    // Not remembered when it fails: a later call may find a package manager that works.
    if (!m_packageManager || !m_packageManager->InstallPackage("dmidecode"))
        return false;
    OVIK_LOG(info) << "Installed the dmidecode package";
    return FindDmiDecode();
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
