#pragma once

#include "data/ISystemCollector.h"
#include "data/SystemTypes.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
class IFileSystem;
class IProcessFactory;
class IUtilFactory;
} // namespace Util

namespace Data
{
class IDmiDecode;

// What kind of computer the agent runs on: SMBIOS tables first, then
// /proc/cpuinfo, cpufreq and a Raspberry Pi's device tree. Every call asks the
// machine again and the record calls are slow, so the system reads them through
// the cached system collector.
class SystemCollector : public ISystemCollector
{
  public:
    // Keeps dmiDecode, which must outlive the collector.
    SystemCollector(IDmiDecode& dmiDecode, const Util::IUtilFactory& utilFactory);
    ~SystemCollector() override;

    void Stop() override;
    std::optional<std::string> GetHostname() override;
    std::optional<std::string> GetMachineArchitecture() override;
    std::optional<std::string> GetAgentArchitecture() override;
    std::optional<Types::SystemData> GetSystemData() override;
    std::optional<Types::ProcessorData> GetProcessorData() override;
    std::optional<Types::BiosData> GetBiosData() override;

  private:
    bool GetRaspberryPiData(Types::SystemData& data);
    std::optional<Types::ProcessorData> ReadCpuInfo();
    void ReadCpuFrequency(Types::ProcessorData& data);
    // The first value of every "label : value" line, keys trimmed and lower-cased;
    // processorCount counts the "processor" lines. Left untouched for no text.
    static std::map<std::string, std::string> ParseCpuInfoBlocks(const std::optional<std::string>& text,
                                                                 std::uint32_t& processorCount);
    // The trimmed output of a tool (found on PATH, run without a shell) that
    // succeeded with some output.
    std::optional<std::string> CommandAnswer(const std::string& tool,
                                             const std::vector<std::string>& arguments) const;
    std::optional<std::string> ReadFile(const std::string& path) const;

    IDmiDecode& m_dmiDecode;
    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    // The machine's architecture does not change while the agent runs; every
    // full registration asks for it.
    std::mutex m_architectureMutex;
    std::optional<std::string> m_machineArchitecture;
};
} // namespace Data
